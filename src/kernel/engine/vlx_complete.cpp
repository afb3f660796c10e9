// Request completion. Runs only in the channel's worker thread.
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_complete.h"

#include "engine/vlx_channel_state.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

// Turns finished hardware work into completed requests. A reap takes requests from the banked
// ring, the ordered ring and the direct list, judging the rings by the hardware's stream counters,
// and hands them to vortel_request_complete_list. That returns their resources, sends failed reads
// through the retry machine, reports erase-block events and finishes a group when its last member
// arrives. A retried read goes back to its queue, or waits on the psub queue until the retry
// record it needs is free. The find functions go the other way, from a hardware tag or sequence
// number to the issued request.
constexpr int32_t kReadFailed = -1024;
constexpr int32_t kEbmapReadFailed = -1025;

kelvane_request *chain_tail(kelvane_request *r)
{
    while (r->contig_next != nullptr)
        r = r->contig_next;
    return r;
}

// A ring without slots counts as one slot, so the modulo by this value cannot divide by zero.
uint32_t ring_slots(const vortel_ring *ring) { return ring->nslots > 0 ? ring->nslots : 1; }

// Needs two counters: the read DMA must have reached the end of the last request in the contiguous
// chain, and the read reports must have caught up with r itself. The snapshots are not looked at
// before ISSUED is set.
bool bank_ring_done(kelvane_backhalf *bh, kelvane_request *r)
{
    if ((KVLX_LOAD(&r->flags) & KELVANE_RF_ISSUED) == 0)
        return false;
    kelvane_request *tail = chain_tail(r);
    if (!kelvane_seq24_reached(KVLX_LOAD_ACQUIRE(&bh->hw_done[KELVANE_STREAM_DMA_READ]), tail->stream_seq[KELVANE_STREAM_DMA_READ][1]))
        return false;
    uint32_t snap = r->stream_seq[KELVANE_STREAM_READ_REPORT][1];
    // The shift drops the top byte, so the signed difference compares 24-bit counters across a
    // wrap. The target is one below the snapshot: with snapshot 10 a counter of 9 is enough, and
    // with snapshot 0 a counter of 0xFFFFFF is.
    return (int32_t)((KVLX_LOAD_ACQUIRE(&bh->hw_done[KELVANE_STREAM_READ_REPORT]) << 8) - ((snap - 1) << 8)) >= 0;
}

bool ordered_ring_done(kelvane_backhalf *bh, kelvane_request *r)
{
    if ((KVLX_LOAD(&r->flags) & KELVANE_RF_ISSUED) == 0)
        return false;
    // Index 0 holds a stream's count at the start of the request and index 1 at its end; equal
    // values mean it gave this bank nothing to wait for.
    for (uint32_t k = 0; k < KELVANE_MAX_BANKS; k++) {
        const uint32_t s = KELVANE_STREAM_BANK0 + k;
        if (r->stream_seq[s][1] != r->stream_seq[s][0] && !kelvane_seq24_reached(KVLX_LOAD_ACQUIRE(&bh->hw_done[s]), r->stream_seq[s][1]))
            return false;
    }
    // A request that wrote no packetizer command does not wait for the
    // reports of commands before it (fills, programs that report through
    // their flush records): the ring is reaped in order anyway.
    if (r->stream_seq[KELVANE_STREAM_PKT_CMD][1] != r->stream_seq[KELVANE_STREAM_PKT_CMD][0] &&
        !kelvane_seq23_reached(KVLX_LOAD_ACQUIRE(&bh->hw_done[KELVANE_STREAM_PKT_CMD]), r->stream_seq[KELVANE_STREAM_PKT_CMD][1]))
        return false;
    // Such a request also waits for its flush records: either none is outstanding, or the oldest
    // outstanding one lies beyond the request's last flush sequence. The lock keeps the index and
    // the record it selects consistent.
    if ((r->flags & KELVANE_RF_PRIORITY_SET) != 0) {
        vortel_spin_lock_irqsave(&bh->flush_lock);
        bool ok = bh->flush_completed == bh->flush_reserved ||
                  !kelvane_flush_seq_le(bh->flush[bh->flush_completed].sequence,
                                        r->stream_seq[KELVANE_STREAM_FLUSH][1]);
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        if (!ok)
            return false;
    }
    return true;
}

void drop_bank_inflight(kelvane_backhalf *bh, kelvane_request *r)
{
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        if (r->bank_mask & (1u << b))
            kvlx_atomic_sub(1, &bh->ch->queues.bank_inflight[b]);
}

// Takes requests strictly in ring order and stops at the first unfinished one, even if later ones
// are done. Empty slots are skipped and not counted. The caller holds comp_lock.
uint32_t reap_ring(kelvane_backhalf *bh, vortel_ring *ring, bool ordered, vlx_list_node *out)
{
    uint32_t n = 0;
    const uint32_t slots = ring_slots(ring);
    while (ring->read_index != KVLX_LOAD_ACQUIRE(&ring->write_index)) {
        kelvane_request *r = ring->slots[ring->read_index];
        if (r != nullptr && !(ordered ? ordered_ring_done(bh, r) : bank_ring_done(bh, r)))
            break;
        // The slot is cleared before the index moves on. In the other order a producer could
        // refill the freed slot and have its request wiped out by the clear.
        KVLX_STORE_RELEASE(&ring->slots[ring->read_index], static_cast<kelvane_request *>(nullptr));
        KVLX_STORE_RELEASE(&ring->read_index, (ring->read_index + 1) % slots);
        if (r == nullptr)
            continue;
        ring->bytes_completed += r->size;
        drop_bank_inflight(bh, r);
        vlx_list_add_tail(&r->qlink, out);
        n++;
    }
    return n;
}

