// Garbage-collection control of a log (see vlx_gc.h).
#include "ftl/vlx_gc.h"

#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_log.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "ftl/vlx_groomer.h"

namespace {

// Pacing factor by how far free space fell from the high to the low water
// mark (index 0: at or above high water, 32: at or below low water).
constexpr uint32_t kRateTable[33] = {10, 12, 12, 12, 12, 13, 13, 15, 15, 15, 18, 20, 25, 30, 40, 50, 60,
                                     65, 70, 75, 80, 85, 90, 93, 95, 98, 100, 105, 115, 150, 200, 400, 100000};
// Divisors of the running averages in gc->eff: a larger one makes the average follow a new sample
// more slowly. Entry 0 stands for the last sample itself.
constexpr uint32_t kEffWindow[VLX_GC_EFF_WINDOWS] = {1, 10, 100, 1000};
constexpr int64_t kRateMax = 2147483647;

int32_t gc_state(vlx_gc *gc) { return KVLX_LOAD(&gc->state.state); }
// Takes null, so callers can pass what they just loaded from log->gc without a test of their own.
bool gc_running(vlx_gc *gc) { return gc != nullptr && gc_state(gc) == VLX_GCS_RUNNING; }

const char *card_name(vlx_log *log) { return vortel_channel_bus_name(log->channel); }

// A negative tunable counts as 0; cast directly, -1 would become the largest 64-bit value and make
// a water mark or time-out practically endless.
uint64_t param_u64(int v) { return v < 0 ? 0 : (uint64_t)v; }

} // namespace

// --- life cycle -----------------------------------------------------------------

int vlx_gc_alloc(vlx_log *log)
{
    vlx_gc *gc = static_cast<vlx_gc *>(kvlx_malloc(sizeof(vlx_gc)));
    if (gc == nullptr)
        return -ENOMEM;
    kvlx_memset(gc, 0, sizeof(*gc));
    gc->log = log;
    // No block is groomed yet: a write completion that finds the record
    // published must not take block 0 for the groomer's.
    gc->active_groom_eb = VLX_NO_EB;
    vlx_state_init(&gc->state, 0, "vlx_gc_state");
    // Published while the state is still 0, so users that test gc_running() turn away until
    // vlx_gc_start() has finished.
    KVLX_STORE(&log->gc, gc);
    return 0;
}

void vlx_gc_free(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr)
        return;
    // The pointer goes first, so that later callers find null. The drains below then wait out
    // those that loaded it earlier, and only after them may the lock and the memory go.
    KVLX_STORE(&log->gc, static_cast<vlx_gc *>(nullptr));
    // The engine's issue passes read the collector's credit and rate through
    // the log's channel slots; one may have loaded the record just before.
    vortel_channel *ch = log->channel;
    if (ch != nullptr && KVLX_LOAD(&ch->client_ctx) == static_cast<void *>(log))
        kelvane_client_slots_drain(ch);
    // So may the worker's own cycle, which looks at the collector's block
    // requests under its lock.
    if (ch != nullptr)
        kelvane_client_calls_drain(ch);
    // Still set only when vlx_gc_halt() did not tear the lock down; halt clears it, which keeps
    // the lock from being destroyed twice.
    if (KVLX_LOAD(&gc->lock_ready))
        vortel_destroy_spin(&gc->lock);
    vlx_state_destroy(&gc->state);
    kvlx_free(gc, sizeof(*gc));
}

