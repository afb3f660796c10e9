// The issue pass: selection, read-before-write parking, issue into the
// in-flight rings, and the failing of everything on a bad channel.
#include "engine/vlx_issue.h"
#include "engine/vlx_packetizer.h"

#include "engine/vlx_dma.h"
#include "engine/vlx_nand_cmd.h"

#include "engine/vlx_flush.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_worker.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

bool is_read(const kelvane_request *r) { return r->type == KELVANE_REQ_READ || r->type == KELVANE_REQ_MASKED_READ; }

bool append_like(const kelvane_request *r) { return r->type == KELVANE_REQ_APPEND || r->type == KELVANE_REQ_NOOP; }

uint32_t ring_slots(const vortel_ring *ring) { return ring->nslots > 0 ? ring->nslots : 1; }

void ring_push(vortel_ring *ring, kelvane_request *r)
{
    const uint32_t n = ring_slots(ring);
    // The completion side reaps the ring under its own lock: the slot is
    // published by the index's release, and a slot is reused only after the
    // reaper's release of the read index. The interrupt's searches read
    // every slot, published or not: the slot itself is a release store.
    kassert((ring->write_index + 1) % n != KVLX_LOAD_ACQUIRE(&ring->read_index));
    KVLX_STORE_RELEASE(&ring->slots[ring->write_index], r);
    KVLX_STORE_RELEASE(&ring->write_index, (ring->write_index + 1) % n);
    ring->bytes_issued += r->size;
}

// Builds the candidate state of one selection. Called under "vlx_orq".
void select_candidates(kelvane_backhalf *bh, kelvane_selection *sel)
{
    vortel_channel *ch = bh->ch;
    vortel_channel_queues *q = &bh->ch->queues;
    const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
    kvlx_memset(sel, 0, sizeof(*sel));
    sel->U = ops && ops->background_rate ? ops->background_rate(kelvane_bh_client_ctx(bh)) : 0;
    sel->bank = (bh->last_bank + 1) % bh->banks;
    if (kelvane_bh_test(bh, VORTEL_CF_MAIN_PREFERENCE))
        sel->S |= KELVANE_S_MAIN_PREF;
    if (sel->U > 0)
        sel->S |= KELVANE_S_CREDIT;
    const uint32_t b = sel->bank;
    const bool gip = q->group_in_progress != 0;

    auto foreground = [&]() {
        if ((sel->c4 = kelvane_peek_main(ch, &q->fg.main)) != nullptr) {
            sel->q4 = &q->fg.main;
            sel->S |= KELVANE_S_MAIN;
        }
        if (!vlx_list_empty(&q->zero.list)) {
            sel->c8 = vortel_queue_first(&q->zero);
            sel->q8 = &q->zero;
            sel->S |= KELVANE_S_BANK | KELVANE_S_ZERO;
            return;
        }
        vortel_queue *bq = &q->fg.bank[b];
        if (!vlx_list_empty(&bq->list)) {
            sel->c8 = vortel_queue_first(bq);
            sel->q8 = bq;
        } else {
            bool wide = use_new_io_sched && kelvane_background_pending(ch);
            if (wide || !kelvane_bank_search_hold(ch))
                sel->c8 = kelvane_peek_other_banks(ch, b, &sel->q8);
        }
        if (sel->c8)
            sel->S |= KELVANE_S_BANK;
    };
    auto background_main = [&]() {
        if (gip)
            return;
        if ((sel->c1 = kelvane_peek_background_main(ch)) != nullptr) {
            sel->q1 = &q->bg.main;
            sel->S |= KELVANE_S_BG_MAIN;
        }
    };
    auto background_bank = [&](bool wide) {
        vortel_queue *bq = &q->bg.bank[b];
        if (!vlx_list_empty(&bq->list)) {
            sel->c2 = vortel_queue_first(bq);
            sel->q2 = bq;
        } else if (wide) {
            sel->c2 = kelvane_peek_other_background_banks(ch, b, &sel->q2);
        }
        if (sel->c2)
            sel->S |= KELVANE_S_BG_BANK;
    };

    if (sel->U <= 0) {
        foreground();
        background_main();
        if (sel->U < 0)
            background_bank(sel->c4 == nullptr && sel->c8 == nullptr);
    } else {
        background_main();
        background_bank(true);
        if (use_new_io_sched || (sel->c1 == nullptr && sel->c2 == nullptr))
            foreground();
    }
}

