// The groomer's record, ring, thread, passes and shutdown (see vlx_groomer.h).
#include "ftl/vlx_groomer.h"

#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_reclaim.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

void (*vlx_groomer_hook)(vlx_groomer *g, int point) = nullptr;
void (*vlx_groomer_read_hook)(vlx_groomer *g, const kelvane_request *r, int status) = nullptr;

namespace {

constexpr uint32_t kStopAsked = 1u << 0;
constexpr uint32_t kGroomWritePackets = 255;
constexpr uint32_t kStopped = 1u << 1;

const char *const kStateNames[] = {"INVALID",         "VLX_GRM_INIT",          "VLX_GRM_BUSY",
                                   "VLX_GRM_WAITING", "VLX_GRM_SHUTTING_DOWN", "VLX_GRM_STOPPED"};

int32_t log_state(vlx_log *log) { return vlx_log_state(log); }

bool log_stopping(vlx_log *log)
{
    const int32_t st = log_state(log);
    return st == VLX_LOG_AGENTS_QUIESCING || st == VLX_LOG_UNRECOVERABLE_ERROR;
}

bool shutdown_asked(vlx_groomer *g) { return log_stopping(g->log) || (KVLX_LOAD(&g->stop_flags) & kStopAsked); }

bool queues_empty(vlx_gc *gc) { return !vlx_gc_groom_pending(gc); }

// The log's active groom erase block changes under the map's write lock, so
// the replacement callback (run under it) sees a stable value.
void set_active_eb(vlx_groomer *g, uint16_t eb)
{
    vlx_device *dev = g->log->device;
    md_tree *map = dev != nullptr ? dev->map : nullptr;
    if (map != nullptr)
        vortel_rwsem_down_write(&map->lock);
    KVLX_STORE(&g->gc->active_groom_eb, eb);
    if (map != nullptr)
        vortel_rwsem_up_write(&map->lock);
}

// A victim given back while grooming cannot run: NORMAL again, so the
// selector may choose it later.
void put_back(vlx_groomer *g, vlx_leb_state *s)
{
    vlx_log *log = g->log;
    vortel_spin_lock_irqsave(&log->maint_lock);
    vlx_leb_proc_transition(s, log, VLX_LEB_PROC_NORMAL, 1, VLX_LEB_PROC_GROOM);
    s->groom_reason = VLX_GROOM_REASON_NONE;
    vortel_spin_unlock_irqrestore(&log->maint_lock);
    vlx_leb_release_waiters(s, 0);
}

bool has_work_locked(vlx_groomer *g)
{
    if (g->stop_flags != 0)
        return true;
    if (g->eb == VLX_NO_EB)
        return log_stopping(g->log) || vlx_gc_groom_pending(g->gc);
    if ((vlx_groomer_log_failed(g) || g->aborting) && vlx_list_empty(&g->reads) && vlx_list_empty(&g->writes))
        return true;
    // An urgent victim preempts a normal one even while its I/O drains.
    if (!g->urgent && !g->aborting && g->phase < VLX_GRM_PHASE_DRAINED && vlx_gc_urgent_pending(g->gc))
        return true;
    return vlx_groomer_can_write(g) || vlx_groomer_can_read(g) || g->phase == VLX_GRM_PHASE_DRAINED;
}

void free_record(vlx_groomer *g)
{
    vlx_groomer_free_requests(g);
    if (g->slot != nullptr)
        kvlx_vfree(g->slot, (size_t)g->slot_capacity * sizeof(vlx_groom_slot));
    if (g->staging_alloc != nullptr)
        kvlx_vfree(g->staging_alloc, VLX_GROOM_STAGING_BYTES + 4096);
    vortel_condvar_destroy(&g->cv);
    vortel_destroy_spin(&g->lock);
    vlx_state_destroy(&g->state);
    kvlx_free(g, sizeof(*g));
}

void groomer_free(vlx_groomer *g)
{
    kvlx_print("<6>vlxinf %s: Groomer for %s log is tearing down\n", vlx_groomer_card(g), g->log->name);
    free_record(g);
}

int groomer_init(vlx_groomer *g, vlx_log *log, vlx_gc *gc)
{
    vortel_channel *ch = log->channel;
    g->log = log;
    g->gc = gc;
    const uint64_t m = ch->geometry.max_transfer;
    const uint64_t kib = (m / 1024) * 90 / 100;
    g->buffer_kib = kib < 16384 ? (uint32_t)kib : 16384;
    // The ring holds packets as the log stores them, header and payload.
    g->packet_bytes = log->data_geom.packet;
    if (g->packet_bytes == 0)
        return -EINVAL;
    g->slot_capacity = VLX_GROOM_STAGING_BYTES / g->packet_bytes;
    const uint32_t page = ch->geometry.row_data_bytes;
    g->max_read_pkts = page / g->packet_bytes + 2;
    g->max_vbm_ranges = VLX_GROOM_MAX_VBM_RANGES;
    vlx_state_init(&g->state, 0, "vlx_groomer_state");
    vortel_init_spin(&g->lock, "vlx_gtd");
    vortel_condvar_init(&g->cv, "vlx_gtd_cv");
    g->awake = 0;
    g->stop_flags = 0;
    vlx_list_init(&g->free_reqs);
    vlx_list_init(&g->ready);
    vlx_list_init(&g->writes);
    vlx_list_init(&g->reads);
    g->slot = static_cast<vlx_groom_slot *>(kvlx_vmalloc((size_t)g->slot_capacity * sizeof(vlx_groom_slot)));
    g->staging_alloc = static_cast<uint8_t *>(kvlx_vmalloc(VLX_GROOM_STAGING_BYTES + 4096));
    if (g->slot == nullptr || g->staging_alloc == nullptr)
        return -ENOMEM;
    kvlx_memset(g->slot, 0, (size_t)g->slot_capacity * sizeof(vlx_groom_slot));
    g->staging = reinterpret_cast<uint8_t *>(((uintptr_t)g->staging_alloc + 4095) & ~(uintptr_t)4095);
    // Pages one request may carry: the scatter list's vectors less one for
    // a piece that does not start on a page, and no more packets than the
    // engine's write-DMA budget of one request holds (a larger append is
    // never issued).
    g->page_budget = VORTEL_SG_VECTORS > 2 ? VORTEL_SG_VECTORS - 2 : 1;
    const uint32_t dma_pages = (uint32_t)(((uint64_t)kGroomWritePackets * g->packet_bytes) / 4096);
    if (dma_pages != 0 && dma_pages < g->page_budget)
        g->page_budget = dma_pages;
    g->request_target = (VLX_GROOM_STAGING_BYTES / 4096) / g->page_budget + 5;
    g->free_count = 0;
    g->assembling = nullptr;
    // Groomer writes carry whole packets: the payload of the format is
    // the packet as stored.
    vlx_log_geometry wf = log->data_geom;
    wf.payload = wf.packet;
    kvlx_memcpy(g->write_format, &wf, sizeof(wf));
    vlx_groomer_begin_eb(g, VLX_NO_EB);
    vlx_transition_state(&g->state, VLX_GRM_INIT, 0);
    return 0;
}

// --- taking, passes and finishing -------------------------------------------------

// Every erase block whose erase-count note lies in the victim gets it
// written again, so that the note outlives the victim's erase.
int rewrite_notes(vlx_groomer *g)
{
    vlx_log *log = g->log;
    const uint64_t usable = vlx_log_eb_packets(log, g->eb);
    if (usable == 0)
        return 0;
    const uint64_t lo = vlx_paddr_make(log, g->eb, 0);
    const uint64_t hi = vlx_paddr_make(log, g->eb, (uint32_t)(usable - 1));
    const uint32_t n = log->channel->geometry.num_erase_blocks;
    for (uint32_t eb = 0; eb < n; eb++) {
        const uint64_t a = KVLX_LOAD(&log->states[eb].note_addr);
        if (a == ~0ull || a < lo || a > hi)
            continue;
        // Not as a background append: those wait behind the groomer's
        // own pacing, and this one is waited for.
        int rc = vlx_leb_erase_note(&log->actx, (uint16_t)eb, 0, VLX_APPEND_HEAD);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void start_pass(vlx_groomer *g)
{
    const uint16_t eb = g->eb;
    vortel_spin_lock_irqsave(&g->lock);
    vlx_groomer_begin_eb(g, eb);
    vortel_spin_unlock_irqrestore(&g->lock);
    int rc = rewrite_notes(g);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed to rewrite LEB records @ %u, code %d\n", vlx_groomer_card(g), (unsigned)eb,
                   rc);
        vortel_spin_lock_irqsave(&g->lock);
        vlx_groomer_abandon_locked(g);
        vortel_spin_unlock_irqrestore(&g->lock);
    }
}

void finish_eb(vlx_groomer *g);

void take_victim(vlx_groomer *g)
{
    vlx_gc *gc = g->gc;
    vlx_log *log = g->log;
    int urgent = 0;
    vlx_leb_state *s = vlx_gc_take_groom_candidate(gc, &urgent);
    if (s == nullptr)
        return;
    const uint16_t eb = (uint16_t)(s - log->states);
    if (!KVLX_LOAD(&gc->enabled) || KVLX_LOAD(&gc->paused)) {
        const uint32_t n = KVLX_ADD_FETCH(&g->discard_count, 1u);
        if (n % VLX_GROOM_DISCARD_REPORT == 0)
            kvlx_print("<6>vlxinf %s: The groomer is discarding many requests because it is %s (count %d)\n",
                       vlx_groomer_card(g), KVLX_LOAD(&gc->enabled) ? "paused" : "disabled", (int)n);
        put_back(g, s);
        return;
    }
    // A victim chosen for what it gives back is weighed again when it
    // filled since: chosen while appends into it were still landing (the
    // block the append point had just left), moving it may gain nothing.
    if (!urgent && KVLX_LOAD(&s->groom_reason) == VLX_GROOM_REASON_RECLAIM &&
        KVLX_LOAD(&s->valid) > KVLX_LOAD(&s->valid_at_queue) && !vlx_groom_gains(log, eb)) {
        put_back(g, s);
        vlx_groom_selector_kick(gc);
        return;
    }
    // In a cache-format log the destager is kept off the block first. A
    // victim chosen by age or by reclaim value is not worth waiting for:
    // while the destager works on it, it goes back (an age victim then lets
    // the selector prefer reclaim value). Other victims are forced.
    g->ditch = 0;
    if (log->info.cache_format) {
        const uint32_t reason = s->groom_reason;
        const bool optional = !urgent && (reason == VLX_GROOM_REASON_OLDEST || reason == VLX_GROOM_REASON_RECLAIM);
        const int agreed = vlx_destager_claim_eb(log, eb, optional ? 0 : 1);
        if (optional && !agreed) {
            put_back(g, s);
            if (reason == VLX_GROOM_REASON_OLDEST && queues_empty(gc)) {
                KVLX_STORE(&gc->prefer_reclaim, (uint8_t)1);
                vlx_groom_selector_kick(gc);
            }
            return;
        }
        if (optional && reason == VLX_GROOM_REASON_OLDEST)
            g->ditch = 1;
    }
    if (queues_empty(gc))
        vlx_groom_selector_kick(gc);
    if (eb == log->tail) {
        uint16_t next = VLX_NO_EB;
        int rc = kelvane_advance_append_point_sync(log->channel, reinterpret_cast<const uint8_t *>(&log->data_geom),
                                                   eb, &next);
        if (rc == 0)
            rc = kelvane_barrier_sync(&log->actx, 4);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: failed to advance append point\n", vlx_groomer_card(g));
            vlx_log_fail(log, 4, 0, 0);
            vlx_destager_release_eb(log);
            put_back(g, s);
            return;
        }
    }
    g->urgent = urgent ? 1 : 0;
    g->valid_at_start = KVLX_LOAD(&s->valid);
    KVLX_STORE(&g->eb, eb);
    if (g->valid_at_start == 0) {
        // Nothing to move: straight to the reclaim.
        KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_DRAINED);
        finish_eb(g);
        return;
    }
    g->groom_rate = vlx_gc_compute_groom_rate(gc, eb);
    set_active_eb(g, eb);
    g->attempt = 1;
    start_pass(g);
}