// Puts a request on the direct completion list as failed, keeping a status
// it already has.
void fail_to_done(kelvane_backhalf *bh, kelvane_request *r, int32_t status)
{
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_spin_lock_irqsave(&q->orq_lock);
    // A request already marked failed with a nonzero status keeps both that status and its
    // completion data; otherwise the new status replaces the old and stale completion data is
    // cleared.
    if ((r->flags & KELVANE_RF_FAILED) == 0 || r->status == 0) {
        r->status = status;
        kvlx_memset(r->completion, 0, sizeof(r->completion));
    }
    r->flags |= KELVANE_RF_FAILED;
    r->queue = &q->done;
    vlx_list_add_tail(&r->qlink, &q->done.list);
    q->done.count++;
    // Raised while the list is still locked, so whoever sees the flag and takes the lock finds the
    // request there.
    kelvane_bh_set(bh, VORTEL_CF_COMPLETION_PENDING);
    vortel_spin_unlock_irqrestore(&q->orq_lock);
}

uint32_t bank_of_record(kelvane_backhalf *bh, const kelvane_rr_record *rec) { return rec->page % bh->banks; }

// One record per bank and erase-block group, 8 slots to a group, so there must be no more than 8
// banks. With 4 banks page 10 falls in bank 2. Blocks whose numbers agree modulo KELVANE_RR_GROUPS
// share a record, which is why reads of different blocks can have to wait for each other.
kelvane_rr_record *record_for(kelvane_backhalf *bh, kelvane_request *r)
{
    uint32_t idx = (r->rr_page % bh->banks) + (r->rr_eb % KELVANE_RR_GROUPS) * 8;
    return &bh->rr[idx];
}

// Runs under psub_lock. It leaves step and level alone; the FIRST state sets them before next_pad
// uses them.
void start_record(kelvane_rr_record *rec, kelvane_request *r)
{
    rec->eb = r->rr_eb;
    rec->page = r->rr_page;
    rec->offset = r->rr_offset;
    rec->state = KELVANE_RR_STARTED;
    rec->count = 0;
    rec->owner = r;
    r->rr_record = rec;
}

uint32_t eb_max_read_count(kelvane_eb_info *info)
{
    uint32_t m = 0;
    if (info != nullptr)
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            if (info->read_count[b] > m)
                m = info->read_count[b];
    return m;
}

// Moves the record to the next valid pad of its bank, and answers false once each has had its
// turn. With 4 pads, mask 0b1011 and a default level of 1, the record starts at level 0 and tries
// pads 1, 3 and 0; the fourth call finds step 4 above the 3 valid pads.
bool next_pad(kelvane_backhalf *bh, kelvane_rr_record *rec, kelvane_request *r)
{
    // A bank default of -1 arrives here as -2, since the caller starts one below the default: it
    // turns pad substitution off for that bank.
    if (rec->level == -2)
        return false;
    vortel_channel *ch = bh->ch;
    const uint32_t bank = bank_of_record(bh, rec);
    uint32_t status = 0;
    const vlx_ebmap_rec *e = vlx_ebmap_lookup(ch, rec->eb, &status);
    uint32_t mask = e ? e->plane_pad_mask[bank][0] : 0;
    if (mask == 0) {
        kvlx_print("<6>vlxinf %s: unexpected state: no valid pads, LEB %u bank %u mask 0x%x.\n", bh->bus_name,
                   (unsigned)rec->eb, (unsigned)bank, (unsigned)mask);
        return false;
    }
    rec->step++;
    if ((uint32_t)__builtin_popcount(mask) < rec->step)
        return false;
    // The mask has 32 bits, so the pad number is kept below 32 for the shift.
    uint32_t pads = ch->geometry.total_pads;
    if (pads == 0 || pads > 32)
        pads = 32;
    int32_t level = rec->level;
    for (uint32_t i = 0; i < pads; i++) {
        level = (int32_t)(((uint32_t)(level + 1)) % pads);
        if (mask & (1u << level))
            break;
    }
    rec->level = level;
    bh->substitutions++;
    // The flag and the two arrays record the substitution on the request itself. give_up reads
    // them after a success to make it last.
    r->flags |= KELVANE_RF_PADS_SUBSTITUTED;
    r->subst_eb[bank] = rec->eb;
    r->subst_pad[bank] = level;
    return true;
}

bool try_equalize(kelvane_backhalf *bh, kelvane_request *r)
{
    if (kelvane_media()->eq_prepare == nullptr || !kelvane_media()->eq_prepare(bh->ch, r))
        return false;
    bh->retries++;
    bh->eq_retries++;
    return true;
}

// Every chip of a pad in a bank of the erase block.
void mark_pad(kelvane_backhalf *bh, kelvane_eb_info *info, uint32_t bank, uint32_t pad)
{
    const kelvane_channel_geometry &g = bh->ch->geometry;
    uint32_t planes = g.planes ? g.planes : 1;
    uint32_t total = g.total_pads ? g.total_pads : 1;
    // The chip number runs by bank, then plane, then pad: with 2 planes and 4 pads, pad 3 of bank
    // 1 is chips 11 and 15. Each gets a status of at least 176.
    for (uint32_t p = 0; p < planes; p++)
        kelvane_mark_chip(bh, info, bank * planes * total + p * total + pad, 176);
}