// Background work is held back while it has not earned its turn and the
// card is busy enough. True when the pass ends here.
bool throttle(kelvane_backhalf *bh, const kelvane_selection *sel)
{
    if (sel->U >= 0 || (sel->c1 == nullptr && sel->c2 == nullptr) || sel->c4 != nullptr || sel->c8 != nullptr)
        return false;
    // A held-back pass waits for a completion to kick it, which the writes
    // out cannot give while their commands wait for the report of the
    // write that follows them.
    if (bh->pkt.since_report != 0)
        return false;
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_spin_lock_irqsave(&q->comp_lock);
    uint32_t n = kelvane_ordered_inflight(bh->ch) + kelvane_bank_inflight(bh->ch);
    bool hold;
    if (magnitude(sel->U) <= 1200) {
        hold = n > 0;
    } else {
        uint64_t bytes = 0;
        vortel_ring *rings[2] = {&q->banked, &q->ordered};
        for (vortel_ring *ring : rings)
            if (ring->bytes_issued > ring->bytes_completed)
                bytes += ring->bytes_issued - ring->bytes_completed;
        hold = (bytes > 400000 && n > 1) || (bytes > 200000 && n > 2) || (bytes > 100000 && n > 3) || n > 10;
    }
    bool end = false;
    if (hold && bh->throttle < 4) {
        bh->throttle++;
        KVLX_STORE(&q->kick, (uint8_t)1);
        end = true;
    } else {
        bh->throttle = 0;
    }
    vortel_spin_unlock_irqrestore(&q->comp_lock);
    return end;
}

uint32_t read_span(const kelvane_request *r)
{
    uint32_t span = 0;
    for (const kelvane_request *m = r; m != nullptr; m = m->contig_next) {
        span += m->size;
        if (m->op == KELVANE_OP_PACKETS && bypass_ecc == 0)
            span += 8 * (uint32_t)m->packet_count;
    }
    return span;
}

// A read of data whose flush has not been requested yet waits for it, and
// one of a page whose program was requested waits for the program to
// complete: until then the card could read the page before programming it.
// True when the read (and its contiguous chain) was parked.
bool park_unflushed_read(kelvane_backhalf *bh, kelvane_request *r)
{
    vortel_channel *ch = bh->ch;
    const uint64_t span = read_span(r);
    vortel_spin_lock_irqsave(&bh->flush_lock);
    const kelvane_flush_record *hit = nullptr;
    uint32_t hit_index = 0;
    for (uint32_t i = bh->flush_reserved; i != bh->flush_completed;) {
        i = (i + KELVANE_FLUSH_RECORDS - 1) % KELVANE_FLUSH_RECORDS;
        const kelvane_flush_record *rec = &bh->flush[i];
        if (rec->eb == r->addr_eb && (uint64_t)r->addr_offset + span >= rec->page_start &&
            (uint64_t)rec->page_start + rec->data_bytes >= r->addr_offset) {
            hit = rec;
            hit_index = i;
            break;
        }
    }
    if (hit == nullptr) {
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        return false;
    }
    r->priority = 2;
    for (kelvane_request *m = r; m != nullptr; m = m->contig_next)
        m->stream_seq[KELVANE_STREAM_FLUSH][1] = hit->sequence;
    if (hit_index == bh->flush_needed) {
        kelvane_flush_set_deadline(ch, r);
        kelvane_bh_set(bh, VORTEL_CF_CLOSE_FLUSH);
    }
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_resources *res = &bh->ch->res;
    bool kick = false;
    const uint64_t now = vortel_getmicrotime();
    for (kelvane_request *m = r; m != nullptr;) {
        kelvane_request *next = m->contig_next;
        kvlx_atomic_sub(1, &q->queued);
        vortel_spin_lock_irqsave(&res->lock);
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
            res->returned[k] += m->budget[k];
        if (res->wait) {
            res->wait = 0;
            kick = true;
        }
        vortel_spin_unlock_irqrestore(&res->lock);
        m->issue_state = 0;
        m->contig_head = m->contig_next = nullptr;
        m->issue_time = now;
        bh->rbw_parked++;
        m->queue = &q->rbw;
        vlx_list_add_tail(&m->qlink, &q->rbw.list);
        q->rbw.count++;
        m = next;
    }
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    if (kick && kvlx_atomic_read(&q->queued) > 0) {
        kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
        kelvane_worker_wake(ch);
    }
    return true;
}

