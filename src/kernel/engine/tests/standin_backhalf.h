// Test stand-in for the back half of the request engine: an issue pass that
// takes requests off the queues in a fixed order and hands each to a
// "hardware" function, in-flight rings, and a completion that returns
// resources, completes groups, signals synchronous callers and frees. It
// writes no card ring. Included by exactly one source file of each test
// program (it defines the back half's entry points).
#pragma once

#include "engine/vlx_complete.h"
#include "engine/vlx_worker.h"
#include "standins/media.h"
#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

// Answers the status of an issued request, or STANDIN_HW_DEFER to keep it
// in flight until standin_complete_inflight.
inline constexpr int STANDIN_HW_DEFER = 1;
// The function runs inside the issue pass, with issue_lock held and orq_lock released. Any answer
// other than STANDIN_HW_DEFER becomes the request's status at once, 0 meaning success.
typedef int (*standin_hw_fn)(vortel_channel *ch, kelvane_request *req);

// completed can run ahead of issued, because failed requests complete without reaching the
// hardware function. A group of three that is issued and finishes adds 3 to issued, 3 to completed
// and 1 to groups.
struct standin_bh_stats {
    uint32_t issued;    // requests that reached the hardware function
    uint32_t completed; // requests that went through completion
    uint32_t groups;    // groups completed
};

namespace standin_bh {

// Null selects default_hw.
inline standin_hw_fn g_hw;
inline bool g_paused;
inline standin_bh_stats g_stats;

// Strict priority: a queue is looked at only when all those before it are empty, and among banks
// the lowest number wins. The request stays linked, so the caller must hold orq_lock until it has
// taken it off.
inline vortel_queue *next_queue(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    if (!vlx_list_empty(&q->fg.main.list))
        return &q->fg.main;
    if (!vlx_list_empty(&q->bg.main.list))
        return &q->bg.main;
    if (!vlx_list_empty(&q->zero.list))
        return &q->zero;
    for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
        if (!vlx_list_empty(&q->fg.bank[b].list))
            return &q->fg.bank[b];
    for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
        if (!vlx_list_empty(&q->bg.bank[b].list))
            return &q->bg.bank[b];
    return nullptr;
}

// Takes the whole budget or nothing. Returned amounts are folded in first: with 5 available, 2
// returned and a budget of 6, the 7 on hand leave 1. The issue pass calls this with orq_lock held,
// so the resource lock nests inside it.
inline bool reserve(vortel_channel *ch, kelvane_request *r)
{
    vortel_resources *res = &ch->res;
    vortel_spin_lock_irqsave(&res->lock);
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
        res->available[k] += res->returned[k];
        res->returned[k] = 0;
    }
    // Every kind is checked before one is subtracted, so a refusal has nothing to undo.
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
        if (r->budget[k] > res->available[k]) {
            res->wait = 1;
            vortel_spin_unlock_irqrestore(&res->lock);
            return false;
        }
    }
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        res->available[k] -= r->budget[k];
    vortel_spin_unlock_irqrestore(&res->lock);
    // A nonzero issue_state tells the completion that this request holds resources to give back.
    r->issue_state = 1;
    return true;
}

// Answers success and fills in the append point that completion stores in the channel. An append
// of 512 media bytes at offset 4096 reports 4608; setting the append point reports the address it
// was given.
inline int default_hw(vortel_channel *ch, kelvane_request *r)
{
    if (r->type == KELVANE_REQ_APPEND) {
        r->addr_offset = ch->ap_offset;
        r->addr_eb = ch->ap_eb;
        r->addr_gen = ch->ap_gen;
        r->reported_offset = ch->ap_offset + r->media_bytes;
        r->reported_eb = ch->ap_eb;
        r->reported_gen = ch->ap_gen;
    } else if (r->type == KELVANE_REQ_SET_APPEND_POINT) {
        r->reported_offset = r->addr_offset;
        r->reported_eb = r->addr_eb;
        r->reported_gen = r->addr_gen;
    }
    return 0;
}

// The write index wraps at the slot count: with 4 slots, a push into slot 3 moves it back to 0.
// The caller holds issue_lock.
inline void ring_push(vortel_ring *ring, kelvane_request *r)
{
    uint32_t n = ring->nslots > 0 ? ring->nslots : 1;
    ring->slots[ring->write_index % n] = r;
    ring->write_index = (ring->write_index + 1) % n;
    ring->bytes_issued += r->size;
}

