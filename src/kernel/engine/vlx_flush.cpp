// Flush records and read-before-write.
//
// The ring's four indices follow each other: completed <= requested <=
// needed <= reserved (modulo the ring). Records from needed to reserved are
// open, from requested to needed closed, from completed to requested waiting
// for the card.
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_flush.h"

#include "engine/vlx_chan_fail.h"
#include "engine/vlx_submit.h"

#include "engine/vlx_nand_cmd.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_read_walk.h"

#include "engine/vlx_complete.h"
#include "engine/vlx_worker.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

uint32_t used_records(const kelvane_backhalf *bh)
{
    return (bh->flush_reserved + KELVANE_FLUSH_RECORDS - bh->flush_completed) % KELVANE_FLUSH_RECORDS;
}

bool ring_full(const kelvane_backhalf *bh)
{
    return kelvane_flush_index(bh->flush_reserved + 1) == bh->flush_completed;
}

void move_resource(kelvane_request *req, kelvane_flush_record *rec, uint32_t kind, uint32_t amount)
{
    if (req != nullptr) {
        uint32_t moved = req->budget[kind] < amount ? req->budget[kind] : amount;
        req->budget[kind] -= moved;
        rec->alloc[kind] += moved;
    } else {
        rec->alloc[kind] += amount;
    }
}

// Number of fill commands for R bytes, written to the command ring.
uint32_t emit_fill(kelvane_backhalf *bh, uint32_t r)
{
    const uint32_t unit = bh->transfer_unit ? bh->transfer_unit : 1;
    const uint32_t reg = bh->pkt_block + KELVANE_REG_PKT_CMD;
    uint32_t n = 0;
    if (r >= 4096) {
        uint32_t packets = r / 4096;
        kelvane_cmd_ring_put(bh, reg, ((4096 / unit) << 18) | (packets << 3) | 0x10000001u);
        n++;
    }
    if (r % 4096 != 0) {
        kelvane_cmd_ring_put(bh, reg, (((r % 4096) / unit) << 18) | 0x10000009u);
        n++;
    }
    kelvane_count_issued(bh, KELVANE_STREAM_PKT_CMD, n);
    return n;
}

} // namespace

uint32_t kelvane_flush_records_free(kelvane_backhalf *bh)
{
    vortel_spin_lock_irqsave(&bh->flush_lock);
    uint32_t free = kelvane_flush_records_free_locked(bh);
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    return free;
}

uint32_t kelvane_flush_records_free_locked(const kelvane_backhalf *bh)
{
    return KELVANE_FLUSH_RECORDS - 1 - used_records(bh);
}

int kelvane_flush_record_open(vortel_channel *ch, kelvane_request *req, kelvane_page_addr page)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (page.eb == KELVANE_NO_EB)
        return -28;
    vortel_spin_lock_irqsave(&bh->flush_lock);
    if (ring_full(bh)) {
        // The record at flush_reserved is the oldest one the card has not
        // finished; it stays as it is.
        kvlx_print("<3>vlxerr %s: out of flush records.\n", bh->bus_name);
        vortel_resources *res = &bh->ch->res;
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
            kvlx_print("<6>vlxinf %s: %d %s\n", "Available resources", (int)res->returned[k],
                       kelvane_resource_name(k));
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
            kvlx_print("<6>vlxinf %s: %d %s\n", "Max resources", (int)res->limit[k], kelvane_resource_name(k));
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        return -11;
    }
    kelvane_flush_record *rec = &bh->flush[bh->flush_reserved];
    kvlx_memset(rec, 0, sizeof(*rec));
    rec->eb = page.eb;
    rec->page = page.page;
    rec->bank_page = page.page;
    rec->data_bytes = kelvane_page_unit_count(ch, page.eb, page.page);
    rec->page_start = kelvane_page_unit_offset(ch, page.eb, page.page);
    rec->bank = (uint16_t)(rec->bank_page % bh->banks);
    rec->sequence = ++bh->flush_sequence;
    rec->background = req != nullptr && (req->flags & (1ull << 20)) ? 1 : 0;
    bh->flush_reserved = kelvane_flush_index(bh->flush_reserved + 1);
    move_resource(req, rec, KELVANE_RES_FLUSH_PAGES, 1);
    move_resource(req, rec, KELVANE_RES_BANK_CMD + rec->bank, 2);
    move_resource(req, rec, KELVANE_RES_PKT_CMD, 2);
    move_resource(req, rec, KELVANE_RES_BANK_PARAM + rec->bank, bh->param_page_mode ? 10 : 5);
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    if (kelvane_media()->eq_flush_page)
        kelvane_media()->eq_flush_page(ch, rec);
    // The page's program enters the ring when its record opens; the bank
    // sync that runs it follows at the flush request.
    kelvane_check_flush_resources(ch, rec, (uint32_t)rec->eb | ((uint32_t)rec->bank_page << 16));
    return 0;
}