void snapshot(kelvane_backhalf *bh, kelvane_request *r)
{
    for (uint32_t s = 0; s < KELVANE_STREAM_COUNT; s++) {
        // The read emitters keep the chunk-report and RBER-request counts
        // themselves.
        uint32_t v = s == KELVANE_STREAM_FLUSH         ? bh->flush_sequence
                     : s == KELVANE_STREAM_CHUNK       ? bh->chunk_reports
                     : s == KELVANE_STREAM_READ_REPORT ? bh->rber_requested
                                                       : bh->hw_issued[s];
        r->stream_seq[s][0] = r->stream_seq[s][1] = v;
    }
    r->issue_time = vortel_getmicrotime();
}

void issue_one(kelvane_backhalf *bh, kelvane_request *r)
{
    vortel_channel *ch = bh->ch;
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_resources *res = &bh->ch->res;
    kelvane_request *leader = r->leader ? r->leader : r;
    kvlx_atomic_sub(1, &q->queued);
    if (append_like(r) && leader->members_unissued == leader->members_total)
        kelvane_bh_set(bh, VORTEL_CF_APPEND_GROUP);
    bh->issued++;
    KVLX_SUB_FETCH(&leader->members_unissued, 1);
    // The head of a contiguous chain packetizes the whole chain and so sets
    // where each member's streams end (every member's own read
    // descriptors): the members take their snapshot with the head's, before
    // that. Taken again at their own issue, it would throw those ends away,
    // and a member, the chain's last above all, would count as done before
    // the card had moved its data.
    if (r->contig_head == nullptr || r->contig_head == r) {
        for (kelvane_request *m = r; m != nullptr; m = m->contig_next)
            snapshot(bh, m);
    }
    const bool failed = (r->flags & KELVANE_RF_FAILED) != 0;
    if (!failed)
        kelvane_packetize(ch, r);
    if (r->flags & KELVANE_RF_PRIORITY_SET) {
        r->stream_seq[KELVANE_STREAM_FLUSH][1] = bh->flush_sequence;
        if (bh->flush_needed != bh->flush_reserved)
            kelvane_flush_set_deadline(ch, r);
    }
    bool moved = false;
    for (uint32_t s = 0; s < KELVANE_STREAM_COUNT; s++)
        if (s != KELVANE_STREAM_FLUSH && r->stream_seq[s][1] != r->stream_seq[s][0])
            moved = true;
    for (uint32_t k = 0; k < KELVANE_MAX_BANKS; k++) {
        uint32_t *range = r->stream_seq[KELVANE_STREAM_BANK0 + k];
        if (range[1] == range[0])
            continue;
        if (r->type == KELVANE_REQ_APPEND || is_read(r)) {
            // Followed through the packetizer, depacketizer and DMA streams.
            range[1] = range[0];
        } else if (!failed && r->type != KELVANE_REQ_ERASE && leader->members_unissued == 0) {
            kelvane_check_request_resources(ch, r, k);
        }
    }
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
        res->available[k] += r->budget[k] - r->used[k];
        r->budget[k] = r->used[k];
    }
    r->flags |= KELVANE_RF_ISSUED;
    r->issue_state = 2;
    ring_push(r->queue_kind == 0 ? &q->ordered : &q->banked, r);
    uint32_t banks = 0;
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
        if (r->bank_mask & (1u << b)) {
            kvlx_atomic_add(1, &q->bank_inflight[b]);
            banks++;
        }
    }
    if (banks > 1)
        bh->multi_bank++;
    else
        bh->single_bank++;
    if (failed || !moved)
        kelvane_bh_set(bh, VORTEL_CF_COMPLETION_PENDING);
    if (append_like(r) && leader->members_unissued == 0)
        kelvane_bh_clear(bh, VORTEL_CF_APPEND_GROUP);
}

void take_queue(vortel_queue *from, vlx_list_node *to, uint32_t *n)
{
    while (!vlx_list_empty(&from->list)) {
        kelvane_request *r = vortel_queue_first(from);
        vlx_list_del_init(&r->qlink);
        r->queue = nullptr;
        vlx_list_add_tail(&r->qlink, to);
        (*n)++;
    }
    from->count = 0;
}