void finish_eb(vlx_groomer *g)
{
    vlx_log *log = g->log;
    const uint16_t eb = g->eb;
    vlx_leb_state *s = &log->states[eb];
    bool failed_barrier = false;
    if (KVLX_LOAD(&s->valid) != 0 && !vlx_groomer_log_failed(g)) {
        if (kelvane_barrier_sync(&log->actx, 0) != 0) {
            kvlx_print("<3>vlxerr %s: groomer failed to insert barrier\n", vlx_groomer_card(g));
            vlx_log_fail(log, 4, 0, 0);
            failed_barrier = true;
        }
    }
    const uint32_t left = KVLX_LOAD(&s->valid);
    if (left != 0 && !failed_barrier) {
        if (vlx_groomer_log_failed(g) || g->aborting) {
            if (g->quiet_abort) {
                vlx_gc_requeue_groom_front(g->gc, s);
            } else if (!vlx_groomer_log_failed(g)) {
                // Abandoned without a failed log: groomable again later.
                put_back(g, s);
            }
        } else if (g->attempt > 3) {
            kvlx_print("<3>vlxerr %s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were "
                       "ungroomed\n",
                       vlx_groomer_card(g), (int)eb, (int)g->attempt, -EIO, (int)left);
            vlx_gc_groom_failed(log, eb);
        } else {
            g->attempt = g->attempt == 1 ? 3 : g->attempt + 1;
            start_pass(g);
            return;
        }
    }
    set_active_eb(g, VLX_NO_EB);
    vortel_spin_lock_irqsave(&g->lock);
    vlx_groomer_begin_eb(g, VLX_NO_EB);
    vortel_spin_unlock_irqrestore(&g->lock);
    // The append block and its sequence change under the chain lock as the
    // writers' appends move on to a new block.
    vortel_spin_lock_irqsave(&log->chain_lock);
    const uint16_t ap = log->tail;
    const bool behind_append =
        ap != VLX_NO_EB && ap < log->channel->geometry.num_erase_blocks && s->seq >= log->states[ap].seq;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    if (behind_append && !vlx_groomer_log_failed(g))
        kelvane_barrier_sync(&log->actx, 0);
    if (left == 0 && !failed_barrier) {
        vlx_gc_record_effectiveness(g->gc, g->valid_at_start, eb);
        vlx_leb_reclaim(log, eb);
    }
    // The destager may take the block (or what follows it) again.
    vlx_destager_release_eb(log);
}

