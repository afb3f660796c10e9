// Groom and scan queues, requests and the groom selector (see
// vlx_groom_select.h).
#include "ftl/vlx_groom_select.h"

#include <errno.h>
#include <stdarg.h>

#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_log.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_scanner.h"

namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kSec = 1000000;
constexpr uint32_t kStopAsked = 1u << 0;
constexpr uint32_t kStopped = 1u << 1;

uint64_t now_us() { return vortel_hztousec(vortel_get_lbolt()); }
uint64_t tick_us() { return vortel_hztousec(1); }

const char *card_name(vlx_log *log) { return vortel_channel_bus_name(log->channel); }

vlx_leb_state *state_of(vlx_list_node *n) { return VLX_CONTAINER_OF(n, vlx_leb_state, gc_link); }

int32_t proc_of(const vlx_leb_state *s) { return KVLX_LOAD(&s->proc.state); }
int32_t func_of(const vlx_leb_state *s) { return KVLX_LOAD(&s->func.state); }

bool log_stopping(vlx_log *log)
{
    const int32_t st = vlx_log_state(log);
    return st == VLX_LOG_AGENTS_QUIESCING || st == VLX_LOG_UNRECOVERABLE_ERROR;
}

bool queues_empty(vlx_gc *gc)
{
    vortel_spin_lock_irqsave(&gc->log->maint_lock);
    const bool empty = vlx_list_empty(&gc->urgent_groom) && vlx_list_empty(&gc->normal_groom);
    vortel_spin_unlock_irqrestore(&gc->log->maint_lock);
    return empty;
}

// A request that cannot be queued yet waits in the erase block's flags.
void defer_request(vortel_channel *ch, uint16_t eb, uint32_t bit)
{
    if (ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks)
        kvlx_set_bit(bit, &ch->eb_info[eb].flags);
}

void unlink_queue(vlx_leb_state *s)
{
    if (!vlx_list_unlinked(&s->gc_link))
        vlx_list_del_init(&s->gc_link);
}

// An erase block the groomer gave up on was emptied by the host: it is
// groomable again, and the last one ends the throttling the failures set.
void dif_cleanup(vlx_log *log, uint16_t eb)
{
    vlx_leb_state *s = &log->states[eb];
    if (!vlx_leb_proc_transition(s, log, VLX_LEB_PROC_NORMAL, 1, VLX_LEB_PROC_DATA_INTEGRITY_FAIL))
        return;
    const uint32_t left = KVLX_SUB_FETCH(&log->dif_count, 1u);
    vlx_device *dev = log->device;
    if (left == 0 && dev != nullptr && KVLX_LOAD(&dev->write_mode) != VLX_WRITE_MODE_NORMAL &&
        KVLX_LOAD(&dev->write_mode_reason) == (uint32_t)VLX_WRITE_REASON_GROOM_FAIL) {
        vlx_log_set_write_mode(log, 0, 0);
        kvlx_print("<6>vlxinf %s: removing write throttling due to data integrity failure.\n", card_name(log));
    }
    kvlx_print("<6>vlxinf %s: EB %d emptied of failed data\n", card_name(log), (int)eb);
}

void selector_free(vlx_groom_selector *sel)
{
    vortel_condvar_destroy(&sel->cv);
    vortel_destroy_spin(&sel->lock);
    kvlx_free(sel, sizeof(*sel));
}

// Wakes the selector; the caller holds its lock.
void wake_locked(vlx_groom_selector *sel)
{
    sel->kicked = 1;
    if (!sel->awake)
        vortel_condvar_broadcast(&sel->cv);
}

int selector_main(void *arg);

} // namespace

// --- process states and queues ------------------------------------------------------

bool vlx_leb_proc_transition(vlx_leb_state *s, vlx_log *, int32_t new_state, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    int32_t old = 0;
    const int rc = vlx_transition_state_va(&s->proc, &old, new_state, count, ap);
    va_end(ap);
    return rc != 0;
}