// Equal indexes mean an empty ring, so a ring of 4 slots can show at most 3 requests. Each request
// gets the same status and moves to the out list, oldest first; the caller completes them after
// dropping issue_lock.
inline uint32_t ring_drain(vortel_ring *ring, vlx_list_node *out, int status)
{
    uint32_t n = ring->nslots > 0 ? ring->nslots : 1, count = 0;
    while (ring->read_index != ring->write_index) {
        kelvane_request *r = ring->slots[ring->read_index];
        ring->slots[ring->read_index] = nullptr;
        ring->read_index = (ring->read_index + 1) % n;
        if (r == nullptr)
            continue;
        ring->bytes_completed += r->size;
        r->status = status;
        if (status != 0)
            r->flags |= KELVANE_RF_FAILED;
        vlx_list_add_tail(&r->qlink, out);
        count++;
    }
    return count;
}

// Empties the direct completion list. Its requests are not part of the queued counter, so only the
// list's own count goes down.
inline void collect_done_list(vortel_channel *ch, vlx_list_node *out)
{
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    while (!vlx_list_empty(&ch->queues.done.list)) {
        kelvane_request *r = kelvane_request_from_qlink(ch->queues.done.list.next);
        vlx_list_del_init(&r->qlink);
        r->queue = nullptr;
        ch->queues.done.count--;
        vlx_list_add_tail(&r->qlink, out);
    }
    // Cleared in the same locked section that empties the list, so whoever adds under orq_lock
    // later can set it again without losing the mark.
    kvlx_clear_bit(VORTEL_CF_COMPLETION_PENDING, &ch->flags);
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
}

// Failed requests and every request of a bad channel skip the hardware.
inline void issue_pass(vortel_channel *ch, vlx_list_node *completed)
{
    for (;;) {
        vortel_spin_lock_irqsave(&ch->queues.orq_lock);
        vortel_queue *q = g_paused ? nullptr : next_queue(ch);
        if (q == nullptr) {
            vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
            break;
        }
        kelvane_request *r = vortel_queue_first(q);
        bool bad = ch->chan_state.state == VORTEL_CHANNEL_BAD;
        bool skip = bad || (r->flags & KELVANE_RF_FAILED) != 0;
        // A request that cannot get its resources stays at the head of its queue and ends the
        // pass, so nothing behind it overtakes it.
        if (!skip && !reserve(ch, r)) {
            vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
            break;
        }
        vlx_list_del_init(&r->qlink);
        q->count--;
        r->queue = nullptr;
        r->flags &= ~KELVANE_RF_QUEUED;
        kvlx_atomic_sub(1, &ch->queues.queued);
        vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
        // Each member leaves the leader's unissued count whether it goes to the hardware or is
        // skipped.
        if (r->leader != nullptr)
            __atomic_sub_fetch(&r->leader->members_unissued, 1, __ATOMIC_SEQ_CST);
        if (skip) {
            // A request that had already failed keeps its own status, such as -22; one caught only
            // by the bad channel gets -5.
            if ((r->flags & KELVANE_RF_FAILED) == 0) {
                r->flags |= KELVANE_RF_FAILED;
                r->status = -5;
            }
            vlx_list_add_tail(&r->qlink, completed);
            continue;
        }
        r->issue_state = 2;
        r->flags |= KELVANE_RF_ISSUED;
        kvlx_memcpy(r->used, r->budget, sizeof(r->used));
        g_stats.issued++;
        int rc = g_hw != nullptr ? g_hw(ch, r) : default_hw(ch, r);
        if (rc == STANDIN_HW_DEFER) {
            // A deferred request keeps its resources and stays off the completed list until its
            // ring is drained.
            ring_push(r->queue_kind == 0 ? &ch->queues.ordered : &ch->queues.banked, r);
            continue;
        }
        r->status = rc;
        vlx_list_add_tail(&r->qlink, completed);
    }
    // A paused pass keeps the bit set, since the requests are still waiting to be issued.
    if (!g_paused)
        kvlx_clear_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags);
}

} // namespace standin_bh

inline void standin_backhalf_reset(void)
{
    standin_bh::g_hw = nullptr;
    standin_bh::g_paused = false;
    standin_bh::g_stats = standin_bh_stats{};
}
inline void standin_set_hw(standin_hw_fn fn) { standin_bh::g_hw = fn; }
// While paused the issue pass leaves every request on its queue.
inline void standin_pause_issue(bool paused) { standin_bh::g_paused = paused; }
// Points at the live counters, so a pointer kept by the caller sees later changes and a reset.
inline const standin_bh_stats *standin_bh_get_stats(void) { return &standin_bh::g_stats; }

uint64_t kelvane_worker_poll(vortel_channel *ch, int full)
{
    (void)full;
    vlx_list_node completed;
    vlx_list_init(&completed);
    // If the issue lock is taken, the pass is skipped but the direct completion list is still
    // reaped. The lock is dropped before completion, so callbacks run without it.
    if (vortel_spin_trylock_irqsave(&ch->queues.issue_lock)) {
        standin_bh::issue_pass(ch, &completed);
        vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
    }
    standin_bh::collect_done_list(ch, &completed);
    if (!vlx_list_empty(&completed))
        vortel_request_complete_list(ch, &completed, 1);
    return 1000000;
}

