// The destager's thread, life cycle and the caching product's calls (see
// vlx_destager.h).
#include "ftl/vlx_destager.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_vsu.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

// One kernel thread picks a dirty erase block, reads its dirty packets into buffers, hands those
// to the caching product's callbacks and, once they return, marks the packets clean or removes
// them from the map. A buffer circulates from the free list through the fill slot and the ready,
// handed and returned lists back to free. Wait bits say why the thread sleeps, control bits ask it
// for work. Locks nest as main lock, qlock, flag_lock, and the product's callbacks run with none
// held. Stop waits for the thread, its reads and entry calls before the record goes.
void (*vlx_destager_read_hook)(vlx_destager *d) = nullptr;

namespace {

// Marks a slot with nothing to destage: its read failed, it held no data packet, or its sector was
// already ditched. Later passes over a buffer skip such slots.
constexpr uint64_t kNone = ~0ull;
// Scatter-gather entries of one read request.
constexpr uint32_t kSgLimit = VORTEL_SG_VECTORS - 1;
constexpr uint32_t kPage = 4096;

// The product's callbacks, as the driver-wide table holds them.
// The product's hooks take the log handle it registered with first.
typedef int32_t (*hand_over_fn)(vlx_log *log, vlx_destage_buffer *buf);
// Called with a completed request (destage_op3), or when no buffer is left to fill or hand over
// (destage_op2).
typedef void (*request_fn)(vlx_log *log, vlx_destage_request *req);
// Called at the end of a block for which no buffer marked last was handed over.
typedef void (*eb_end_fn)(vlx_log *log, vlx_destage_request *req, uint16_t eb);

template <typename F> F slot_fn(void *p) { return reinterpret_cast<F>(p); }

// Where a read request's slots lie, in the request's private area.
struct read_ctx {
    vlx_destager *d;
    // The buffer stays put until the read is back: it is handed on only when every read request is
    // free again.
    vlx_destage_buffer *b;
    int32_t first_slot;
    int32_t count;
};
static_assert(sizeof(read_ctx) <= KELVANE_REQUEST_PRIV_BYTES, "read context fits the private area");

uint32_t payload_of(const vlx_destager *d) { return d->payload; }

// Keeps the thread from acting until some event clears the bit. flag_lock is the innermost lock,
// so callers may hold the main lock or qlock.
void set_wait(vlx_destager *d, uint64_t bits)
{
    vortel_spin_lock_irqsave(&d->flag_lock);
    d->wait |= bits;
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
}

// Called by whoever removes the cause, such as a freed buffer or a finished read. The broadcast
// under the lock keeps the thread from testing the old word and then missing the wake-up.
void clear_wait(vlx_destager *d, uint64_t bits)
{
    vortel_spin_lock_irqsave(&d->flag_lock);
    d->wait &= ~bits;
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
}

void set_control(vlx_destager *d, uint64_t bits)
{
    // Changed under the flag lock; the thread reads it without that lock
    // while it waits for the log to run.
    vortel_spin_lock_irqsave(&d->flag_lock);
    KVLX_FETCH_OR(&d->control, bits);
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
}

void clear_control(vlx_destager *d, uint64_t bits)
{
    vortel_spin_lock_irqsave(&d->flag_lock);
    KVLX_FETCH_AND(&d->control, ~bits);
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
}

// Takes both words in one hold of the lock, so the pair belongs to one moment.
uint64_t flags_of(vlx_destager *d, uint64_t *control)
{
    vortel_spin_lock_irqsave(&d->flag_lock);
    const uint64_t w = d->wait;
    *control = d->control;
    vortel_spin_unlock_irqrestore(&d->flag_lock);
    return w;
}

// Callers hold the main lock, so the state changes together with the fields that go with it; act
// loads it without that lock, hence the atomic store.
void set_state(vlx_destager *d, uint32_t state)
{
    KVLX_STORE(&d->state, state);
    vlx_destager_signal(d);
}

// Adds up the block's counters whose state has the dirty bit, so no state block need be fetched.
// They are read without the bitmap lock, so the answer may be out of date when it is used.
bool eb_dirty(vlx_log *log, uint16_t eb)
{
    return vlx_cstate_counts_masked_sum(log->states[eb].cache_age, VLX_CSTATE_DIRTY, VLX_CSTATE_DIRTY) != 0;
}

// --- buffers (main lock held) --------------------------------------------------------------

vlx_destage_buffer *pop(vlx_list_node *list)
{
    if (vlx_list_empty(list))
        return nullptr;
    vlx_list_node *n = list->next;
    vlx_list_del_init(n);
    return reinterpret_cast<vlx_destage_buffer *>(reinterpret_cast<uint8_t *>(n) -
                                                  __builtin_offsetof(vlx_destage_buffer, link));
}

void to_free(vlx_destager *d, vlx_destage_buffer *b)
{
    b->eb = VLX_NO_EB;
    b->slots = 0;
    b->first_pos = b->last_pos = -1;
    vlx_list_add_tail(&b->link, &d->free_list);
    d->free_count++;
    // Only the step from 0 to 1 ends the shortage, and only the last buffer home ends the wait for
    // all. Were there 4 buffers, 0 to 1 would clear the first bit and 3 to 4 the second.
    if (d->free_count == 1)
        clear_wait(d, VLX_DSTG_W_NO_BUFFER);
    if (d->free_count == (int32_t)VLX_DSTG_BUFFERS)
        clear_wait(d, VLX_DSTG_W_BUFFERS_OUT);
}

// While the product holds, a filled buffer just waits on the list; serve_control raises the bit
// once the hold ends.
void to_ready(vlx_destager *d, vlx_destage_buffer *b)
{
    vlx_list_add_tail(&b->link, &d->ready_list);
    d->ready_count++;
    if (!d->holding)
        set_control(d, VLX_DSTG_C_READY);
}

vlx_destage_buffer *get_fill(vlx_destager *d)
{
    if (d->fill != nullptr)
        return d->fill;
    vlx_destage_buffer *b = pop(&d->free_list);
    if (b == nullptr) {
        set_wait(d, VLX_DSTG_W_NO_BUFFER);
        return nullptr;
    }
    d->free_count--;
    b->slots = 0;
    b->last = 0;
    b->first_pos = b->last_pos = -1;
    b->request = d->active;
    b->eb = d->eb;
    // The sequence number later tells process_returned whether the erase block was put to new use
    // while the buffer was out.
    b->seq = d->seq;
    d->fill = b;
    return b;
}

// Detaches the active request as complete (main lock held); the caller
// reports it through slot 3 once the lock is dropped.
vlx_destage_request *complete_locked(vlx_destager *d)
{
    vlx_destage_request *req = d->active;
    // Detached before the report, so the product can begin its next request from inside the
    // callback; while this one stood here it would get -EBUSY.
    KVLX_STORE(&d->active, static_cast<vlx_destage_request *>(nullptr));
    set_wait(d, VLX_DSTG_W_NO_REQUEST);
    return req;
}

// Must run without the main lock: the product may answer with vlx_destager_begin_request, which
// takes it.
void report_complete(vlx_destager *d, vlx_destage_request *req)
{
    if (req == nullptr)
        return;
    request_fn done = slot_fn<request_fn>(vlx_cache_hook_enter(vlx_cache_client_table.destage_op3));
    // A null hook is not paired with a leave; the other hook calls follow the same rule.
    if (done == nullptr)
        return;
    done(d->log, req);
    vlx_cache_hook_leave();
}

// The end of the current erase block (main lock held): the request's
// budget and counts, then the pause before the next one.
vlx_destage_request *finish_eb_locked(vlx_destager *d)
{
    // Ending the block serves the claim that led here, so its bit must not send the next block the
    // same way.
    if (d->state == VLX_DSTG_ABANDONED)
        clear_control(d, VLX_DSTG_C_GIVE_UP);
    vlx_destage_request *done = nullptr;
    vlx_destage_request *req = d->active;
    const uint32_t destaged = KVLX_LOAD(&d->destaged_in_eb);
    if (req != nullptr) {
        // The budget counts erase blocks still wanted, and -1 means no limit. A budget of 2
        // becomes 1 and the request goes on; after the next block it is 0 and the request
        // completes. A request begun with 0 is not decremented and completes after this block.
        if (req->budget != 0 && req->budget != -1)
            req->budget--;
        req->packets_destaged += destaged;
        req->ebs_destaged++;
        if (req->budget == 0) {
            done = complete_locked(d);
        } else if (d->cache_delay != 0 || req->rate != 0) {
            const uint64_t now = vortel_getmicrotime();
            // A clock that reads earlier than the start gives 0 rather than a huge unsigned
            // difference.
            const uint64_t elapsed = now > d->eb_start ? now - d->eb_start : 0;
            d->delay = vlx_destager_pace(req->rate, (uint64_t)destaged * payload_of(d), elapsed, d->cache_delay);
            // Kept as an absolute time, so whatever passes before the thread gets to wait counts
            // towards the pause.
            d->deadline = now + d->delay;
        } else {
            d->delay = d->deadline = 0;
        }
    }
    set_state(d, VLX_DSTG_FINISHED);
    return done;
}

// --- choosing and reading ------------------------------------------------------------------

void start_eb_locked(vlx_destager *d)
{
    d->eb_start = vortel_getmicrotime();
    d->final_handed = 0;
    KVLX_STORE(&d->destaged_in_eb, 0u);
    d->read_pos = 0;
    // A fill buffer that got no slots in the last block is carried over. It must take the new
    // block's number and sequence, or its packets would later be looked up in the wrong block.
    if (d->fill != nullptr) {
        d->fill->eb = d->eb;
        d->fill->seq = d->seq;
    }
    set_state(d, VLX_DSTG_READING);
}

// 1 when an erase block was chosen.
int choose_eb(vlx_destager *d)
{
    vlx_log *log = d->log;
    vortel_channel *ch = log->channel;
    // The append point bounds the read of the block still being written. It is copied first, so
    // its lock is not held together with the chain and main locks.
    vortel_spin_lock_irqsave(&ch->app_lock);
    const uint16_t ap_eb = ch->ap_eb;
    const uint32_t ap_offset = ch->ap_offset;
    vortel_spin_unlock_irqrestore(&ch->app_lock);
    vortel_spin_lock_irqsave(&log->chain_lock);
    vortel_spin_lock_irqsave(&d->lock);
    // The walk resumes at the current block itself, so a block that is still dirty is taken again
    // before its successors. If it has left the log, the walk restarts at the oldest block.
    uint16_t e = d->eb;
    if (!vlx_log_eb_valid(log, e)) {
        e = log->head;
        d->passed_over = 0;
    }
    uint16_t found = VLX_NO_EB;
    int32_t walked = 0;
    // Ends at link 0 or VLX_NO_EB, and after eb_count + 1 steps at the latest, so a looped chain
    // cannot hold the locks forever.
    for (uint32_t n = 0; e != 0 && e != VLX_NO_EB && n <= log->eb_count; e = log->states[e].next, n++) {
        vlx_leb_state *s = &log->states[e];
        // Passes over blocks without valid packets, with failed integrity, without dirty packets,
        // or claimed by the groomer. With no claim the field is -1, which as a signed 32-bit value
        // equals no 16-bit block number.
        if (KVLX_LOAD(&s->valid) != 0 && KVLX_LOAD(&s->proc.state) != VLX_LEB_PROC_DATA_INTEGRITY_FAIL &&
            eb_dirty(log, e) && (int32_t)e != (int32_t)KVLX_LOAD(&d->claimed)) {
            found = e;
            break;
        }
        walked++;
    }
    d->searches++;
    vlx_destage_request *done = nullptr;
    if (found != VLX_NO_EB) {
        KVLX_STORE(&d->eb, found);
        d->seq = log->states[found].seq;
        d->passed_over += walked;
        const uint32_t header = log->data_geom.header_area, packet = log->data_geom.packet;
        // The append block is read only as far as it is written. With a header area of 64, packets
        // of 16 and an offset of 112 that is (112 - 64) / 16 = 3 packets, positions 0 to 2; an
        // offset still inside the header gives 0.
        d->end_pos = found == ap_eb ? (ap_offset > header ? (ap_offset - header) / packet : 0)
                                    : (uint32_t)vlx_log_eb_packets(log, found);
        set_state(d, VLX_DSTG_CHOSEN);
        start_eb_locked(d);
    } else {
        // Nothing dirty was found up to the newest block. Forgetting the position makes the next
        // search start from the oldest one.
        KVLX_STORE(&d->eb, VLX_NO_EB);
        set_state(d, VLX_DSTG_IDLE);
        const uint64_t now = vortel_getmicrotime();
        d->delay = VLX_DSTG_SEARCH_WAIT_US;
        d->deadline = now + VLX_DSTG_SEARCH_WAIT_US;
        set_wait(d, VLX_DSTG_W_DELAY);
        // A request with budget 0 wants no further block, so it ends when there is nothing to
        // destage. Others stay active and search again after the delay.
        if (d->active != nullptr && d->active->budget == 0)
            done = complete_locked(d);
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    report_complete(d, done);
    return found != VLX_NO_EB ? 1 : 0;
}

// Turns the headers of one read into sector numbers, gives the request back and, when the thread
// waits for all reads, passes the fill buffer on in its place. It may run before issue_read has
// returned.
int read_done(kelvane_request *r, vlx_list_node *)
{
    read_ctx *ctx = reinterpret_cast<read_ctx *>(r->priv);
    vlx_destager *d = ctx->d;
    vlx_destage_buffer *b = ctx->b;
    const int status = r->group_status != 0 ? r->group_status : r->status;
    if (status != 0)
        kvlx_print("<3>vlxerr %s: destager error %d during read of dirty data on eb %d\n",
                   vlx_log_dev_name(d->log), status, (int)b->eb);
    vortel_spin_lock_irqsave(&d->lock);
    for (int32_t i = ctx->first_slot; i < ctx->first_slot + ctx->count; i++) {
        // issue_read set these slots to 0, so kNone here means the slot was given up while the
        // read was out, and it stays given up.
        if (status != 0 || b->sectors[i] == kNone) {
            b->sectors[i] = kNone;
            continue;
        }
        const uint8_t *hdr = b->headers + (size_t)i * 16;
        const uint8_t op = vlx_pkt_header_opcode(hdr);
        // Only opcodes 0x90 to 0x9F count as data. Any other packet gets kNone, so it is neither
        // counted as destaged nor marked clean later.
        if (op >= 0x90 && op <= 0x9F) {
            b->sectors[i] = vlx_pkt_header_key(hdr);
            KVLX_ADD_FETCH(&d->destaged_in_eb, 1u);
        } else {
            b->sectors[i] = kNone;
        }
    }
    d->free_requests++;
    void (*hook)(vlx_destager *) = KVLX_LOAD(&vlx_destager_read_hook);
    // The hook runs with the main lock held, after the request is counted free and before any wait
    // bit is cleared.
    if (hook != nullptr)
        hook(d);
    if (d->free_requests == 1)
        clear_wait(d, VLX_DSTG_W_NO_READ);
    uint64_t control = 0;
    const uint64_t wait = flags_of(d, &control);
    // The buffer may move on only when no read can still write into it, hence the test for the
    // full count.
    if ((wait & VLX_DSTG_W_READS) && d->free_requests == (int32_t)VLX_DSTG_READS) {
        const bool done = d->state == VLX_DSTG_READ_DONE;
        // An abandoned block's buffer is dropped by the thread, not handed.
        if (d->fill != nullptr && d->state != VLX_DSTG_ABANDONED) {
            if (done)
                d->fill->last = 1;
            to_ready(d, d->fill);
            d->fill = nullptr;
        }
        // The block was read to its end, but packets may still be dirty, such as those of a failed
        // read. Starting over at position 0, held back until every buffer is home, gives them
        // another pass; with nothing dirty left, read_eb goes straight to READ_DONE.
        if (done) {
            set_wait(d, VLX_DSTG_W_BUFFERS_OUT);
            d->read_pos = 0;
            set_state(d, VLX_DSTG_READING);
        }
        clear_wait(d, VLX_DSTG_W_READS);
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    // The completion's last touch of the record: the count of reads out
    // falls with the wake-up, under the flag lock, which the stop takes to
    // see the count before it frees the record.
    vortel_spin_lock_irqsave(&d->flag_lock);
    d->reads_out--;
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
    return 0;
}

uint32_t pages_touched(const uint8_t *p, uint32_t bytes)
{
    // Both ends count: 16 bytes from offset 4090 of a page end at 4105, so two pages are touched
    // and (4105 / 4096) - (4090 / 4096) + 1 = 2.
    const uintptr_t a = (uintptr_t)p;
    return (uint32_t)((a + bytes - 1) / kPage - a / kPage + 1);
}

// Scatter-gather entries a packet of a buffer slot takes: the pages its
// header and its payload touch in the buffer.
uint32_t entries_of(const vlx_destager *d, const vlx_destage_buffer *b, int32_t slot)
{
    // Header slots lie 16 bytes apart in the buffer, whatever a header takes on the media, which
    // is packet minus payload.
    const uint32_t payload = payload_of(d), header = d->log->data_geom.packet - payload;
    return pages_touched(b->headers + (size_t)slot * 16, header) +
           pages_touched(b->data + (size_t)slot * payload, payload);
}

// One read of packets [first, first + n) of the current erase block into
// the fill buffer's next slots.
void issue_read(vlx_destager *d, vlx_destage_buffer *b, uint32_t first, uint32_t n)
{
    vlx_log *log = d->log;
    // The caller has already taken one from free_requests, so every path that submits nothing puts
    // it back.
    vortel_ioctx *io = vortel_request_alloc(log->channel, VORTEL_ALLOC_WAIT);
    if (io == nullptr) {
        vortel_spin_lock_irqsave(&d->lock);
        d->free_requests++;
        vortel_spin_unlock_irqrestore(&d->lock);
        return;
    }
    kelvane_request *r = io->request;
    const uint32_t packet = log->data_geom.packet, payload = log->data_geom.payload;
    vortel_spin_lock_irqsave(&d->lock);
    // The slots are claimed before the read goes out: its completion works on [s0, s0 + n) while
    // later reads append behind it.
    const int32_t s0 = b->slots;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t s = s0 + (int32_t)i;
        const uint32_t pos = first + i;
        b->sectors[s] = 0;
        kvlx_memset(b->headers + (size_t)s * 16, 0, 16);
        // The position inside the erase block goes to byte 8 of the header slot, where run_end and
        // process_returned look for it.
        kvlx_memcpy(b->headers + (size_t)s * 16 + 8, &pos, 4);
    }
    // Set by the buffer's first read alone, while last_pos moves with each read. process_returned
    // picks the state blocks to fetch from the two.
    if (b->first_pos < 0)
        b->first_pos = (int32_t)first;
    b->last_pos = (int32_t)(first + n - 1);
    b->slots = s0 + (int32_t)n;
    const uint16_t eb = d->eb;
    vortel_spin_unlock_irqrestore(&d->lock);
    vortel_request_set_read(r);
    // Packets lie back to back behind the header area: with packets of 528 bytes, packet 3 starts
    // 1584 bytes after it.
    vortel_request_set_read_range(r, kelvane_chan_addr(log->data_geom.header_area + first * packet, eb, 0), n * packet);
    int rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; i++) {
        const int32_t s = s0 + (int32_t)i;
        // Header and payload alternate on the media but lie in two arrays in the buffer, so each
        // packet is mapped as two pieces, in media order.
        rc = kvlx_sgl_map_bytes(r->sgl, b->headers + (size_t)s * 16, packet - payload);
        if (rc == 0)
            rc = kvlx_sgl_map_bytes(r->sgl, b->data + (size_t)s * payload, payload);
    }
    if (rc != 0) {
        // The packets stay dirty for a later pass.
        vortel_request_free(r);
        vortel_spin_lock_irqsave(&d->lock);
        d->read_error = 1;
        // Undoing the claim works because the thread issues reads one at a time, so nothing has
        // been appended behind it. With s0 = 8 and first = 40, slots returns to 8 and last_pos
        // becomes 39, which still covers the earlier reads.
        b->slots = s0;
        if (s0 == 0)
            b->first_pos = b->last_pos = -1;
        else
            b->last_pos = (int32_t)first - 1;
        d->free_requests++;
        vortel_spin_unlock_irqrestore(&d->lock);
        return;
    }
    read_ctx *ctx = reinterpret_cast<read_ctx *>(r->priv);
    ctx->d = d;
    ctx->b = b;
    ctx->first_slot = s0;
    ctx->count = (int32_t)n;
    r->callback = read_done;
    r->cb_arg = d;
    // Counted before it is submitted: it may complete before that returns.
    vortel_spin_lock_irqsave(&d->flag_lock);
    d->reads_out++;
    vortel_spin_unlock_irqrestore(&d->flag_lock);
    vortel_request_submit(r);
}

// The first dirty run in [p, p + n) of erase block eb, the current one
// as the caller read it under the main lock: its start and length (0 none).
uint32_t dirty_run(vlx_destager *d, uint16_t eb, uint32_t p, uint32_t n, uint32_t *start)
{
    vlx_log *log = d->log;
    uint32_t chunk, in, cfirst, in_chunk;
    vlx_cstate_chunk_split(p, log->eb_packets, &chunk, &in, &cfirst, &in_chunk);
    // The search is cut at the end of the state block that holds p, so one block is enough. With
    // 100 states left in it and n = 130, n becomes 100.
    if (in_chunk > in && n > in_chunk - in)
        n = in_chunk - in;
    vlx_mblk *blk = nullptr;
    if (n == 0 || vlx_cstate_get_block(&blk, log, eb, chunk, 0) != 0)
        return 0;
    const uint8_t *states = static_cast<const uint8_t *>(vlx_mblk_data(blk));
    vlx_leb_state *s = &log->states[eb];
    vortel_spin_lock_irqsave(&s->bitmap_lock);
    uint32_t i = 0;
    // For the states clean, dirty, dirty, clean from p = 10, the two loops give i = 1 and m = 2:
    // the run starts at 11 and is 2 long.
    while (i < n && (vlx_cstate_get(states, in + i) & VLX_CSTATE_DIRTY) == 0)
        i++;
    uint32_t m = 0;
    while (i + m < n && (vlx_cstate_get(states, in + i + m) & VLX_CSTATE_DIRTY) != 0)
        m++;
    vortel_spin_unlock_irqrestore(&s->bitmap_lock);
    vlx_mblk_put(&log->mblk, blk);
    *start = p + i;
    return m;
}

// Issues reads until the block's end, a lack of buffers or requests, or a control bit stops it.
// read_pos outlives the call, so the next one goes on from there; a stop for want of a buffer or a
// request leaves a wait bit that falls when one is free again.
void read_eb(vlx_destager *d)
{
    vlx_log *log = d->log;
    const uint32_t leaf = VLX_RA_LEAF_BITS;
    for (;;) {
        uint64_t control = 0;
        flags_of(d, &control);
        vortel_spin_lock_irqsave(&d->lock);
        // Any control bit ends the loop, so that a claim on this block or a ready buffer is served
        // before more is read.
        if (d->state != VLX_DSTG_READING || d->read_pos >= d->end_pos || !eb_dirty(log, d->eb) || control != 0) {
            vortel_spin_unlock_irqrestore(&d->lock);
            break;
        }
        vlx_destage_buffer *b = get_fill(d);
        if (b == nullptr) {
            vortel_spin_unlock_irqrestore(&d->lock);
            break;
        }
        const uint32_t room = (uint32_t)(d->capacity - b->slots);
        // A full buffer leaves at once if no read is out. Otherwise reads still write into it, and
        // the last completion passes it on.
        if (room == 0) {
            if (d->free_requests == (int32_t)VLX_DSTG_READS) {
                d->fill = nullptr;
                to_ready(d, b);
            } else {
                set_wait(d, VLX_DSTG_W_READS);
            }
            vortel_spin_unlock_irqrestore(&d->lock);
            break;
        }
        if (d->free_requests == 0) {
            set_wait(d, VLX_DSTG_W_NO_READ);
            vortel_spin_unlock_irqrestore(&d->lock);
            break;
        }
        const uint32_t pos = d->read_pos, end = d->end_pos, eb = d->eb;
        vortel_spin_unlock_irqrestore(&d->lock);

        // The search stays inside one leaf and inside the block. Were a leaf 512 positions,
        // position 700 with end 900 would give min(1024, 900) = 900.
        const uint32_t leaf_end = (pos / leaf + 1) * leaf < end ? (pos / leaf + 1) * leaf : end;
        uint32_t p = pos;
        // A packet takes at least two entries, one for its header and one for its payload, so more
        // than half the limit could not fit.
        uint32_t limit = kSgLimit / 2;
        if (limit > room)
            limit = room;
        vlx_leb_state *s = &log->states[eb];
        vortel_spin_lock_irqsave(&s->bitmap_lock);
        uint32_t run = vlx_vmap_find_valid_run(log, (uint16_t)eb, &p, leaf_end, limit);
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        if (run == 0) {
            vortel_spin_lock_irqsave(&d->lock);
            d->read_pos = leaf_end;
            vortel_spin_unlock_irqrestore(&d->lock);
            continue;
        }
        uint32_t q = p;
        // Valid packets may be clean already, so only the dirty stretch, which starts at q, is
        // read.
        uint32_t m = dirty_run(d, (uint16_t)eb, p, run, &q);
        if (m == 0) {
            vortel_spin_lock_irqsave(&d->lock);
            d->read_pos = p + run;
            vortel_spin_unlock_irqrestore(&d->lock);
            continue;
        }
        // A clean packet after the dirty ones ends this batch; the run is cut
        // until its entries fit one request.
        uint32_t entries = 0, fit = 0;
        // Were the limit 10 and a packet 3 entries, three packets would make 9 and a fourth 12, so
        // fit would be 3. The rest stays ahead of read_pos for the next round.
        while (fit < m) {
            const uint32_t e = entries_of(d, b, b->slots + (int32_t)fit);
            if (entries + e > kSgLimit)
                break;
            entries += e;
            fit++;
        }
        // Counted out before the read is issued, because its completion may give the request back
        // before issue_read returns.
        vortel_spin_lock_irqsave(&d->lock);
        d->free_requests--;
        d->read_pos = q + fit;
        vortel_spin_unlock_irqrestore(&d->lock);
        issue_read(d, b, q, fit);
    }
    vortel_spin_lock_irqsave(&d->lock);
    // The lock was free since the loop ended, so the state is tested again. A loop left early for
    // a control bit or a missing buffer keeps READING, and act comes back here.
    if (d->state == VLX_DSTG_READING && (d->read_pos >= d->end_pos || !eb_dirty(log, d->eb)))
        set_state(d, VLX_DSTG_READ_DONE);
    vortel_spin_unlock_irqrestore(&d->lock);
}

// State 3: every read back, the last buffer handed, the block ends.
void finish_read(vlx_destager *d)
{
    vlx_destage_request *done = nullptr;
    vortel_spin_lock_irqsave(&d->lock);
    // Reads may still write into the fill buffer. The last completion finds this wait bit with
    // state READ_DONE and passes the buffer on itself.
    if (d->free_requests != (int32_t)VLX_DSTG_READS) {
        set_wait(d, VLX_DSTG_W_READS);
        vortel_spin_unlock_irqrestore(&d->lock);
        return;
    }
    uint64_t control = 0;
    const uint64_t wait = flags_of(d, &control);
    // The state stays READ_DONE while the buffer is out; the block ends once all buffers are home.
    if (d->fill != nullptr && d->fill->slots > 0) {
        d->fill->last = 1;
        to_ready(d, d->fill);
        d->fill = nullptr;
        set_wait(d, VLX_DSTG_W_BUFFERS_OUT);
    } else if ((wait & VLX_DSTG_W_BUFFERS_OUT) == 0) {
        // No buffer is out any more. If none marked last was handed over for this block,
        // destage_op6 tells the product that the block is over.
        eb_end_fn ended = !d->final_handed && d->active != nullptr
                              ? slot_fn<eb_end_fn>(vlx_cache_hook_enter(vlx_cache_client_table.destage_op6))
                              : nullptr;
        if (ended != nullptr) {
            // The product is told with the request detached; it begins one
            // again before it returns, and the block is finished on that.
            vlx_destage_request *req = d->active;
            KVLX_STORE(&d->active, static_cast<vlx_destage_request *>(nullptr));
            const uint16_t eb = d->eb;
            vortel_spin_unlock_irqrestore(&d->lock);
            ended(d->log, req, eb);
            vlx_cache_hook_leave();
            vortel_spin_lock_irqsave(&d->lock);
            // The lock was free during the call, so the active request is read anew. Without one
            // the thread will sleep, and finish_eb_locked charges the block to nobody.
            if (d->active == nullptr)
                set_wait(d, VLX_DSTG_W_NO_REQUEST);
        }
        done = finish_eb_locked(d);
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    report_complete(d, done);
}

// --- returned buffers -----------------------------------------------------------------------

// Sectors of [i, j) with consecutive positions and sectors.
int32_t run_end(const vlx_destage_buffer *b, int32_t i, bool sectors_too)
{
    // Slot i itself is not tested, the caller has done that. Positions 5, 6, 7, 9 from slot 0 give
    // 3, the run [0, 3); with sectors_too, sectors 100, 101, 200 would cut it to [0, 2).
    int32_t j = i + 1;
    uint32_t prev = 0;
    kvlx_memcpy(&prev, b->headers + (size_t)i * 16 + 8, 4);
    while (j < b->slots && b->sectors[j] != kNone) {
        uint32_t pos = 0;
        kvlx_memcpy(&pos, b->headers + (size_t)j * 16 + 8, 4);
        if (pos != prev + 1 || (sectors_too && b->sectors[j] != b->sectors[j - 1] + 1))
            break;
        prev = pos;
        j++;
    }
    return j;
}

// Removes a run of the oldest block's sectors from the map where it still
// points into this block; the unit's usage follows. False when the log
// failed.
bool ditch_run(vlx_destager *d, const vlx_destage_buffer *b, uint64_t first, uint64_t len)
{
    vlx_log *log = d->log;
    vlx_device *dev = log->device;
    const char *name = vlx_log_dev_name(log);
    int64_t net = 0;
    vlx_release_ctx rctx = {VLX_RELEASE_DESTAGER_DITCH, nullptr};
    // The highest value that still carries this block's sequence number, whose low 40 bits sit
    // above 24 others: for sequence 5 it is 0x5FFFFFF.
    const uint64_t limit = ((b->seq & 0xFFFFFFFFFFull) << 24) + 0xFFFFFF;
    int rc = vlx_mdtree_update(dev->map, first, len, 0, limit, &net, &rctx);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Destager failed to ditch sectors for range start %lu len %lu (%d)\n", name,
                   (unsigned long)first, (unsigned long)len, rc);
        vlx_log_fail(log, VLX_LOG_FAIL_METADATA, 0, 0);
        return false;
    }
    // Usage follows the net change the map reports, not len, since part of the run may have been
    // overwritten already. No change means nothing to account.
    rc = net != 0 ? vlx_vsu_account_range(dev, first, len, net, 0) : 0;
    // This error is printed and the run still counts as ditched; any other one fails the log.
    if (rc == -ENXIO) {
        kvlx_print("<3>vlxerr destager failed to ditch\n");
    } else if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Destager failed to update VSU accounting: %d\n", name, rc);
        vlx_log_fail(log, VLX_LOG_FAIL_METADATA, 0, 0);
        return false;
    }
    return true;
}