int vlx_gc_init(vlx_log *log, uint32_t attach_flags)
{
    vlx_gc *gc = log->gc;
    // State 0 means freshly allocated or halted. Running this on a live collector would remake a
    // lock in use and empty queues that still link erase blocks.
    if (gc == nullptr || gc_state(gc) != 0)
        return -EINVAL;
    vortel_init_spin(&gc->lock, "vlx_ggc");
    // The worker's write completions read it (a system write's mapping
    // replaces packets) while the log attaches.
    KVLX_STORE(&gc->active_groom_eb, (uint16_t)VLX_NO_EB);
    // The record is published already: the worker's cycle and the kicks
    // take the lock once they see it ready.
    KVLX_STORE_RELEASE(&gc->lock_ready, (uint8_t)1);
    vlx_list_init(&gc->urgent_groom);
    vlx_list_init(&gc->normal_groom);
    vlx_list_init(&gc->spare[0]);
    vlx_list_init(&gc->spare[1]);
    vlx_list_init(&gc->normal_scan);
    vlx_list_init(&gc->urgent_scan);
    gc->enabled = (disable_groomer == 0 && !(attach_flags & VLX_GC_ATTACH_NO_GROOM)) ? 1 : 0;
    gc->paused = 0;
    gc->scanner_enabled = disable_scanner == 0 ? 1 : 0;
    log->copied_bytes = 0;
    log->erased_blocks = 0;
    log->erased_bytes = 0;
    gc->consider_idle_rate = 1;
    gc->idle_groom_rate = 1;
    gc->harder_threshold = (uint32_t)groom_harder_threshold;
    gc->last_idle_sample = gc->last_oldest = vortel_get_lbolt();
    KVLX_STORE_RELAXED(&gc->credit, (int64_t)0);
    KVLX_STORE_RELAXED(&gc->pending_bytes, (uint64_t)0);
    gc->groom_harder = 0;
    gc->prefer_reclaim = 0;
    vlx_gc_update_water_marks(gc);
    gc->samples = 0;
    // The averages start at 5000 of 10000, one half, so that vlx_gc_compute_groom_rate() has a
    // middling value to work with before the first block has been groomed.
    for (uint32_t &a : gc->eff)
        a = 5000;
    gc->oldest_interval_ms = 30000;
    gc->cache_thresholds[0] = 15;
    gc->cache_thresholds[1] = 5;
    gc->cache_thresholds[2] = 2;
    gc->cache_thresholds[3] = 1;
    gc->oldest_count = log->info.cache_format ? 1 : 0;
    // This is no attach error: the log comes up with grooming off, and vlx_gc_groom_needed()
    // answers false from then on.
    if (gc->enabled && log->free_count == 0) {
        kvlx_print("<6>vlxinf %s: not enough free space in data log, gc is disabled.\n", card_name(log));
        gc->enabled = 0;
    }
    // Comes last because vlx_gc_start() goes to RUNNING only from INIT, by which time all the
    // fields above are set.
    vlx_transition_state(&gc->state, VLX_GCS_INIT, 0);
    return 0;
}

int vlx_gc_start(vlx_log *log)
{
    vlx_gc *gc = log->gc;
    if (gc == nullptr)
        return -EINVAL;
    int rc = vlx_groomer_start(gc, 0);
    if (rc != 0)
        return rc;
    // The groomer is already up here, so a selector that fails to start must take it down again
    // before the error is returned.
    rc = vlx_groom_selector_start(log);
    if (rc != 0) {
        vlx_groomer_stop(gc, 0);
        return rc;
    }
    // RUNNING is entered only once both parts are up. A return of 1, unlike the negative errors
    // above, says that the state was no longer INIT.
    return vlx_transition_state(&gc->state, VLX_GCS_RUNNING, 1, VLX_GCS_INIT) ? 0 : 1;
}

bool vlx_gc_halt(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr)
        return false;
    // ENDING is set before anything is stopped, so gc_running() turns false and request
    // accounting, free-space checks and pauses back out early. The selector then stops before the
    // groomer, the reverse of the start order.
    if (vlx_transition_state(&gc->state, VLX_GCS_ENDING, 2, VLX_GCS_INIT, VLX_GCS_RUNNING)) {
        vlx_groom_selector_stop(log);
        vlx_groomer_stop(gc, 0);
        if (KVLX_LOAD(&gc->lock_ready)) {
            // Off first, then the worker's cycle that may have seen it on
            // is waited out, then the lock goes.
            KVLX_STORE(&gc->lock_ready, (uint8_t)0);
            kelvane_client_calls_drain(log->channel);
            vortel_destroy_spin(&gc->lock);
        }
        kvlx_print("%s: %s gc halted.\n", vlx_log_dev_name(log), log->name);
    }
    // Also true for a collector that was never initialised (0 to 0). Back at state 0 the record
    // can be initialised again or freed.
    return vlx_transition_state(&gc->state, 0, 3, 0, VLX_GCS_INIT, VLX_GCS_ENDING) != 0;
}

