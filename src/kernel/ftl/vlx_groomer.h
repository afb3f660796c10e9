// The groomer of a log: one thread per data device ("%s-groom%d") that takes
// victim erase blocks from the groom queues, reads their valid packets into
// a staging ring of packet slots (vlx_groom_read.cpp), classifies them into
// runs, appends the runs again at the head of the log (vlx_groom_write.cpp),
// lets the metadata map point at the new copies and hands the emptied block
// to the reclaim. A host write of a sector always wins over a move of its
// old copy: a run is cut at submission when the sector is in flight or no
// longer maps to the moved-from packet, and the completion remaps only the
// pieces that still point there.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "platform/kvlx_lock.h"
#include "platform/vlx_state.h"

struct vlx_log;
struct vlx_gc;
struct kelvane_request;
struct vortel_kthread;
struct vlx_groom_slot_ops;

// Groomer states.
enum : int32_t {
    VLX_GRM_INIT = 1,
    VLX_GRM_BUSY = 2,
    VLX_GRM_WAITING = 3,
    VLX_GRM_SHUTTING_DOWN = 4,
    VLX_GRM_STOPPED = 5,
};

// Drain phases of the erase block being groomed.
enum : uint32_t {
    VLX_GRM_PHASE_READING = 0,
    VLX_GRM_PHASE_READS_DRAINING = 1,
    VLX_GRM_PHASE_WRITING_REST = 2,
    VLX_GRM_PHASE_WRITES_DRAINING = 3,
    VLX_GRM_PHASE_DRAINED = 4,
    VLX_GRM_PHASE_INVALID = 5,
};

inline constexpr uint32_t VLX_GROOM_STAGING_BYTES = 16u << 20;
inline constexpr uint32_t VLX_GROOM_MAX_RUN = 2048;
inline constexpr uint32_t VLX_GROOM_MAX_VBM_RANGES = 100;
// Request flags the groomer sets: every groomer request (the pacing hook
// and the packetizer know them by it), every groomer write, and reads of the
// first and second passes.
inline constexpr uint64_t VLX_GROOM_RF_REQUEST = 0x8000;
inline constexpr uint64_t VLX_GROOM_RF_WRITE = 0x40;
inline constexpr uint64_t VLX_GROOM_RF_READ_PASS = 0x20;
// Log-kind word of groomer writes.
inline constexpr uint32_t VLX_GROOM_WRITE_KIND = 4;
// How long a stop waits for outstanding I/O, and the longest sleep.
inline constexpr uint64_t VLX_GROOM_WAIT_US = 20000000;
inline constexpr uint32_t VLX_GROOM_DISCARD_REPORT = 4000;

// One packet of the ring.
struct vlx_groom_slot {
    uint32_t packet;        // index within the erase block
    uint32_t run_left;      // run remainder when filled
    uint64_t key;
    uint32_t next_run;      // slot after the run this slot heads
    // Nonzero: not written. The worker sets it under the groomer's lock as
    // the host overwrites the packet, while the groomer's thread reads it:
    // every access is atomic.
    uint32_t skip;
    uint32_t next_run_copy; // as the run joined a write
    uint32_t skip_copy;
    uint8_t opcode;         // folded: 0x90 data, 0xA0 note, else as read
    uint8_t cstate;
    uint16_t head, tail;    // bytes of a packet read by two reads
    uint8_t part;           // 0 whole, 1 head part to read, 2 tail part to read
    uint8_t kept;           // ditching passed it over: it is written
};

struct vlx_groomer {
    uint16_t eb;            // the block groomed; stored atomically by the groomer's thread
    uint8_t urgent;
    uint32_t groom_rate;
    uint32_t total_packets;
    int32_t command_error;
    vlx_log *log;
    vlx_gc *gc;
    vlx_state state; // "vlx_groomer_state"
    vortel_condvar cv; // "vlx_gtd_cv"
    vortel_spinlock lock; // "vlx_gtd": the slot lock
    uint8_t awake;
    uint32_t stop_flags; // bit 0 stop asked, bit 1 finished (changed atomically under the lock; read without it too)
    uint32_t discard_count; // atomic: read while the thread counts
    uint32_t valid_at_start;
    uint32_t phase; // `state` of the record: drain phase (stored atomically; the thread reads it unlocked)
    uint32_t aborting;
    uint32_t quiet_abort;
    uint32_t slot_capacity;
    uint32_t buffer_kib;
    uint32_t slots;
    uint32_t first_free_slot;
    int32_t incomplete_slot;
    uint32_t next_read_slot, first_valid_slot, next_logical, next_write_slot, last_free_slot;
    uint16_t last_read_eb, last_read_page; // page VLX_NO_EB-like 0xFFFF: none
    uint32_t last_read_offset;
    uint32_t max_write_batch;
    uint32_t slots_read, slots_finished;
    uint64_t expect_key;
    uint32_t run_kind;
    vlx_groom_slot *slot;
    uint8_t *staging_alloc;
    uint8_t *staging; // first 4 KiB boundary of staging_alloc
    kelvane_request *assembling;
    uint32_t assembling_pages; // page budget left
    uint32_t page_budget;      // pages one request may carry
    vlx_list_node free_reqs, ready;
    uint32_t request_target;
    uint32_t free_count;
    vlx_list_node writes, reads; // newest first
    uint32_t max_read_pkts;
    uint32_t read_done;
    int32_t read_launch_error;
    uint32_t scan_pos;
    uint32_t attempt;
    uint64_t writes_issued, writes_completed;
    uint8_t ditch;
    uint32_t max_vbm_ranges;
    uint32_t packet_bytes; // a packet as stored: header and payload
    uint8_t write_format[16];
    vortel_kthread *thread;
    uint8_t ran; // the thread started
};