// A buffer back from the product: its packets ditched or marked clean,
// unless its erase block left the log meanwhile or they were overwritten.
void process_returned(vlx_destager *d, vlx_destage_buffer *b)
{
    vlx_log *log = d->log;
    const uint16_t eb = b->eb;
    // The block number alone does not do: the block may have been written again under a new
    // sequence number while the buffer was out.
    bool stale = !vlx_log_eb_valid(log, eb) || b->seq != log->states[eb].seq;
    if (!stale) {
        const bool harder = log->gc != nullptr && KVLX_LOAD(&log->gc->groom_harder) != 0;
        // Only the oldest block is ditched from, and not when it is also the newest, as in a log
        // of a single block.
        const bool oldest = eb == log->head && eb != log->tail;
        // Ditched runs first, without the locks.
        for (int32_t i = 0; harder && oldest && i < b->slots;) {
            if (b->sectors[i] == kNone) {
                i++;
                continue;
            }
            const int32_t j = run_end(b, i, true);
            // The first sector decides for the whole run. Ditched slots become kNone, so the
            // marking below leaves them alone.
            if (vlx_vsu_reserve_reached(log->device, b->sectors[i])) {
                if (!ditch_run(d, b, b->sectors[i], (uint64_t)(j - i)))
                    return;
                for (int32_t k = i; k < j; k++)
                    b->sectors[k] = kNone;
            }
            i = j;
        }
        // The rest marked clean under the block's bitmap lock, which the
        // replacement callback holds while it forgets overwritten packets.
        vlx_mblk *blk[2] = {nullptr, nullptr};
        uint32_t chunk0 = 0;
        if (b->first_pos >= 0) {
            uint32_t in, cfirst, in_chunk;
            vlx_cstate_chunk_split((uint32_t)b->first_pos, log->eb_packets, &chunk0, &in, &cfirst, &in_chunk);
            const uint32_t chunk1 = (uint32_t)b->last_pos / VLX_CSTATE_PER_BLOCK;
            // A buffer whose positions cross one boundary needs two state blocks: with 1000 states
            // a block, positions 900 to 1100 need blocks 0 and 1. A block that cannot be had stays
            // null here.
            for (uint32_t c = chunk0; c <= chunk1 && c - chunk0 < 2; c++)
                vlx_cstate_get_block(&blk[c - chunk0], log, eb, c, 0);
        }
        int64_t delta[VLX_CACHE_AGE_COUNTERS] = {};
        vlx_leb_state *s = &log->states[eb];
        bool failed = false;
        // The order is bitmap lock, then main lock. With both held, testing a slot's sector and
        // clearing its state are one step.
        vortel_spin_lock_irqsave(&s->bitmap_lock);
        vortel_spin_lock_irqsave(&d->lock);
        for (int32_t i = 0; i < b->slots; i++) {
            if (b->sectors[i] == kNone)
                continue;
            uint32_t pos = 0;
            kvlx_memcpy(&pos, b->headers + (size_t)i * 16 + 8, 4);
            const uint32_t c = pos / VLX_CSTATE_PER_BLOCK;
            vlx_mblk *m = c >= chunk0 && c - chunk0 < 2 ? blk[c - chunk0] : nullptr;
            // Without its state block the packet simply stays dirty, and the failure is printed
            // once after the loop.
            if (m == nullptr) {
                failed = true;
                continue;
            }
            // With 1000 states a block, position 2345 is entry 345 of block 2. delta gathers the
            // counter changes of all slots, to be applied once.
            vlx_cstate_clear_dirty(static_cast<uint8_t *>(vlx_mblk_data(m)), pos % VLX_CSTATE_PER_BLOCK, 1, delta);
            vlx_mblk_mark_dirty(m);
        }
        // The changes are signed and the counters unsigned, hence the casts: 10 with a change of
        // -3 becomes 7.
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
            s->cache_age[i] = (uint64_t)((int64_t)s->cache_age[i] + delta[i]);
        vortel_spin_unlock_irqrestore(&d->lock);
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        // The log's totals take the same changes under their own lock after the block's locks are
        // dropped, so they trail the block's counters for a moment.
        vortel_spin_lock_irqsave(&log->counter_lock);
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
            log->cache_age_total[i] = (uint64_t)((int64_t)log->cache_age_total[i] + delta[i]);
        vortel_spin_unlock_irqrestore(&log->counter_lock);
        for (vlx_mblk *m : blk)
            if (m != nullptr)
                vlx_mblk_put(&log->mblk, m);
        if (failed)
            kvlx_print("<3>vlxerr destager failed to clean\n");
    }
    vortel_spin_lock_irqsave(&d->lock);
    if (stale) {
        // A stale buffer also ends the work on the current block: the next search starts at the
        // oldest one.
        KVLX_STORE(&d->eb, VLX_NO_EB);
        set_state(d, VLX_DSTG_IDLE);
    }
    to_free(d, b);
    vortel_spin_unlock_irqrestore(&d->lock);
}