int vlx_gc_request_urgent_groom(vlx_log *log, uint16_t eb)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr)
        return 0;
    if (!vlx_log_eb_in_range(log, eb))
        return -EBADF;
    vortel_channel *ch = log->channel;
    if (vlx_ebmap_eb_status(ch, eb) != 0)
        return -ENOSPC;
    vlx_leb_state *s = &log->states[eb];
    if (func_of(s) == VLX_LEB_FUNC_ERASED)
        return 0;
    const int32_t ls = vlx_log_state(log);
    if (ls != VLX_LOG_RUNNING && ls != VLX_LOG_AGENTS_QUIESCING) {
        defer_request(ch, eb, VLX_EB_REQ_GROOM_BIT);
        return 0;
    }
    vortel_spin_lock_irqsave(&log->maint_lock);
    const int32_t p = proc_of(s);
    switch (p) {
    case VLX_LEB_PROC_NORMAL:
    case VLX_LEB_PROC_SCAN:
        break;
    case VLX_LEB_PROC_PENDING_NORMAL_SCAN:
    case VLX_LEB_PROC_PENDING_URGENT_SCAN:
    case VLX_LEB_PROC_PENDING_NORMAL_GROOM:
        unlink_queue(s);
        break;
    case VLX_LEB_PROC_PENDING_URGENT_GROOM:
    case VLX_LEB_PROC_GROOM:
    case VLX_LEB_PROC_DATA_INTEGRITY_FAIL:
    case VLX_LEB_PROC_BRICK:
        vortel_spin_unlock_irqrestore(&log->maint_lock);
        return 0;
    default:
        vortel_spin_unlock_irqrestore(&log->maint_lock);
        return -EINVAL;
    }
    vlx_leb_proc_transition(s, log, VLX_LEB_PROC_PENDING_URGENT_GROOM, 1, p);
    const bool running = ls == VLX_LOG_RUNNING;
    if (running)
        vlx_list_add_tail(&s->gc_link, &gc->urgent_groom);
    KVLX_STORE(&s->groom_reason, VLX_GROOM_REASON_URGENT);
    vortel_spin_unlock_irqrestore(&log->maint_lock);
    if (running)
        vlx_gc_kick_groomer(gc);
    return 0;
}

int vlx_gc_request_scan(vlx_log *log, uint16_t eb, int urgent)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    vortel_channel *ch = log->channel;
    if (gc == nullptr || KVLX_LOAD(&log->scanner) == nullptr) {
        if (vlx_log_eb_in_range(log, eb))
            defer_request(ch, eb, VLX_EB_REQ_SCAN_BIT);
        return 0;
    }
    if (!vlx_log_eb_in_range(log, eb))
        return -EBADF;
    if (vlx_ebmap_eb_status(ch, eb) != 0)
        return -ENOSPC;
    const int32_t ls = vlx_log_state(log);
    if (ls != VLX_LOG_RUNNING && ls != VLX_LOG_AGENTS_QUIESCING) {
        defer_request(ch, eb, VLX_EB_REQ_SCAN_BIT);
        return -EINVAL;
    }
    vlx_leb_state *s = &log->states[eb];
    vortel_spin_lock_irqsave(&log->maint_lock);
    const bool moved =
        urgent ? vlx_leb_proc_transition(s, log, VLX_LEB_PROC_PENDING_URGENT_SCAN, 2, VLX_LEB_PROC_NORMAL,
                                         VLX_LEB_PROC_PENDING_NORMAL_SCAN)
               : vlx_leb_proc_transition(s, log, VLX_LEB_PROC_PENDING_NORMAL_SCAN, 1, VLX_LEB_PROC_NORMAL);
    if (!moved) {
        vortel_spin_unlock_irqrestore(&log->maint_lock);
        return -EBUSY;
    }
    unlink_queue(s);
    vlx_list_add_tail(&s->gc_link, urgent ? &gc->urgent_scan : &gc->normal_scan);
    vortel_spin_unlock_irqrestore(&log->maint_lock);
    vlx_scanner_kick(log);
    return 0;
}

int vlx_gc_queue_groom(vlx_log *log, uint16_t eb, uint32_t reason)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || !vlx_log_eb_in_range(log, eb))
        return -1;
    vlx_leb_state *s = &log->states[eb];
    KVLX_STORE(&s->groom_reason, reason);
    vortel_spin_lock_irqsave(&log->maint_lock);
    if (!vlx_leb_proc_transition(s, log, VLX_LEB_PROC_PENDING_NORMAL_GROOM, 4, VLX_LEB_PROC_NORMAL,
                                 VLX_LEB_PROC_PENDING_NORMAL_SCAN, VLX_LEB_PROC_PENDING_URGENT_SCAN,
                                 VLX_LEB_PROC_SCAN)) {
        vortel_spin_unlock_irqrestore(&log->maint_lock);
        return -1;
    }
    unlink_queue(s);
    // Before the first entry with fewer valid packets: equal counts keep
    // their arrival order.
    const uint32_t v = KVLX_LOAD(&s->valid);
    KVLX_STORE(&s->valid_at_queue, v);
    vlx_list_node *pos = gc->normal_groom.next;
    while (pos != &gc->normal_groom && KVLX_LOAD(&state_of(pos)->valid) >= v)
        pos = pos->next;
    vlx_list_insert_between(&s->gc_link, pos->prev, pos);
    vortel_spin_unlock_irqrestore(&log->maint_lock);
    return 0;
}