// Under the slot lock: the thread sleeps at most 20 s unless it has work.
void sleep_unless_work(vlx_groomer *g)
{
    vortel_spin_lock_irqsave(&g->lock);
    if (!has_work_locked(g)) {
        if (g->eb == VLX_NO_EB)
            vlx_transition_state(&g->state, VLX_GRM_WAITING, 0);
        g->awake = 0;
        vortel_condvar_timedwait(&g->cv, &g->lock, (int64_t)VLX_GROOM_WAIT_US);
        g->awake = 1;
    }
    vortel_spin_unlock_irqrestore(&g->lock);
}

void shutdown(vlx_groomer *g, bool drain)
{
    vlx_log *log = g->log;
    if (drain) {
        vlx_transition_state(&g->state, VLX_GRM_SHUTTING_DOWN, 0);
        const uint64_t start = vortel_getmicrotime();
        bool timed_out = false;
        vortel_spin_lock_irqsave(&g->lock);
        while (!vlx_list_empty(&g->reads) || !vlx_list_empty(&g->writes)) {
            const uint64_t spent = vortel_getmicrotime() - start;
            if (spent >= VLX_GROOM_WAIT_US) {
                timed_out = true;
                break;
            }
            g->awake = 0;
            const int woken = vortel_condvar_timedwait(&g->cv, &g->lock, (int64_t)(VLX_GROOM_WAIT_US - spent));
            g->awake = 1;
            if (!woken && (!vlx_list_empty(&g->reads) || !vlx_list_empty(&g->writes))) {
                timed_out = true;
                break;
            }
        }
        vortel_spin_unlock_irqrestore(&g->lock);
        if (timed_out) {
            kvlx_print("<3>vlxerr %s: Groomer timed out waiting for IO to complete on shutdown, assuming hung "
                       "hardware\n",
                       vlx_groomer_card(g));
            // The card may still write into the ring or complete into the
            // requests: the failed channel stops it and completes each
            // outstanding request once, and only after those completions
            // may anything of the groomer go.
            kelvane_channel_fail(log->channel, 0);
            vortel_spin_lock_irqsave(&g->lock);
            while (!vlx_list_empty(&g->reads) || !vlx_list_empty(&g->writes)) {
                g->awake = 0;
                vortel_condvar_wait(&g->cv, &g->lock);
                g->awake = 1;
            }
            vortel_spin_unlock_irqrestore(&g->lock);
        }
        // The barrier makes the groomer's writes durable before it stops;
        // a groomer that wrote nothing has nothing to wait for.
        if (!vlx_groomer_log_failed(g) && !timed_out && g->writes_issued != 0)
            kelvane_barrier_sync(&log->actx, 8);
        if (!vlx_transition_state(&g->state, VLX_GRM_STOPPED, 1, VLX_GRM_SHUTTING_DOWN))
            kvlx_print("<3>vlxerr %s: Groomer in indeterminate state\n", vlx_groomer_card(g));
        // A block taken and not finished is groomable again after the stop.
        if (g->eb != VLX_NO_EB && !timed_out) {
            vlx_leb_state *s = &log->states[g->eb];
            set_active_eb(g, VLX_NO_EB);
            vlx_destager_release_eb(log);
            put_back(g, s);
            KVLX_STORE(&g->eb, VLX_NO_EB);
        }
    }
    vortel_spin_lock_irqsave(&g->lock);
    KVLX_FETCH_OR(&g->stop_flags, kStopped);
    vlx_transition_state(&g->state, VLX_GRM_STOPPED, 0);
    vortel_condvar_broadcast(&g->cv);
    vortel_spin_unlock_irqrestore(&g->lock);
}