// Works from the control word the caller read, except for the claim, which is read again because
// it may arrive while the first two steps call into the product.
void serve_control(vlx_destager *d, uint64_t control)
{
    // 1. Filled buffers go to the product, unless it asked to hold them.
    if (control & VLX_DSTG_C_READY) {
        for (;;) {
            vortel_spin_lock_irqsave(&d->lock);
            vlx_destage_buffer *b = d->holding ? nullptr : pop(&d->ready_list);
            // The bit is cleared in the same hold that found nothing to hand over, so a buffer
            // queued later raises it again and is not missed.
            if (b == nullptr) {
                clear_control(d, VLX_DSTG_C_READY);
                vortel_spin_unlock_irqrestore(&d->lock);
                break;
            }
            d->ready_count--;
            // With reading over and nothing else ready, this is the block's last buffer.
            // final_handed then keeps finish_read from announcing the end a second time.
            if (d->ready_count == 0 && d->state == VLX_DSTG_READ_DONE)
                b->last = 1;
            if (b->last)
                d->final_handed = 1;
            // The buffer goes on the handed list before the call, because the product may return
            // it from inside, which takes it off that list. For the same reason it is not touched
            // after the call.
            vortel_spin_lock_irqsave(&d->qlock);
            vlx_list_add_tail(&b->link, &d->handed_list);
            d->handed_count++;
            vortel_spin_unlock_irqrestore(&d->qlock);
            vortel_spin_unlock_irqrestore(&d->lock);
            int32_t rv = 0;
            if (hand_over_fn hand = slot_fn<hand_over_fn>(vlx_cache_hook_enter(vlx_cache_client_table.destage_op1))) {
                rv = hand(d->log, b);
                vlx_cache_hook_leave();
            }
            vortel_spin_lock_irqsave(&d->lock);
            // On a hold no more buffers are handed over until all of them are back. Any other
            // value is the product's pause, which finish_eb_locked passes to vlx_destager_pace.
            if (rv == VLX_DSTG_HOLD) {
                d->holding = 1;
                d->cache_delay = 0;
                set_wait(d, VLX_DSTG_W_BUFFERS_OUT);
            } else {
                d->cache_delay = rv;
            }
            // Nothing is left here to fill or to hand over, so reading cannot go on until the
            // product returns a buffer. It is told so outside the lock.
            const bool starved = d->fill == nullptr && vlx_list_empty(&d->free_list) && vlx_list_empty(&d->ready_list);
            vlx_destage_request *req = d->active;
            vortel_spin_unlock_irqrestore(&d->lock);
            request_fn starving = starved && req != nullptr
                                      ? slot_fn<request_fn>(vlx_cache_hook_enter(vlx_cache_client_table.destage_op2))
                                      : nullptr;
            if (starving != nullptr) {
                starving(d->log, req);
                vlx_cache_hook_leave();
            }
        }
    }
    // 2. Buffers the product handed back.
    if (control & VLX_DSTG_C_RETURNED) {
        for (;;) {
            vortel_spin_lock_irqsave(&d->qlock);
            vlx_destage_buffer *b = pop(&d->returned_list);
            // The bit is cleared while the list is seen empty under qlock.
            // vlx_destager_return_buffer sets it after queueing, so a late buffer may cost an
            // empty pass but is not overlooked.
            if (b != nullptr)
                d->returned_count--;
            else
                clear_control(d, VLX_DSTG_C_RETURNED);
            vortel_spin_unlock_irqrestore(&d->qlock);
            if (b == nullptr)
                break;
            d->processing = b;
            process_returned(d, b);
            d->processing = nullptr;
        }
        vlx_destage_request *done = nullptr;
        vortel_spin_lock_irqsave(&d->lock);
        vortel_spin_lock_irqsave(&d->qlock);
        const int32_t out = d->handed_count;
        vortel_spin_unlock_irqrestore(&d->qlock);
        // Every buffer is back from the product: a hold ends.
        if (d->holding && out == 0) {
            d->holding = 0;
            if (!vlx_list_empty(&d->ready_list))
                set_control(d, VLX_DSTG_C_READY);
        }
        // The reading had ended and the last buffer came home in this pass, so the block ends here
        // without another trip through finish_read.
        if (d->free_count == (int32_t)VLX_DSTG_BUFFERS && d->state == VLX_DSTG_READ_DONE)
            done = finish_eb_locked(d);
        vortel_spin_unlock_irqrestore(&d->lock);
        report_complete(d, done);
    }
    // 3. The groomer claimed the current erase block.
    uint64_t now_control = 0;
    flags_of(d, &now_control);
    while (now_control & VLX_DSTG_C_GIVE_UP) {
        // Cleared before the state is handled, so a claim that comes in meanwhile sets it anew and
        // the loop goes round again.
        clear_control(d, VLX_DSTG_C_GIVE_UP);
        vortel_spin_lock_irqsave(&d->lock);
        const uint32_t st = d->state;
        // No read is under way for the block, so giving it up just means a new search, which
        // passes over the claimed one.
        if (st == VLX_DSTG_CHOSEN || st == VLX_DSTG_FINISHED) {
            set_state(d, VLX_DSTG_IDLE);
        } else if (st == VLX_DSTG_READING || st == VLX_DSTG_READ_DONE) {
            // A block read to its end may still have reads out (the claim
            // came between the last submission and the thread's wait for
            // them): they fill its buffer, so the block is finished only
            // once they are back.
            if (d->free_requests == (int32_t)VLX_DSTG_READS) {
                // These buffers have not been handed over, so they go straight back to free. Their
                // packets stay dirty.
                if (d->fill != nullptr) {
                    to_free(d, d->fill);
                    d->fill = nullptr;
                }
                for (vlx_destage_buffer *b = pop(&d->ready_list); b != nullptr; b = pop(&d->ready_list)) {
                    d->ready_count--;
                    to_free(d, b);
                }
            } else {
                set_wait(d, VLX_DSTG_W_READS);
            }
            // This state keeps read_done from passing the fill buffer on; act then frees it and
            // ends the block.
            set_state(d, VLX_DSTG_ABANDONED);
        }
        vortel_spin_unlock_irqrestore(&d->lock);
        flags_of(d, &now_control);
        // Set again only by a new claim; an abandoned block is finished by
        // the thread's next pass.
        if (KVLX_LOAD(&d->state) == VLX_DSTG_ABANDONED)
            break;
    }
}

