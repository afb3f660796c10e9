// The log of one flash module: the erase blocks that hold written data,
// chained in write order; the pool of erased erase blocks ordered by wear;
// one state object per erase block; the packet geometry; the capacity
// thresholds; and the hook table through which the channel's request engine
// asks the log for the next erase block to append to.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "engine/vlx_request_build.h"
#include "ftl/vlx_inflight.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mblk.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_sgl.h"
#include "platform/vlx_state.h"
#include "vlx-lrbtree/lrbtree.h"

struct vortel_channel;
struct vlx_device;
struct vlx_log;
struct vlx_ra_bitmap;
struct vlx_release_stats;
struct vlx_gc;
struct vlx_scanner;
struct vlx_scan_selector;

inline constexpr uint16_t VLX_NO_EB = 0xFFFF;
inline constexpr uint32_t VLX_SEQ_STEP = 64;

// Log states.
enum : int32_t {
    VLX_LOG_SETUP = 1,
    VLX_LOG_READING_EBS = 2,
    VLX_LOG_LINKING_EBS = 3,
    VLX_LOG_SCANNING = 4,
    VLX_LOG_RUNNING = 5,
    VLX_LOG_COMPACTING = 6,
    VLX_LOG_AGENTS_QUIESCING = 7,
    VLX_LOG_AGENTS_STOPPED = 8,
    VLX_LOG_STOPPED = 9,
    VLX_LOG_UNRECOVERABLE_ERROR = 10,
};

// Functional states of an erase block.
enum : int32_t {
    VLX_LEB_FUNC_UNKNOWN = 1,
    VLX_LEB_FUNC_ERASED = 2,
    VLX_LEB_FUNC_WRITING = 3,
    VLX_LEB_FUNC_CLOSED = 4,
    VLX_LEB_FUNC_CORRUPT = 5,
    VLX_LEB_FUNC_RETIRED = 6,
    VLX_LEB_FUNC_USELESS = 7,
};
// Process states of an erase block (changed under the maintenance lock).
enum : int32_t {
    VLX_LEB_PROC_NORMAL = 1,
    VLX_LEB_PROC_PENDING_NORMAL_SCAN = 2,
    VLX_LEB_PROC_PENDING_URGENT_SCAN = 3,
    VLX_LEB_PROC_SCAN = 4,
    VLX_LEB_PROC_PENDING_NORMAL_GROOM = 5,
    VLX_LEB_PROC_PENDING_URGENT_GROOM = 6,
    VLX_LEB_PROC_GROOM = 7,
    VLX_LEB_PROC_DATA_INTEGRITY_FAIL = 8,
    VLX_LEB_PROC_BRICK = 9,
};
// Names messages print; index = value, 0 "INVALID".
extern const char *const vlx_leb_functional_state_names[8];
extern const char *const vlx_leb_process_state_names[10];
const char *vlx_leb_func_name(int32_t state);
const char *vlx_leb_proc_name(int32_t state);

// Failure codes of vlx_log_fail.
inline constexpr int VLX_LOG_FAIL_NO_MBLK = 3;
inline constexpr int VLX_LOG_FAIL_APPEND_POINT = 7;
inline constexpr int VLX_LOG_FAIL_CHANNEL = 9;

// Bits of vlx_log::flags.
inline constexpr uint32_t VLX_LOG_F_SPACE_SHORT = 1; // free space short of what the checkpoint needs