int groomer_main(void *arg)
{
    vlx_groomer *g = static_cast<vlx_groomer *>(arg);
    vlx_log *log = g->log;
    g->discard_count = 0;
    kvlx_bind_kthread_to_node(log->channel->node);
    KVLX_STORE(&g->ran, (uint8_t)1);
    // Until the log runs (or ends); a stop asked meanwhile ends the wait.
    vortel_spin_lock_irqsave(&log->state.lock);
    for (;;) {
        const int32_t st = log->state.state;
        if (st == VLX_LOG_RUNNING || st == VLX_LOG_AGENTS_QUIESCING || st == VLX_LOG_UNRECOVERABLE_ERROR ||
            (KVLX_LOAD(&g->stop_flags) & kStopAsked))
            break;
        vortel_condvar_wait(&log->state.waiters, &log->state.lock);
    }
    const int32_t st = log->state.state;
    vortel_spin_unlock_irqrestore(&log->state.lock);
    if (st != VLX_LOG_RUNNING || (KVLX_LOAD(&g->stop_flags) & kStopAsked)) {
        shutdown(g, st == VLX_LOG_RUNNING);
        return 0;
    }
    set_active_eb(g, VLX_NO_EB);
    g->awake = 1;
    vlx_transition_state(&g->state, VLX_GRM_BUSY, 0);
    for (;;) {
        if (shutdown_asked(g))
            break;
        if (g->eb == VLX_NO_EB && queues_empty(g->gc) && vlx_gc_groom_needed(log))
            vlx_groom_selector_kick(g->gc);
        sleep_unless_work(g);
        if (shutdown_asked(g))
            break;
        vlx_transition_state(&g->state, VLX_GRM_BUSY, 0);
        if (g->eb == VLX_NO_EB)
            take_victim(g);
        if (g->eb != VLX_NO_EB && KVLX_LOAD(&g->phase) < VLX_GRM_PHASE_DRAINED) {
            vortel_spin_lock_irqsave(&g->lock);
            if (!g->urgent && vlx_gc_urgent_pending(g->gc)) {
                // Preempted: no message, and the block is queued again.
                g->quiet_abort = 1;
                g->aborting = 1;
            }
            if (!vlx_groomer_log_failed(g) && !g->aborting) {
                vlx_groomer_read_step(g);
                if (!vlx_groomer_log_failed(g) && !g->aborting && vlx_groomer_can_write(g) &&
                    vlx_groomer_top_up(g) == 0)
                    vlx_groomer_write_step(g);
            }
            vlx_groomer_update_phase(g);
            vortel_spin_unlock_irqrestore(&g->lock);
        }
        if (g->eb != VLX_NO_EB && KVLX_LOAD(&g->phase) == VLX_GRM_PHASE_DRAINED)
            finish_eb(g);
    }
    // A block still held goes back as an abandoned one would.
    if (g->eb != VLX_NO_EB) {
        vortel_spin_lock_irqsave(&g->lock);
        g->aborting = 1;
        g->quiet_abort = 1;
        vortel_spin_unlock_irqrestore(&g->lock);
    }
    shutdown(g, true);
    return 0;
}

} // namespace