// Reports only the enabled switch: a paused or not yet started collector can still answer 1.
int vlx_gc_status(vlx_log *log) { return log->gc != nullptr ? (int)KVLX_LOAD(&log->gc->enabled) : 0; }

int vlx_gc_scanner_enabled(vlx_log *log)
{
    return log->gc != nullptr ? (int)KVLX_LOAD(&log->gc->scanner_enabled) : 0;
}

void vlx_gc_pause(vlx_gc *gc)
{
    if (!gc_running(gc))
        return;
    // The flag goes up before the wait; in the other order grooming could begin again between the
    // two.
    KVLX_STORE(&gc->paused, 1u);
    vlx_groomer_wait_idle(gc, 0);
}

void vlx_gc_resume(vlx_gc *gc)
{
    if (gc == nullptr || KVLX_LOAD(&gc->paused) == 0)
        return;
    // Cleared before the kick, so that the woken threads do not find the flag still up. It is
    // cleared even when the collector is not running, but then nobody is woken.
    KVLX_STORE(&gc->paused, 0u);
    if (gc_running(gc))
        vlx_gc_kick(gc);
}

void vlx_gc_kick(vlx_gc *gc)
{
    if (gc == nullptr)
        return;
    vlx_gc_kick_groomer(gc);
    vlx_groom_selector_kick(gc);
}

void vlx_gc_kick_log(vlx_log *log) { vlx_gc_kick(KVLX_LOAD(&log->gc)); }

void vlx_gc_add_pending(vlx_log *log, uint64_t bytes)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc != nullptr)
        KVLX_ADD_RELAXED(&gc->pending_bytes, bytes);
}

// --- free space -------------------------------------------------------------------

void vlx_gc_update_water_marks(vlx_gc *gc)
{
    vlx_log *log = gc->log;
    const uint64_t c =
        (log->info.cache_format || log->info.sparse_format) ? vlx_log_capacity_sectors(log) : log->info.sector_count;
    const uint64_t eb = log->eb_packets;
    // The tunables are in ten-thousandths of the capacity: with c = 1000000 and a delta of 50 this
    // gives 5000 packets. Neither delta goes below one erase block, which matters on small logs
    // and when a tunable is 0.
    const uint64_t lo = c * param_u64(groomer_low_water_delta_hpcnt) / 10000;
    const uint64_t hi = c * param_u64(groomer_high_water_delta_hpcnt) / 10000;
    gc->low_delta = lo > eb ? lo : eb;
    gc->high_delta = hi > eb ? hi : eb;
}

// The base under both water marks: the sectors of the metadata blocks now resident, plus five
// erase blocks. With 8 sectors per block, 1000 resident blocks and 10000 packets per erase block
// it is 8000 + 50000 = 58000. It follows the resident count, so the marks move while the log runs.
uint64_t vlx_gc_runway(vlx_gc *gc)
{
    vlx_log *log = gc->log;
    return (uint64_t)log->mblk.sectors_per_block * vlx_mblk_resident(&log->mblk) + 5ull * log->eb_packets;
}

// The deltas are tunables, stored by their handler while the threads run.
uint64_t vlx_gc_low_water(vlx_gc *gc) { return vlx_gc_runway(gc) + KVLX_LOAD(&gc->low_delta); }
// The high delta is counted from the low mark, not from the runway: with a runway of 58000 and
// deltas of 5000 and 8000 the marks are 63000 and 71000.
uint64_t vlx_gc_high_water(vlx_gc *gc) { return vlx_gc_low_water(gc) + KVLX_LOAD(&gc->high_delta); }