vlx_leb_state *vlx_gc_take_groom_candidate(vlx_gc *gc, int *urgent)
{
    vlx_log *log = gc->log;
    vortel_spin_lock_irqsave(&log->maint_lock);
    vlx_leb_state *s = nullptr;
    int u = 0;
    if (!vlx_list_empty(&gc->urgent_groom)) {
        s = state_of(gc->urgent_groom.next);
        u = 1;
    } else if (!vlx_list_empty(&gc->normal_groom)) {
        s = state_of(gc->normal_groom.next);
    }
    if (s != nullptr) {
        vlx_list_del_init(&s->gc_link);
        vlx_leb_proc_transition(s, log, VLX_LEB_PROC_GROOM, 2, VLX_LEB_PROC_PENDING_URGENT_GROOM,
                                VLX_LEB_PROC_PENDING_NORMAL_GROOM);
    }
    vortel_spin_unlock_irqrestore(&log->maint_lock);
    if (urgent != nullptr)
        *urgent = u;
    return s;
}

void vlx_gc_requeue_groom_front(vlx_gc *gc, vlx_leb_state *s)
{
    vlx_log *log = gc->log;
    vortel_spin_lock_irqsave(&log->maint_lock);
    if (vlx_leb_proc_transition(s, log, VLX_LEB_PROC_PENDING_NORMAL_GROOM, 1, VLX_LEB_PROC_GROOM)) {
        unlink_queue(s);
        vlx_list_add_head(&s->gc_link, &gc->normal_groom);
    }
    vortel_spin_unlock_irqrestore(&log->maint_lock);
}

vlx_leb_state *vlx_gc_take_scan_candidate(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr)
        return nullptr;
    vortel_spin_lock_irqsave(&log->maint_lock);
    vlx_leb_state *s = nullptr;
    if (!vlx_list_empty(&gc->urgent_scan))
        s = state_of(gc->urgent_scan.next);
    else if (!vlx_list_empty(&gc->normal_scan))
        s = state_of(gc->normal_scan.next);
    if (s != nullptr) {
        vlx_list_del_init(&s->gc_link);
        vlx_leb_proc_transition(s, log, VLX_LEB_PROC_SCAN, 2, VLX_LEB_PROC_PENDING_NORMAL_SCAN,
                                VLX_LEB_PROC_PENDING_URGENT_SCAN);
    }
    vortel_spin_unlock_irqrestore(&log->maint_lock);
    return s;
}

void vlx_gc_scan_finished(vlx_log *log, uint16_t eb)
{
    if (!vlx_log_eb_in_range(log, eb))
        return;
    vortel_spin_lock_irqsave(&log->maint_lock);
    vlx_leb_proc_transition(&log->states[eb], log, VLX_LEB_PROC_NORMAL, 1, VLX_LEB_PROC_SCAN);
    vortel_spin_unlock_irqrestore(&log->maint_lock);
}

bool vlx_gc_urgent_pending(vlx_gc *gc)
{
    vortel_spin_lock_irqsave(&gc->log->maint_lock);
    const bool r = !vlx_list_empty(&gc->urgent_groom);
    vortel_spin_unlock_irqrestore(&gc->log->maint_lock);
    return r;
}

bool vlx_gc_normal_pending(vlx_gc *gc)
{
    vortel_spin_lock_irqsave(&gc->log->maint_lock);
    const bool r = !vlx_list_empty(&gc->normal_groom);
    vortel_spin_unlock_irqrestore(&gc->log->maint_lock);
    return r;
}

bool vlx_gc_groom_pending(vlx_gc *gc) { return !queues_empty(gc); }