// --- ring helpers -------------------------------------------------------------------

uint32_t vlx_groomer_ring_dist(const vlx_groomer *g, uint32_t from, uint32_t to)
{
    return g->slots == 0 ? 0 : (to + g->slots - from) % g->slots;
}

uint32_t vlx_groomer_free_slots(const vlx_groomer *g)
{
    if (g->last_free_slot == g->first_free_slot)
        return g->slots;
    return (g->last_free_slot + g->slots - g->first_free_slot - 1) % g->slots;
}

const char *vlx_groomer_card(vlx_groomer *g) { return vortel_channel_bus_name(g->log->channel); }

bool vlx_groomer_log_failed(vlx_groomer *g) { return log_state(g->log) == VLX_LOG_UNRECOVERABLE_ERROR; }

void vlx_groomer_kick_locked(vlx_groomer *g)
{
    if (!g->awake)
        vortel_condvar_broadcast(&g->cv);
}

void vlx_groomer_begin_eb(vlx_groomer *g, uint16_t eb)
{
    vlx_log *log = g->log;
    KVLX_STORE(&g->eb, eb);
    g->total_packets = eb == VLX_NO_EB ? 0 : (uint32_t)vlx_log_eb_packets(log, eb);
    g->slots = (uint32_t)(((uint64_t)g->buffer_kib * 1024) / g->packet_bytes);
    if (g->slots > g->slot_capacity)
        g->slots = g->slot_capacity;
    g->first_free_slot = g->next_read_slot = g->first_valid_slot = g->next_logical = 0;
    g->next_write_slot = g->last_free_slot = 0;
    g->slots_read = g->slots_finished = 0;
    g->incomplete_slot = -1;
    g->last_read_eb = VLX_NO_EB;
    g->last_read_page = 0xFFFF;
    g->last_read_offset = 0;
    g->expect_key = ~0ull;
    g->run_kind = 0;
    g->command_error = 0;
    g->read_done = 0;
    g->read_launch_error = 0;
    g->aborting = 0;
    g->quiet_abort = 0;
    g->scan_pos = 0;
    KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_READING);
    const uint32_t by_ring = g->slots > g->max_read_pkts + 1 ? g->slots - g->max_read_pkts - 1 : 1;
    const uint32_t by_pages = (uint32_t)(((uint64_t)g->page_budget * 4096) / g->packet_bytes);
    g->max_write_batch = by_ring < by_pages ? by_ring : by_pages;
}

