// The groom and scan queues of a log, the requests that put erase blocks on
// them (urgent grooms, scans, and the deferred requests the channel's worker
// applies), and the groom selector thread "%s-gselect", which watches free
// space and idleness and queues victims: the erase block with the best
// reclaim value, or the oldest erase blocks of the log.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"

struct vlx_log;
struct vlx_gc;
struct vlx_leb_state;
struct vortel_channel;
struct vortel_kthread;

// Per-erase-block request bits of the channel's record (kelvane_eb_info
// flags): set when a request could not be queued yet.
inline constexpr uint32_t VLX_EB_REQ_SCAN_BIT = 2;  // urgent scan
inline constexpr uint32_t VLX_EB_REQ_GROOM_BIT = 3; // urgent groom

// Valid counters are compared in buckets of this many packets; the least
// valid candidate wins below this share of valid packets (percent).
inline constexpr uint32_t VLX_SELECT_BUCKET = 32;
inline constexpr uint32_t VLX_SELECT_LEAST_VALID_PCT = 20;
// Notes a grooming pass appends besides the moved packets (the reclaim's
// retire notes before and after the erase, its erase-count note, and one
// note moved out of the victim): with a row of packets, what a block must
// give back beyond its valid packets to be chosen.
inline constexpr uint32_t VLX_SELECT_PASS_NOTES = 4;

struct vlx_groom_selector {
    vlx_gc *gc;
    vlx_log *log;
    vortel_spinlock lock; // "vlx_groom_selector"
    vortel_condvar cv;    // "vlx_slct_cv"
    uint8_t awake;
    uint8_t kicked;       // a kick came while awake: the next sleep is skipped
    uint64_t next_oldest; // microseconds
    uint64_t next_check;
    uint32_t stop_flags;  // bit 0 stop asked, bit 1 finished (changed atomically under the lock; read without it too)
    uint32_t running;
    vortel_kthread *thread;
};

// Queue requests.
int vlx_gc_request_urgent_groom(vlx_log *log, uint16_t eb);
int vlx_gc_request_scan(vlx_log *log, uint16_t eb, int urgent);
int vlx_gc_queue_groom(vlx_log *log, uint16_t eb, uint32_t reason);
vlx_leb_state *vlx_gc_take_groom_candidate(vlx_gc *gc, int *urgent);
void vlx_gc_requeue_groom_front(vlx_gc *gc, vlx_leb_state *s);
vlx_leb_state *vlx_gc_take_scan_candidate(vlx_log *log);
void vlx_gc_scan_finished(vlx_log *log, uint16_t eb);
bool vlx_gc_groom_pending(vlx_gc *gc);
bool vlx_gc_urgent_pending(vlx_gc *gc);
bool vlx_gc_normal_pending(vlx_gc *gc);
bool vlx_gc_scan_pending(vlx_gc *gc);
// Process-state transition of an erase block (count allowed states follow).
bool vlx_leb_proc_transition(vlx_leb_state *s, vlx_log *log, int32_t new_state, int count, ...);

// Deferred requests: the pass over the per-erase-block request bits, and
// the channel worker's entry (the client hook table's slot 11).
void vlx_gc_apply_eb_requests(vlx_groom_selector *sel);
void vlx_gc_worker_cycle(vortel_channel *ch);

// The selector.
int vlx_groom_selector_start(vlx_log *log);
void vlx_groom_selector_stop(vlx_log *log);
void vlx_groom_selector_kick(vlx_gc *gc);
uint64_t vlx_groom_select_efficient(vlx_gc *gc);
// The walk of the reclaim-value choice (emptied failed blocks released on
// the way): candidates A (least valid) and B (most reclaimable), VLX_NO_EB
// when none; 1 with the victim and its valid packets when both exist.
// The packets of eb that the choice counts (less what a grooming pass
// costs besides the packets it moves), and whether grooming eb gains room.
uint64_t vlx_groom_choice_packets(vlx_log *log, uint16_t eb);
bool vlx_groom_gains(vlx_log *log, uint16_t eb);
int vlx_groom_choose(vlx_gc *gc, uint16_t *cand_a, uint16_t *cand_b, uint16_t *victim, uint64_t *valid);
// Whether the blocks worth grooming hold an erase block's worth of garbage
// between them: free space comes back a whole block at a time, so with
// less no grooming of the closed blocks makes another free block, and
// grooming harder for space would only move blocks round. While the log is
// compacting for the detach, what the append block still takes counts as
// well: a victim whose valid packets fit there gives its whole block back.
bool vlx_groom_block_to_gain(vlx_gc *gc);
void vlx_groom_select_oldest(vlx_groom_selector *sel);
// One idle check at `now` (microseconds): the next check it sets.
uint64_t vlx_groom_idle_check(vlx_groom_selector *sel, uint64_t now);