bool vlx_gc_scan_pending(vlx_gc *gc)
{
    vortel_spin_lock_irqsave(&gc->log->maint_lock);
    const bool r = !vlx_list_empty(&gc->urgent_scan) || !vlx_list_empty(&gc->normal_scan);
    vortel_spin_unlock_irqrestore(&gc->log->maint_lock);
    return r;
}

// --- deferred requests ---------------------------------------------------------------

void vlx_gc_apply_eb_requests(vlx_groom_selector *sel)
{
    vlx_log *log = sel->log;
    vortel_channel *ch = log->channel;
    if (ch->eb_info == nullptr)
        return;
    const uint32_t end = (uint32_t)log->first_eb + log->eb_count;
    for (uint32_t e = log->first_eb; e < end; e++) {
        if (vlx_ebmap_eb_status(ch, e) != 0)
            continue;
        volatile uint32_t *flags = &ch->eb_info[e].flags;
        if (kvlx_test_and_clear_bit(VLX_EB_REQ_GROOM_BIT, flags))
            vlx_gc_request_urgent_groom(log, (uint16_t)e);
        else if (kvlx_test_and_clear_bit(VLX_EB_REQ_SCAN_BIT, flags))
            vlx_gc_request_scan(log, (uint16_t)e, 1);
    }
}

void vlx_gc_worker_cycle(vortel_channel *ch)
{
    if (KVLX_LOAD_ACQUIRE(&ch->client_state.state) != VLX_CLIENT_ATTACHED)
        return;
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr || vlx_log_state(log) != VLX_LOG_RUNNING)
        return;
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return;
    vortel_spin_lock_irqsave(&gc->lock);
    if (gc->selector != nullptr)
        vlx_gc_apply_eb_requests(gc->selector);
    vortel_spin_unlock_irqrestore(&gc->lock);
}

// --- choosing victims -----------------------------------------------------------------

uint64_t vlx_groom_choice_packets(vlx_log *log, uint16_t eb)
{
    // What a grooming pass costs besides the packets it moves: the notes
    // of the reclaim, and the rest of the row that its urgent note closes
    // (on a card without power-cut flush, up to a whole row of padding).
    // Only what a block gives back beyond that is gained: a block holding
    // less garbage would just be moved into a block with as much again,
    // and the groomer would go on moving full blocks for ever while the
    // free space stayed short.
    const vortel_channel *ch = log->channel;
    const uint32_t stride = ch->format_geometry.packet_stride;
    const uint64_t h = stride != 0 ? ch->geometry.row_data_bytes / stride + VLX_SELECT_PASS_NOTES : 0;
    const uint64_t packets = vlx_log_eb_packets(log, eb);
    return packets > h ? packets - h : 0;
}

namespace {

// Whether a block of pk counted packets, v of them valid, gains room.
bool gains_from(const vlx_log *log, uint64_t pk, uint64_t v)
{
    const int64_t r = (int64_t)pk - (int64_t)v;
    // A cache-format log takes only blocks that give back a quarter.
    if (log->info.cache_format)
        return r >= 0 && (uint64_t)r >= pk / 4;
    return r > 0;
}

// A usable closed block in normal processing: the only kind a choice for
// reclaim value weighs.
bool weighable(vlx_log *log, uint32_t e)
{
    const vlx_leb_state *s = &log->states[e];
    const int32_t p = proc_of(s);
    return vlx_ebmap_eb_status(log->channel, e) == 0 &&
           (p == VLX_LEB_PROC_NORMAL || p == VLX_LEB_PROC_PENDING_NORMAL_SCAN ||
            p == VLX_LEB_PROC_PENDING_URGENT_SCAN) &&
           func_of(s) == VLX_LEB_FUNC_CLOSED;
}

} // namespace

bool vlx_groom_gains(vlx_log *log, uint16_t eb)
{
    return gains_from(log, vlx_groom_choice_packets(log, eb), KVLX_LOAD(&log->states[eb].valid));
}