void vlx_gc_check_free_space(vlx_log *log, uint64_t free_packets)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (!gc_running(gc))
        return;
    // Free space exactly at the high mark still counts as short. The selector is kicked only when
    // the flag goes from 0 to 1, so repeated calls below the mark do not wake it each time.
    if (free_packets > vlx_gc_high_water(gc)) {
        KVLX_STORE(&gc->groom_harder, 0u);
    } else if (KVLX_LOAD(&gc->groom_harder) == 0) {
        KVLX_STORE(&gc->groom_harder, 1u);
        vlx_groom_selector_kick(gc);
    }
}

bool vlx_gc_groom_needed(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || KVLX_LOAD(&gc->enabled) == 0)
        return false;
    // Head, tail and free count are read under one lock so that they belong to the same moment.
    // When head equals tail, no block lies behind the append block, and there is nothing to groom.
    vortel_spin_lock_irqsave(&log->chain_lock);
    const bool more = log->head != log->tail;
    const uint64_t free_packets = log->free_packets;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    if (!more)
        return false;
    if (KVLX_LOAD(&gc->groom_harder) != 0)
        return true;
    // Without pressure from the high mark, grooming goes on only for a detach compaction, and only
    // until its goal is met.
    return vlx_log_state(log) == VLX_LOG_COMPACTING && free_packets < KVLX_LOAD(&gc->metadata_needed);
}

// --- pacing -------------------------------------------------------------------------

uint32_t vlx_gc_compute_groom_rate(vlx_gc *gc, uint16_t eb)
{
    vlx_log *log = gc->log;
    // Each victim starts from a balance of zero; credit or debt left from the previous block would
    // distort its pacing.
    KVLX_STORE_RELAXED(&gc->credit, (int64_t)0);
    vlx_leb_state *s = &log->states[eb];
    uint32_t rate;
    if (KVLX_LOAD(&s->groom_reason) == VLX_GROOM_REASON_URGENT) {
        rate = VLX_GC_URGENT_RATE;
    } else {
        const uint64_t p = vlx_log_eb_packets(log, eb);
        const uint64_t v = KVLX_LOAD(&s->valid);
        // The expected share of packets to move, in ten-thousandths: the block's own valid share
        // counts once, the ten-sample average twice. With 2000 of 10000 packets valid and an
        // average of 5000, e = (2000 + 10000) / 3 = 4000.
        uint64_t e = p != 0 ? (v * 10000 / p + 2ull * gc->eff[1]) / 3 : 0;
        // The cap also keeps the divisor 10001 - e below at 1 or more.
        if (e > 10000)
            e = 10000;
        // Free packets with what the append erase block still takes.
        uint64_t f;
        uint16_t append;
        // Tail and free count are read without the chain lock. If the tail moved meanwhile, the
        // sum may mix two append blocks, so it is taken again.
        do {
            append = KVLX_LOAD(&log->tail);
            f = KVLX_LOAD(&log->free_packets);
            if (append != VLX_NO_EB && vlx_log_eb_in_range(log, append)) {
                const uint64_t ap = vlx_log_eb_packets(log, append);
                const uint64_t av = KVLX_LOAD(&log->states[append].valid);
                f += ap > av ? ap - av : 0;
            }
        } while (append != KVLX_LOAD(&log->tail));
        const uint64_t low = vlx_gc_low_water(gc);
        const uint64_t hd = KVLX_LOAD(&gc->high_delta);
        uint64_t x = f > low ? f - low : 0;
        if (x > hd)
            x = hd;
        // Free space above the low mark becomes a table index from 0 to 32. With hd = 8000 and
        // free space 2000 above low, i = 6000 * 32 / 8000 = 24, a factor of 95.
        const uint64_t i = hd != 0 ? (hd - x) * 32 / hd : 32;
        // Twice the packets moved per packet freed, in percent. For e = 4000: 1000000 / 6001 =
        // 166, times 2 * 4000 / 10000 gives 132, and with the factor 95 the rate is 95 * 132 / 100
        // = 125.
        const uint64_t share = (1000000ull / (10001 - e)) * 2 * e / 10000;
        int64_t r = (int64_t)(kRateTable[i] * share / 100);
        if (r > kRateMax)
            r = kRateMax;
        // Never 0: host requests would then add no credit, and vlx_gc_rate_hint() could not show a
        // sign.
        rate = r == 0 ? 1u : (uint32_t)r;
    }
    KVLX_STORE(&gc->groom_rate, rate);
    return rate;
}

