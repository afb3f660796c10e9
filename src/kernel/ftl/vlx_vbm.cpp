// Persisted validity bitmaps: the writer and its bookkeeping (see vlx_vbm.h).
// What touches the metadata map goes through the map's services the log
// holds (log->map_ops); the reload at attach is the map's own
// (vlx_vbm_map.cpp).
#include "ftl/vlx_vbm.h"

#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_inflight.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// A bitmap write in the request's private area: the in-flight node first.
struct vbm_write_ctx {
    vlx_inflight_node node;
    vlx_log *log;
    uint16_t eb;
    uint8_t pooled;
    uint64_t snapshot;
    uint8_t *buf;        // header, zeros up to the payload, the leaves
    uint32_t buf_bytes;
};
static_assert(sizeof(vbm_write_ctx) <= KELVANE_REQUEST_PRIV_BYTES, "bitmap write fits the private area");
vbm_write_ctx *ctx_of(kelvane_request *r) { return reinterpret_cast<vbm_write_ctx *>(r->priv); }

bool enabled(const vlx_log *log) { return log->info.persistent_trim != 0; }

vlx_leb_state *state_of(vlx_list_node *n) { return VLX_CONTAINER_OF(n, vlx_leb_state, vbm_link); }
uint16_t eb_of(const vlx_log *log, const vlx_leb_state *s) { return (uint16_t)(s - log->states); }

uint32_t run_bytes(const vlx_log *log)
{
    return log->data_geom.payload + vlx_vmap_leaves_per_eb(const_cast<vlx_log *>(log)) * 4096;
}

void reset_eb(vlx_log *log, uint16_t eb)
{
    vlx_leb_state *s = &log->states[eb];
    s->vbm_persisted = s->vbm_inflight = vlx_log_eb_position(log, eb, 0);
    s->vbm_holder = VLX_NO_EB;
    s->vbm_offset = 0;
    s->vbm_spare = 0;
}

void unlink_pending(vlx_leb_state *s)
{
    if (!vlx_list_unlinked(&s->vbm_link))
        vlx_list_del_init(&s->vbm_link);
    else
        vlx_list_init(&s->vbm_link);
}

// Keeps the pending list ordered by persisted position: s goes behind the
// last block, searching back from the tail, that is not newer.
void reposition(vlx_log *log, vlx_leb_state *s)
{
    unlink_pending(s);
    vlx_list_node *head = &log->vbm.pending;
    vlx_list_node *pos = head->prev;
    while (pos != head && state_of(pos)->vbm_persisted > s->vbm_persisted)
        pos = pos->prev;
    vlx_list_add_after(&s->vbm_link, pos);
}

uint32_t chain_blocks(const vlx_log *log) { return log->chain_count; }

void fail_log(vlx_log *log)
{
    if (vlx_log_state(log) != VLX_LOG_UNRECOVERABLE_ERROR)
        vlx_log_fail(log, 7, 0, 0);
}

int write_done(kelvane_request *r, vlx_list_node *)
{
    vbm_write_ctx *c = ctx_of(r);
    vlx_log *log = c->log;
    vlx_leb_state *s = &log->states[c->eb];
    int rc = r->group_status != 0 ? r->group_status : r->status;
    const uint64_t key = vlx_vbm_key(log, c->eb);
    const uint32_t packets = vlx_vbm_packets(log);
    const uint16_t at_eb = r->addr_eb;
    const uint64_t paddr = vlx_paddr_from_offset(log, at_eb, r->addr_offset);
    if (rc == 0) {
        rc = log->map_ops != nullptr ? log->map_ops->map_system(log, key, packets, paddr) : -EINVAL;
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: failed to update metadata for VBM data for LEB %u: %d\n", vlx_log_dev_name(log),
                       (unsigned)c->eb, rc);
    }
    if (rc == 0) {
        rc = vlx_vmap_mark_valid(log, at_eb, vlx_paddr_packet(log, paddr), packets);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n",
                       vlx_log_dev_name(log), (unsigned)at_eb, (unsigned)r->addr_offset, (unsigned)at_eb,
                       (unsigned)vlx_paddr_packet(log, paddr), (unsigned long)key, (unsigned long)(key + packets));
    }
    if (rc < 0) {
        vortel_request_print(r, "VBMFAIL: ", 0);
        fail_log(log);
    } else {
        vortel_spin_lock_irqsave(&log->chain_lock);
        s->vbm_persisted = c->snapshot;
        s->vbm_holder = at_eb;
        s->vbm_offset = r->addr_offset;
        if (!vlx_list_unlinked(&s->vbm_link))
            reposition(log, s);
        vortel_spin_unlock_irqrestore(&log->chain_lock);
    }
    KVLX_SUB_FETCH(&s->vbm_writes, 1);
    vlx_inflight_remove(log, &c->node);
    if (c->pooled) {
        vortel_spin_lock_irqsave(&log->chain_lock);
        log->vbm.pool[log->vbm.pool_count] = r;
        KVLX_STORE(&log->vbm.pool_count, log->vbm.pool_count + 1);
        vortel_spin_unlock_irqrestore(&log->chain_lock);
    } else if (c->buf != nullptr) {
        // A caller's request goes back to the channel: its buffer is ours.
        kvlx_vfree(c->buf, c->buf_bytes);
        c->buf = nullptr;
        c->buf_bytes = 0;
    }
    return 0;
}