int vlx_groom_choose(vlx_gc *gc, uint16_t *cand_a, uint16_t *cand_b, uint16_t *victim, uint64_t *valid)
{
    vlx_log *log = gc->log;
    vortel_channel *ch = log->channel;
    struct {
        uint16_t eb = VLX_NO_EB;
        uint64_t v = 0xFFFFFFFFu, w = 0xFFFFFFFFu, p = 0;
    } a;
    struct {
        uint16_t eb = VLX_NO_EB;
        int64_t r = 0;
        uint64_t v = 0;
    } b;
    // The block the destager works on is not taken from under it.
    const uint16_t destaging = log->info.cache_format ? vlx_destager_current_eb(log) : VLX_NO_EB;
    const uint32_t end = (uint32_t)log->first_eb + log->eb_count;
    for (uint32_t e = log->first_eb; e < end; e++) {
        vlx_leb_state *s = &log->states[e];
        if (proc_of(s) == VLX_LEB_PROC_DATA_INTEGRITY_FAIL && KVLX_LOAD(&s->valid) == 0)
            dif_cleanup(log, (uint16_t)e);
        if (!weighable(log, e))
            continue;
        const uint64_t pk = vlx_groom_choice_packets(log, (uint16_t)e);
        const uint64_t v = KVLX_LOAD(&s->valid);
        const int64_t r = (int64_t)pk - (int64_t)v;
        const uint64_t w = ch->eb_info != nullptr ? ch->eb_info[e].erase_count : 0;
        if ((log->info.cache_format && (uint16_t)e == destaging) || !gains_from(log, pk, v))
            continue;
        if (v / VLX_SELECT_BUCKET < a.v / VLX_SELECT_BUCKET ||
            (v / VLX_SELECT_BUCKET == a.v / VLX_SELECT_BUCKET && w < a.w)) {
            a.eb = (uint16_t)e;
            a.v = v;
            a.w = w;
            a.p = pk;
        }
        if (r > b.r) {
            b.eb = (uint16_t)e;
            b.r = r;
            b.v = v;
        }
    }
    *cand_a = a.eb;
    *cand_b = b.eb;
    if (a.eb == VLX_NO_EB || b.eb == VLX_NO_EB)
        return 0;
    const bool least = a.p != 0 && a.v * 100 / a.p < VLX_SELECT_LEAST_VALID_PCT;
    *victim = least ? a.eb : b.eb;
    *valid = least ? a.v : b.v;
    return 1;
}

namespace {

// What the append block still takes: its usable packets beyond its valid
// ones, read again until the append block stayed the same.
uint64_t append_room(vlx_log *log)
{
    uint64_t room = 0;
    uint16_t tail;
    do {
        tail = KVLX_LOAD(&log->tail);
        room = 0;
        if (tail != VLX_NO_EB && vlx_log_eb_in_range(log, tail)) {
            const uint64_t usable = vlx_log_eb_packets(log, tail);
            const uint64_t valid = KVLX_LOAD(&log->states[tail].valid);
            room = usable > valid ? usable - valid : 0;
        }
    } while (tail != KVLX_LOAD(&log->tail));
    return room;
}

} // namespace

bool vlx_groom_block_to_gain(vlx_gc *gc)
{
    vlx_log *log = gc->log;
    // Outside a compaction the groomer keeps the free space above its
    // water mark with the closed blocks alone: the append block's room is
    // the host's next writes.
    // The room alone, short of a block, is no block to gain: some closed
    // block must give something back.
    uint64_t gain = vlx_log_state(log) == VLX_LOG_COMPACTING ? append_room(log) : 0;
    if (gain >= log->eb_packets)
        gain = log->eb_packets - 1;
    const uint32_t end = (uint32_t)log->first_eb + log->eb_count;
    for (uint32_t e = log->first_eb; e < end; e++) {
        if (!weighable(log, e) || !vlx_groom_gains(log, (uint16_t)e))
            continue;
        gain += vlx_log_eb_packets(log, (uint16_t)e) - KVLX_LOAD(&log->states[e].valid);
        if (gain >= log->eb_packets)
            return true;
    }
    return false;
}

uint64_t vlx_groom_select_efficient(vlx_gc *gc)
{
    uint16_t a, b, victim = VLX_NO_EB;
    uint64_t v = 0;
    if (!vlx_groom_choose(gc, &a, &b, &victim, &v))
        return 0;
    if (vlx_gc_queue_groom(gc->log, victim, VLX_GROOM_REASON_RECLAIM) != 0)
        return 0;
    return v * gc->log->data_geom.payload;
}