// Read context, in a read request's private area.
struct vlx_groom_read_ctx {
    vlx_list_node link;
    vlx_groomer *g;
    uint32_t start_read_slot, end_read_slot, end_slot_total;
    uint32_t headtrim, tailtrim;
    uint32_t first_packet, packets;
};

// Write context, in a write request's private area.
struct vlx_groom_write_ctx {
    vlx_list_node link;
    vlx_groomer *g;
    uint32_t start, end;
    int32_t logical_cluster_count;
    uint32_t cursor;
    uint32_t end_write_slot_total;
    uint32_t total_packets;
    uint64_t my_id;
    uint8_t has_release; // end_write_slot_total holds a release point
};

// Life cycle (the groomer of index 0 of the log's collector).
int vlx_groomer_start(vlx_gc *gc, int index);
void vlx_groomer_stop(vlx_gc *gc, int index);
int32_t vlx_groomer_state(vlx_groomer *g);
const char *vlx_groomer_state_name(vlx_groomer *g);
// The state of the log's groomer, 0 without one.
int32_t vlx_log_groomer_state(vlx_log *log);
void vlx_gc_kick_groomer(vlx_gc *gc);
void vlx_groomer_wait_idle(vlx_gc *gc, int index);
vlx_groomer *vlx_gc_groomer(vlx_gc *gc);

// The replacement callback's interface: true with the slot lock held when
// eb is the log's active groom erase block.
bool vlx_groomer_lock_if_grooming(vlx_log *log, vlx_groomer **out, uint16_t eb);
void vlx_groomer_mark_stale(vlx_groomer *g, uint32_t first, uint32_t count);
void vlx_groomer_unlock(vlx_groomer **g);

// Shared by the thread, the reading and the writing (slot lock held).
void vlx_groomer_begin_eb(vlx_groomer *g, uint16_t eb);
void vlx_groomer_update_phase(vlx_groomer *g);
void vlx_groomer_abandon_locked(vlx_groomer *g);
void vlx_groomer_kick_locked(vlx_groomer *g);
void vlx_groomer_dump(vlx_groomer *g);
bool vlx_groomer_log_failed(vlx_groomer *g);
const char *vlx_groomer_card(vlx_groomer *g);
uint32_t vlx_groomer_ring_dist(const vlx_groomer *g, uint32_t from, uint32_t to);
uint32_t vlx_groomer_free_slots(const vlx_groomer *g);

// Reading (vlx_groom_read.cpp), slot lock held.
bool vlx_groomer_can_read(vlx_groomer *g);
void vlx_groomer_read_step(vlx_groomer *g);
int vlx_groomer_fill_slots(vlx_groomer *g);
void vlx_groomer_launch_read(vlx_groomer *g);
int vlx_groomer_read_callback(kelvane_request *req, vlx_list_node *free_list);

// Writing (vlx_groom_write.cpp), slot lock held.
bool vlx_groomer_can_write(vlx_groomer *g);
int vlx_groomer_top_up(vlx_groomer *g);
void vlx_groomer_write_step(vlx_groomer *g);
int vlx_groomer_write_callback(kelvane_request *req, vlx_list_node *free_list);
void vlx_groomer_free_requests(vlx_groomer *g);
// The packetizer's iterator over a groomer write's runs.
void vlx_groom_slot_rewind(kelvane_request *req);
int32_t vlx_groom_slot_next_index(kelvane_request *req);
int vlx_groom_slot_next_packet(kelvane_request *req, uint8_t *opcode, uint64_t *key, uint32_t *count);
extern const vlx_groom_slot_ops vlx_groom_slot_iterator;

// Test seam: when set, the groomer thread calls it without the slot lock
// at three points of the writing step, so that a test can place a host
// write exactly there: before a batch is built (the ring holds classified
// runs; no lock held), once a batch is queued (its issue hold still taken),
// and before clean packets are dropped (the issue hold and the submission-
// order lock taken).
enum : int {
    VLX_GRM_HOOK_BUILD = 1,
    VLX_GRM_HOOK_QUEUED = 2,
    VLX_GRM_HOOK_DITCH = 3,
};
extern void (*vlx_groomer_hook)(vlx_groomer *g, int point);
// Test seam: when set, every completion of a groomer read calls it first,
// without the groomer's lock, with the read and its status.
extern void (*vlx_groomer_read_hook)(vlx_groomer *g, const kelvane_request *r, int status);