// Where the append point stands, as a log position.
uint64_t append_position(vlx_log *log)
{
    vortel_channel *ch = log->channel;
    vortel_spin_lock_irqsave(&ch->app_lock);
    uint16_t eb = ch->ap_eb;
    const uint32_t off = ch->ap_offset;
    vortel_spin_unlock_irqrestore(&ch->app_lock);
    if (eb >= ch->geometry.num_erase_blocks || log->states[eb].seq == 0)
        eb = log->tail;
    if (eb == VLX_NO_EB)
        return 0;
    const uint64_t paddr = vlx_paddr_from_offset(log, eb, off);
    return vlx_log_eb_position(log, eb, vlx_paddr_packet(log, paddr));
}

// Builds and submits the write of eb's bitmap with r; the caller counted
// the write in flight and set the in-flight position. 0 once submitted, or
// the build's error with nothing submitted.
int build_and_submit(vlx_log *log, kelvane_request *r, uint16_t eb, uint64_t snapshot, bool pooled)
{
    vbm_write_ctx *c = ctx_of(r);
    const uint32_t bytes = run_bytes(log);
    if (c->buf == nullptr || c->buf_bytes < bytes) {
        if (c->buf != nullptr)
            kvlx_vfree(c->buf, c->buf_bytes);
        c->buf = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
        c->buf_bytes = c->buf != nullptr ? bytes : 0;
        if (c->buf == nullptr)
            return -ENOMEM;
    }
    uint8_t *buf = c->buf;
    kvlx_memset(buf, 0, log->data_geom.payload);
    vlx_put16(buf + 2, eb);
    vlx_put64(buf + 8, snapshot);
    // The leaves are copied: the write carries one consistent snapshot.
    const uint32_t leaves = vlx_vmap_leaves_per_eb(log);
    for (uint32_t j = 0; j < leaves; j++) {
        uint32_t *word = nullptr;
        int rc = vlx_vmap_eb_word(log, eb, j, &word);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: unable to get bitmap data block %d, error %d\n", vlx_log_dev_name(log), (int)j,
                       rc);
            return rc;
        }
        // Word by word with atomic loads: writers and the groomer set and
        // clear the words meanwhile, atomically.
        uint8_t *to = buf + log->data_geom.payload + j * 4096;
        for (uint32_t k = 0; k < 4096 / 4; k++) {
            const uint32_t v = KVLX_LOAD_RELAXED(&word[k]);
            kvlx_memcpy(to + k * 4, &v, 4);
        }
    }
    const uint64_t key = vlx_vbm_key(log, eb);
    const uint32_t packets = vlx_vbm_packets(log);
    vortel_request_set_append(r, 3);
    vortel_request_set_packet_write(r, log->actx.packet_format, VLX_PKT_NOTE, packets, key);
    r->packet_count = packets;
    // Written without the atomic-group flags: its packets keep opcode 0xA0,
    // as reads of the keys expect, and a run cut short is dropped at attach
    // all the same.
    kvlx_sgl_reset(r->sgl);
    int rc = kvlx_sgl_map_bytes(r->sgl, buf, bytes);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: unable to map bitmap header for DMA, error %d\n", vlx_log_dev_name(log), rc);
        return rc;
    }
    c->node.first = key;
    c->node.count = packets;
    vlx_list_init(&c->node.link);
    c->log = log;
    c->eb = eb;
    c->pooled = pooled ? 1 : 0;
    c->snapshot = snapshot;
    r->callback = write_done;
    r->cb_arg = nullptr;
    if (pooled)
        r->flags |= KELVANE_RF_SUBMITTER_FREES;
    // The submission queues the request whatever it returns (on a failed
    // channel it is completed with the error): from here on it is the
    // completion's to give back, and a caller that took an error for
    // "nothing submitted" would give it back a second time.
    (void)vlx_inflight_insert_and_submit(log, r);
    return 0;
}