struct vlx_leb_state {
    uint64_t seq;
    uint32_t format_version;
    vlx_state proc;             // "vlx_leb_process_state"
    vlx_state func;             // "vlx_leb_functional_state"
    uint16_t next, prev;        // chain or pool links, VLX_NO_EB unlinked
    vortel_spinlock bitmap_lock; // "bitmap_data_lock"
    vortel_spinlock freeze_lock; // "freeze_data_lock"
    vlx_list_node waiting;      // I/O chains waiting on this erase block
    uint64_t note_addr;         // packet address of the newest erase-count note, ~0 none
    uint32_t valid;
    uint32_t valid_at_close;
    uint64_t cache_age[VLX_CACHE_AGE_COUNTERS];
    uint8_t pending;
    uint32_t generation;
    uint32_t scan_start, scan_end;
    uint64_t stamp, stamp_copy;
    vlx_list_node list_a, list_b;
    // Garbage collection: the groom or scan queue the erase block is on
    // (its process state names which) and why it was chosen to be groomed
    // (VLX_GROOM_REASON_*).
    vlx_list_node gc_link;
    uint32_t groom_reason;
    uint32_t valid_at_queue; // valid packets when it was queued to be groomed
    // Skip window of an atomic write that never completed: packets
    // [scan_start, scan_end) and the same in bytes; every scan steps over it.
    // Empty while scan_end_byte is 0.
    uint32_t scan_start_byte, scan_end_byte;
    // Persisted validity bitmap: the snapshot position of the newest one
    // (or the block's own start), that of a write under way, where it lies
    // (holder block, byte offset; VLX_NO_EB none), the bitmap writes in
    // flight (atomic) and the link in the writer's pending list.
    uint64_t vbm_persisted, vbm_inflight;
    uint16_t vbm_holder;
    uint16_t vbm_spare;
    uint32_t vbm_offset;
    int32_t vbm_writes;
    vlx_list_node vbm_link;
    // Reads: set while the erase block may not be read (its readers then
    // wait on the list above), and the reads outstanding against it, which
    // keep it from being reclaimed.
    uint8_t frozen;
    kvlx_atomic_t readers;
};

// An I/O chain waiting on an erase block, linked into the block's list; the
// waiter's resume function runs when the block is released, with 0 to
// continue or an error to end the I/O.
struct vlx_wait_chain {
    vlx_list_node link;
    void (*resume)(vlx_wait_chain *chain, int code);
};

// Summary of a log found in its headers.
struct vlx_log_info {
    uint32_t index_type;
    uint8_t cache_format;
    uint8_t sparse_format;
    uint16_t log_id;
    uint32_t generation;
    uint8_t uuid[16];
    uint32_t sector_size;  // 0: the channel's default
    uint64_t sector_count;
    uint32_t pps_sectors;
    uint8_t persistent_trim;
    uint8_t atomic_writes;
    uint32_t unreadable;
};

// Hooks of the log's client (the data device); any may be null.
struct vlx_log_client_ops {
    void (*failed)(vlx_log *log, int code, uint64_t a, uint64_t b); // 0
    void (*channel_failed)(vlx_log *log);                           // 1
    void (*space_short)(vlx_log *log);                              // 2
    void (*space_ok)(vlx_log *log);                                 // 3
    // The data device's write mode, asked for when free space runs short
    // (0 or -EINVAL).
    int (*set_write_mode)(vlx_device *dev, int mode, int reason);   // 4
};

// Layout of the per-erase-block metadata blocks of a log.
struct vlx_eb_table {
    vlx_log *log;
    uint16_t first;
    uint16_t count;
    uint32_t vbits_per_eb;   // packets rounded up to a multiple of 32768
    uint32_t vblocks_per_eb; // validity blocks
    uint32_t cblocks_per_eb; // cache-map blocks (cache format)
    uint32_t rec_size;
    uint32_t recs_per_block;
    uint32_t sectors;        // bitmap bytes in sectors + 2
};

// What the log asks of its data device's metadata map, registered by the
// map when it is created (the map sits above the log): map count system
// keys from first to consecutive packets from paddr, unmap them, and read
// count of them into buf (unmapped ones as zeros).
struct vlx_log_map_ops {
    int (*map_system)(vlx_log *log, uint64_t first, uint64_t count, uint64_t paddr);
    int (*unmap_system)(vlx_log *log, uint64_t first, uint64_t count);
    int (*read_system)(vlx_log *log, uint64_t first, uint64_t count, void *buf);
};

