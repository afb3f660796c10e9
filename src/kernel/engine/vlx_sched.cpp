// The I/O scheduler: candidate lookups, the picker table and the pickers.
#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_issue.h"
#include "platform/kvlx_lock.h"
#include "platform/vlx_params.h"

namespace {

constexpr uint32_t kStreakLimit = 50;
constexpr uint32_t kMergeExamineLimit = 32;
// Reads that are never merged into a contiguous transfer.
constexpr uint64_t kNoMergeFlags = KELVANE_RF_EBMAP_READ | KELVANE_RF_NO_READ_RETRY | KELVANE_RF_BACKGROUND |
                                   KELVANE_RF_PADS_SUBSTITUTED | (1ull << 17) | KELVANE_RF_NEVER_RETRY |
                                   (1ull << 34) | KELVANE_RF_RETRIED;

bool older(const kelvane_request *a, const kelvane_request *b) { return (int64_t)(a->sequence - b->sequence) < 0; }

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

uint32_t inflight_total(kelvane_backhalf *bh)
{
    return kelvane_ordered_inflight(bh->ch) + kelvane_bank_inflight(bh->ch);
}

void fold_returned(kelvane_backhalf *bh)
{
    vortel_resources *res = &bh->ch->res;
    vortel_spin_lock_irqsave(&res->lock);
    if (!res->wait) {
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
            res->available[k] += res->returned[k];
            res->returned[k] = 0;
        }
    }
    vortel_spin_unlock_irqrestore(&res->lock);
}

bool fits(kelvane_backhalf *bh, const kelvane_request *r)
{
    vortel_resources *res = &bh->ch->res;
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        if (res->available[k] < r->budget[k])
            return false;
    // Every page the request may open needs a flush record; the ring is
    // never overwritten, so a request that would need more waits.
    return r->budget[KELVANE_RES_FLUSH_PAGES] <= kelvane_flush_records_free(bh);
}

void streak_main(kelvane_backhalf *bh, uint32_t S)
{
    bh->main_streak++;
    bh->bank_streak = 0;
    if (bh->main_streak > kStreakLimit)
        kelvane_bh_clear(bh, VORTEL_CF_MAIN_PREFERENCE);
    if ((S & (KELVANE_S_BG_BANK | KELVANE_S_BANK | KELVANE_S_MAIN_PREF)) == 0)
        kelvane_bh_set(bh, VORTEL_CF_MAIN_PREFERENCE);
}

void streak_bank(kelvane_backhalf *bh, uint32_t S)
{
    bh->main_streak = 0;
    bh->bank_streak++;
    if (bh->bank_streak > kStreakLimit)
        kelvane_bh_set(bh, VORTEL_CF_MAIN_PREFERENCE);
    if ((S & (KELVANE_S_BG_MAIN | KELVANE_S_MAIN | KELVANE_S_MAIN_PREF)) == KELVANE_S_MAIN_PREF)
        kelvane_bh_clear(bh, VORTEL_CF_MAIN_PREFERENCE);
    bh->holdback = 0;
}

kelvane_request *take(kelvane_backhalf *bh, kelvane_request *r)
{
    if (r == nullptr || !kelvane_take_resources(bh, r))
        return nullptr;
    kelvane_queue_unlink(bh, r);
    return r;
}

bool mergeable(const kelvane_request *r)
{
    return r->type == KELVANE_REQ_READ && r->op == KELVANE_OP_PACKETS && r->packet_count != 0 &&
           (r->flags & kNoMergeFlags) == 0;
}

// End of a read on the media; false when it passes the erase block.
bool read_end(vortel_channel *ch, const kelvane_request *r, kelvane_eb_addr *end)
{
    *end = kelvane_eb_addr{r->addr_offset, r->addr_eb};
    uint64_t bytes = r->packet_count * kelvane_packet_media_bytes(r->packet_format);
    if (bytes > 0xFFFFFFFFull)
        return false;
    return kelvane_eb_offset_advance(ch, end, (uint32_t)bytes) == 0;
}

bool fits_now(kelvane_backhalf *bh, const kelvane_request *r)
{
    if (fits(bh, r))
        return true;
    fold_returned(bh);
    return fits(bh, r);
}

void take_budget(kelvane_backhalf *bh, kelvane_request *r)
{
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        bh->ch->res.available[k] -= r->budget[k];
    r->issue_state = 1;
}