// Takes the next step for the current block, called when neither a wait nor a control bit is set.
void act(vlx_destager *d)
{
    switch (KVLX_LOAD(&d->state)) {
    case VLX_DSTG_IDLE:
    case VLX_DSTG_FINISHED:
        if (choose_eb(d))
            read_eb(d);
        break;
    case VLX_DSTG_CHOSEN:
        vortel_spin_lock_irqsave(&d->lock);
        start_eb_locked(d);
        vortel_spin_unlock_irqrestore(&d->lock);
        read_eb(d);
        break;
    case VLX_DSTG_READING:
        read_eb(d);
        break;
    case VLX_DSTG_READ_DONE:
        finish_read(d);
        break;
    case VLX_DSTG_ABANDONED: {
        vortel_spin_lock_irqsave(&d->lock);
        // No read is out any more, or VLX_DSTG_W_READS would have kept the thread from getting
        // here, so the buffer can go.
        if (d->fill != nullptr) {
            to_free(d, d->fill);
            d->fill = nullptr;
        }
        vlx_destage_request *done = finish_eb_locked(d);
        vortel_spin_unlock_irqrestore(&d->lock);
        report_complete(d, done);
        break;
    }
    default:
        break;
    }
}

// Step 1 of the loop: sleeps while a wait reason holds and no control bit
// asks for work; the control word afterwards.
uint64_t wait_for_work(vlx_destager *d)
{
    vortel_spin_lock_irqsave(&d->flag_lock);
    for (;;) {
        // The wait is chosen again after every wake-up: a request begun
        // meanwhile may have a pause of its own or none.
        vlx_destage_request *req = KVLX_LOAD(&d->active);
        uint64_t timeout = VLX_DSTG_IDLE_WAIT_US;
        uint64_t until = 0;
        if (req == nullptr) {
            d->wait |= VLX_DSTG_W_NO_REQUEST;
        } else if (req->kind == 0 && d->deadline != 0) {
            // The pause runs to its deadline, however late the thread
            // comes to wait. It sleeps to the deadline itself, not for the
            // time left: the clock may move between this reading and the
            // sleep, and a time-out counted from the later instant would
            // carry the pause past the deadline.
            const uint64_t now = vortel_getmicrotime();
            d->delay = 0;
            if (d->deadline > now) {
                until = d->deadline;
                d->wait |= VLX_DSTG_W_DELAY;
                // A deadline further off than the idle wait is reached in several sleeps.
                if (until - now > VLX_DSTG_IDLE_WAIT_US)
                    until = now + VLX_DSTG_IDLE_WAIT_US;
            } else {
                d->wait &= ~VLX_DSTG_W_DELAY;
            }
        } else if (req->kind == 0) {
            // A request without a deadline has no pause, so a delay bit left from before must go
            // or the thread would sleep on it.
            d->wait &= ~VLX_DSTG_W_DELAY;
        }
        // A request of kind 1 leaves the thread nothing to do: it sleeps as
        // without one, until something changes.
        const bool idle = req == nullptr || req->kind != 0;
        // Control bits end the sleep even without a request, which is how a stop gets through.
        if ((d->wait == 0 && !idle) || d->control != 0)
            break;
        const int woken = until != 0 ? vortel_condvar_timedwait_until(&d->cv, &d->flag_lock, until)
                                     : vortel_condvar_timedwait(&d->cv, &d->flag_lock, (int64_t)timeout);
        // A time-out ends the wait even if reasons remain; the main loop then reads the flags
        // again and comes back.
        if (!woken)
            break;
    }
    // Tested once more because the sleep itself may have carried the thread to the deadline.
    if (d->deadline != 0 && vortel_getmicrotime() >= d->deadline)
        d->wait &= ~VLX_DSTG_W_DELAY;
    const uint64_t control = d->control;
    vortel_spin_unlock_irqrestore(&d->flag_lock);
    return control;
}

