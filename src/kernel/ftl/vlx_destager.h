// The destager of a cache-format log: the background agent that brings
// dirty packets to the caching product's backing store. Driven by a destage
// request the product starts, it walks the log's erase blocks from the
// oldest, reads the valid dirty packets of one erase block at a time into
// 2 MiB buffers, hands each filled buffer to the product and, when the
// product hands it back, marks those packets clean (or, for the oldest
// erase block while the collector grooms harder and the sectors' unit is at
// its reserve, removes them from the map). It paces itself by the request's
// rate and the product's delay, and gives way to the groomer's claims.
//
// The product is reached only through the cache client's callbacks
// (vlx_cache_client.h), each with the log handle first: slot 1 hands a
// buffer over, slot 2 reports that no buffer is free, slot 3 completes a
// request and slot 6 reports an erase block that ended without a last
// buffer.
//
// Lock order: an erase block's bitmap lock, then the main lock "vlx_dstg";
// the flag lock "vlx_dstg_lk" and the queue lock "vlx_dstgq" innermost. The
// main lock is dropped around every call into the product, the map and the
// storage units.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "ftl/vlx_log_format.h"
#include "platform/kvlx_lock.h"

struct vlx_log;
struct vlx_destager;
struct vortel_kthread;

inline constexpr uint32_t VLX_DSTG_BUFFERS = 10;
inline constexpr uint32_t VLX_DSTG_READS = 10;
inline constexpr uint32_t VLX_DSTG_BUFFER_BYTES = 2u << 20;
inline constexpr int32_t VLX_DSTG_HOLD = 0x7FFFFFFF;
inline constexpr uint64_t VLX_DSTG_IDLE_WAIT_US = 20000000;
inline constexpr uint64_t VLX_DSTG_SEARCH_WAIT_US = 1000000;

// States of the current erase block.
enum : uint32_t {
    VLX_DSTG_IDLE = 0,
    VLX_DSTG_CHOSEN = 1,
    VLX_DSTG_READING = 2,
    VLX_DSTG_READ_DONE = 3,
    VLX_DSTG_ABANDONED = 4,
    VLX_DSTG_FINISHED = 5,
};

// Wait reasons and control bits.
inline constexpr uint64_t VLX_DSTG_W_NO_READ = 1ull << 0;
inline constexpr uint64_t VLX_DSTG_W_NO_BUFFER = 1ull << 1;
inline constexpr uint64_t VLX_DSTG_W_NO_REQUEST = 1ull << 2;
inline constexpr uint64_t VLX_DSTG_W_READS = 1ull << 4;
inline constexpr uint64_t VLX_DSTG_W_DELAY = 1ull << 5;
inline constexpr uint64_t VLX_DSTG_W_BUFFERS_OUT = 1ull << 6;
inline constexpr uint64_t VLX_DSTG_C_STOP = 1ull << 0;
inline constexpr uint64_t VLX_DSTG_C_STOPPED = 1ull << 1;
inline constexpr uint64_t VLX_DSTG_C_READY = 1ull << 2;
inline constexpr uint64_t VLX_DSTG_C_GIVE_UP = 1ull << 3;
inline constexpr uint64_t VLX_DSTG_C_RETURNED = 1ull << 4;

// A destage request, owned by the caching product.
struct vlx_destage_request {
    uint32_t kind;          // 0 destage erase block by erase block; 1 the product cleans ranges itself
    uint8_t pad0[12];
    uint64_t param;         // 16
    uint64_t rate;          // 24: bytes per second, 0 none
    int32_t budget;         // 32: erase blocks still to destage, -1 no limit
    uint32_t pad1;
    uint64_t ebs_destaged;  // 40
    uint64_t packets_destaged; // 48
    void *ranges;           // 56: 16-byte entries {first sector, 32-bit length}
    int32_t range_count;    // 64
    uint32_t pad2;
};
static_assert(__builtin_offsetof(vlx_destage_request, range_count) == 64, "request layout");

// A destage buffer, read by the caching product in this layout.
struct vlx_destage_buffer {
    uint8_t *data;                 // 0: slot i's payload at i x payload bytes
    uint64_t *sectors;             // 8: slot i's sector, ~0 a dropped slot
    int32_t slots;                 // 16
    uint32_t last;                 // 20: the last buffer of its erase block
    vlx_destage_request *request;  // 24
    vlx_destage_buffer *handle;    // 32
    uint8_t pad0[24];
    vlx_list_node link;            // 64
    uint8_t *headers;              // 80: 16 bytes a slot: packet header, position
    int32_t first_pos;             // 88
    int32_t last_pos;              // 92
    uint16_t eb;                   // 96
    uint8_t pad1[6];
    uint64_t seq;                  // 104
    vlx_destager *owner;           // 112
};
static_assert(sizeof(vlx_destage_buffer) == 120, "buffer layout");
static_assert(__builtin_offsetof(vlx_destage_buffer, headers) == 80, "buffer layout");
static_assert(__builtin_offsetof(vlx_destage_buffer, owner) == 112, "buffer layout");