void kelvane_flush_record_advance(vortel_channel *ch, uint64_t *pos, kelvane_request *req, uint32_t bytes)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    while (bytes != 0) {
        kelvane_page_addr pa;
        kelvane_addr_to_page(ch, *pos, &pa);
        uint32_t data = kelvane_page_unit_count(ch, pa.eb, pa.page);
        if (data == 0 || pa.offset >= data)
            return; // no page holds the position
        if (bh->flush_needed == bh->flush_reserved) {
            if (kelvane_flush_record_open(ch, req, pa) != 0)
                return;
            if (KVLX_LOAD_RELAXED(&bh->powercut_flush))
                KVLX_STORE_RELAXED(&bh->deadline, (uint64_t)(0));
        }
        kelvane_eb_addr ea = kelvane_eb_addr_unpack(*pos);
        if (pa.offset + bytes < data) {
            ea.offset += bytes;
            *pos = kelvane_eb_addr_pack(ea);
            if (!KVLX_LOAD_RELAXED(&bh->powercut_flush))
                KVLX_STORE_RELAXED(&bh->deadline, (uint64_t)((req ? req->issue_time : vortel_getmicrotime()) + 100000));
            return;
        }
        uint32_t step = data - pa.offset;
        KVLX_STORE_RELAXED(&bh->urgency, (uint32_t)(0));
        // The worker's poll reads the open page's words under the flush lock.
        vortel_spin_lock_irqsave(&bh->flush_lock);
        bh->flush_needed = bh->flush_reserved;
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        kelvane_flush_record_release(ch);
        ea.offset += step;
        *pos = kelvane_eb_addr_pack(ea);
        bytes -= step;
    }
}

void kelvane_flush_record_account(vortel_channel *ch, kelvane_request *req)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh->flush_needed == bh->flush_reserved)
        return;
    kelvane_flush_record *rec = &bh->flush[bh->flush_needed];
    kelvane_page_addr pa;
    kelvane_addr_to_page(ch, bh->append_pos, &pa);
    uint32_t data = kelvane_page_unit_count(ch, pa.eb, pa.page);
    uint32_t r = data > pa.offset ? data - pa.offset : 0;
    bh->fills++;
    bh->filled_bytes += r;
    if (r == 0) {
        KVLX_STORE_RELAXED(&bh->urgency, (uint32_t)(0));
        // The worker's poll reads the open page's words under the flush lock.
        vortel_spin_lock_irqsave(&bh->flush_lock);
        bh->flush_needed = bh->flush_reserved;
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        kelvane_flush_record_release(ch);
        return;
    }
    // The fill goes into the ring before the page's flush is requested, so
    // the card programs the page only once all of it has arrived.
    uint32_t n = emit_fill(bh, r);
    uint32_t now_used = rec->used[KELVANE_RES_PKT_CMD] + n;
    if (now_used > rec->alloc[KELVANE_RES_PKT_CMD]) {
        kvlx_print("<3>vlxerr %s: Flush record used too many resources %d of type %s used, %d max\n", bh->bus_name,
                   (int)now_used, kelvane_resource_name(KELVANE_RES_PKT_CMD), (int)rec->alloc[KELVANE_RES_PKT_CMD]);
        kelvane_channel_fail(ch, 0);
    }
    rec->used[KELVANE_RES_PKT_CMD] = now_used;
    kelvane_flush_record_advance(ch, &bh->append_pos, req, r);
}

void kelvane_flush_set_deadline(vortel_channel *ch, kelvane_request *req)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (req->priority > bh->urgency || bh->deadline == 0) {
        KVLX_STORE_RELAXED(&bh->urgency, (uint32_t)(req->priority));
        if (req->priority == 1)
            KVLX_STORE_RELAXED(&bh->deadline, (uint64_t)(req->issue_time + 2000));
        else if (req->priority == 0)
            KVLX_STORE_RELAXED(&bh->deadline, (uint64_t)(req->issue_time + 100000));
        kelvane_bh_set(bh, VORTEL_CF_FLUSH_DEADLINE);
    }
}