// The request owning `rec` gives it up; with finish, first the bookkeeping
// of a successful retry. The next parked request for the record is started
// on it and put on `work` to run the retry machine.
void give_up(kelvane_backhalf *bh, kelvane_request *r, bool finish, vlx_list_node *work)
{
    vortel_channel *ch = bh->ch;
    kelvane_rr_record *rec = static_cast<kelvane_rr_record *>(r->rr_record);
    if (rec == nullptr)
        return;
    if (finish && r->status == 0) {
        uint32_t bank = bank_of_record(bh, rec);
        if (rec->state == KELVANE_RR_EQUALIZE && kelvane_media()->eq_complete) {
            kelvane_media()->eq_complete(ch, r);
        } else if (rec->state == KELVANE_RR_PAD_SUBST && rec->level >= 0) {
            // The pad that worked becomes the bank's default, so the next failing read in that
            // bank tries it first.
            bh->rr_default_level[bank] = rec->level;
            if ((r->flags & KELVANE_RF_PADS_SUBSTITUTED) && !(r->flags & KELVANE_RF_NO_READ_RETRY)) {
                // Covers every bank, not just the record's own: a request that failed in several
                // places carries a substitution for each bank.
                for (uint32_t b = 0; b < bh->banks; b++) {
                    if (r->subst_pad[b] < 0)
                        continue;
                    uint16_t eb = r->subst_eb[b];
                    kelvane_eb_info *info = kelvane_bh_eb_info(ch, eb);
                    if (info == nullptr)
                        continue;
                    KVLX_STORE(&info->pad_subst[b], (uint32_t)r->subst_pad[b]);
                    // With this setting the chips are marked and the block is noted on the
                    // request. report_events, which runs later in the same pass, then finds a
                    // marked block and sends the client an event instead of a notice.
                    if (retire_on_psub) {
                        vortel_spin_lock_irqsave(&bh->ch->ecc_count_lock);
                        mark_pad(bh, info, b, (uint32_t)r->subst_pad[b]);
                        vortel_spin_unlock_irqrestore(&bh->ch->ecc_count_lock);
                        kelvane_request_note_eb(ch, r, eb);
                    } else {
                        const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
                        if (ops && ops->eb_notice)
                            ops->eb_notice(ch, eb);
                        else
                            info->flags |= KELVANE_EB_CLIENT_NOTICE;
                    }
                }
            }
        }
    }
    vortel_channel_queues *q = &bh->ch->queues;
    kelvane_request *next = nullptr;
    // Parking in read_retry takes the same lock, so no request can park on the record between the
    // search for a successor and its release.
    vortel_spin_lock_irqsave(&q->psub_lock);
    r->rr_record = nullptr;
    if (rec->owner != r) {
        // Only parked on the record: it stays with its owner.
        vortel_spin_unlock_irqrestore(&q->psub_lock);
        return;
    }
    rec->state = KELVANE_RR_FREE;
    rec->owner = nullptr;
    // Requests are parked at the tail, so the one that has waited longest for this record gets it.
    for (vlx_list_node *n = q->psub.list.next; n != &q->psub.list; n = n->next) {
        kelvane_request *p = kelvane_request_from_qlink(n);
        if (p->rr_record == rec) {
            vlx_list_del_init(n);
            p->queue = nullptr;
            q->psub.count--;
            start_record(rec, p);
            next = p;
            break;
        }
    }
    vortel_spin_unlock_irqrestore(&q->psub_lock);
    // The work list is the one the completion pass is still emptying. The successor still carries
    // its failed-read status, so it enters read_retry there as the owner and gets its plain retry.
    if (next != nullptr)
        vlx_list_add_tail(&next->qlink, work);
}

// Puts a failed read back on its queue for another try; false when it no
// longer validates (it is then failed with its validation error).
void retry_read(kelvane_backhalf *bh, kelvane_request *r, kelvane_rr_record *rec)
{
    vortel_channel *ch = bh->ch;
    rec->count++;
    r->status = 0;
    kelvane_request *leader = r->leader ? r->leader : r;
    // The group has one more member to issue. Its member_count needs no change, because a retried
    // read was not counted as completed.
    KVLX_ADD_FETCH(&leader->members_unissued, 1);
    r->flags &= ~(KELVANE_RF_FAILED | KELVANE_RF_ISSUED | KELVANE_RF_QUEUED | KELVANE_RF_COMPLETED);
    r->flags |= KELVANE_RF_RETRIED;
    kvlx_memset(r->completion, 0, sizeof(r->completion));
    // Its old neighbours may already have completed, so it is queued again as a request on its
    // own.
    r->contig_head = r->contig_next = nullptr;
    // What it held was already given back at the start of the completion pass, so the next issue
    // must start from nothing.
    kvlx_memset(r->budget, 0, sizeof(r->budget));
    kvlx_memset(r->used, 0, sizeof(r->used));
    r->queue_kind = 0;
    r->issue_state = 0;
    int rc = vortel_request_validate(r);
    if (rc == 0) {
        vortel_request_requeue(ch, r);
        return;
    }
    // The request still owns the record here. It comes back through the direct list with its
    // validation error, which is not retried, and gives the record up then.
    rec->state = KELVANE_RR_FAILING;
    fail_to_done(bh, r, rc);
    rec->state = KELVANE_RR_FINISHED;
}

// A read that has finally failed: logged and reported unless the caller
// asked otherwise.
void final_read_failure(kelvane_backhalf *bh, kelvane_request *r)
{
    vortel_channel *ch = bh->ch;
    const uint64_t f = r->flags;
    // Reads that opted out of retries fail silently, except reads of the erase-block map, which
    // are reported unless reporting itself was turned off.
    bool quiet = (f & KELVANE_RF_NO_READ_FAIL_REPORT) ||
                 ((f & (KELVANE_RF_NO_READ_RETRY | KELVANE_RF_NEVER_RETRY)) && !(f & KELVANE_RF_EBMAP_READ));
    if (quiet)
        return;
    kelvane_eb_info *info = kelvane_bh_eb_info(ch, r->addr_eb);
    kvlx_print("<3>vlxerr %s: Read request %p read failed (%u:%u - %u). EB read count = %u.\n", bh->bus_name,
               (void *)r, (unsigned)r->addr_eb, (unsigned)r->addr_offset, (unsigned)r->size,
               (unsigned)eb_max_read_count(info));
    if (info != nullptr && r->bank < KELVANE_MAX_BANKS)
        info->read_errors[r->bank]++;
    // Without a client hook the failure is kept as a flag on the block rather than lost.
    const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
    if (ops && ops->eb_event)
        ops->eb_event(ch, r->addr_eb, 0);
    else if (info != nullptr)
        info->flags |= KELVANE_EB_RETIRE_PENDING;
}