// vlx_destager_stop waits for this bit. The thread sets it even if the log never came to run, so
// the stop does not wait forever.
void mark_stopped(vlx_destager *d)
{
    vortel_spin_lock_irqsave(&d->flag_lock);
    KVLX_FETCH_AND(&d->control, ~VLX_DSTG_C_STOP);
    KVLX_FETCH_OR(&d->control, VLX_DSTG_C_STOPPED);
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
}

int destager_main(void *arg)
{
    vlx_destager *d = static_cast<vlx_destager *>(arg);
    vlx_log *log = d->log;
    kvlx_bind_kthread_to_node(log->channel->node);
    vortel_spin_lock_irqsave(&log->state.lock);
    for (;;) {
        const int32_t st = log->state.state;
        // The stop bit is tested under the state lock, and the stop broadcasts under that lock
        // after setting it, so the wake-up cannot fall between the test and the sleep.
        if (st == VLX_LOG_RUNNING || st == VLX_LOG_AGENTS_QUIESCING || st == VLX_LOG_UNRECOVERABLE_ERROR ||
            (KVLX_LOAD(&d->control) & VLX_DSTG_C_STOP))
            break;
        vortel_condvar_wait(&log->state.waiters, &log->state.lock);
    }
    const int32_t st = log->state.state;
    vortel_spin_unlock_irqrestore(&log->state.lock);
    if (st == VLX_LOG_RUNNING) {
        for (;;) {
            const uint64_t control = wait_for_work(d);
            if (control & VLX_DSTG_C_STOP)
                break;
            vlx_destage_request *req = KVLX_LOAD(&d->active);
            if (req == nullptr || req->kind != 0)
                continue;
            if (control != 0)
                serve_control(d, control);
            // Serving the control bits may have raised new ones or a reason to wait, so both words
            // are read again before a step is taken.
            uint64_t c = 0;
            const uint64_t w = flags_of(d, &c);
            if (w != 0 || c != 0)
                continue;
            act(d);
        }
    }
    mark_stopped(d);
    return 0;
}