uint64_t kelvane_flush_poll_timeout(vortel_channel *ch, uint64_t now)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // The open page's words change under the flush lock on the submitters'
    // processors: read under it.
    vortel_spin_lock_irqsave(&bh->flush_lock);
    const bool open = bh->flush_needed != bh->flush_reserved;
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    // The deadline is set by the issue pass, under the issue lock.
    const uint32_t urgency = KVLX_LOAD_RELAXED(&bh->urgency);
    const uint64_t deadline = KVLX_LOAD_RELAXED(&bh->deadline);
    if (!open)
        return KELVANE_MAX_POLL_US;
    if (urgency != 2 && deadline == 0)
        return KELVANE_MAX_POLL_US;
    if (urgency != 2 && deadline > now) {
        uint64_t left = deadline - now;
        return left < KELVANE_MAX_POLL_US ? left : KELVANE_MAX_POLL_US;
    }
    kelvane_bh_set(bh, VORTEL_CF_CLOSE_FLUSH);
    kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
    return KELVANE_MAX_POLL_US;
}

namespace {

// Reads taken off the read-before-write list go back to their queues, each
// validated again: what it reads may have moved while it waited.
void requeue_parked(vortel_channel *ch, vlx_list_node *moved)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    bool any = !vlx_list_empty(moved);
    while (!vlx_list_empty(moved)) {
        kelvane_request *r = kelvane_request_from_qlink(moved->next);
        vlx_list_del_init(&r->qlink);
        int rc = vortel_request_validate(r);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: released RBW request failed validation.\n", bh->bus_name);
            r->flags |= KELVANE_RF_FAILED;
            r->status = rc;
        }
        vortel_request_requeue_released(ch, r);
    }
    if (any)
        kelvane_worker_wake(ch);
}

// Moves the parked reads that `due` picks to `moved`; "vlx_flush_compl"
// held. Each keeps the read-before-write list as its queue until its
// requeue puts it on the next one.
template <typename Due> void take_parked(kelvane_backhalf *bh, vlx_list_node *moved, Due due)
{
    vortel_queue *rbw = &bh->ch->queues.rbw;
    for (vlx_list_node *n = rbw->list.next; n != &rbw->list;) {
        vlx_list_node *next = n->next;
        kelvane_request *r = kelvane_request_from_qlink(n);
        if (due(r->stream_seq[KELVANE_STREAM_FLUSH][1])) {
            vlx_list_del_init(n);
            rbw->count--;
            vlx_list_add_tail(n, moved);
        }
        n = next;
    }
}

} // namespace

void kelvane_flush_record_release(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vlx_list_node moved;
    vlx_list_init(&moved);
    bh->flush_releases++;
    vortel_spin_lock_irqsave(&bh->flush_lock);
    if (bh->flush_requested == bh->flush_needed) {
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        return;
    }
    kelvane_flush_record *rec = &bh->flush[bh->flush_requested];
    rec->time = vortel_getmicrotime();
    rec->tag = kelvane_bank_sync(ch, rec->bank);
    // Only the reads parked on this record: those parked on older records,
    // whose programs were requested before, wait for those programs to
    // complete, and newer records' flushes are still to be requested.
    const uint32_t seq = rec->sequence;
    take_parked(bh, &moved, [seq](uint32_t s) { return s == seq; });
    bh->flush_requested = kelvane_flush_index(bh->flush_requested + 1);
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    requeue_parked(ch, &moved);
}

void kelvane_flush_release_programmed(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vlx_list_node moved;
    vlx_list_init(&moved);
    vortel_spin_lock_irqsave(&bh->flush_lock);
    if (bh->ch->queues.rbw.count != 0) {
        // Every record older than the oldest incomplete one has completed
        // (programmed or failed); reads parked on one of them may go.
        const bool idle = bh->flush_completed == bh->flush_reserved;
        const uint32_t oldest = bh->flush[bh->flush_completed].sequence;
        take_parked(bh, &moved, [idle, oldest](uint32_t s) { return idle || !kelvane_flush_seq_le(oldest, s); });
    }
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    requeue_parked(ch, &moved);
}

void kelvane_flush_records_release_closed(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    for (;;) {
        vortel_spin_lock_irqsave(&bh->flush_lock);
        bool closed = bh->flush_requested != bh->flush_needed;
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
        if (!closed)
            return;
        kelvane_flush_record_release(ch);
    }
}