// The read-retry machine of a failed read. Answers true when the request is
// done with for now (parked or requeued); false when it completes below.
bool read_retry(kelvane_backhalf *bh, kelvane_request *r, vlx_list_node *work)
{
    vortel_channel *ch = bh->ch;
    // The media layer may reject a failed map read outright. Its status then changes to the map's
    // own error, which skips the retry machine.
    if (r->status == kReadFailed && (r->flags & KELVANE_RF_EBMAP_READ)) {
        if (kelvane_media()->ebmap_read_check && kelvane_media()->ebmap_read_check(ch, r) != 0) {
            r->status = kEbmapReadFailed;
            r->flags |= KELVANE_RF_FAILED;
            give_up(bh, r, false, work);
            return false;
        }
    }
    if (r->status != kReadFailed)
        return false;
    if (r->flags & KELVANE_RF_NEVER_RETRY) {
        final_read_failure(bh, r);
        give_up(bh, r, false, work);
        return false;
    }
    // The record follows the place that failed. If a retry got past the first bad page and failed
    // on another, the old record is released before the new one is taken.
    kelvane_rr_record *rec = record_for(bh, r);
    if (r->rr_record != nullptr && r->rr_record != rec)
        give_up(bh, r, false, work);
    vortel_channel_queues *q = &bh->ch->queues;
    // Cleared at the first failure only. Once pads are substituted the arrays must survive, or a
    // second bad page would undo the substitution that cured the first.
    if (r->rr_record == nullptr && !(r->flags & KELVANE_RF_PADS_SUBSTITUTED)) {
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            r->subst_pad[b] = -1;
            r->subst_eb[b] = 0xFFFF;
        }
    }
    // The test for an owner and the parking or taking happen under one hold of the lock; otherwise
    // two reads could both take the record.
    vortel_spin_lock_irqsave(&q->psub_lock);
    if (rec->owner != nullptr && rec->owner != r) {
        r->rr_record = rec;
        r->queue = &q->psub;
        vlx_list_add_tail(&r->qlink, &q->psub.list);
        q->psub.count++;
        vortel_spin_unlock_irqrestore(&q->psub_lock);
        return true;
    }
    if (rec->owner == nullptr)
        start_record(rec, r);
    vortel_spin_unlock_irqrestore(&q->psub_lock);

    const bool may_retry = bh->read_retry && !(r->flags & KELVANE_RF_NO_READ_RETRY);
    const uint32_t bank = bank_of_record(bh, rec);
    // Each failure moves the record one step: a plain retry, another plain retry's worth of
    // evidence in FIRST, then pad by pad, then equalizer settings, then FINISHED. The state says
    // what was tried last, so it advances only when that attempt has failed.
    switch (rec->state) {
    case KELVANE_RR_STARTED:
        // The first failure gets one unchanged retry, even when the request has pad retries turned
        // off.
        rec->state = KELVANE_RR_FIRST;
        break;
    case KELVANE_RR_FIRST:
        if (may_retry) {
            rec->step = 0;
            // One below the default, because next_pad advances before it tests a pad.
            rec->level = bh->rr_default_level[bank] - 1;
            bh->retries++;
            if (next_pad(bh, rec, r)) {
                rec->state = KELVANE_RR_PAD_SUBST;
                break;
            }
            kvlx_print("<6>vlxinf %s: unexpected state: rrpss failed, rr_addr = %u:%u:%u, nv_addr = %u:%u.\n",
                       bh->bus_name, (unsigned)rec->eb, (unsigned)rec->page, (unsigned)rec->offset,
                       (unsigned)r->addr_eb, (unsigned)r->addr_offset);
        }
        // Reached when pad retries are off as well as when no pad could be tried; the media layer
        // still has its chance to equalize.
        rec->state = try_equalize(bh, r) ? KELVANE_RR_EQUALIZE : KELVANE_RR_FINISHED;
        break;
    case KELVANE_RR_PAD_SUBST:
        if (next_pad(bh, rec, r))
            break;
        rec->state = try_equalize(bh, r) ? KELVANE_RR_EQUALIZE : KELVANE_RR_FINISHED;
        break;
    case KELVANE_RR_EQUALIZE:
        // Stays in this state for as long as eq_setup offers something further to try.
        if (kelvane_media()->eq_setup && kelvane_media()->eq_setup(ch, r))
            bh->eq_retries++;
        else
            rec->state = KELVANE_RR_FINISHED;
        break;
    default:
        rec->state = KELVANE_RR_FINISHED;
        break;
    }
    // The true answer tells the completion pass to leave the request alone, since it now belongs
    // to a queue again.
    if (rec->state != KELVANE_RR_FINISHED) {
        retry_read(bh, r, rec);
        return true;
    }
    final_read_failure(bh, r);
    give_up(bh, r, false, work);
    return false;
}