// The build failed: the in-flight position goes back when it is still this
// write's, and the write is no longer counted.
void undo(vlx_log *log, uint16_t eb, uint64_t snapshot)
{
    vlx_leb_state *s = &log->states[eb];
    vortel_spin_lock_irqsave(&log->chain_lock);
    if (s->vbm_inflight == snapshot)
        s->vbm_inflight = s->vbm_persisted;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    KVLX_SUB_FETCH(&s->vbm_writes, 1);
}

} // namespace

uint64_t vlx_log_eb_position(const vlx_log *log, uint16_t eb, uint32_t packet)
{
    return ((log->states[eb].seq & 0xFFFFFFFFFFull) << 24) | (packet & 0xFFFFFF);
}

uint64_t vlx_vbm_key(const vlx_log *log, uint16_t eb) { return VLX_KEY_VBM + (uint64_t)eb * log->eb_table.sectors; }
uint32_t vlx_vbm_packets(const vlx_log *log) { return log->eb_table.sectors > 0 ? log->eb_table.sectors - 1 : 0; }

void vlx_vbm_init(vlx_log *log)
{
    vlx_vbm_writer *w = &log->vbm;
    kvlx_memset(w, 0, sizeof(*w));
    w->cursor = VLX_NO_EB;
    w->batch = VLX_VBM_BATCH;
    vlx_list_init(&w->pending);
    w->pool_ready = 1;
    w->inited = 1;
    for (uint32_t e = 0; e < log->channel->geometry.num_erase_blocks; e++) {
        vlx_list_init(&log->states[e].vbm_link);
        KVLX_STORE(&log->states[e].vbm_writes, 0);
        reset_eb(log, (uint16_t)e);
    }
}

int vlx_vbm_prealloc_requests(vlx_log *log)
{
    vlx_vbm_writer *w = &log->vbm;
    if (!w->inited)
        vlx_vbm_init(log);
    if (enabled(log)) {
        for (uint32_t i = 0; i < VLX_VBM_POOL; i++) {
            vortel_ioctx *io = vortel_request_alloc(log->channel, VORTEL_ALLOC_WAIT);
            if (io == nullptr) {
                vlx_vbm_free_requests(log);
                return -ENOMEM;
            }
            kvlx_memset(io->request->priv, 0, sizeof(vbm_write_ctx));
            w->pool[w->pool_count] = io->request;
            KVLX_STORE(&w->pool_count, w->pool_count + 1);
            w->pool_total++;
        }
        w->pool_ready = 1;
    }
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint32_t n = 0;
    for (uint16_t eb = log->head; eb != VLX_NO_EB && n <= log->eb_count; eb = log->states[eb].next, n++) {
        unlink_pending(&log->states[eb]);
        vlx_list_add_tail(&log->states[eb].vbm_link, &w->pending);
    }
    vlx_vbm_compute_target(log, chain_blocks(log));
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return 0;
}

void vlx_vbm_free_requests(vlx_log *log)
{
    vlx_vbm_writer *w = &log->vbm;
    if (!w->pool_ready)
        return;
    (void)vlx_vbm_wait_idle(log);
    for (uint32_t i = 0; i < w->pool_count; i++) {
        kelvane_request *r = w->pool[i];
        vbm_write_ctx *c = ctx_of(r);
        if (c->buf != nullptr)
            kvlx_vfree(c->buf, c->buf_bytes);
        c->buf = nullptr;
        vortel_request_free(r);
        w->pool[i] = nullptr;
    }
    w->pool_count = 0;
    w->pool_total = 0;
    w->pool_ready = 0;
}