// The sizes must be those create allocated with. The null tests let it take a buffer whose
// allocations stopped halfway.
void free_buffer_sized(vlx_destage_buffer *b, uint32_t cap, uint32_t payload)
{
    if (b->data != nullptr)
        kvlx_vfree(b->data, (size_t)cap * payload);
    if (b->headers != nullptr)
        kvlx_vfree(b->headers, (size_t)cap * 16);
    if (b->sectors != nullptr)
        kvlx_vfree(b->sectors, (size_t)cap * 8);
    kvlx_free(b, sizeof(*b));
}

void free_buffer(vlx_destager *d, vlx_destage_buffer *b) { free_buffer_sized(b, (uint32_t)d->capacity, payload_of(d)); }

void free_record(vlx_destager *d)
{
    vortel_condvar_destroy(&d->cv);
    vortel_destroy_spin(&d->flag_lock);
    vortel_destroy_spin(&d->qlock);
    vortel_destroy_spin(&d->lock);
    kvlx_free(d, sizeof(*d));
}

void destroy(vlx_destager *d)
{
    // Buffers still with the product are its to return: they stay, and so
    // does the record, which the return of the last of them frees.
    vortel_spin_lock_irqsave(&d->qlock);
    // The entry is cleared even for a buffer that stays with the product, since that one is freed
    // on its return.
    for (uint32_t i = 0; i < VLX_DSTG_BUFFERS; i++) {
        vlx_destage_buffer *b = d->buffers[i];
        if (b == nullptr)
            continue;
        bool handed = false;
        for (vlx_list_node *n = d->handed_list.next; n != nullptr && n != &d->handed_list; n = n->next)
            handed = handed || n == &b->link;
        if (!handed)
            free_buffer(d, b);
        d->buffers[i] = nullptr;
    }
    // Set under qlock along with the look at the count: a return comes either before and is no
    // longer counted, or after and finds the record orphaned. So just one side frees the record.
    d->orphaned = 1;
    const bool keep = d->handed_count > 0;
    vortel_spin_unlock_irqrestore(&d->qlock);
    if (!keep)
        free_record(d);
}