// A block counts as marked when it is due for refresh or has at least one marked chip; a missing
// table entry counts as unmarked.
bool eb_marked(kelvane_eb_info *info)
{
    if (info == nullptr)
        return false;
    if (info->flags & KELVANE_EB_REFRESH)
        return true;
    for (uint32_t w = 0; w < KELVANE_MAX_CHIPS / 32; w++)
        if (info->chip_marked[w] != 0)
            return true;
    return false;
}

// Tells the client about the blocks noted on the request: a notice for an unmarked block, an event
// for a marked one. Where the hook is absent, a flag in the block's entry keeps the news.
void report_events(kelvane_backhalf *bh, kelvane_request *r)
{
    vortel_channel *ch = bh->ch;
    const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
    for (uint32_t i = 0; i < r->eb_event_count && i < KELVANE_EB_EVENTS_MAX; i++) {
        uint16_t eb = r->eb_events[i];
        kelvane_eb_info *info = kelvane_bh_eb_info(ch, eb);
        bool marked = eb_marked(info);
        uint32_t status = VLX_EBMAP_RETIRED;
        vlx_ebmap_lookup(ch, eb, &status);
        if (status == VLX_EBMAP_COPY) {
            // The map's own blocks are the map's business: the client never
            // sees them.
            if (kelvane_media()->mel_record)
                kelvane_media()->mel_record(ch, eb, marked ? 1 : 0);
        } else if (!marked) {
            if (ops && ops->eb_notice)
                ops->eb_notice(ch, eb);
            else if (info)
                info->flags |= KELVANE_EB_CLIENT_NOTICE;
        } else {
            if (ops && ops->eb_event)
                ops->eb_event(ch, eb, 0);
            else if (info)
                info->flags |= KELVANE_EB_RETIRE_PENDING;
        }
    }
    r->eb_event_count = 0;
}

void header_written(kelvane_backhalf *bh, kelvane_request *r)
{
    if ((r->flags & KELVANE_RF_EBHDR_SLOT) == 0)
        return;
    const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
    if (ops && ops->header_written)
        ops->header_written(bh->ch);
}

// The waiters of a completion pass are woken together: a done flag is set
// as its group completes (a waiter that looks finds it) and the broadcast
// waits for the end of the pass, so a thread waiting for a batch wakes once
// for what one pass completes instead of once for every request of it.
// Client code (a completion callback, an erase-block or header hook) may
// wait for a woken caller: every waiter whose group is done is woken before
// any client code runs, as when each was woken at once.
struct done_signal {
    // Channel whose broadcast is still owed; null when no waiter is pending.
    vortel_channel *ch = nullptr;
};

void done_signal_flush(done_signal *ds)
{
    if (ds->ch == nullptr)
        return;
    vortel_spin_lock_irqsave(&ds->ch->req_lock);
    vortel_condvar_broadcast(&ds->ch->req_cv);
    vortel_spin_unlock_irqrestore(&ds->ch->req_lock);
    ds->ch = nullptr;
}

void done_signal_mark(done_signal *ds, vortel_ioctx *io)
{
    vortel_channel *ch = io->channel;
    // Only one channel can be owed a broadcast, so the previous one is settled first.
    if (ds->ch != nullptr && ds->ch != ch)
        done_signal_flush(ds);
    // Its waiter polls the word without the lock: the mark is one atomic
    // or, which publishes the completion before it.
    vortel_spin_lock_irqsave(&ch->req_lock);
    // From here the waiter may go on and reuse io, so the rest uses the local channel pointer.
    KVLX_FETCH_OR(&io->done, 1u);
    vortel_spin_unlock_irqrestore(&ch->req_lock);
    ds->ch = ch;
}

// Finishes a group whose last member has arrived: unmaps, calls back, queues the memory for
// freeing, marks the waiter and updates the append point and statistics. The order matters,
// because both the callback and the signal can end this function's right to touch the leader.
void complete_group(kelvane_backhalf *bh, kelvane_request *leader, vlx_list_node *to_free, int *freed,
                    done_signal *ds)
{
    uint32_t bytes = 0;
    // Done before the callback, which may give the group away.
    for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
        bytes += m->bytes_transferred;
        if (m->flags & (KELVANE_RF_READ_MAPPED | KELVANE_RF_WRITE_MAPPED))
            vortel_request_dma_unmap(m);
    }
    // A callback that hands the leader on leaves the statistics to what the
    // leader was as it completed.
    uint64_t flags = leader->flags;
    int32_t type = leader->type;
    uint64_t submit_time = leader->submit_time;
    vortel_ioctx *io = nullptr;
    bool handed_on = false;
    if (leader->callback != nullptr) {
        done_signal_flush(ds);
        handed_on = leader->callback(leader, to_free) == KELVANE_CB_HANDED_ON;
    }
    uint32_t ap_offset = 0;
    uint16_t ap_eb = 0, ap_gen = 0;
    if (handed_on) {
        // Neither freed nor signalled here.
        flags = (flags | KELVANE_RF_SUBMITTER_FREES) & ~(uint64_t)KELVANE_RF_SIGNAL_IOCTX;
    } else {
        // A synchronous caller frees (and may reuse) the group as soon as it
        // is woken: what the rest needs of the leader is read before the
        // signal, and the leader is not touched after it.
        flags = leader->flags;
        type = leader->type;
        submit_time = leader->submit_time;
        ap_offset = leader->reported_offset;
        ap_eb = leader->reported_eb;
        ap_gen = leader->reported_gen;
        io = leader->ioctx;
    }
    // The leader's group field is the head of the member list. The members move to a local head
    // first, so that the field can itself be linked into to_free as an ordinary entry, followed by
    // the members.
    if ((flags & KELVANE_RF_SUBMITTER_FREES) == 0) {
        vlx_list_node members;
        vlx_list_init(&members);
        vlx_list_splice_tail(&leader->group, &members);
        vlx_list_add_tail(&leader->group, to_free);
        vlx_list_splice_tail(&members, to_free);
        *freed = 1;
    }
    if ((flags & KELVANE_RF_SIGNAL_IOCTX) && io != nullptr)
        done_signal_mark(ds, io);
    // Later appends start from what the completed request reported, so the three values change
    // together under the lock.
    if (!handed_on && (type == KELVANE_REQ_APPEND || type == KELVANE_REQ_SET_APPEND_POINT)) {
        vortel_spin_lock_irqsave(&bh->ch->app_lock);
        // Stored whole: the error dump reads them without the lock.
        KVLX_STORE_RELAXED(&bh->ch->ap_offset, ap_offset);
        KVLX_STORE_RELAXED(&bh->ch->ap_eb, ap_eb);
        bh->ch->ap_gen = ap_gen;
        vortel_spin_unlock_irqrestore(&bh->ch->app_lock);
    }
    if (type >= 0 && type < KELVANE_REQ_TYPE_COUNT) {
        // Read under the statistics lock, which the worker does not take.
        uint64_t *st = bh->type_stats[type];
        KVLX_ADD_RELAXED(&st[KELVANE_TS_COMPLETIONS], 1ull);
        KVLX_ADD_RELAXED(&st[KELVANE_TS_BYTES], (uint64_t)bytes);
        KVLX_ADD_RELAXED(&st[(flags & KELVANE_RF_BACKGROUND) ? KELVANE_TS_BG_BYTES : KELVANE_TS_FG_BYTES], (uint64_t)bytes);
        uint64_t now = vortel_getmicrotime();
        // Latency is added only when a submit time was recorded and the clock has moved past it,
        // so the unsigned difference cannot wrap.
        if (submit_time != 0 && now > submit_time)
            KVLX_ADD_RELAXED(&st[KELVANE_TS_LATENCY], now - submit_time);
    }
    if (flags & KELVANE_RF_EBHDR_SLOT) {
        const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
        done_signal_flush(ds);
        if (ops && ops->header_written)
            ops->header_written(bh->ch);
    }
}

} // namespace