// Completes every deferred request with the status; returns how many.
inline uint32_t standin_complete_inflight(vortel_channel *ch, int status)
{
    vlx_list_node list;
    vlx_list_init(&list);
    // A busy issue lock also gives 0, the same answer as empty rings.
    if (!vortel_spin_trylock_irqsave(&ch->queues.issue_lock))
        return 0;
    uint32_t n = standin_bh::ring_drain(&ch->queues.ordered, &list, status) +
                 standin_bh::ring_drain(&ch->queues.banked, &list, status);
    vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
    if (n != 0)
        vortel_request_complete_list(ch, &list, 1);
    return n;
}

// Adding the slot count before subtracting keeps the unsigned difference from wrapping: write 1,
// read 3 and 4 slots give (1 + 4 - 3) % 4 = 2. No lock is taken, so hold issue_lock for a steady
// answer.
inline uint32_t standin_inflight(vortel_channel *ch)
{
    const vortel_ring *o = &ch->queues.ordered, *b = &ch->queues.banked;
    uint32_t on = o->nslots > 0 ? o->nslots : 1;
    return (o->write_index + on - o->read_index) % on + (b->write_index + b->nslots - b->read_index) % b->nslots;
}

// Runs the worker's poll at once; on a bad channel every in-flight request
// completes with -5 first.
void kelvane_worker_wake(vortel_channel *ch)
{
    if (ch->chan_state.state == VORTEL_CHANNEL_BAD)
        standin_complete_inflight(ch, -5);
    kelvane_worker_poll(ch, 1);
}

// Empties the list and completes a group when its last member arrives. Returns 1 if at least one
// group was handed over for freeing, not a count.
int vortel_request_complete_list(vortel_channel *ch, vlx_list_node *list, int worker)
{
    (void)worker;
    vlx_list_node to_free;
    vlx_list_init(&to_free);
    int freed = 0;
    while (!vlx_list_empty(list)) {
        kelvane_request *r = kelvane_request_from_qlink(list->next);
        vlx_list_del_init(&r->qlink);
        // Resources go to returned, and the next reserve makes them available. Clearing
        // issue_state stops a second return; skipped requests never reserved any here.
        if (r->issue_state != 0) {
            vortel_spin_lock_irqsave(&ch->res.lock);
            for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
                ch->res.returned[k] += r->budget[k];
            vortel_spin_unlock_irqrestore(&ch->res.lock);
            r->issue_state = 0;
        }
        r->flags |= KELVANE_RF_COMPLETED;
        standin_bh::g_stats.completed++;
        kelvane_request *leader = r->leader != nullptr ? r->leader : r;
        // The first nonzero status to arrive becomes the group's; later failures don't replace it.
        if (r->status != 0 && leader->group_status == 0)
            leader->group_status = r->status;
        // member_count includes the leader: for three requests it goes 3, 2, 1, 0, and only the
        // step to 0 goes on. Earlier members stay linked to the group until then.
        if (__atomic_sub_fetch(&leader->member_count, 1, __ATOMIC_SEQ_CST) != 0)
            continue;
        standin_bh::g_stats.groups++;
        for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
            leader->bytes_transferred += m->bytes_transferred;
            // Mappings are released before the callback runs.
            if ((m->flags & (KELVANE_RF_READ_MAPPED | KELVANE_RF_WRITE_MAPPED)) != 0 && m->mapped != nullptr)
                vortel_request_dma_unmap(m);
        }
        if (leader->callback != nullptr)
            leader->callback(leader, &to_free);
        if ((leader->flags & KELVANE_RF_SIGNAL_IOCTX) != 0 && leader->ioctx != nullptr)
            vortel_request_signal_done(leader->ioctx);
        if ((leader->type == KELVANE_REQ_APPEND || leader->type == KELVANE_REQ_SET_APPEND_POINT) &&
            leader->status == 0) {
            // The three parts of the append point change together under app_lock.
            vortel_spin_lock_irqsave(&ch->app_lock);
            ch->ap_offset = leader->reported_offset;
            ch->ap_eb = leader->reported_eb;
            ch->ap_gen = leader->reported_gen;
            vortel_spin_unlock_irqrestore(&ch->app_lock);
        }
        // With this flag the group is left alone, and the submitter must free it.
        if ((leader->flags & KELVANE_RF_SUBMITTER_FREES) == 0) {
            // The members move over first, then the leader through its own group node, which was
            // the head of their list.
            vlx_list_splice_tail(&leader->group, &to_free);
            vlx_list_add_tail(&leader->group, &to_free);
            freed = 1;
        }
    }
    // Freeing waits until the whole list has been handled.
    vortel_request_free_list(&to_free);
    return freed;
}