// Merges the reads that continue `head` on the media (each in the bank of
// the page where the chain ends) into one contiguous chain. The head's
// budget is taken. False when nothing is to be picked this time: the head's
// budget then went back and the head stays on its queue.
bool merge_contiguous(kelvane_backhalf *bh, kelvane_request *head, vortel_queue_set *set)
{
    vortel_channel *ch = bh->ch;
    if (!mergeable(head))
        return true;
    kelvane_eb_addr end;
    if (!read_end(ch, head, &end))
        return true;
    kelvane_request *last = head;
    uint32_t examined = 0;
    bool merged = false;
    while (examined < kMergeExamineLimit) {
        kelvane_page_addr pa;
        kelvane_addr_to_page(ch, kelvane_eb_addr_pack(end), &pa);
        vortel_queue *bq = &set->bank[pa.page % bh->banks];
        kelvane_request *found = nullptr;
        for (vlx_list_node *n = bq->list.next; n != &bq->list && examined < kMergeExamineLimit; n = n->next) {
            examined++;
            kelvane_request *c = kelvane_request_from_qlink(n);
            if (c != head && mergeable(c) && c->addr_eb == end.eb && c->addr_offset == end.offset &&
                c->header_word == last->header_word + last->packet_count) {
                found = c;
                break;
            }
        }
        if (found == nullptr)
            break;
        kelvane_eb_addr found_end;
        if (!read_end(ch, found, &found_end))
            break;
        if (!fits_now(bh, found)) {
            vortel_resources *res = &bh->ch->res;
            if (!merged && head->budget[KELVANE_RES_DMA_READ] + found->budget[KELVANE_RES_DMA_READ] <=
                               res->limit[KELVANE_RES_DMA_READ]) {
                // Wait until both fit rather than lose the merge.
                vortel_spin_lock_irqsave(&res->lock);
                for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
                    res->returned[k] += head->budget[k];
                vortel_spin_unlock_irqrestore(&res->lock);
                head->issue_state = 0;
                bh->resource_stalls++;
                return false;
            }
            break;
        }
        take_budget(bh, found);
        kelvane_queue_unlink(bh, found);
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            const uint32_t kinds[3] = {KELVANE_RES_BANK_CMD + b, KELVANE_RES_BANK_PARAM + b, KELVANE_RES_BANK_EQ + b};
            for (uint32_t kind : kinds) {
                head->budget[kind] += found->budget[kind];
                found->budget[kind] = 0;
            }
        }
        head->budget[KELVANE_RES_DEPKT_CMD] += found->budget[KELVANE_RES_DEPKT_CMD];
        found->budget[KELVANE_RES_DEPKT_CMD] = 0;
        last->contig_next = found;
        found->contig_head = head;
        found->contig_next = nullptr;
        last = found;
        merged = true;
        bh->merges++;
        end = found_end;
    }
    return true;
}

kelvane_request *take_bank_read(kelvane_backhalf *bh, kelvane_request *r, vortel_queue_set *set)
{
    if (r == nullptr || !kelvane_take_resources(bh, r))
        return nullptr;
    if (!merge_contiguous(bh, r, set))
        return nullptr;
    kelvane_queue_unlink(bh, r);
    return r;
}

kelvane_request *peek_banks(kelvane_backhalf *bh, vortel_queue_set *set, uint32_t bank, vortel_queue **q)
{
    for (uint32_t i = 1; i < bh->banks; i++) {
        vortel_queue *bq = &set->bank[(bank + i) % bh->banks];
        if (!vlx_list_empty(&bq->list)) {
            *q = bq;
            return vortel_queue_first(bq);
        }
    }
    return nullptr;
}

// The picker of a candidate state: the first candidate present in the order
// the mode prefers.
constexpr kelvane_picker_fn picker_for(uint32_t s)
{
    constexpr uint32_t c1 = KELVANE_S_BG_MAIN, c2 = KELVANE_S_BG_BANK, c4 = KELVANE_S_MAIN, c8 = KELVANE_S_BANK;
    const uint32_t orders[4][4] = {
        {c8, c4, c2, c1}, // no mode bits
        {c4, c8, c1, c2}, // main preference
        {c2, c1, c8, c4}, // background credit positive
        {c1, c2, c4, c8}, // both
    };
    const uint32_t mode = (s >> 4) & 3;
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t c = orders[mode][i];
        if ((s & c) == 0)
            continue;
        if (c == c1)
            return kelvane_pick_background_main;
        if (c == c2)
            return kelvane_pick_background_bank;
        if (c == c4)
            return kelvane_pick_main;
        return kelvane_pick_bank;
    }
    return kelvane_pick_none;
}

struct picker_table {
    kelvane_picker_fn fn[64];
};

constexpr picker_table make_pickers()
{
    picker_table t{};
    for (uint32_t s = 0; s < 64; s++)
        t.fn[s] = picker_for(s);
    return t;
}

constexpr picker_table kPickers = make_pickers();

} // namespace

kelvane_picker_fn kelvane_picker(uint32_t S) { return kPickers.fn[S & 0x3f]; }