// Groups parked while an issue hold is taken: the leader is on the list,
// its members on none.
void take_held(vortel_queue *held, vlx_list_node *to, uint32_t *n)
{
    while (!vlx_list_empty(&held->list)) {
        kelvane_request *leader = vortel_queue_first(held);
        vlx_list_del_init(&leader->qlink);
        leader->queue = nullptr;
        vlx_list_add_tail(&leader->qlink, to);
        (*n)++;
        for (kelvane_request *m = vortel_group_next(leader, leader); m != nullptr; m = vortel_group_next(leader, m)) {
            if (m->queue == nullptr && vlx_list_unlinked(&m->qlink)) {
                vlx_list_add_tail(&m->qlink, to);
                (*n)++;
            }
        }
    }
    held->count = 0;
}

void take_ring(kelvane_backhalf *bh, vortel_ring *ring, vlx_list_node *to, uint32_t *n)
{
    const uint32_t slots = ring_slots(ring);
    while (ring->read_index != ring->write_index) {
        kelvane_request *r = ring->slots[ring->read_index];
        KVLX_STORE_RELAXED(&ring->slots[ring->read_index], static_cast<kelvane_request *>(nullptr));
        ring->read_index = (ring->read_index + 1) % slots;
        if (r == nullptr)
            continue;
        ring->bytes_completed += r->size;
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            if (r->bank_mask & (1u << b))
                kvlx_atomic_sub(1, &bh->ch->queues.bank_inflight[b]);
        vlx_list_add_tail(&r->qlink, to);
        (*n)++;
    }
}

// Everything of a bad channel fails with -5 once the card has stopped
// moving data, so no buffer goes back while the card may still write it.
void fail_everything(kelvane_backhalf *bh)
{
    vortel_channel *ch = bh->ch;
    vortel_channel_queues *q = &bh->ch->queues;
    vlx_list_node list;
    vlx_list_init(&list);
    uint32_t n = 0;
    vortel_spin_lock_irqsave(&q->issue_lock);
    kelvane_queues_stop(ch);
    vortel_spin_lock_irqsave(&q->orq_lock);
    vortel_queue_set *sets[2] = {&q->fg, &q->bg};
    for (vortel_queue_set *set : sets) {
        take_queue(&set->main, &list, &n);
        for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
            take_queue(&set->bank[b], &list, &n);
    }
    take_queue(&q->zero, &list, &n);
    take_held(&q->held, &list, &n);
    kvlx_atomic_set(&q->queued, 0);
    kvlx_atomic_set(&q->latency_queued, 0);
    vortel_spin_lock_irqsave(&q->psub_lock);
    take_queue(&q->psub, &list, &n);
    vortel_spin_unlock_irqrestore(&q->psub_lock);
    vortel_spin_lock_irqsave(&bh->flush_lock);
    take_queue(&q->rbw, &list, &n);
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    // Under the completion lock: the worker may be reaping the rings while
    // a submitter's poll fails the channel, and each request must be taken
    // by one of them only.
    vortel_spin_lock_irqsave(&q->comp_lock);
    take_ring(bh, &q->banked, &list, &n);
    take_ring(bh, &q->ordered, &list, &n);
    vortel_spin_unlock_irqrestore(&q->comp_lock);
    kelvane_bh_clear(bh, VORTEL_CF_ISSUE_PENDING);
    // A request that had already failed keeps its status but still goes to
    // completion: its submitter may be waiting for it.
    while (!vlx_list_empty(&list)) {
        kelvane_request *r = kelvane_request_from_qlink(list.next);
        vlx_list_del_init(&r->qlink);
        if ((r->flags & KELVANE_RF_FAILED) == 0 || r->status == 0) {
            r->status = -5;
            kvlx_memset(r->completion, 0, sizeof(r->completion));
        }
        r->flags |= KELVANE_RF_FAILED;
        r->queue = &q->done;
        vlx_list_add_tail(&r->qlink, &q->done.list);
        q->done.count++;
    }
    vortel_spin_unlock_irqrestore(&q->orq_lock);
    vortel_spin_unlock_irqrestore(&q->issue_lock);
    if (n != 0) {
        kvlx_print("<6>vlxinf %s: failed %d requests from bad state\n", bh->bus_name, (int)n);
        kelvane_bh_set(bh, VORTEL_CF_COMPLETION_PENDING);
        kelvane_worker_wake(ch);
    }
}