// Keeps the balance between host and groomer. A groomer sector costs 100 and a host sector earns
// groom_rate, so at rate 125 a host request of 8 sectors earns 1000, which pays for 10 groomer
// sectors. Requests other than reads, masked reads and appends are not counted.
void vlx_gc_account_request(void *ctx, kelvane_request *req, int flag)
{
    vlx_log *log = static_cast<vlx_log *>(ctx);
    vlx_gc *gc = log != nullptr ? KVLX_LOAD(&log->gc) : nullptr;
    if (!gc_running(gc) || req == nullptr)
        return;
    if (req->type != KELVANE_REQ_READ && req->type != KELVANE_REQ_MASKED_READ && req->type != KELVANE_REQ_APPEND)
        return;
    // Falls back to 512 so that the division below never has a zero divisor. Sizes round up: 513
    // bytes count as 2 sectors.
    const uint64_t sector = log->data_geom.payload != 0 ? log->data_geom.payload : 512;
    const int64_t n = (int64_t)((req->size + sector - 1) / sector);
    if (req->flags & VLX_GC_GROOMER_REQUEST)
        KVLX_ADD_RELAXED(&gc->credit, -100 * n);
    else if (flag != 0 || KVLX_LOAD_RELAXED(&gc->credit) <= 0)
        KVLX_ADD_RELAXED(&gc->credit, (int64_t)KVLX_LOAD(&gc->groom_rate) * n);
}

int64_t vlx_gc_rate_hint(void *ctx)
{
    vlx_log *log = static_cast<vlx_log *>(ctx);
    vlx_gc *gc = log != nullptr ? KVLX_LOAD(&log->gc) : nullptr;
    if (gc == nullptr)
        return 0;
    const int64_t rate = (int64_t)KVLX_LOAD(&gc->groom_rate);
    // The sign tells whether the groomer has credit left, the size is the rate. A balance of
    // exactly 0 counts as none.
    return KVLX_LOAD_RELAXED(&gc->credit) > 0 ? rate : -rate;
}

void vlx_gc_record_effectiveness(vlx_gc *gc, uint64_t packets, uint16_t eb)
{
    const uint64_t p = vlx_log_eb_packets(gc->log, eb);
    // A block without packets counts as fully moved, the worst case.
    uint64_t e64 = p != 0 ? packets * 10000 / p : 10000;
    const int64_t e = e64 > 10000 ? 10000 : (int64_t)e64;
    gc->samples++;
    gc->eff[0] = (uint32_t)e;
    for (int k = 1; k < VLX_GC_EFF_WINDOWS; k++) {
        const int64_t a = gc->eff[k];
        const int64_t d = e - a;
        // d / 2 rounded towards minus infinity, the window's division
        // truncating towards zero.
        const int64_t half = d >= 0 ? d / 2 : -((-d + 1) / 2);
        // For example, with an average of 5000 and a sample of 6000, d + half is 1500: the
        // ten-sample average goes to 5150, the hundred-sample one to 5015.
        gc->eff[k] = (uint32_t)(a + (d + half) / (int64_t)kEffWindow[k]);
    }
}

// --- detach compaction ------------------------------------------------------------------