// The validity-bitmap writer's state (under the chain lock).
inline constexpr uint32_t VLX_VBM_POOL = 4;
struct vlx_vbm_writer {
    uint16_t cursor;          // VLX_NO_EB: none
    uint32_t cursor_count;    // erase blocks the cursor has passed
    uint32_t batch;           // bitmaps per pass
    uint64_t target;          // a log position
    vlx_list_node pending;    // ordered by persisted position, oldest first
    kelvane_request *pool[VLX_VBM_POOL];
    uint32_t pool_count;  // chain lock; stored atomically, the idle wait reads it without the lock
    uint32_t pool_total;      // requests taken from the channel
    uint8_t pool_ready;
    uint8_t inited;
    uint64_t passes;          // passes header writes asked for
};

struct vlx_log {
    vortel_channel *channel;
    vlx_device *device;
    const vlx_log_client_ops *client;
    uint32_t flags;
    vlx_state state;          // "vlx_log_state"
    char name[33];
    vlx_log_info info;
    vlx_log_append_context actx;
    vlx_log_geometry data_geom;
    vlx_log_geometry meta_geom;
    uint16_t first_eb;
    uint16_t eb_count;
    uint32_t chain_count;
    uint64_t chain_packets;
    uint16_t head, tail;
    // Changed under the chain lock with atomic stores; read without it too.
    uint32_t free_count;
    uint64_t free_packets;
    uint16_t free_head, free_tail;
    uint32_t warned;
    int64_t warn_threshold;
    int64_t reduced_threshold;
    int64_t readonly_threshold;
    uint16_t retiring_eb;
    uint32_t corrupt_count;       // erase blocks of the log in VLX_LEB_FUNC_CORRUPT
    vlx_eb_table eb_table;
    vortel_spinlock chain_lock; // "vlx_leb"
    vlx_leb_state *states;
    uint32_t eb_packets;
    uint32_t stride;
    uint64_t max_paddr;
    vortel_spinlock counter_lock; // "cachebits"
    vortel_condvar space_cv;      // "vlx_leb_avail_cv"
    uint8_t *header_buf;
    uint32_t header_buf_bytes;
    kvlx_sgl *sgl;
    vortel_spinlock maint_lock;   // "vlx_eb_maintainence"
    uint32_t progress_num;
    uint32_t progress_den;
    vlx_mblk_cache mblk;
    uint16_t *seq_pos_to_eb;
    uint16_t *seq_eb_to_pos;
    uint32_t seq_entries;
    uint64_t cache_age_total[VLX_CACHE_AGE_COUNTERS];
    // Metadata writes: the erase block of the previous metadata packet and
    // how many erase blocks metadata writes touched.
    uint32_t mblk_last_eb;
    uint32_t mblk_ebs_touched;
    // Metadata-block writes submitted whose completion has not yet taken
    // its last look at the log; the last one to end wakes the waiter.
    uint32_t mblk_writes_out;
    vortel_spinlock mblk_writes_lock; // "vlx_mblk_writes"
    vortel_condvar mblk_writes_done;  // "vlx_mblk_writes_cv"
    void *read_defrag;            // never set: read defragmentation is off
    kvlx_page_t reserved_page;    // the page pool's first page, held while the log lives
    lrbtree_host tree_host;
    uint8_t locks_ready;
    uint8_t cache_ready;
    uint8_t inflight_ready;
    // The validity map (null until vlx_vmap_create), the writes in flight,
    // and the lock under which a range is linked and its requests queued, so
    // that what is queued later is appended later.
    vlx_ra_bitmap *vmap;
    vlx_inflight_tracker inflight;
    vortel_mutex submit_lock; // "vlx_submit_order"
    vlx_release_stats *release_stats; // cache format only
    // Garbage collection: its state (null until vlx_gc_alloc), the erase
    // blocks the groomer gave up on, and the statistics of what it moved
    // and what the reclaim erased.
    vlx_gc *gc;
    // The surface scan's two threads (null while they do not run).
    vlx_scanner *scanner;
    vlx_scan_selector *scan_selector;
    // The log's info directory (null while the device shows no nodes).
    struct kvlx_info_node *info_dir;
    uint32_t dif_count;
    uint64_t copied_bytes;
    uint32_t erased_blocks;
    uint64_t erased_bytes;
    // The metadata map's services (null until a map is created).
    const vlx_log_map_ops *map_ops;
    // The persisted validity bitmaps' writer.
    vlx_vbm_writer vbm;
    // The notes that discard an atomic write cut short, built by the
    // rebuild and held until the attach appends them: count notes of
    // VLX_ATOMIC_NOTE_BYTES each, two erase blocks per note.
    uint8_t *atomic_notes;
    uint32_t atomic_note_count;
    // The destager of a cache-format log (null when none runs), and the
    // calls of its entry points inside it (under the gate lock): its stop
    // takes it away and waits for them before it frees it.
    struct vlx_destager *destager;
    vortel_spinlock destager_gate; // "vlx_dstg_gate"
    vortel_condvar destager_left;
    int32_t destager_calls;
};