static bool ring_has_room(kelvane_backhalf *bh, const kelvane_request *r)
{
    const vortel_ring *ring = r->queue_kind == 0 ? &bh->ch->queues.ordered : &bh->ch->queues.banked;
    const uint32_t n = ring->nslots ? ring->nslots : 1;
    return (ring->write_index + 1) % n != KVLX_LOAD_ACQUIRE(&ring->read_index);
}

bool kelvane_request_fits_after(kelvane_backhalf *bh, const kelvane_request *r, const kelvane_request *ahead)
{
    // The request ahead is taken off its queue with its budget but not in
    // its ring yet, and may still open every flush record it budgets.
    const vortel_ring *ring = r->queue_kind == 0 ? &bh->ch->queues.ordered : &bh->ch->queues.banked;
    const uint32_t slots = ring->nslots ? ring->nslots : 1;
    const uint32_t used = (ring->write_index + slots - KVLX_LOAD_ACQUIRE(&ring->read_index)) % slots;
    const uint32_t ahead_slots = ahead != nullptr && ahead->queue_kind == r->queue_kind ? 1 : 0;
    if (used + ahead_slots + 1 >= slots)
        return false;
    const uint64_t records = (uint64_t)r->budget[KELVANE_RES_FLUSH_PAGES] +
                             (ahead != nullptr ? ahead->budget[KELVANE_RES_FLUSH_PAGES] : 0);
    if (records > kelvane_flush_records_free(bh))
        return false;
    vortel_resources *res = &bh->ch->res;
    bool ok = true;
    vortel_spin_lock_irqsave(&res->lock);
    for (uint32_t k = 0; k < KELVANE_RES_COUNT && ok; k++)
        ok = (uint64_t)res->available[k] + res->returned[k] >= r->budget[k];
    vortel_spin_unlock_irqrestore(&res->lock);
    return ok;
}

bool kelvane_take_resources(kelvane_backhalf *bh, kelvane_request *r)
{
    // An in-flight slot is a resource too: a full ring waits for completions.
    if (!ring_has_room(bh, r) || !fits(bh, r)) {
        // The fold, the second look and the resource-wait byte are one step
        // under the locks completions give back under (flush records under
        // "vlx_flush_compl", then "vlx_res"; ring slots are reaped before
        // their resources come back): what comes back after the first look
        // is either folded here or finds the byte set and kicks the next
        // pass. Taken in separate steps, a return in between found the byte
        // clear, the byte was set after it, nothing then folded the returns
        // and, with nothing left in flight to clear the byte, every queued
        // request waited for good.
        vortel_resources *res = &bh->ch->res;
        vortel_spin_lock_irqsave(&bh->flush_lock);
        vortel_spin_lock_irqsave(&res->lock);
        if (!res->wait) {
            for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
                res->available[k] += res->returned[k];
                res->returned[k] = 0;
            }
        }
        bool ok = ring_has_room(bh, r) &&
                  r->budget[KELVANE_RES_FLUSH_PAGES] <= kelvane_flush_records_free_locked(bh);
        for (uint32_t k = 0; k < KELVANE_RES_COUNT && ok; k++)
            ok = res->available[k] >= r->budget[k];
        if (!ok)
            res->wait = 1;
        vortel_spin_unlock_irqrestore(&res->lock);
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        if (!ok) {
            bh->resource_stalls++;
            return false;
        }
    }
    vortel_resources *res = &bh->ch->res;
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        res->available[k] -= r->budget[k];
    r->issue_state = 1;
    return true;
}

void kelvane_queue_unlink(kelvane_backhalf *bh, kelvane_request *r)
{
    vortel_queue *q = r->queue;
    if (q == nullptr)
        return;
    vlx_list_del_init(&r->qlink);
    q->count--;
    r->queue = nullptr;
    if (use_new_io_sched && (r->flags & KELVANE_RF_LATENCY))
        kvlx_atomic_sub(1, &bh->ch->queues.latency_queued);
}

kelvane_request *kelvane_peek_main(vortel_channel *ch, vortel_queue *q)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_channel_queues *cq = &bh->ch->queues;
    while (!vlx_list_empty(&q->list)) {
        kelvane_request *r = vortel_queue_first(q);
        if ((r->flags & KELVANE_RF_FAILED) == 0)
            return r;
        // A failed request needs no hardware: straight to completion.
        kelvane_queue_unlink(bh, r);
        kvlx_atomic_sub(1, &cq->queued);
        kelvane_request *leader = r->leader ? r->leader : r;
        KVLX_SUB_FETCH(&leader->members_unissued, 1);
        r->flags |= KELVANE_RF_ISSUED;
        r->queue = &cq->done;
        vlx_list_add_tail(&r->qlink, &cq->done.list);
        cq->done.count++;
        kelvane_bh_set(bh, VORTEL_CF_COMPLETION_PENDING);
    }
    return nullptr;
}