int create(vlx_log *log, vlx_destager **out)
{
    auto *d = static_cast<vlx_destager *>(kvlx_malloc(sizeof(vlx_destager)));
    if (d == nullptr)
        return -ENOMEM;
    kvlx_memset(d, 0, sizeof(*d));
    d->log = log;
    // A buffer of 65536 bytes with a payload of 4096 would hold 16 slots.
    d->capacity = (int32_t)(VLX_DSTG_BUFFER_BYTES / log->data_geom.payload);
    // Copied so that a buffer returned after the stop can be freed without touching the log.
    d->payload = log->data_geom.payload;
    d->eb = VLX_NO_EB;
    d->claimed = -1;
    d->state = VLX_DSTG_IDLE;
    // These bits are cleared below once buffers and requests exist, except the one for the missing
    // request, which stays until one is begun.
    d->wait = VLX_DSTG_W_NO_REQUEST | VLX_DSTG_W_NO_BUFFER | VLX_DSTG_W_NO_READ;
    vlx_list_init(&d->free_list);
    vlx_list_init(&d->ready_list);
    vlx_list_init(&d->handed_list);
    vlx_list_init(&d->returned_list);
    vortel_init_spin(&d->lock, "vlx_dstg");
    vortel_init_spin(&d->qlock, "vlx_dstgq");
    vortel_condvar_init(&d->cv, "vlx_dstg_cv");
    vortel_init_spin(&d->flag_lock, "vlx_dstg_lk");
    const uint32_t cap = (uint32_t)d->capacity;
    for (uint32_t i = 0; i < VLX_DSTG_BUFFERS; i++) {
        auto *b = static_cast<vlx_destage_buffer *>(kvlx_malloc(sizeof(vlx_destage_buffer)));
        if (b == nullptr) {
            destroy(d);
            return -ENOMEM;
        }
        kvlx_memset(b, 0, sizeof(*b));
        // Entered before its arrays are allocated, so destroy finds and frees it if one of them
        // fails.
        d->buffers[i] = b;
        // The return path finds the buffer through handle and the destager through owner.
        b->handle = b;
        b->owner = d;
        b->eb = VLX_NO_EB;
        b->first_pos = b->last_pos = -1;
        vlx_list_init(&b->link);
        b->data = static_cast<uint8_t *>(kvlx_vmalloc((size_t)cap * log->data_geom.payload));
        b->headers = static_cast<uint8_t *>(kvlx_vmalloc((size_t)cap * 16));
        b->sectors = static_cast<uint64_t *>(kvlx_vmalloc((size_t)cap * 8));
        if (b->data == nullptr || b->headers == nullptr || b->sectors == nullptr) {
            destroy(d);
            return -ENOMEM;
        }
        kvlx_memset(b->headers, 0, (size_t)cap * 16);
        // Bytes of 0xFF make every sector kNone.
        kvlx_memset(b->sectors, 0xFF, (size_t)cap * 8);
        vlx_list_add_tail(&b->link, &d->free_list);
        d->free_count++;
    }
    d->wait &= ~(VLX_DSTG_W_NO_BUFFER | VLX_DSTG_W_BUFFERS_OUT);
    d->free_requests = (int32_t)VLX_DSTG_READS;
    d->wait &= ~VLX_DSTG_W_NO_READ;
    *out = d;
    return 0;
}

vlx_destager *of(vlx_log *log) { return log != nullptr ? KVLX_LOAD(&log->destager) : nullptr; }

struct clean_walk {
    vlx_destager *d;
    vlx_destage_request *rec;
};

// Turns one mapped run into an erase block and a first packet and has vlx_destager_mark_clean do
// the rest. Addresses below VLX_PADDR_RESERVED are passed over as success.
int clean_run(uint64_t, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    auto *w = static_cast<clean_walk *>(arg);
    vlx_destager *d = w->d;
    vlx_log *log = d->log;
    if (addr < VLX_PADDR_RESERVED)
        return 0;
    vlx_destage_request *active = KVLX_LOAD(&d->active);
    if (active != nullptr && (uint32_t)active->packets_destaged <= (uint32_t)KVLX_LOAD(&w->rec->range_count))
        return -EAGAIN;
    const uint16_t eb = vlx_paddr_eb(log, addr);
    // Checked before the number is used as an index into log->states.
    if (!vlx_log_eb_in_range(log, eb)) {
        kvlx_print("<3>vlxerr %s: enumeratin range points to an erase block outside of log: %d\n",
                   vlx_log_dev_name(log), (int)eb);
        return -1;
    }
    if (KVLX_LOAD(&log->states[eb].proc.state) == VLX_LEB_PROC_DATA_INTEGRITY_FAIL)
        return -EIO;
    return vlx_destager_mark_clean(log, eb, vlx_paddr_packet(log, addr), (uint32_t)len, nullptr);
}

} // namespace

// The thread gets the record directly, while the entry points find it only once it is stored in
// the log. A second start is refused with -EINVAL.
int vlx_destager_start(vlx_log *log)
{
    if (log == nullptr || of(log) != nullptr)
        return -EINVAL;
    vlx_destager *d = nullptr;
    int rc = create(log, &d);
    if (rc != 0)
        return rc;
    const char *dev = log->device != nullptr ? vlx_device_name(log->device) : vlx_log_dev_name(log);
    vortel_kthread *t = vortel_create_kthread(destager_main, d, log->channel->pcidev, "%s-%s-destager", dev, log->name);
    if (vortel_kthread_failed(t)) {
        destroy(d);
        return -ENOMEM;
    }
    d->thread = t;
    KVLX_STORE(&log->destager, d);
    return 0;
}