int vlx_vbm_wait_idle(vlx_log *log)
{
    vlx_vbm_writer *w = &log->vbm;
    // Writes still in flight come back to the pool when they complete (a
    // failed channel completes them with an error).
    for (int i = 0; i < 10000 && KVLX_LOAD(&w->pool_count) < w->pool_total; i++)
        kvlx_msleep(1);
    return KVLX_LOAD(&w->pool_count) < w->pool_total ? -ETIMEDOUT : 0;
}

uint64_t vlx_vbm_compute_target(vlx_log *log, uint32_t n)
{
    vlx_vbm_writer *w = &log->vbm;
    if (w->cursor == VLX_NO_EB) {
        w->cursor = log->head;
        w->cursor_count = 0;
    }
    if (w->cursor == VLX_NO_EB) {
        w->target = 0;
        return 0;
    }
    const uint32_t limit = (n % 2 == 0) ? n / 2 : (n - 1) / 2;
    while (w->cursor_count < limit && log->states[w->cursor].next != VLX_NO_EB) {
        w->cursor = log->states[w->cursor].next;
        w->cursor_count++;
    }
    uint64_t t = vlx_log_eb_position(log, w->cursor, n % 2 == 0 ? 0 : (log->eb_packets + 1) / 2);
    if (w->cursor == log->tail && log->states[w->cursor].vbm_persisted < t)
        t = log->states[w->cursor].vbm_persisted;
    w->target = t;
    return t;
}

void vlx_vbm_eb_added(vlx_log *log, uint16_t eb)
{
    if (!log->vbm.inited)
        return;
    reset_eb(log, eb);
    vlx_leb_state *s = &log->states[eb];
    unlink_pending(s);
    vlx_list_add_tail(&s->vbm_link, &log->vbm.pending);
    vlx_vbm_compute_target(log, chain_blocks(log));
}

void vlx_vbm_eb_released(vlx_log *log, uint16_t eb, int run_writer)
{
    vlx_vbm_writer *w = &log->vbm;
    if (!w->inited)
        return;
    vortel_spin_lock_irqsave(&log->chain_lock);
    if (w->cursor != VLX_NO_EB) {
        if (log->states[eb].seq < log->states[w->cursor].seq) {
            if (w->cursor_count > 0)
                w->cursor_count--;
        } else if (eb == w->cursor) {
            w->cursor = log->states[eb].next;
        }
    }
    const uint32_t n = chain_blocks(log);
    vlx_vbm_compute_target(log, n > 0 ? n - 1 : 0);
    unlink_pending(&log->states[eb]);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    if (run_writer)
        vlx_vbm_write_pass(log);
}

void vlx_vbm_write_pass(vlx_log *log)
{
    vlx_vbm_writer *w = &log->vbm;
    if (!enabled(log) || !w->inited)
        return;
    for (uint32_t i = 0; i < w->batch; i++) {
        vortel_spin_lock_irqsave(&log->chain_lock);
        if (vlx_list_empty(&w->pending) || w->pool_count == 0) {
            vortel_spin_unlock_irqrestore(&log->chain_lock);
            return;
        }
        // The oldest block without a write under way (a block keeps its
        // place until its write completes).
        vlx_list_node *n = w->pending.next;
        while (n != &w->pending && KVLX_LOAD(&state_of(n)->vbm_writes) != 0)
            n = n->next;
        vlx_leb_state *s = n != &w->pending ? state_of(n) : nullptr;
        if (s == nullptr || s->vbm_inflight >= w->target) {
            vortel_spin_unlock_irqrestore(&log->chain_lock);
            return;
        }
        KVLX_STORE(&w->pool_count, w->pool_count - 1);
        kelvane_request *r = w->pool[w->pool_count];
        const uint16_t eb = eb_of(log, s);
        const uint64_t snapshot = append_position(log);
        s->vbm_inflight = snapshot;
        KVLX_ADD_FETCH(&s->vbm_writes, 1);
        vortel_spin_unlock_irqrestore(&log->chain_lock);

        vbm_write_ctx *c = ctx_of(r);
        uint8_t *buf = c->buf;
        const uint32_t buf_bytes = c->buf_bytes;
        // A fresh request of its own: one member, not done.
        vortel_request_reset(r);
        r->member_count = 1;
        if (r->ioctx != nullptr)
            r->ioctx->done = 0;
        c->buf = buf;
        c->buf_bytes = buf_bytes;
        const int rc = build_and_submit(log, r, eb, snapshot, true);
        if (rc != 0) {
            // Nothing was submitted: the request goes back to the pool and
            // the pass goes on (the failed build counts toward the batch).
            undo(log, eb, snapshot);
            vortel_spin_lock_irqsave(&log->chain_lock);
            w->pool[w->pool_count] = r;
            KVLX_STORE(&w->pool_count, w->pool_count + 1);
            vortel_spin_unlock_irqrestore(&log->chain_lock);
        }
    }
}