// Answers null for a missing table, for KELVANE_NO_EB and for a number outside the geometry, so
// callers must test the result.
kelvane_eb_info *kelvane_bh_eb_info(vortel_channel *ch, uint16_t eb)
{
    if (ch->eb_info == nullptr || eb == KELVANE_NO_EB || eb >= ch->geometry.num_erase_blocks)
        return nullptr;
    return &ch->eb_info[eb];
}

// Raises a chip's status to at least floor, never lowering it, and sets its bit: chip 37 is bit 5
// of word 1. Numbers beyond the table are ignored. give_up calls this under ecc_count_lock.
void kelvane_mark_chip(kelvane_backhalf *bh, kelvane_eb_info *info, uint32_t chip, uint8_t floor)
{
    if (chip >= KELVANE_MAX_CHIPS)
        return;
    if (info->chip_status[chip] < floor)
        info->chip_status[chip] = floor;
    info->chip_marked[chip / 32] |= 1u << (chip % 32);
    const kelvane_channel_geometry &g = bh->ch->geometry;
    uint32_t planes = g.planes ? g.planes : 1;
    uint32_t total = g.total_pads ? g.total_pads : 1;
    // Undoes the numbering used by mark_pad: with 2 planes and 4 pads, chip 11 is bank 1, pad 3,
    // and so is chip 15.
    uint32_t bank = chip / (planes * total);
    uint32_t pad = chip % total;
    if (bank < KELVANE_MAX_BANKS && pad < VORTEL_CHIP_MARK_PADS) {
        uint8_t *count = &bh->ch->chip_marks[bank][pad];
        // Stops at 255 instead of wrapping to 0.
        if (*count < 255)
            (*count)++;
    }
}

// Notes a block once per request, however often it is reported. When the list is full, further
// blocks are dropped.
void kelvane_request_note_eb(vortel_channel *, kelvane_request *req, uint16_t eb)
{
    for (uint32_t i = 0; i < req->eb_event_count; i++)
        if (req->eb_events[i] == eb)
            return;
    if (req->eb_event_count < KELVANE_EB_EVENTS_MAX)
        req->eb_events[req->eb_event_count++] = eb;
}

// Copies all three under the lock, so they describe one and the same append.
void kelvane_get_append_point(vortel_channel *ch, uint32_t *offset, uint16_t *eb, uint16_t *gen)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_spin_lock_irqsave(&bh->ch->app_lock);
    *offset = bh->ch->ap_offset;
    *eb = bh->ch->ap_eb;
    *gen = bh->ch->ap_gen;
    vortel_spin_unlock_irqrestore(&bh->ch->app_lock);
}