int vlx_destager_nop_init(vlx_log *) { return 0; }

// The order matters: stop bit, wake-up, thread joined, reads back, entry calls gone, record freed.
// Each step removes one user of the record.
void vlx_destager_stop(vlx_log *log)
{
    vlx_destager *d = of(log);
    if (d == nullptr)
        return;
    set_control(d, VLX_DSTG_C_STOP);
    // A thread still waiting for the log to run sleeps on the log's state.
    vortel_spin_lock_irqsave(&log->state.lock);
    vortel_condvar_broadcast(&log->state.waiters);
    vortel_spin_unlock_irqrestore(&log->state.lock);
    vortel_spin_lock_irqsave(&d->flag_lock);
    while ((d->control & VLX_DSTG_C_STOPPED) == 0)
        vortel_condvar_wait(&d->cv, &d->flag_lock);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
    // Told, the thread still returns through this code: joined, it has left.
    vortel_kthread_join(d->thread);
    // The reads it issued complete into the record before it goes, and
    // their completions leave it: each still touches the record after it
    // counted its request free, up to its release of the flag lock.
    vortel_spin_lock_irqsave(&d->flag_lock);
    while (d->reads_out != 0)
        vortel_condvar_wait(&d->cv, &d->flag_lock);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
    // Calls of the entry points inside leave before the record goes; from
    // here on they find no destager and refuse.
    vortel_spin_lock_irqsave(&log->destager_gate);
    KVLX_STORE(&log->destager, static_cast<vlx_destager *>(nullptr));
    while (log->destager_calls != 0)
        vortel_condvar_wait(&log->destager_left, &log->destager_gate);
    vortel_spin_unlock_irqrestore(&log->destager_gate);
    destroy(d);
}

// Keeps the pointer, not a copy, so the request must stay in place while it is active. A second
// one meanwhile gets -EBUSY.
int vlx_destager_begin_request(vlx_log *log, vlx_destage_request *req)
{
    if (req == nullptr || req->kind > 1)
        return -EINVAL;
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return -EINVAL;
    vortel_spin_lock_irqsave(&d->lock);
    if (d->active != nullptr) {
        vortel_spin_unlock_irqrestore(&d->lock);
        vlx_destager_leave(log);
        return -EBUSY;
    }
    // Kind 0 starts with its counts at zero, kind 1 keeps those it came with. A buffer already
    // being filled moves over to the new request.
    if (req->kind == 0) {
        req->ebs_destaged = 0;
        req->packets_destaged = 0;
        if (d->fill != nullptr)
            d->fill->request = req;
    }
    // Stored before the wait bit falls, so the thread woken by that finds the request.
    KVLX_STORE(&d->active, req);
    clear_wait(d, VLX_DSTG_W_NO_REQUEST);
    vortel_spin_unlock_irqrestore(&d->lock);
    vlx_destager_leave(log);
    return 0;
}

int vlx_destager_update_request(vlx_log *log, const vlx_destage_request *params)
{
    if (params == nullptr)
        return -EINVAL;
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return -EINVAL;
    vortel_spin_lock_irqsave(&d->lock);
    vlx_destage_request *req = d->active;
    int rc = 0;
    if (req == nullptr || req->kind != params->kind) {
        rc = -EINVAL;
    } else {
        req->param = params->param;
        req->rate = params->rate;
        // A new budget takes effect at the end of the current block: 0 or 1 ends the request
        // there, -1 lets it run without limit.
        if (req->kind == 1)
            req->ebs_destaged = params->ebs_destaged;
        else
            req->budget = params->budget;
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    vlx_destager_signal(d);
    vlx_destager_leave(log);
    return rc;
}

// The buffer must be on the handed list, as it is taken off and counted down without a test. Its
// packets are left to the thread.
void vlx_destager_return_buffer(vlx_destage_buffer *buf)
{
    if (buf == nullptr || buf->handle == nullptr || buf->handle->owner == nullptr)
        return;
    vlx_destage_buffer *b = buf->handle;
    vlx_destager *d = b->owner;
    vortel_spin_lock_irqsave(&d->qlock);
    vlx_list_del_init(&b->link);
    d->handed_count--;
    if (d->orphaned) {
        // Back after the stop: freed here, and the record with the last.
        const bool last = d->handed_count == 0;
        // Copied under the lock: once that is dropped, the return of the last buffer may free the
        // record.
        const uint32_t cap = (uint32_t)d->capacity, payload = d->payload;
        vortel_spin_unlock_irqrestore(&d->qlock);
        free_buffer_sized(b, cap, payload);
        if (last)
            free_record(d);
        return;
    }
    vlx_list_add_tail(&b->link, &d->returned_list);
    d->returned_count++;
    vortel_spin_unlock_irqrestore(&d->qlock);
    set_control(d, VLX_DSTG_C_RETURNED);
}

void vlx_destager_clean_ranges(vlx_log *log, vlx_destage_request *rec)
{
    if (rec == nullptr || log == nullptr || log->device == nullptr || log->device->map == nullptr)
        return;
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return;
    // One pass over the ranges the record lists, and more passes only for
    // ranges it adds meanwhile: the walk never runs again over the same
    // entries, so it ends however the product keeps its count.
    int32_t done = 0;
    for (;;) {
        const int32_t count = KVLX_LOAD(&rec->range_count);
        if (count <= done)
            break;
        for (; done < count; done++) {
            // An entry takes 16 bytes, the first sector in bytes 0 to 7 and the length in bytes 8
            // to 11; entry 3 starts at byte 48.
            const uint8_t *e = static_cast<const uint8_t *>(rec->ranges) + (size_t)done * 16;
            uint64_t first = 0;
            uint32_t len = 0;
            kvlx_memcpy(&first, e, 8);
            kvlx_memcpy(&len, e + 8, 4);
            clean_walk w = {d, rec};
            const lrbtree_enum_ops ops = {clean_run, nullptr, nullptr};
            // An empty range is skipped and -ENOENT passes silently. Any other error is printed,
            // and the next range is still tried.
            const int rc = len != 0 ? md_tree_enumerate(log->device->map, first, len, &ops, &w, MD_TREE_ENUM_MERGE) : 0;
            if (rc != 0 && rc != -ENOENT)
                kvlx_print("<3>vlxerr %s: destager error %d during clean of dirty data\n", vlx_log_dev_name(log), rc);
        }
    }
    vlx_destager_leave(log);
}

// Writes to fixed places of the caller's record, which must hold at least 848 bytes: thresholds at
// 812 to 827, the newest block's sequence number at 832 and a zero at 840. Without log->gc the
// thresholds are left as they were.
void vlx_destager_stats_snapshot(vlx_log *log, void *record)
{
    if (log == nullptr || record == nullptr)
        return;
    auto *r = static_cast<uint8_t *>(record);
    if (log->gc != nullptr)
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t v = KVLX_LOAD(&log->gc->cache_thresholds[i]);
            kvlx_memcpy(r + 812 + 4 * i, &v, 4);
        }
    vortel_spin_lock_irqsave(&log->chain_lock);
    // The tail and its sequence number are read in one hold of the chain lock, so they belong
    // together. An empty log gives all ones.
    const uint64_t newest = log->tail != VLX_NO_EB ? log->states[log->tail].seq : ~0ull;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    kvlx_memcpy(r + 832, &newest, 8);
    const uint64_t zero = 0;
    kvlx_memcpy(r + 840, &zero, 8);
}

uint64_t vlx_destager_dirty_count(vlx_log *log)
{
    if (log == nullptr)
        return 0;
    // process_returned changes the totals under the same lock, so the sum does not catch its
    // changes half applied.
    vortel_spin_lock_irqsave(&log->counter_lock);
    const uint64_t n = vlx_cstate_counts_masked_sum(log->cache_age_total, VLX_CSTATE_DIRTY, VLX_CSTATE_DIRTY);
    vortel_spin_unlock_irqrestore(&log->counter_lock);
    return n;
}