bool candidates(const kelvane_selection *sel) { return sel->c1 || sel->c2 || sel->c4 || sel->c8; }

} // namespace

void kelvane_issue_pass(vortel_channel *ch, int blocking, uint64_t *timeout)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_channel_queues *q = &bh->ch->queues;
    if (kelvane_bh_bad(bh)) {
        fail_everything(bh);
        if (timeout)
            *timeout = KELVANE_MAX_POLL_US;
        return;
    }
    if (!kelvane_bh_test(bh, VORTEL_CF_ISSUE_PENDING) && kvlx_atomic_read(&q->queued) == 0)
        return;
    if (blocking) {
        vortel_spin_lock_irqsave(&q->issue_lock);
    } else if (!vortel_spin_trylock_irqsave(&q->issue_lock)) {
        kelvane_worker_wake(ch);
        return;
    }
    if (!kelvane_bh_test_and_clear(bh, VORTEL_CF_ISSUE_PENDING) && kvlx_atomic_read(&q->queued) == 0) {
        vortel_spin_unlock_irqrestore(&q->issue_lock);
        return;
    }
    bh->passes++;
    kelvane_flush_release_programmed(ch);
    bool defer = false;
    while (!kelvane_bh_bad(bh)) {
        kelvane_selection sel;
        vortel_spin_lock_irqsave(&q->orq_lock);
        select_candidates(bh, &sel);
        if (throttle(bh, &sel)) {
            vortel_spin_unlock_irqrestore(&q->orq_lock);
            break;
        }
        bh->picks[sel.S & 0x3f]++;
        kelvane_picker_fn pick = kelvane_picker(sel.S);
        kelvane_request *r = pick(ch, sel.S, &sel);
        if (r == nullptr && pick == kelvane_pick_background_bank && use_new_io_sched && sel.c4 && sel.c2 &&
            kvlx_atomic_read(&q->latency_queued) == 0 && (int64_t)(sel.c4->sequence - sel.c2->sequence) < 0)
            r = kelvane_pick_main(ch, sel.S, &sel);
        const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
        if (r != nullptr) {
            if (ops && ops->credit_update) {
                int more = sel.U > 0 ? (sel.c2 || sel.c1) : (sel.c8 || sel.c4);
                ops->credit_update(kelvane_bh_client_ctx(bh), r, more ? 1 : 0);
            }
        } else if (candidates(&sel) && !KVLX_LOAD(&q->kick)) {
            defer = true;
        }
        vortel_spin_unlock_irqrestore(&q->orq_lock);
        if (r == nullptr)
            break;
        if (is_read(r) && r->op != KELVANE_OP_ZEROS && park_unflushed_read(bh, r))
            continue;
        for (kelvane_request *m = r; m != nullptr; m = m->contig_next)
            issue_one(bh, m);
    }
    if (defer) {
        vortel_spin_lock_irqsave(&q->comp_lock);
        kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
        KVLX_STORE(&q->kick, (uint8_t)1);
        vortel_spin_unlock_irqrestore(&q->comp_lock);
    }
    if (!kelvane_bh_test(bh, VORTEL_CF_APPEND_GROUP) && kelvane_bh_test_and_clear(bh, VORTEL_CF_CLOSE_FLUSH))
        kelvane_flush_record_account(ch, nullptr);
    kelvane_flush_records_release_closed(ch);
    // The worker reads the event ring itself right after its pass: an
    // interrupt for what the card finishes at the doorbell would only run
    // the interrupt path (a thread to wake on the host) to find the events
    // taken already, once for every pass. So its pass holds the interrupt
    // across the doorbell, and its poll lets it go again: the
    // acknowledgement of what it reads releases the hold, or, when nothing
    // has come yet, the release of an idle ring (the card then raises the
    // interrupt for what comes later as before).
    if (blocking && bh->cmd_producer != bh->cmd_doorbell && kelvane_bh_test(bh, VORTEL_CF_INTR_HOLDOFF) &&
        !bh->pass_held) {
        kelvane_intr_hold(ch);
        bh->pass_held = 1;
    }
    kelvane_cmd_ring_doorbell(bh);
    vortel_spin_unlock_irqrestore(&q->issue_lock);
    if (!blocking)
        kelvane_worker_wake(ch);
}