// Empties the list, whose requests must already be off their queues. Answers 1 when at least one
// group was handed to the free list, else 0; it is not a count. The worker argument tells whether
// the caller is the worker thread itself.
int vortel_request_complete_list(vortel_channel *ch, vlx_list_node *list, int worker)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kassert(bh != nullptr);
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_resources *res = &bh->ch->res;

    // Resources first, so that the next issue pass can use them.
    uint32_t sum[KELVANE_RES_COUNT] = {};
    bool any = false;
    for (vlx_list_node *n = list->next; n != list; n = n->next) {
        kelvane_request *r = kelvane_request_from_qlink(n);
        // Zero means the request holds no budget. Clearing it below keeps the same budget from
        // being returned twice.
        if (r->issue_state == 0)
            continue;
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
            sum[k] += r->budget[k];
        r->issue_state = 0;
        any = true;
    }
    if (any) {
        vortel_spin_lock_irqsave(&res->lock);
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
            res->returned[k] += sum[k];
        // Somebody found too few resources and is waiting, so a new issue pass is asked for
        // through kick.
        if (res->wait) {
            res->wait = 0;
            KVLX_STORE(&q->kick, (uint8_t)1);
        }
        vortel_spin_unlock_irqrestore(&res->lock);
    }
    bool wake = false;
    vortel_spin_lock_irqsave(&q->comp_lock);
    // The exchange lets one caller consume the kick. The worker only has to flag the work for
    // itself; another thread must also wake it, and does so only when requests are queued.
    if (KVLX_XCHG(&q->kick, (uint8_t)0) != 0) {
        if (worker) {
            kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
        } else if (kvlx_atomic_read(&q->queued) > 0) {
            kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
            wake = true;
        }
    }
    vortel_spin_unlock_irqrestore(&q->comp_lock);
    if (wake)
        kelvane_worker_wake(ch);

    vlx_list_node to_free;
    vlx_list_init(&to_free);
    int freed = 0;
    done_signal ds;
    // The list can grow while it is walked, because give_up appends the next parked read; hence
    // the test for empty instead of a saved end.
    while (!vlx_list_empty(list)) {
        kelvane_request *r = kelvane_request_from_qlink(list->next);
        // The request left its queue under the queue lock, which cleared its
        // queue pointer there: a submitter failing it reads the pointer
        // under that lock, and nothing here writes it again.
        vlx_list_del_init(&r->qlink);
        // A retry or a give-up may call the media layer and the client.
        if (r->status == kReadFailed || r->status == kEbmapReadFailed || r->rr_record != nullptr)
            done_signal_flush(&ds);
        // A parked or requeued read skips the member count, so its group cannot complete before
        // the read has finally succeeded or failed.
        if ((r->status == kReadFailed || r->status == kEbmapReadFailed) && read_retry(bh, r, list))
            continue;
        // The read no longer needs its record. If it succeeded, this is where the working pad or
        // equalizer setting is kept.
        if (r->rr_record != nullptr)
            give_up(bh, r, true, list);

        // A submitter that polls its request reads the mark on its own.
        KVLX_FETCH_OR(&r->flags, (uint64_t)KELVANE_RF_COMPLETED);
        if (r->flags & (KELVANE_RF_EBHDR_SLOT | KELVANE_RF_FOOTER_SLOT | KELVANE_RF_IOC_SLOTS))
            kelvane_release_slots(ch, r);
        if (r->eb_event_count != 0)
            done_signal_flush(&ds);
        report_events(bh, r);
        kelvane_request *leader = r->leader ? r->leader : r;
        // The first error to arrive stays the group's status; later ones do not overwrite it.
        if (r->status != 0 && leader->group_status == 0)
            leader->group_status = r->status;
        // A group of three counts 2, 1, 0, and the member that brings it to 0 completes the group,
        // whichever member that is.
        if (KVLX_SUB_FETCH(&leader->member_count, 1) != 0) {
            if (r->flags & KELVANE_RF_EBHDR_SLOT)
                done_signal_flush(&ds);
            header_written(bh, r);
            continue;
        }
        complete_group(bh, leader, &to_free, &freed, &ds);
    }
    done_signal_flush(&ds);
    bh->last_completion = vortel_getmicrotime();
    // Freed in one go after the last broadcast, when nothing in the pass needs the groups any
    // more.
    if (!vlx_list_empty(&to_free))
        vortel_request_free_list(&to_free);
    return freed;
}

namespace {

// Moves the direct completion list onto `list`; how many it held.
uint32_t take_direct(vortel_channel_queues *q, vlx_list_node *list)
{
    uint32_t n = 0;
    vortel_spin_lock_irqsave(&q->orq_lock);
    while (!vlx_list_empty(&q->done.list)) {
        kelvane_request *r = kelvane_request_from_qlink(q->done.list.next);
        vlx_list_del_init(&r->qlink);
        r->queue = nullptr;
        q->done.count--;
        vlx_list_add_tail(&r->qlink, list);
        n++;
    }
    vortel_spin_unlock_irqrestore(&q->orq_lock);
    return n;
}

} // namespace

// Answers the number reaped from the ordered ring alone; completed, if given, receives the total.
// With 2 banked, 3 ordered and 1 direct it answers 3 and stores 6.
uint32_t kelvane_completion_reap(vortel_channel *ch, uint32_t *completed)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_channel_queues *q = &bh->ch->queues;
    vlx_list_node list;
    vlx_list_init(&list);
    // A channel failure run by a submitter's poll empties the same rings:
    // without the lock both could take a request and link it twice.
    vortel_spin_lock_irqsave(&q->comp_lock);
    uint32_t n = reap_ring(bh, &q->banked, false, &list);
    uint32_t ordered = reap_ring(bh, &q->ordered, true, &list);
    // Must be released before the list is completed, since vortel_request_complete_list takes the
    // same lock.
    vortel_spin_unlock_irqrestore(&q->comp_lock);
    n += ordered;
    n += take_direct(q, &list);
    if (!vlx_list_empty(&list))
        vortel_request_complete_list(ch, &list, 1);
    if (completed)
        *completed = n;
    return ordered;
}

// Completes what is on the direct list without looking at the rings, and answers how many requests
// that were.
uint32_t kelvane_completion_reap_direct(vortel_channel *ch)
{
    vlx_list_node list;
    vlx_list_init(&list);
    const uint32_t n = take_direct(&ch->queues, &list);
    if (n != 0)
        vortel_request_complete_list(ch, &list, 1);
    return n;
}