int vlx_compact_for_metadata(vlx_device *dev, uint64_t packets_needed)
{
    vlx_log *log = &dev->log;
    vlx_gc *gc = log->gc;
    // The goal is set before grooming resumes, so that the selector never
    // judges a grooming pass against an older one.
    if (gc != nullptr) {
        KVLX_STORE(&gc->compaction_exhausted, 0u);
        KVLX_STORE(&gc->metadata_needed, packets_needed);
    }
    vlx_gc_resume(gc);
    kvlx_print("<6>vlxinf %s: Compacting to free space for metadata storage.  This may take several minutes.\n",
               card_name(log));
    // One time-out for the whole compaction: every reclaim wakes this
    // wait, and a groomer that keeps reclaiming without gaining room would
    // otherwise keep the detach waiting for ever. It ends early once the
    // selector finds nothing left that grooming could gain.
    const uint64_t wait_us = param_u64(compaction_timeout_ms) * 1000;
    const uint64_t start = vortel_getmicrotime();
    vortel_spin_lock_irqsave(&dev->stats_lock);
    while (KVLX_LOAD(&log->free_packets) < packets_needed && vlx_log_state(log) != VLX_LOG_UNRECOVERABLE_ERROR &&
           (gc == nullptr || KVLX_LOAD(&gc->compaction_exhausted) == 0)) {
        const uint64_t spent = vortel_getmicrotime() - start;
        // The time spent is tested first, since wait_us - spent is unsigned and would wrap. Each
        // wait gets only the rest of the one time-out.
        if (spent >= wait_us ||
            !vortel_condvar_timedwait(&log->space_cv, &dev->stats_lock, (int64_t)(wait_us - spent)))
            break;
    }
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    const uint64_t free_packets = KVLX_LOAD(&log->free_packets);
    if (vlx_log_state(log) == VLX_LOG_UNRECOVERABLE_ERROR) {
        kvlx_print("<3>vlxerr %s: Groomer error while making room for metadata (%lu free %lu needed)\n",
                   card_name(log), (unsigned long)free_packets, (unsigned long)packets_needed);
        vlx_gc_pause(gc);
        return -EIO;
    }
    // Falling short is only logged and 0 is still returned, so a caller that needs the room must
    // look at the free count itself.
    if (free_packets < packets_needed)
        kvlx_print("<6>vlxinf %s: Failed to reclaim enough space.\n", card_name(log));
    vlx_gc_pause(gc);
    return 0;
}

// --- groom failures ---------------------------------------------------------------------

void vlx_gc_groom_failed(vlx_log *log, uint16_t eb)
{
    vlx_leb_state *s = &log->states[eb];
    vlx_leb_proc_transition(s, log, VLX_LEB_PROC_DATA_INTEGRITY_FAIL, 1, VLX_LEB_PROC_GROOM);
    // The counter is raised and read in one step, so concurrent failures each see their own count.
    // Failures 1 to 4 only log, 5 to 8 also slow writes down, and the ninth fails the device.
    const uint32_t count = KVLX_ADD_FETCH(&log->dif_count, 1u);
    const char *name = card_name(log);
    if (count > VLX_GC_DIF_FAIL) {
        kvlx_print("<3>vlxerr %s: failing device due too many groom failures.\n", name);
        kelvane_channel_fail_quiet(log->channel);
        vlx_transition_state(&log->state, VLX_LOG_UNRECOVERABLE_ERROR, 0);
    } else {
        kvlx_print("<3>vlxerr %s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before "
                   "reboot.\n",
                   name, (unsigned)eb);
        if (count > VLX_GC_DIF_SLOW) {
            vlx_device *dev = log->device;
            // Only the normal mode is changed; another write mode already in force stays.
            if (dev != nullptr && KVLX_LOAD(&dev->write_mode) == VLX_WRITE_MODE_NORMAL)
                vlx_log_set_write_mode(log, (int)VLX_WRITE_MODE_REDUCED, VLX_WRITE_REASON_GROOM_FAIL);
            kvlx_print("<3>vlxerr %s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be "
                       "slow)\n",
                       name);
            kvlx_print("<3>vlxerr %s:*  Rewrite all bad sectors to remove this limitation.\n", name);
        }
    }
    // Reached on all paths, the device failure included, and after the state change, so that
    // waiters wake to a block no longer being groomed.
    vlx_leb_release_waiters(s, 0);
}