void vlx_groomer_update_phase(vlx_groomer *g)
{
    const uint32_t before = g->phase;
    const bool stop = vlx_groomer_log_failed(g) || g->aborting;
    for (;;) {
        const uint32_t p = g->phase;
        if (p == VLX_GRM_PHASE_READING && (g->read_done || stop))
            KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_READS_DRAINING);
        else if (p == VLX_GRM_PHASE_READS_DRAINING && vlx_list_empty(&g->reads))
            KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_WRITING_REST);
        else if (p == VLX_GRM_PHASE_WRITING_REST && (g->next_write_slot == g->first_valid_slot || stop))
            KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_WRITES_DRAINING);
        else if (p == VLX_GRM_PHASE_WRITES_DRAINING && vlx_list_empty(&g->writes))
            KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_DRAINED);
        else if (p > VLX_GRM_PHASE_DRAINED)
            KVLX_STORE(&g->phase, (uint32_t)VLX_GRM_PHASE_INVALID);
        if (g->phase == p)
            break;
    }
    if (g->phase != before && has_work_locked(g))
        vlx_groomer_kick_locked(g);
}

void vlx_groomer_abandon_locked(vlx_groomer *g)
{
    if (!g->aborting) {
        if (!g->quiet_abort)
            kvlx_print("<6>vlxinf %s: groomer aborting\n", vlx_groomer_card(g));
        g->aborting = 1;
    }
    vlx_groomer_update_phase(g);
}