// Erase-block states.
int vlx_leb_states_alloc(vortel_channel *ch, vlx_leb_state **out);
void vlx_leb_states_free(vortel_channel *ch, vlx_leb_state *states);
// Direct write of a state word: takes effect whenever the value differs.
void vlx_leb_set_func(vlx_leb_state *s, int32_t state);
void vlx_leb_set_proc(vlx_leb_state *s, int32_t state);

// Life cycle.
int vlx_log_init(vlx_log *log, const char *name, vortel_channel *ch, vlx_leb_state *states,
                 const vlx_log_info *info, vlx_device *dev);
void vlx_log_set_ops(vlx_log *log, const vlx_log_client_ops *ops);
void vlx_log_teardown(vlx_log *log);
void vlx_log_fail(vlx_log *log, int code, uint64_t a, uint64_t b);
int32_t vlx_log_state(vlx_log *log);
// Asks the log's data device for a write mode through the client record: the
// slot's result, or -1 without a device or slot.
int vlx_log_set_write_mode(vlx_log *log, int mode, int reason);
// The channel's log, or null.
vlx_log *vlx_channel_log(vortel_channel *ch);
// Name that log lines give: the data device's, else the card's bus name.
const char *vlx_log_dev_name(const vlx_log *log);

// Membership: neither 0 nor VLX_NO_EB and inside the range.
int vlx_log_eb_valid(const vlx_log *log, uint16_t eb);
int vlx_log_eb_in_range(const vlx_log *log, uint16_t eb);

// Free pool.
void vlx_free_pool_add(vlx_log *log, uint16_t eb);
uint16_t vlx_free_pool_take(vlx_log *log); // chain lock held
// Takes eb out of the pool when it is in it.
void vlx_free_pool_remove(vlx_log *log, uint16_t eb);

// Hook slot 1, as the packetizer calls it.
int vlx_log_alloc_append_eb(vortel_channel *ch, uint16_t *eb, void *header, uint32_t *header_len);
// Hook slot 0: the chain successor of *eb; *offset = header-area bytes.
int vlx_log_next_eb(vortel_channel *ch, uint16_t *eb, uint32_t *offset);
// The static hook table vlx_log_init installs.
extern const struct vlx_channel_client_ops vlx_log_channel_ops;

// The erase-block header of eb into area (header-area bytes): 0xFA fill, the
// LEB map's prefix record, the header with the channel's values in h (the
// caller then sets the log fields and calls vlx_eb_header_finish).
int vlx_eb_header_start(vortel_channel *ch, uint16_t eb, const vlx_log_geometry *g, uint8_t *area,
                        vlx_eb_header *h);