void vlx_groom_select_oldest(vlx_groom_selector *sel)
{
    vlx_log *log = sel->log;
    vlx_gc *gc = sel->gc;
    uint32_t queued = 0;
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint16_t e = log->head;
    while (queued < KVLX_LOAD(&gc->oldest_count) && e != 0 && e != VLX_NO_EB && e != log->tail) {
        vlx_leb_state *s = &log->states[e];
        if (proc_of(s) == VLX_LEB_PROC_DATA_INTEGRITY_FAIL && KVLX_LOAD(&s->valid) == 0)
            dif_cleanup(log, e);
        if (proc_of(s) == VLX_LEB_PROC_NORMAL && func_of(s) == VLX_LEB_FUNC_CLOSED &&
            vlx_gc_queue_groom(log, e, VLX_GROOM_REASON_OLDEST) == 0)
            queued++;
        e = s->next;
    }
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    gc->last_oldest = vortel_get_lbolt();
}

uint64_t vlx_groom_idle_check(vlx_groom_selector *sel, uint64_t now)
{
    vlx_gc *gc = sel->gc;
    vlx_log *log = sel->log;
    const uint32_t total = vlx_log_total_ebs(log);
    const uint64_t f = total != 0 ? (uint64_t)KVLX_LOAD(&log->free_count) * 100 / total : 0;
    vlx_device *dev = log->device;
    const uint32_t mode = dev != nullptr ? KVLX_LOAD(&dev->write_mode) : VLX_WRITE_MODE_NORMAL;
    bool idle = false;
    // The tunables are read once: their handler may store them meanwhile,
    // and the rate divides below.
    const uint32_t rate = KVLX_LOAD(&gc->idle_groom_rate);
    if (rate != 0 && mode == VLX_WRITE_MODE_NORMAL && f <= 50) {
        const uint64_t ticks = vortel_get_lbolt();
        const uint64_t elapsed = ticks - gc->last_idle_sample;
        if (elapsed > vortel_usectohz(kSec)) {
            const uint64_t pending = KVLX_XCHG(&gc->pending_bytes, (uint64_t)0);
            gc->idle = ((pending >> 20) * vortel_HZ < (uint64_t)KVLX_LOAD(&gc->consider_idle_rate) * elapsed) ? 1 : 0;
            gc->last_idle_sample = ticks;
        }
        idle = gc->idle != 0;
    } else {
        gc->idle = 0;
    }
    if (!idle)
        return now + kSec;
    if (vlx_gc_groom_pending(gc))
        return now + 250 * kMs;
    const uint64_t bytes = vlx_groom_select_efficient(gc);
    now = now_us();
    if (!vlx_gc_groom_pending(gc))
        return now + kSec;
    if (bytes == 0)
        return now + 20 * kMs;
    const uint64_t t = KVLX_LOAD(&gc->harder_threshold);
    const uint64_t w = (t != 0 && f < t) ? 100 - f * 100 / t : 1;
    uint64_t d = ((bytes * kSec) >> 20) / (w * rate);
    if (d < 10 * kMs)
        d = 10 * kMs;
    return now + d;
}

// --- the selector thread ----------------------------------------------------------------