void vlx_groomer_dump(vlx_groomer *g)
{
    kvlx_dump_stack();
    kvlx_print("<6>vlxinf eb: %d command_error: %d\n", (int)(int16_t)g->eb, (int)g->command_error);
    kvlx_print("<6>vlxinf state: %d\n", (int)g->phase);
    kvlx_print("<6>vlxinf slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n",
               (int)g->slots, (int)g->next_read_slot, (int)g->first_free_slot, (int)g->last_free_slot,
               (int)g->incomplete_slot);
    kvlx_print("<6>vlxinf slots started: %d slots finished: %d\n", (int)g->slots_read, (int)g->slots_finished);
    kvlx_print("<6>vlxinf last_read_phys_addr: (%4u:%4u:%5u) max_read_pkts: %d\n", (unsigned)g->last_read_eb,
               (unsigned)g->last_read_page, (unsigned)g->last_read_offset, (int)g->max_read_pkts);
    kvlx_print("<6>vlxinf next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n",
               (int)g->next_write_slot, (int)g->first_valid_slot, (int)g->read_done, (int)g->read_launch_error,
               (g->aborting || vlx_groomer_log_failed(g)) ? 1 : 0);
    kvlx_print("<6>vlxinf writes_issued: %ld writes_completed: %ld\n", (long)g->writes_issued,
               (long)g->writes_completed);
    for (vlx_list_node *n = g->writes.next; n != &g->writes; n = n->next) {
        vlx_groom_write_ctx *w = VLX_CONTAINER_OF(n, vlx_groom_write_ctx, link);
        kvlx_print("<6>vlxinf write %p:\n", (void *)w);
        kvlx_print("<6>vlxinf   start: %d end: %d end_write_slot_total: %d", (int)w->start, (int)w->end,
                   (int)w->end_write_slot_total);
        kvlx_print("<6>vlxinf   logical_cluster_count: %d total_packets: %d my_id: %d\n", (int)w->logical_cluster_count,
                   (int)w->total_packets, (int)w->my_id);
    }
    for (vlx_list_node *n = g->reads.next; n != &g->reads; n = n->next) {
        vlx_groom_read_ctx *r = VLX_CONTAINER_OF(n, vlx_groom_read_ctx, link);
        kvlx_print("<6>vlxinf read %p:\n", (void *)r);
        kvlx_print("<6>vlxinf   start_read_slot: %d end_read_slot: %d end_slot_total: %d\n", (int)r->start_read_slot,
                   (int)r->end_read_slot, (int)r->end_slot_total);
        kvlx_print("<6>vlxinf   headtrim: %d tailtrim: %d\n", (int)r->headtrim, (int)r->tailtrim);
    }
}

// --- life cycle ---------------------------------------------------------------------