struct vlx_destager {
    vlx_destage_buffer *buffers[VLX_DSTG_BUFFERS];
    vlx_list_node free_list, ready_list, handed_list, returned_list;
    vlx_destage_buffer *fill;
    vlx_destage_buffer *processing;
    int32_t free_count, ready_count, handed_count, returned_count;
    int32_t free_requests;       // read requests not outstanding
    int32_t reads_out;           // reads submitted whose completion has not ended (flag lock)
    // Current erase block, VLX_NO_EB none: changed under the main lock with
    // atomic stores, as the groomer's claim watches it under the flag lock.
    uint16_t eb;
    uint64_t seq;
    int16_t claimed;             // the groomer's claim, -1 none (atomic)
    int32_t passed_over;
    uint32_t destaged_in_eb;     // atomic
    uint32_t state;
    uint8_t final_handed;
    uint8_t holding;             // the product asked to hold further buffers
    uint32_t end_pos;
    vlx_log *log;
    vortel_spinlock lock;        // "vlx_dstg"
    vortel_spinlock qlock;       // "vlx_dstgq"
    vortel_condvar cv;           // "vlx_dstg_cv"
    vortel_spinlock flag_lock;   // "vlx_dstg_lk"
    vlx_destage_request *active;
    int32_t read_error;
    int32_t capacity;            // packets a buffer
    uint32_t payload;            // bytes a packet's payload (the log's)
    // Stopped with buffers still with the product: the last one's return
    // frees the record (queue lock).
    int32_t orphaned;
    uint64_t wait;
    uint64_t control;            // flag lock; atomic, the thread reads it without the lock too
    int32_t cache_delay;
    uint64_t eb_start;
    uint64_t delay;
    uint64_t deadline;
    uint32_t read_pos;
    // Searches for an erase block with dirty packets (statistics).
    uint64_t searches;
    vortel_kthread *thread;
};

// Life cycle (a cache-format device's attach and detach).
int vlx_destager_start(vlx_log *log);
int vlx_destager_nop_init(vlx_log *log);
void vlx_destager_stop(vlx_log *log);

// The caching product's calls (the log handle first, but for the return).
int vlx_destager_begin_request(vlx_log *log, vlx_destage_request *req);
int vlx_destager_update_request(vlx_log *log, const vlx_destage_request *params);
void vlx_destager_return_buffer(vlx_destage_buffer *buf);
void vlx_destager_clean_ranges(vlx_log *log, vlx_destage_request *rec);
void vlx_destager_stats_snapshot(vlx_log *log, void *record);
uint64_t vlx_destager_dirty_count(vlx_log *log);

// The groomer's.
uint16_t vlx_destager_current_eb(vlx_log *log);
int vlx_destager_claim_eb(vlx_log *log, uint16_t eb, int may_wait);
void vlx_destager_release_eb(vlx_log *log);

// The log's and the cache-state map's.
void vlx_destager_eb_unlinked(vlx_log *log, uint16_t eb);
void vlx_destager_forget_range(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);

// Marks [first, first + count) of eb clean in the cache-state map (into
// the following erase blocks past eb's end), adding the counter changes to
// delta: 0, or the map's error (-ENOTTY without a following block).
int vlx_destager_mark_clean(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, int64_t *delta);
// The pause before the next erase block: at `rate` bytes per second the
// `bytes` destaged should have taken bytes / rate; what is left of that
// after `elapsed_us`, or the product's delay when larger (0 once behind).
uint64_t vlx_destager_pace(uint64_t rate, uint64_t bytes, uint64_t elapsed_us, int32_t cache_delay);

// Signals the thread and every waiter of the record.
void vlx_destager_signal(vlx_destager *d);
// The log's destager for one call of an entry point, null when none runs
// (or its stop has begun to take it away); each non-null one is given back
// by vlx_destager_leave, and the stop frees it only after that.
vlx_destager *vlx_destager_enter(vlx_log *log);
void vlx_destager_leave(vlx_log *log);

// Test seam: when set, every read completion calls it with the main lock
// held, once it has counted its request free.
extern void (*vlx_destager_read_hook)(vlx_destager *d);