namespace {

// A compaction waits for room that no grooming can give once nothing is
// queued or groomed and the blocks worth grooming do not hold a block's
// worth of garbage between them: it is told so and ends. The blocks are
// weighed again after the look at their states, since a pass that
// finished in between may have changed what grooming could gain.
void check_compaction_exhausted(vlx_gc *gc)
{
    vlx_log *log = gc->log;
    const uint32_t end = (uint32_t)log->first_eb + log->eb_count;
    for (uint32_t e = log->first_eb; e < end; e++) {
        const int32_t p = proc_of(&log->states[e]);
        if (p == VLX_LEB_PROC_GROOM || p == VLX_LEB_PROC_PENDING_NORMAL_GROOM || p == VLX_LEB_PROC_PENDING_URGENT_GROOM)
            return;
    }
    if (vlx_groom_block_to_gain(gc))
        return;
    KVLX_STORE(&gc->compaction_exhausted, 1u);
    vlx_device *dev = log->device;
    if (dev != nullptr)
        vortel_spin_lock_irqsave(&dev->stats_lock);
    vortel_condvar_broadcast(&log->space_cv);
    if (dev != nullptr)
        vortel_spin_unlock_irqrestore(&dev->stats_lock);
}

int selector_main(void *arg)
{
    vlx_groom_selector *sel = static_cast<vlx_groom_selector *>(arg);
    vlx_log *log = sel->log;
    vlx_gc *gc = sel->gc;
    uint64_t now = now_us();
    kvlx_bind_kthread_to_node(log->channel->node);
    KVLX_STORE(&sel->running, 1u);
    // Until the log runs (or ends); a stop asked meanwhile ends the wait.
    vortel_spin_lock_irqsave(&log->state.lock);
    for (;;) {
        const int32_t st = log->state.state;
        if (st == VLX_LOG_RUNNING || st == VLX_LOG_AGENTS_QUIESCING || st == VLX_LOG_UNRECOVERABLE_ERROR ||
            (KVLX_LOAD(&sel->stop_flags) & kStopAsked))
            break;
        vortel_condvar_wait(&log->state.waiters, &log->state.lock);
    }
    vortel_spin_unlock_irqrestore(&log->state.lock);
    const bool cache = log->info.cache_format != 0;
    if (!log_stopping(log) && !(KVLX_LOAD(&sel->stop_flags) & kStopAsked)) {
        sel->next_check = now + 5 * kSec;
        sel->next_oldest = now + (uint64_t)KVLX_LOAD(&gc->oldest_interval_ms) * kMs;
        bool fruitless = false;
        while (!log_stopping(log)) {
            // What decides whether to sleep is read before the selector's
            // lock: the queues and the chain take locks a kick may hold.
            // A choice that found no victim is not retried at once: the
            // thread would spin until the space changed.
            const bool enabled = KVLX_LOAD(&gc->enabled) != 0;
            const bool busy = enabled && KVLX_LOAD(&gc->paused) == 0 && !fruitless && !vlx_gc_groom_pending(gc) &&
                              vlx_gc_groom_needed(log);
            vortel_spin_lock_irqsave(&sel->lock);
            now = now_us();
            const uint64_t interval = (uint64_t)KVLX_LOAD(&gc->oldest_interval_ms) * kMs;
            uint64_t deadline = sel->next_check;
            if (!cache && sel->next_oldest < deadline)
                deadline = sel->next_oldest;
            int64_t wait = (int64_t)(deadline - now);
            if (wait > 0 && (uint64_t)wait < tick_us())
                wait = (int64_t)tick_us();
            if (enabled && wait > (int64_t)interval) {
                sel->next_check = now + 100 * kMs;
                wait = (int64_t)interval;
                sel->next_oldest = now + interval;
            }
            const bool stop = (sel->stop_flags & kStopAsked) != 0;
            const bool kicked = sel->kicked != 0;
            sel->kicked = 0;
            if (wait > 0 && !busy && !stop && !kicked && !log_stopping(log)) {
                sel->awake = 0;
                vortel_condvar_timedwait(&sel->cv, &sel->lock, wait);
                sel->awake = 1;
                now = now_us();
            }
            const bool stop_now = (sel->stop_flags & kStopAsked) != 0;
            vortel_spin_unlock_irqrestore(&sel->lock);
            if (stop_now || log_stopping(log))
                break;
            if (KVLX_LOAD(&gc->enabled) == 0 || KVLX_LOAD(&gc->paused) != 0) {
                sel->next_check = sel->next_oldest = now + 200 * kMs;
                continue;
            }
            fruitless = false;
            if (vlx_gc_groom_needed(log)) {
                if (!vlx_gc_groom_pending(gc)) {
                    if (!cache) {
                        if (vlx_groom_block_to_gain(gc))
                            vlx_groom_select_efficient(gc);
                    } else if (KVLX_LOAD(&gc->prefer_reclaim)) {
                        // Set by the groomer's thread.
                        KVLX_STORE(&gc->prefer_reclaim, (uint8_t)0);
                        vlx_groom_select_efficient(gc);
                    } else {
                        vlx_groom_select_oldest(sel);
                    }
                    fruitless = !vlx_gc_groom_pending(gc);
                    if (fruitless && !cache && vlx_log_state(log) == VLX_LOG_COMPACTING)
                        check_compaction_exhausted(gc);
                }
                now = now_us();
                sel->next_check = now + 100 * kMs;
            } else if (cache) {
                sel->next_check = now + 10 * kSec;
            } else if (vlx_log_state(log) == VLX_LOG_COMPACTING && !vlx_gc_groom_pending(gc)) {
                // Nothing to groom while compacting (the chain holds only
                // the append block, or the room is there): the compaction
                // is told, not left to wait for its time-out.
                check_compaction_exhausted(gc);
                sel->next_check = now + 100 * kMs;
            } else if (sel->next_check < now + tick_us()) {
                sel->next_check = vlx_groom_idle_check(sel, now);
            }
            if (!cache && sel->next_oldest < now + tick_us()) {
                vlx_groom_select_oldest(sel);
                const uint32_t count = KVLX_LOAD(&gc->oldest_count);
                const uint64_t step = count > 1 ? interval * count : interval;
                sel->next_oldest += step;
                if (sel->next_oldest < now)
                    sel->next_oldest = now + interval;
            }
            if (vlx_gc_groom_pending(gc))
                vlx_gc_kick_groomer(gc);
            if (vlx_log_state(log) == VLX_LOG_COMPACTING)
                KVLX_STORE(&log->progress_num, KVLX_LOAD(&log->free_count));
        }
    }
    vortel_spin_lock_irqsave(&sel->lock);
    KVLX_FETCH_OR(&sel->stop_flags, kStopped);
    vortel_condvar_broadcast(&sel->cv);
    vortel_spin_unlock_irqrestore(&sel->lock);
    return 0;
}

} // namespace

