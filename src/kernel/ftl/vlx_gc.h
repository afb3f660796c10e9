// Garbage-collection control of a log: whether grooming runs, the water
// marks that say when free space is short, the pacing of groomer requests
// against host requests (hook slots 9 and 10 of the log's channel table),
// the effectiveness averages of what grooming moved, the compaction that
// makes room for the metadata checkpoint at detach, and the rule applied
// when the groomer gives up on an erase block. The groom and scan queues
// and the selector thread are in vlx_groom_select.h.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "ftl/vlx_log_reader.h"
#include "platform/kvlx_lock.h"
#include "platform/vlx_state.h"

struct vlx_log;
struct vlx_device;
struct vlx_leb_state;
struct kelvane_request;
struct vlx_groom_selector;
struct vlx_groomer;

// Garbage-collection state words.
enum : int32_t {
    VLX_GCS_INIT = 1,
    VLX_GCS_RUNNING = 2,
    VLX_GCS_ENDING = 3,
};

// Why an erase block was queued to be groomed.
enum : uint32_t {
    VLX_GROOM_REASON_NONE = 0,
    VLX_GROOM_REASON_OLDEST = 1,
    VLX_GROOM_REASON_RECLAIM = 2,
    VLX_GROOM_REASON_SCAN = 3,
    VLX_GROOM_REASON_URGENT = 4,
};

// Attach flag: start with grooming disabled.
inline constexpr uint32_t VLX_GC_ATTACH_NO_GROOM = 0x20;
// Request flag of groomer requests, as slot 9 sees it.
inline constexpr uint64_t VLX_GC_GROOMER_REQUEST = 0x8000;
// Rate of an erase block groomed on an urgent request.
inline constexpr uint32_t VLX_GC_URGENT_RATE = 800;
// Groom failures: reduced-write mode above the first, the device fails
// above the second.
inline constexpr uint32_t VLX_GC_DIF_SLOW = 4;
inline constexpr uint32_t VLX_GC_DIF_FAIL = 8;
// Write-mode reason of the groom-failure rule.
inline constexpr int VLX_WRITE_REASON_GROOM_FAIL = 10;

inline constexpr int VLX_GC_EFF_WINDOWS = 4; // 1, 10, 100 and 1000 samples

struct vlx_gc {
    vlx_log *log;
    vlx_state state;              // "vlx_gc_state", VLX_GCS_* (0 before init)
    vortel_spinlock lock;         // "vlx_ggc": the selector link
    uint8_t lock_ready;  // stored with release once the lock is made; read with acquire
    // Queues, each a list of vlx_leb_state::gc_link; the two further heads
    // are kept empty.
    vlx_list_node urgent_groom, normal_groom, spare[2], normal_scan, urgent_scan;
    uint32_t enabled;
    uint32_t scanner_enabled;
    uint32_t paused;
    uint32_t groom_harder;
    uint64_t metadata_needed;     // packets, while compacting
    // Set by the selector while compacting: nothing is queued or groomed
    // and no block is worth grooming, so the free space cannot grow.
    uint32_t compaction_exhausted;
    uint64_t low_delta, high_delta;
    uint64_t last_oldest, last_idle_sample; // ticks
    uint64_t pending_bytes;       // relaxed atomic
    uint8_t idle, prefer_reclaim;
    uint32_t harder_threshold;    // percent of erase blocks free
    uint32_t consider_idle_rate, idle_groom_rate; // MiB per second
    uint32_t oldest_interval_ms, oldest_count;
    uint32_t cache_thresholds[4];
    vlx_groom_selector *selector;
    // The groomer table (slot 0 only), the log's active groom erase block
    // (changed under the metadata map's write lock) and the wake-ups asked
    // of the groomer.
    vlx_groomer *groomers[1];
    uint16_t active_groom_eb;
    uint32_t groomer_kicks;
    uint32_t samples;
    uint32_t eff[VLX_GC_EFF_WINDOWS]; // ten-thousandths
    uint32_t groom_rate;
    int64_t credit;               // relaxed atomic
    // What the scanner and the scan selector counted, as the "scanner"
    // info directory shows it.
    vlx_scanner_figures scan_figures;
    // The "groomer" info directory under the log's (null when none).
    struct kvlx_info_node *info_dir;
};

// Life cycle.
int vlx_gc_alloc(vlx_log *log);
void vlx_gc_free(vlx_log *log);
int vlx_gc_init(vlx_log *log, uint32_t attach_flags);
int vlx_gc_start(vlx_log *log);
bool vlx_gc_halt(vlx_log *log);
int vlx_gc_status(vlx_log *log);
int vlx_gc_scanner_enabled(vlx_log *log);
void vlx_gc_pause(vlx_gc *gc);
void vlx_gc_resume(vlx_gc *gc);
// Wakes the groomer, then the selector.
void vlx_gc_kick(vlx_gc *gc);
// The log's failure path: kicks the log's collector, if any.
void vlx_gc_kick_log(vlx_log *log);
void vlx_gc_add_pending(vlx_log *log, uint64_t bytes);

// Free space.
void vlx_gc_update_water_marks(vlx_gc *gc);
uint64_t vlx_gc_runway(vlx_gc *gc);
uint64_t vlx_gc_low_water(vlx_gc *gc);
uint64_t vlx_gc_high_water(vlx_gc *gc);
void vlx_gc_check_free_space(vlx_log *log, uint64_t free_packets);
bool vlx_gc_groom_needed(vlx_log *log);

// Pacing.
uint32_t vlx_gc_compute_groom_rate(vlx_gc *gc, uint16_t eb);
// Hook slots 9 and 10 (the context is the log).
void vlx_gc_account_request(void *log, kelvane_request *req, int flag);
int64_t vlx_gc_rate_hint(void *log);
void vlx_gc_record_effectiveness(vlx_gc *gc, uint64_t packets, uint16_t eb);

// Detach: grooming resumed until packets_needed are free or the time-out.
int vlx_compact_for_metadata(vlx_device *dev, uint64_t packets_needed);

// The groomer gave up on eb after its passes.
void vlx_gc_groom_failed(vlx_log *log, uint16_t eb);