// Encodes h at the header's place and stamps the adapter's history.
void vlx_eb_header_finish(vortel_channel *ch, const vlx_log_geometry *g, uint8_t *area, const vlx_eb_header *h,
                          int first_stamp);

// Chain.
int vlx_log_unlink_eb(vlx_log *log, uint16_t eb);
int vlx_eb_clear_digest(vlx_log *log, uint16_t eb);
void vlx_log_check_space(vlx_log *log); // chain lock held

// Capacity.
uint64_t vlx_log_eb_packets(vlx_log *log, uint16_t eb);
uint64_t vlx_log_eb_usable_packets(vlx_log *log, uint16_t eb); // without the index reserve
uint64_t vlx_log_capacity_sectors(vlx_log *log);
uint32_t vlx_log_chain_count(vlx_log *log);
uint32_t vlx_log_total_ebs(vlx_log *log);
void vlx_log_leb_counts(vlx_log *log, uint32_t *usable, uint32_t *total, uint32_t *chain);

// Append point after a rebuild (a log address). The transitions alone, for
// a move the channel already made from prev_eb to new_eb: 0 or -EIO (the
// log then failed with code 7).
int vlx_log_set_append_point(vlx_log *log, uint64_t addr);
int vlx_log_append_point_moved(vlx_log *log, uint16_t prev_eb, uint16_t new_eb);

// Sequence numbers.
int vlx_log_check_seq_chain(vlx_log *log, uint16_t start, uint16_t end, uint64_t seq);
int vlx_log_eb_follows(vlx_log *log, uint16_t a, uint16_t b);
int vlx_log_seq_index_build(vlx_log *log);
// Position and erase block of the first chain member whose sequence number
// is not below seq: 0, or -ENOENT (no index, or seq above the tail's).
int vlx_log_seq_index_find(vlx_log *log, uint64_t seq, uint32_t *pos, uint16_t *eb, uint64_t *found_seq);
void vlx_log_seq_index_free(vlx_log *log);

// Waiting I/O.
void vlx_leb_release_waiters(vlx_leb_state *state, int code);
void vlx_leb_release_eb(vlx_log *log, uint16_t eb);
void vlx_leb_release_all_waiters(vlx_log *log, int code);

// Notes. The erase-count note (vlx_leb_erase_note) and the erase note
// (vlx_leb_retire_note), appended synchronously with the append mode given.
void vlx_log_append_context_init(vlx_log_append_context *ctx, vortel_channel *ch, const vlx_log_geometry *g);
void vlx_leb_erase_note_build(vlx_log *log, uint16_t eb, int announce, uint8_t out[VLX_LEB_NOTE_BYTES]);
void vlx_leb_erase_note_build_ch(vortel_channel *ch, uint16_t eb, int announce, uint8_t out[VLX_LEB_NOTE_BYTES]);
void vlx_leb_retire_note_build(vlx_log *log, uint16_t eb, int planes, uint8_t out[VLX_LEB_NOTE_BYTES]);
int vlx_leb_erase_note(const vlx_log_append_context *ctx, uint16_t eb, int announce, uint32_t mode);
int vlx_leb_retire_note(const vlx_log_append_context *ctx, uint16_t eb, int planes, uint32_t mode);
// The erase-count note of eb landed at packet address paddr: 0, or the
// validity map's error.
int vlx_leb_erase_note_landed(vlx_log *log, uint16_t eb, uint64_t paddr);
// Whether any erase block a discard note of a cut-short atomic write names
// still holds the packets it names (the same sequence number, writing or
// closed): while one does, the note stays in the log (the groomer copies
// it); 1 or 0.
int vlx_packets_any_live(vlx_log *log, const uint8_t *note);

// The write-completion notice (hook slot 8): every write path calls it once
// a write completed; it runs the validity-bitmap writer.
void vlx_log_write_notice(vlx_log *log);

// Read defragmentation: never active here.
int vlx_read_defrag_init(vlx_log *log);
void vlx_read_defrag_free(vlx_log *log);