// Lists the issued programs that a flush sequence covers, one per call: start with a cursor of 0
// and repeat until null. It goes by slot number, not by age. A miss leaves the cursor at the end,
// so further calls stay null.
kelvane_request *kelvane_find_flush_programs(vortel_channel *ch, uint32_t flush_seq, uint32_t *cursor)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_ring *ring = &bh->ch->queues.ordered;
    for (uint32_t i = *cursor; i < ring->nslots; i++) {
        // The issue path fills slots meanwhile: each is loaded whole.
        kelvane_request *r = KVLX_LOAD_ACQUIRE(&ring->slots[i]);
        const uint64_t flags = r != nullptr ? KVLX_LOAD(&r->flags) : 0;
        if (r == nullptr || !(flags & KELVANE_RF_ISSUED) || !(flags & KELVANE_RF_PRIORITY_SET))
            continue;
        uint32_t start = r->stream_seq[KELVANE_STREAM_FLUSH][0];
        uint32_t end = r->stream_seq[KELVANE_STREAM_FLUSH][1];
        // The start is excluded and the end included: a request running from 10 to 12 covers 11
        // and 12. Signed differences keep this right when the counter wraps.
        if ((int32_t)(flush_seq - start) > 0 && (int32_t)(end - flush_seq) >= 0) {
            *cursor = i + 1;
            return r;
        }
    }
    *cursor = ring->nslots;
    return nullptr;
}

namespace {

// True when v lies after start and up to and including end. The shift sets the counter width: 8
// leaves 24 bits, 16 leaves 16. With shift 8, start 0xFFFFFE and end 2, the value 1 gives 0x300
// and 0x100, so it is inside despite the wrap.
bool in_range(uint32_t start, uint32_t end, uint32_t v, uint32_t shift)
{
    return (int32_t)((v - start) << shift) > 0 && (int32_t)((end - v) << shift) >= 0;
}

// Looked up from the interrupt path: under the completion lock, which the
// issue pass and the worker's reap hold while they change the ring's slots.
kelvane_request *find_bank_ring(kelvane_backhalf *bh, uint32_t stream, uint32_t tag, uint32_t shift)
{
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_ring *ring = &q->banked;
    const uint32_t slots = ring_slots(ring);
    kelvane_request *found = nullptr;
    vortel_spin_lock_irqsave(&q->comp_lock);
    // Starts at the oldest slot, so of several matches the oldest request wins.
    for (uint32_t i = 0, idx = KVLX_LOAD_ACQUIRE(&ring->read_index); i < slots && found == nullptr; i++, idx = (idx + 1) % slots) {
        kelvane_request *r = KVLX_LOAD_ACQUIRE(&ring->slots[idx]);
        if (r == nullptr || !(KVLX_LOAD(&r->flags) & KELVANE_RF_ISSUED))
            continue;
        if (in_range(r->stream_seq[stream][0], r->stream_seq[stream][1], tag, shift))
            found = r;
    }
    vortel_spin_unlock_irqrestore(&q->comp_lock);
    return found;
}

} // namespace

// Finds the issued request whose commands for a bank include seq, compared in 24 bits. On a match,
// next receives the slot after it, wrapped to the ring; on a miss it is not written.
kelvane_request *kelvane_find_ordered_request(vortel_channel *ch, uint32_t bank, uint32_t seq, uint32_t *next)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_ring *ring = &bh->ch->queues.ordered;
    const uint32_t slots = ring_slots(ring);
    const uint32_t s = KELVANE_STREAM_BANK0 + (bank % KELVANE_MAX_BANKS);
    for (uint32_t i = 0, idx = KVLX_LOAD_ACQUIRE(&ring->read_index); i < slots; i++, idx = (idx + 1) % slots) {
        kelvane_request *r = KVLX_LOAD_ACQUIRE(&ring->slots[idx]);
        if (r == nullptr || !(KVLX_LOAD(&r->flags) & KELVANE_RF_ISSUED))
            continue;
        if (in_range(r->stream_seq[s][0], r->stream_seq[s][1], seq, 8)) {
            if (next)
                *next = (idx + 1) % slots;
            return r;
        }
    }
    return nullptr;
}

// The tag is compared in its low 16 bits, so higher bits of the stream count do not matter.
kelvane_request *kelvane_find_depacketizer_request(vortel_channel *ch, uint32_t tag)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_request *r = find_bank_ring(bh, KELVANE_STREAM_DEPKT_CMD, tag, 16);
    if (r == nullptr)
        kvlx_print("<3>vlxerr %s: no request found for depacketizer cmd %u.\n", bh->bus_name, (unsigned)tag);
    return r;
}

kelvane_request *kelvane_find_chunk_request(vortel_channel *ch, uint32_t tag)
{
    // Adding one fits such tags to the range test, which excludes the start: a read from 5 to 8
    // owns tags 5, 6 and 7, looked up as 6, 7 and 8. The mask turns tag 0xFFFFFF into 0.
    kelvane_backhalf *bh = kelvane_bh(ch);
    // Chunks take the count before they advance it: a read's tags run from
    // its start snapshot up to, not including, its end.
    kelvane_request *r = find_bank_ring(bh, KELVANE_STREAM_CHUNK, (tag + 1) & 0xFFFFFF, 8);
    if (r == nullptr)
        kvlx_print("<3>vlxerr %s: no request found for ECC chunk %u.\n", bh->bus_name, (unsigned)tag);
    return r;
}

// Compares the tag with the read-report stream in 24 bits. Unlike the two lookups above, it logs
// nothing on a miss, so null is the caller's only sign.
kelvane_request *kelvane_find_request_by_tag(vortel_channel *ch, uint32_t tag)
{
    return find_bank_ring(kelvane_bh(ch), KELVANE_STREAM_READ_REPORT, tag, 8);
}