// Read without the collector's lock: the channel worker kicks the groomer
// while it holds that lock (applying deferred requests). The stop clears
// the slot under the lock before the record goes, so a holder of the lock
// never sees a freed groomer.
vlx_groomer *vlx_gc_groomer(vlx_gc *gc)
{
    if (gc == nullptr || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return nullptr;
    return KVLX_LOAD(&gc->groomers[0]);
}

int vlx_groomer_start(vlx_gc *gc, int index)
{
    if (gc == nullptr || index != 0 || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return -EINVAL;
    vlx_log *log = gc->log;
    vlx_groomer *g = static_cast<vlx_groomer *>(kvlx_malloc(sizeof(vlx_groomer)));
    if (g == nullptr)
        return -ENOMEM;
    kvlx_memset(g, 0, sizeof(*g));
    int rc = groomer_init(g, log, gc);
    if (rc != 0) {
        free_record(g);
        return rc;
    }
    vortel_spin_lock_irqsave(&gc->lock);
    if (gc->groomers[index] != nullptr) {
        vortel_spin_unlock_irqrestore(&gc->lock);
        free_record(g);
        return -EBUSY;
    }
    gc->groomers[index] = g;
    vortel_spin_unlock_irqrestore(&gc->lock);
    // The channel's packetizer lists a groomer write's runs through it.
    log->channel->groom_slot_ops = &vlx_groom_slot_iterator;
    vortel_kthread *t = vortel_create_kthread(groomer_main, g, log->channel->pcidev, "%s-groom%d",
                                              vlx_log_dev_name(log), index);
    if (vortel_kthread_failed(t)) {
        // No thread runs that a stop would wait for.
        vortel_spin_lock_irqsave(&gc->lock);
        gc->groomers[index] = nullptr;
        vortel_spin_unlock_irqrestore(&gc->lock);
        free_record(g);
        return -ENOMEM;
    }
    g->thread = t;
    return 0;
}

void vlx_groomer_stop(vlx_gc *gc, int index)
{
    if (gc == nullptr || index != 0 || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return;
    vortel_spin_lock_irqsave(&gc->lock);
    vlx_groomer *g = gc->groomers[index];
    KVLX_STORE(&gc->groomers[index], static_cast<vlx_groomer *>(nullptr));
    vortel_spin_unlock_irqrestore(&gc->lock);
    if (g == nullptr)
        return;
    vortel_spin_lock_irqsave(&g->lock);
    KVLX_FETCH_OR(&g->stop_flags, kStopAsked);
    vortel_condvar_broadcast(&g->cv);
    vortel_spin_unlock_irqrestore(&g->lock);
    // A thread still waiting for the log to run sleeps on the log's state.
    vlx_log *log = gc->log;
    vortel_spin_lock_irqsave(&log->state.lock);
    vortel_condvar_broadcast(&log->state.waiters);
    vortel_spin_unlock_irqrestore(&log->state.lock);
    vortel_spin_lock_irqsave(&g->lock);
    while (!(g->stop_flags & kStopped))
        vortel_condvar_wait(&g->cv, &g->lock);
    vortel_spin_unlock_irqrestore(&g->lock);
    // Told, the thread still returns through this code: joined, it has left.
    vortel_kthread_join(g->thread);
    groomer_free(g);
}

int32_t vlx_groomer_state(vlx_groomer *g) { return g != nullptr ? KVLX_LOAD(&g->state.state) : 0; }

const char *vlx_groomer_state_name(vlx_groomer *g)
{
    const int32_t s = vlx_groomer_state(g);
    return s >= 0 && s <= VLX_GRM_STOPPED ? kStateNames[s] : kStateNames[0];
}

int32_t vlx_log_groomer_state(vlx_log *log) { return vlx_groomer_state(vlx_gc_groomer(KVLX_LOAD(&log->gc))); }

void vlx_gc_kick_groomer(vlx_gc *gc)
{
    if (gc == nullptr)
        return;
    KVLX_ADD_FETCH(&gc->groomer_kicks, 1u);
    vlx_groomer *g = vlx_gc_groomer(gc);
    if (g == nullptr)
        return;
    vortel_spin_lock_irqsave(&g->lock);
    if (!g->awake && has_work_locked(g))
        vortel_condvar_broadcast(&g->cv);
    vortel_spin_unlock_irqrestore(&g->lock);
}

void vlx_groomer_wait_idle(vlx_gc *gc, int index)
{
    if (index != 0)
        return;
    vlx_groomer *g = vlx_gc_groomer(gc);
    if (g == nullptr || !KVLX_LOAD(&g->ran))
        return;
    // A groomer asleep on a block's I/O looks at its work again. One asleep
    // with no block is left asleep: it is idle already, and woken it would
    // turn busy for a moment after the pause returned only to throw the
    // next victim back.
    vortel_spin_lock_irqsave(&g->lock);
    if (KVLX_LOAD(&g->eb) != VLX_NO_EB)
        vlx_groomer_kick_locked(g);
    vortel_spin_unlock_irqrestore(&g->lock);
    vortel_spin_lock_irqsave(&g->state.lock);
    for (;;) {
        const int32_t s = g->state.state;
        // INIT: still waiting for the log to run, so not grooming.
        if (s == VLX_GRM_WAITING || s == VLX_GRM_STOPPED || s == VLX_GRM_INIT)
            break;
        vortel_condvar_wait(&g->state.waiters, &g->state.lock);
    }
    vortel_spin_unlock_irqrestore(&g->state.lock);
}

// --- the replacement callback's interface ------------------------------------------

bool vlx_groomer_lock_if_grooming(vlx_log *log, vlx_groomer **out, uint16_t eb)
{
    *out = nullptr;
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || eb == VLX_NO_EB || KVLX_LOAD(&gc->active_groom_eb) != eb)
        return false;
    vlx_groomer *g = vlx_gc_groomer(gc);
    if (g == nullptr)
        return false;
    vortel_spin_lock_irqsave(&g->lock);
    *out = g;
    return true;
}

void vlx_groomer_mark_stale(vlx_groomer *g, uint32_t first, uint32_t count)
{
    if (g == nullptr || count == 0 || g->slots == 0)
        return;
    uint32_t i = g->next_write_slot;
    if (i == g->first_free_slot)
        return;
    const uint32_t last = (g->first_free_slot + g->slots - 1) % g->slots;
    if (g->slot[i].packet >= first + count || g->slot[last].packet < first)
        return;
    for (; i != g->first_free_slot; i = (i + 1) % g->slots) {
        const uint32_t p = g->slot[i].packet;
        if (p >= first && p < first + count)
            KVLX_STORE(&g->slot[i].skip, 1u);
    }
}

void vlx_groomer_unlock(vlx_groomer **g)
{
    if (g == nullptr || *g == nullptr)
        return;
    vortel_spin_unlock_irqrestore(&(*g)->lock);
    *g = nullptr;
}