kelvane_request *kelvane_peek_background_main(vortel_channel *ch)
{
    return kelvane_peek_main(ch, &kelvane_bh(ch)->ch->queues.bg.main);
}

kelvane_request *kelvane_peek_other_banks(vortel_channel *ch, uint32_t bank, vortel_queue **q)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    return peek_banks(bh, &bh->ch->queues.fg, bank, q);
}

kelvane_request *kelvane_peek_other_background_banks(vortel_channel *ch, uint32_t bank, vortel_queue **q)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    return peek_banks(bh, &bh->ch->queues.bg, bank, q);
}

bool kelvane_background_pending(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_queue_set *bg = &bh->ch->queues.bg;
    if (!vlx_list_empty(&bg->main.list))
        return true;
    for (uint32_t b = 0; b < bh->banks; b++)
        if (!vlx_list_empty(&bg->bank[b].list))
            return true;
    return false;
}

bool kelvane_bank_search_hold(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_channel_queues *q = &bh->ch->queues;
    uint32_t queued = (uint32_t)kvlx_atomic_read(&q->queued);
    uint32_t busy = 0;
    for (uint32_t b = 0; b < bh->banks; b++)
        busy += (uint32_t)kvlx_atomic_read(&q->bank_inflight[b]);
    if (use_new_io_sched && queued < 2 * bh->banks && busy >= bh->banks &&
        (bh->holdback <= 4 || queued > bh->holdback_seen)) {
        bh->holdback++;
        bh->holdback_seen = queued;
        KVLX_STORE(&q->kick, (uint8_t)1);
        return true;
    }
    bh->holdback = 0;
    return false;
}

uint32_t kelvane_ordered_inflight(vortel_channel *ch)
{
    vortel_ring *r = &kelvane_bh(ch)->ch->queues.ordered;
    uint32_t n = r->nslots ? r->nslots : 1;
    return (KVLX_LOAD_ACQUIRE(&r->write_index) + n - KVLX_LOAD_ACQUIRE(&r->read_index)) % n;
}

uint32_t kelvane_bank_inflight(vortel_channel *ch)
{
    vortel_ring *r = &kelvane_bh(ch)->ch->queues.banked;
    uint32_t n = r->nslots ? r->nslots : 1;
    return (KVLX_LOAD_ACQUIRE(&r->write_index) + n - KVLX_LOAD_ACQUIRE(&r->read_index)) % n;
}

kelvane_request *kelvane_pick_none(vortel_channel *, uint32_t, kelvane_selection *) { return nullptr; }

kelvane_request *kelvane_pick_main(vortel_channel *ch, uint32_t S, kelvane_selection *sel)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    streak_main(bh, S);
    const bool gip = bh->ch->queues.group_in_progress != 0;
    kelvane_request *r = sel->c4;
    if (sel->c1 != nullptr && older(sel->c1, sel->c4) && !gip) {
        r = sel->c1;
    } else if (sel->c1 == nullptr && !gip && sel->U > 0 && magnitude(sel->U) > 2000 && inflight_total(bh) > 3 &&
               bh->pkt.since_report == 0) {
        // Held back for the groomer until a completion kicks the pass. Not
        // while write commands are out without their report: they left it
        // to the write that follows (this one), and the writes in flight
        // would never complete to kick it.
        return nullptr;
    }
    if (take(bh, r) == nullptr)
        return nullptr;
    kelvane_request *leader = r->leader ? r->leader : r;
    if (r != sel->c1 && (leader->flags & KELVANE_RF_MIXED_GROUP))
        bh->ch->queues.group_in_progress = (r->flags & KELVANE_RF_TAIL) ? 0 : 1;
    return r;
}

kelvane_request *kelvane_pick_background_main(vortel_channel *ch, uint32_t S, kelvane_selection *sel)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    streak_main(bh, S);
    return take(bh, sel->c1);
}

kelvane_request *kelvane_pick_bank(vortel_channel *ch, uint32_t S, kelvane_selection *sel)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    streak_bank(bh, S);
    if (S & KELVANE_S_ZERO)
        return take(bh, vortel_queue_first(&bh->ch->queues.zero));
    return take_bank_read(bh, sel->c8, &bh->ch->queues.fg);
}

kelvane_request *kelvane_pick_background_bank(vortel_channel *ch, uint32_t S, kelvane_selection *sel)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    streak_bank(bh, S);
    return take_bank_read(bh, sel->c2, &bh->ch->queues.bg);
}