int vlx_vbm_write_one(vlx_log *log, kelvane_request *req, uint16_t eb)
{
    if (!enabled(log))
        return -EOPNOTSUPP;
    vlx_leb_state *s = &log->states[eb];
    vortel_spin_lock_irqsave(&log->chain_lock);
    const uint64_t snapshot = append_position(log);
    s->vbm_inflight = snapshot;
    KVLX_ADD_FETCH(&s->vbm_writes, 1);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    vbm_write_ctx *c = ctx_of(req);
    c->buf = nullptr;
    c->buf_bytes = 0;
    const int rc = build_and_submit(log, req, eb, snapshot, false);
    if (rc != 0) {
        undo(log, eb, snapshot);
        if (c->buf != nullptr)
            kvlx_vfree(c->buf, c->buf_bytes);
        c->buf = nullptr;
        c->buf_bytes = 0;
    }
    return rc;
}

void vlx_vbm_eb_reset(vlx_log *log, uint16_t eb) { reset_eb(log, eb); }

void vlx_vbm_request_pass(vlx_log *log) { KVLX_ADD_FETCH(&log->vbm.passes, 1ull); }

void vlx_vbm_sort_pending(vlx_log *log)
{
    vortel_spin_lock_irqsave(&log->chain_lock);
    vlx_list_node sorted;
    vlx_list_init(&sorted);
    vlx_list_node *head = &log->vbm.pending;
    while (!vlx_list_empty(head)) {
        vlx_leb_state *s = state_of(head->next);
        vlx_list_del_init(&s->vbm_link);
        // Insertion behind the last not newer keeps equal positions in order.
        vlx_list_node *pos = sorted.prev;
        while (pos != &sorted && state_of(pos)->vbm_persisted > s->vbm_persisted)
            pos = pos->prev;
        vlx_list_add_after(&s->vbm_link, pos);
    }
    vlx_list_splice_tail(&sorted, head);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
}

int vlx_vbm_eb_writing(vlx_log *log, uint16_t eb) { return KVLX_LOAD(&log->states[eb].vbm_writes) != 0 ? 1 : 0; }

int vlx_vbm_eb_erase(vlx_log *log, uint16_t eb)
{
    if (!enabled(log))
        return 0;
    int rc = log->map_ops != nullptr ? log->map_ops->unmap_system(log, vlx_vbm_key(log, eb), vlx_vbm_packets(log))
                                     : -EINVAL;
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: failed to invalidate VBM metadata: %d\n", vlx_log_dev_name(log), rc);
        fail_log(log);
        return rc;
    }
    vlx_leb_state *s = &log->states[eb];
    vortel_spin_lock_irqsave(&log->chain_lock);
    s->vbm_holder = VLX_NO_EB;
    s->vbm_offset = 0;
    s->vbm_persisted = 0;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return 0;
}

int vlx_vbm_older_than(vlx_log *log, uint64_t position)
{
    if (!enabled(log))
        return 0;
    vortel_spin_lock_irqsave(&log->chain_lock);
    const bool older =
        vlx_list_empty(&log->vbm.pending) || state_of(log->vbm.pending.next)->vbm_persisted < position;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return older ? 1 : 0;
}