void kelvane_flush_records_complete(vortel_channel *ch, uint32_t bank, uint32_t completed_cmd)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    bool kick = false;
    bool retired = false;
    vortel_spin_lock_irqsave(&bh->flush_lock);
    for (uint32_t i = bh->flush_completed; i != bh->flush_requested; i = kelvane_flush_index(i + 1)) {
        kelvane_flush_record *rec = &bh->flush[i];
        if (rec->bank == bank && (int32_t)((completed_cmd - rec->tag) << 8) >= 0)
            rec->completed = 1;
    }
    while (bh->flush_completed != bh->flush_requested && bh->flush[bh->flush_completed].completed) {
        kelvane_flush_record *rec = &bh->flush[bh->flush_completed];
        if (rec->failed) {
            // A block holding a copy of the LEB map is the map's: the
            // programs that failed on it carry the block to their completion,
            // which reports it to the map instead of the client.
            uint32_t status = VLX_EBMAP_RETIRED;
            vlx_ebmap_lookup(ch, rec->eb, &status);
            const bool map_block = status == VLX_EBMAP_COPY;
            bool noted = false;
            uint32_t cursor = 0;
            for (kelvane_request *r = kelvane_find_flush_programs(ch, rec->sequence, &cursor); r;
                 r = kelvane_find_flush_programs(ch, rec->sequence, &cursor)) {
                if (r->status == 0)
                    r->status = -5;
                r->flags |= KELVANE_RF_FAILED;
                for (uint32_t b = 0; b < KELVANE_FLUSH_INFO_BYTES && b < KELVANE_COMPLETION_BYTES; b++)
                    r->completion[b] |= rec->info[b];
                if (map_block) {
                    kelvane_request_note_eb(ch, r, rec->eb);
                    noted = true;
                }
            }
            uint32_t chips[KELVANE_MAX_CHIPS];
            uint32_t n = kelvane_flush_pad_failures(ch, rec, chips, KELVANE_MAX_CHIPS);
            kelvane_eb_info *info = kelvane_bh_eb_info(ch, rec->eb);
            if (n != 0 && info != nullptr) {
                vortel_spin_lock_irqsave(&bh->ch->ecc_count_lock);
                for (uint32_t k = 0; k < n && k < KELVANE_MAX_CHIPS; k++)
                    kelvane_mark_chip(bh, info, chips[k], 0x91);
                vortel_spin_unlock_irqrestore(&bh->ch->ecc_count_lock);
            }
            if (info != nullptr && !noted) {
                const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
                if (ops != nullptr && ops->eb_event != nullptr)
                    ops->eb_event(ch, rec->eb, 0);
                else
                    KVLX_FETCH_OR(&info->flags, KELVANE_EB_RETIRE_PENDING);
            }
        }
        vortel_resources *res = &bh->ch->res;
        vortel_spin_lock_irqsave(&res->lock);
        if (rec->put) {
            // Its resources went back the first time; handing them back
            // again would let the engine overcommit the card.
            kvlx_print("<3>vlxerr %s: flush record already put!\n", bh->bus_name);
        } else {
            rec->put = 1;
            for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
                res->returned[k] += rec->alloc[k];
        }
        bool waited = res->wait != 0 || KVLX_LOAD(&bh->ch->queues.kick) != 0;
        res->wait = 0;
        KVLX_STORE(&bh->ch->queues.kick, (uint8_t)0);
        vortel_spin_unlock_irqrestore(&res->lock);
        if (waited && kvlx_atomic_read(&bh->ch->queues.queued) > 0) {
            kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
            kick = true;
        }
        bh->flush_completed = kelvane_flush_index(bh->flush_completed + 1);
        retired = true;
    }
    // Reads parked on a record that completed now may go: requeued here
    // when the issue lock, which guards the read-before-write list, is
    // free, else by the issue pass this wakes.
    const bool parked = retired && bh->ch->queues.rbw.count != 0;
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    if (parked) {
        vortel_channel_queues *q = &bh->ch->queues;
        if (vortel_spin_trylock_irqsave(&q->issue_lock)) {
            kelvane_flush_release_programmed(ch);
            vortel_spin_unlock_irqrestore(&q->issue_lock);
        } else {
            kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
            kick = true;
        }
    }
    if (kick)
        kelvane_worker_wake(ch);
}

bool kelvane_flush_records_idle(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    vortel_spin_lock_irqsave(&bh->flush_lock);
    bool idle = bh->flush_completed == bh->flush_reserved;
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    return idle;
}