int vlx_groom_selector_start(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return -EINVAL;
    vlx_groom_selector *sel = static_cast<vlx_groom_selector *>(kvlx_malloc(sizeof(vlx_groom_selector)));
    if (sel == nullptr) {
        kvlx_print("<3>vlxerr %s ERROR: Unable to alloc memory for groom selector, thread exiting.\n",
                   card_name(log));
        return -ENOMEM;
    }
    kvlx_memset(sel, 0, sizeof(*sel));
    sel->gc = gc;
    sel->log = log;
    vortel_init_spin(&sel->lock, "vlx_groom_selector");
    vortel_condvar_init(&sel->cv, "vlx_slct_cv");
    sel->awake = 0;
    vortel_spin_lock_irqsave(&gc->lock);
    if (gc->selector != nullptr) {
        vortel_spin_unlock_irqrestore(&gc->lock);
        selector_free(sel);
        return -EBUSY;
    }
    gc->selector = sel;
    vortel_spin_unlock_irqrestore(&gc->lock);
    vlx_gc_apply_eb_requests(sel);
    vortel_kthread *t = vortel_create_kthread(selector_main, sel, log->channel->pcidev, "%s-gselect",
                                              vlx_log_dev_name(log));
    if (vortel_kthread_failed(t)) {
        // Nothing runs that a stop would wait for.
        vortel_spin_lock_irqsave(&gc->lock);
        gc->selector = nullptr;
        vortel_spin_unlock_irqrestore(&gc->lock);
        selector_free(sel);
        return -ENOMEM;
    }
    sel->thread = t;
    return 0;
}

void vlx_groom_selector_stop(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return;
    vortel_spin_lock_irqsave(&gc->lock);
    vlx_groom_selector *sel = gc->selector;
    gc->selector = nullptr;
    vortel_spin_unlock_irqrestore(&gc->lock);
    if (sel == nullptr)
        return;
    vortel_spin_lock_irqsave(&sel->lock);
    KVLX_FETCH_OR(&sel->stop_flags, kStopAsked);
    wake_locked(sel);
    vortel_spin_unlock_irqrestore(&sel->lock);
    // A thread still waiting for the log to run sleeps on the log's state.
    vortel_spin_lock_irqsave(&log->state.lock);
    vortel_condvar_broadcast(&log->state.waiters);
    vortel_spin_unlock_irqrestore(&log->state.lock);
    vortel_spin_lock_irqsave(&sel->lock);
    while (!(sel->stop_flags & kStopped)) {
        sel->awake = 0;
        vortel_condvar_wait(&sel->cv, &sel->lock);
    }
    vortel_spin_unlock_irqrestore(&sel->lock);
    // Told, the thread still returns through this code: joined, it has left.
    vortel_kthread_join(sel->thread);
    selector_free(sel);
}

void vlx_groom_selector_kick(vlx_gc *gc)
{
    if (gc == nullptr || !KVLX_LOAD_ACQUIRE(&gc->lock_ready))
        return;
    vortel_spin_lock_irqsave(&gc->lock);
    vlx_groom_selector *sel = gc->selector;
    if (sel != nullptr) {
        vortel_spin_lock_irqsave(&sel->lock);
        wake_locked(sel);
        vortel_spin_unlock_irqrestore(&sel->lock);
    }
    vortel_spin_unlock_irqrestore(&gc->lock);
}
