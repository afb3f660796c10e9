// The groomer's writing: classified runs grouped into preallocated write
// requests by packet class, cut where a host write is in flight or the
// sector no longer maps to the moved-from packet, submitted as one batch
// under the log's submission-order lock and an issue hold, and remapped on
// completion only where the map still points at the old copies.
#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_inflight.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_vbm.h"

const vlx_groom_slot_ops vlx_groom_slot_iterator = {vlx_groom_slot_rewind, vlx_groom_slot_next_index,
                                                    vlx_groom_slot_next_packet};

namespace {

// The test seam, read once: it is stored while the thread runs.
void call_hook(vlx_groomer *g, int point)
{
    void (*hook)(vlx_groomer *, int) = KVLX_LOAD(&vlx_groomer_hook);
    if (hook != nullptr)
        hook(g, point);
}

// Packet classes: the first row whose class is 0 or the packet's and whose
// key range holds its key.
constexpr uint32_t kConsecutive = 0x01;
constexpr uint32_t kShares = 0x02;
constexpr uint32_t kInFlight = 0x04;
constexpr uint32_t kDitchable = 0x80;

struct class_row {
    uint8_t cls;
    uint32_t flags;
    uint64_t lo, hi;
};
constexpr class_row kRows[5] = {
    {0x90, 0x87, 0, 1ull << 48},
    {0xA0, 0x07, 0xFFFFFFFFF70000ull, 0xFFFFFFFFF90000ull},
    {0xA0, 0x07, 0xFFFFFFFAF5C000ull, 0xFFFFFFFAF60000ull},
    {0xA0, 0x05, 0xFFFFFFFEF70000ull, 0xFFFFFFFFF70000ull},
    {0x00, 0x00, 0, 0xFFFFFFFFFFFFFFull},
};
constexpr int kRowBitmap = 3;
// Bitmap blocks one batch writes again at most.
constexpr uint32_t kBitmapsPerBatch = 8;

int row_of(const vlx_groom_slot *s)
{
    for (int r = 0; r < 5; r++) {
        const class_row &c = kRows[r];
        if ((c.cls == 0 || c.cls == s->opcode) && s->key >= c.lo && s->key < c.hi)
            return r;
    }
    return 4;
}

vlx_groom_write_ctx *write_ctx(kelvane_request *r) { return reinterpret_cast<vlx_groom_write_ctx *>(r->priv); }

uint32_t nxt(const vlx_groomer *g, uint32_t i) { return (i + 1) % g->slots; }
uint32_t add(const vlx_groomer *g, uint32_t i, uint32_t n) { return (i + n) % g->slots; }

// 4 KiB pages that the buffer bytes of n slots from slot i touch.
uint32_t pages_of(const vlx_groomer *g, uint32_t i, uint32_t n)
{
    uint32_t pages = 0;
    uint32_t left = n;
    while (left != 0) {
        const uint32_t piece = i + left > g->slots ? g->slots - i : left;
        const uint64_t a = (uint64_t)i * g->packet_bytes;
        const uint64_t b = a + (uint64_t)piece * g->packet_bytes;
        pages += (uint32_t)((b + 4095) / 4096 - a / 4096);
        left -= piece;
        i = 0;
    }
    return pages;
}

int map_slots(vlx_groomer *g, kvlx_sgl *sgl, uint32_t i, uint32_t n)
{
    uint32_t left = n;
    while (left != 0) {
        const uint32_t piece = i + left > g->slots ? g->slots - i : left;
        int rc = kvlx_sgl_map_bytes(sgl, g->staging + (uint64_t)i * g->packet_bytes, piece * g->packet_bytes);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: sgl map failed: %s: %d %d %p %d\n", vlx_groomer_card(g), ivlx_strerror(rc),
                       (int)g->page_budget, 0, (void *)(g->staging + (uint64_t)i * g->packet_bytes),
                       (int)(piece * g->packet_bytes));
            return rc;
        }
        left -= piece;
        i = 0;
    }
    return 0;
}

kelvane_request *take_free(vlx_groomer *g)
{
    if (vlx_list_empty(&g->free_reqs))
        return nullptr;
    kelvane_request *r = VLX_CONTAINER_OF(g->free_reqs.next, kelvane_request, qlink);
    vlx_list_del_init(&r->qlink);
    g->free_count--;
    vlx_groom_write_ctx *w = write_ctx(r);
    kvlx_memset(w, 0, sizeof(*w));
    vlx_list_init(&w->link);
    w->g = g;
    w->logical_cluster_count = -1;
    return r;
}

bool start_request(vlx_groomer *g, uint32_t at)
{
    if (g->assembling != nullptr)
        return true;
    kelvane_request *r = take_free(g);
    if (r == nullptr)
        return false;
    g->assembling = r;
    g->assembling_pages = g->page_budget;
    vlx_groom_write_ctx *w = write_ctx(r);
    w->start = w->end = at;
    return true;
}

int32_t count_runs(vlx_groomer *g, const vlx_groom_write_ctx *w)
{
    int32_t n = 0;
    for (uint32_t i = w->start; i != w->end; i = g->slot[i].next_run_copy)
        if (!g->slot[i].skip_copy)
            n++;
    return n;
}

void issue(vlx_groomer *g)
{
    kelvane_request *r = g->assembling;
    if (r == nullptr)
        return;
    g->assembling = nullptr;
    vlx_groom_write_ctx *w = write_ctx(r);
    if (w->total_packets == 0) {
        // Only passed-over slots joined it: they are free once every older
        // write is done, and the request goes back to the free list.
        if (w->start != w->end) {
            if (vlx_list_empty(&g->writes)) {
                g->last_free_slot = w->end;
            } else {
                vlx_groom_write_ctx *newest = VLX_CONTAINER_OF(g->writes.next, vlx_groom_write_ctx, link);
                newest->end_write_slot_total = w->end;
            }
        }
        vlx_list_add_head(&r->qlink, &g->free_reqs);
        g->free_count++;
        return;
    }
    vlx_log *log = g->log;
    vortel_request_set_append(r, 3);
    r->op = KELVANE_OP_RAW_PACKETS;
    kvlx_memcpy(r->packet_format, g->write_format, sizeof(r->packet_format));
    r->size = w->total_packets * g->packet_bytes;
    r->packet_count = w->total_packets;
    r->header_kind = VLX_PKT_DATA;
    r->callback = vlx_groomer_write_callback;
    r->cb_arg = g;
    r->cb_value = (int32_t)VLX_GROOM_WRITE_KIND;
    r->flags |= VLX_GROOM_RF_WRITE | KELVANE_RF_GROOM_SLOT;
    w->logical_cluster_count = count_runs(g, w);
    w->end_write_slot_total = w->end;
    w->has_release = 1;
    vlx_list_add_head(&w->link, &g->writes);
    w->my_id = g->writes_issued++;
    vlx_list_add_tail(&r->qlink, &g->ready);
    (void)log;
}

// Dead slots from i up to (not including) j, as one run the writes pass
// over.
void add_dead(vlx_groomer *g, uint32_t i, uint32_t j)
{
    vlx_groom_write_ctx *w = write_ctx(g->assembling);
    vlx_groom_slot *s = &g->slot[i];
    KVLX_STORE(&s->skip, 1u);
    s->next_run = s->next_run_copy = j;
    s->skip_copy = 1;
    w->end = j;
    g->next_write_slot = j;
}

// A live run of n slots from i: 0, or -1 when the request's pages ran out
// first (the run was split; the rest stays for the next request).
int add_run(vlx_groomer *g, uint32_t i, uint32_t n, uint32_t *taken)
{
    vlx_groom_write_ctx *w = write_ctx(g->assembling);
    uint32_t m = n;
    while (m > 0 && pages_of(g, i, m) > g->assembling_pages)
        m--;
    *taken = m;
    if (m == 0)
        return -1;
    if (map_slots(g, g->assembling->sgl, i, m) != 0)
        return -2;
    g->assembling_pages -= pages_of(g, i, m);
    const uint32_t j = add(g, i, m);
    vlx_groom_slot *s = &g->slot[i];
    s->next_run = s->next_run_copy = j;
    s->skip_copy = 0;
    w->end = j;
    w->total_packets += m;
    g->next_write_slot = j;
    return m < n ? -1 : 0;
}

// Where the map no longer points at a slot's packet, the slot is skipped:
// a host write completed since it was filled. Runs of consecutive keys and
// packets are asked in one lookup. Called without the slot lock, under the
// submission-order lock.
void cut_unmapped(vlx_groomer *g, uint32_t from, uint32_t to)
{
    vlx_log *log = g->log;
    vlx_device *dev = log->device;
    if (dev == nullptr || dev->map == nullptr || dev->map_ops == nullptr)
        return;
    uint32_t bits[VLX_GROOM_MAX_RUN / 32];
    uint32_t i = from;
    while (i != to) {
        vlx_groom_slot *s = &g->slot[i];
        const int row = KVLX_LOAD(&s->skip) ? -1 : row_of(s);
        if (row < 0 || !(kRows[row].flags & kInFlight) || row == kRowBitmap) {
            i = nxt(g, i);
            continue;
        }
        uint32_t n = 1;
        uint32_t j = nxt(g, i);
        while (j != to && n < VLX_GROOM_MAX_RUN && !KVLX_LOAD(&g->slot[j].skip) && g->slot[j].opcode == s->opcode &&
               g->slot[j].key == s->key + n && g->slot[j].packet == s->packet + n && row_of(&g->slot[j]) == row) {
            n++;
            j = nxt(g, j);
        }
        const uint64_t old = vlx_paddr_make(log, g->eb, s->packet);
        if (dev->map_ops->points_at(dev->map, s->key, n, old, bits) == 0) {
            vortel_spin_lock_irqsave(&g->lock);
            for (uint32_t k = 0; k < n; k++)
                if (!(bits[k / 32] & (1u << (k % 32))))
                    KVLX_STORE(&g->slot[add(g, i, k)].skip, 1u);
            vortel_spin_unlock_irqrestore(&g->lock);
        }
        i = j;
    }
}

// A slot of a ditchable run that ditching may still drop: clean when it
// was filled and not passed over by an earlier try.
bool ditch_candidate(vlx_log *log, const vlx_groom_slot *s) { return !s->kept && vlx_cstate_is_clean(log, s->cstate); }

// Drops the n clean slots from slot i (an unskipped run of consecutive keys
// and packets) instead of writing them, piece by piece within one storage
// unit, where the unit holds its reserved minimum. Called and returning
// with the slot lock held; released meanwhile. Each slot is then either
// skipped (its mapping went: the replacement callback marks it stale) or
// kept for writing, found dirty where it was. -1 when the log failed.
int ditch_run(vlx_groomer *g, uint32_t i, uint32_t n)
{
    vlx_log *log = g->log;
    vlx_device *dev = log->device;
    const uint64_t key = g->slot[i].key;
    const uint32_t packet = g->slot[i].packet;
    const uint64_t limit = ((log->states[g->eb].seq & 0xFFFFFFFFFFull) << 24) + 0xFFFFFF;
    uint32_t removed[VLX_GROOM_MAX_RUN / 32], dirty[VLX_GROOM_MAX_RUN / 32];
    int result = 0;
    vortel_spin_unlock_irqrestore(&g->lock);
    call_hook(g, VLX_GRM_HOOK_DITCH);
    for (uint32_t done = 0; done < n;) {
        const uint64_t first = key + done;
        const uint32_t len = (uint32_t)dev->map_ops->unit_span(dev, first, n - done);
        if (!dev->map_ops->reserve_reached(dev, first)) {
            vortel_spin_lock_irqsave(&g->lock);
            for (uint32_t k = done; k < done + len; k++)
                g->slot[add(g, i, k)].kept = 1;
            vortel_spin_unlock_irqrestore(&g->lock);
            done += len;
            continue;
        }
        vlx_release_ctx rctx = {VLX_RELEASE_GROOM_DITCH, nullptr};
        int64_t net = 0;
        int rc = dev->map_ops->ditch(dev->map, first, len, vlx_paddr_make(log, g->eb, packet + done), limit, removed,
                                     dirty, &net, &rctx);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Groomer failed to ditch sectors for range start %lu len %lu (%d)\n",
                       vlx_groomer_card(g), (unsigned long)first, (unsigned long)len, rc);
            vlx_log_fail(log, 7, 0, 0);
            result = -1;
            break;
        }
        rc = net != 0 ? dev->map_ops->account(dev, first, len, net, 1) : 0;
        if (rc != 0 && rc != -ENXIO) {
            kvlx_print("<3>vlxerr %s: Groomer failed to update VSU accounting: %d\n", vlx_groomer_card(g), rc);
            vlx_log_fail(log, 7, 0, 0);
            result = -1;
            break;
        }
        vortel_spin_lock_irqsave(&g->lock);
        for (uint32_t k = 0; k < len; k++) {
            vlx_groom_slot *s = &g->slot[add(g, i, done + k)];
            if (removed[k / 32] & (1u << (k % 32))) {
                KVLX_STORE(&s->skip, 1u);
                continue;
            }
            s->kept = 1;
            // Found dirty: it moves with the state it holds now.
            uint8_t now = 0;
            if (dirty[k / 32] & (1u << (k % 32)))
                s->cstate = vlx_cstate_read(log, g->eb, packet + done + k, 1, &now) == 0
                                ? now
                                : (uint8_t)(s->cstate | VLX_CSTATE_DIRTY);
        }
        vortel_spin_unlock_irqrestore(&g->lock);
        done += len;
    }
    vortel_spin_lock_irqsave(&g->lock);
    return result;
}

} // namespace

bool vlx_groomer_can_write(vlx_groomer *g)
{
    if (g->eb == VLX_NO_EB || vlx_groomer_log_failed(g) || g->aborting)
        return false;
    const uint32_t ready = vlx_groomer_ring_dist(g, g->next_write_slot, g->first_valid_slot);
    if (g->phase == VLX_GRM_PHASE_WRITING_REST)
        return true;
    return (g->slots > g->max_read_pkts + 1 && ready >= g->slots - g->max_read_pkts - 1) ||
           (ready >= g->slots / 3 && ready > 0);
}

int vlx_groomer_top_up(vlx_groomer *g)
{
    vortel_channel *ch = g->log->channel;
    while (g->free_count < g->request_target) {
        vortel_spin_unlock_irqrestore(&g->lock);
        vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        vortel_spin_lock_irqsave(&g->lock);
        if (io == nullptr) {
            kvlx_print("<3>vlxerr %s: groomer write cannot allocate ctx\n", vlx_groomer_card(g));
            vlx_groomer_abandon_locked(g);
            return -ENOMEM;
        }
        vlx_list_add_tail(&io->request->qlink, &g->free_reqs);
        g->free_count++;
    }
    return 0;
}

void vlx_groomer_free_requests(vlx_groomer *g)
{
    if (g->free_reqs.next == nullptr)
        return;
    if (g->assembling != nullptr) {
        vortel_request_free(g->assembling);
        g->assembling = nullptr;
    }
    while (!vlx_list_empty(&g->free_reqs)) {
        kelvane_request *r = VLX_CONTAINER_OF(g->free_reqs.next, kelvane_request, qlink);
        vlx_list_del_init(&r->qlink);
        vortel_request_free(r);
    }
    while (!vlx_list_empty(&g->ready)) {
        kelvane_request *r = VLX_CONTAINER_OF(g->ready.next, kelvane_request, qlink);
        vlx_list_del_init(&r->qlink);
        vortel_request_free(r);
    }
    g->free_count = 0;
}

void vlx_groomer_write_step(vlx_groomer *g)
{
    vlx_log *log = g->log;
    vortel_channel *ch = log->channel;
    if (g->phase == VLX_GRM_PHASE_WRITING_REST && g->next_write_slot == g->first_valid_slot) {
        vlx_groomer_update_phase(g);
        return;
    }
    // Write boundary: the last run the reads saw may go on, unless enough
    // is held back or every read is in.
    if (vlx_groomer_ring_dist(g, g->next_logical, g->first_valid_slot) >= g->max_write_batch ||
        g->phase == VLX_GRM_PHASE_WRITING_REST)
        g->next_logical = g->first_valid_slot;
    const uint32_t from = g->next_write_slot, to = g->next_logical;
    if (from == to)
        return;
    vortel_spin_unlock_irqrestore(&g->lock);
    call_hook(g, VLX_GRM_HOOK_BUILD);
    kelvane_issue_hold(ch);
    // A host write is now either in flight (cut below), or completed (its
    // sector no longer maps here), or is linked after this batch is queued.
    vortel_mutex_lock(&log->submit_lock);
    cut_unmapped(g, from, to);
    vortel_spin_lock_irqsave(&g->lock);
    bool stalled = false;
    // Bitmap blocks of the victim are written again from memory once the
    // batch is out: the bitmap write takes the submission-order lock itself
    // and may sleep, so it runs with no lock held.
    uint16_t bitmaps[kBitmapsPerBatch];
    uint32_t nbitmaps = 0;
    uint32_t i = g->next_write_slot;
    while (i != to && !stalled) {
        if (!start_request(g, i)) {
            stalled = true;
            break;
        }
        vlx_groom_slot *s = &g->slot[i];
        if (KVLX_LOAD(&s->skip)) {
            uint32_t j = nxt(g, i);
            while (j != to && KVLX_LOAD(&g->slot[j].skip))
                j = nxt(g, j);
            add_dead(g, i, j);
            i = j;
            continue;
        }
        const int row = row_of(s);
        const class_row &c = kRows[row];
        vlx_groom_write_ctx *w = write_ctx(g->assembling);
        if (!(c.flags & kShares) && w->start != w->end) {
            issue(g);
            continue;
        }
        uint32_t n = 1;
        uint32_t j = nxt(g, i);
        if (c.flags & kConsecutive) {
            while (j != to && n < VLX_GROOM_MAX_RUN && !KVLX_LOAD(&g->slot[j].skip) && g->slot[j].opcode == s->opcode &&
                   row_of(&g->slot[j]) == row && g->slot[j].key == s->key + n &&
                   g->slot[j].packet == s->packet + n) {
                n++;
                j = nxt(g, j);
            }
        }
        if ((c.flags & kDitchable) && g->ditch && log->info.cache_format && log->device != nullptr &&
            log->device->map_ops != nullptr) {
            // Clean cached data the backing store holds is dropped, not
            // copied: the leading clean slots of the run go (or are kept),
            // and the walk looks at the run again; a run that starts with a
            // slot to keep is written up to its first candidate.
            uint32_t d = 0;
            while (d < n && ditch_candidate(log, &g->slot[add(g, i, d)]))
                d++;
            if (d != 0) {
                if (ditch_run(g, i, d) != 0) {
                    stalled = true;
                    break;
                }
                continue;
            }
            while (d < n && !ditch_candidate(log, &g->slot[add(g, i, d)]))
                d++;
            n = d;
            j = add(g, i, n);
        }
        if (row == kRowBitmap) {
            // Bitmap blocks are not copied. The old packets stay valid until
            // the new bitmap lands; a bitmap not written is moved by the
            // next pass.
            if (nbitmaps == kBitmapsPerBatch)
                break;
            const uint32_t per = log->eb_table.sectors != 0 ? log->eb_table.sectors : 1;
            for (uint32_t k = 0; k < n; k++) {
                const uint64_t key = g->slot[add(g, i, k)].key;
                const uint16_t eb = (uint16_t)((key - VLX_KEY_VBM) / per);
                if (nbitmaps > 0 && bitmaps[nbitmaps - 1] == eb)
                    continue;
                if (nbitmaps == kBitmapsPerBatch) {
                    j = add(g, i, k);
                    break;
                }
                bitmaps[nbitmaps++] = eb;
            }
            add_dead(g, i, j);
            i = j;
            continue;
        }
        if (c.flags & kInFlight) {
            uint64_t off = 0;
            const uint64_t ov = vlx_inflight_find_overlap(&log->inflight, s->key, n, &off);
            if (ov != 0) {
                // The newer write supersedes the overlapped packets.
                for (uint64_t k = off; k < off + ov && k < n; k++)
                    KVLX_STORE(&g->slot[add(g, i, (uint32_t)k)].skip, 1u);
                if (off == 0)
                    continue;
                n = (uint32_t)off;
            }
        }
        uint32_t taken = 0;
        const int rc = add_run(g, i, n, &taken);
        if (rc == -2) {
            vlx_groomer_abandon_locked(g);
            stalled = true;
            break;
        }
        i = add(g, i, taken);
        if (rc == -1 || g->assembling_pages == 0 || !(c.flags & kShares))
            issue(g);
    }
    issue(g);
    // Slots passed over with no request at all are free at once when no
    // write is outstanding.
    vortel_spin_unlock_irqrestore(&g->lock);
    while (!vlx_list_empty(&g->ready)) {
        kelvane_request *r = VLX_CONTAINER_OF(g->ready.next, kelvane_request, qlink);
        vlx_list_del_init(&r->qlink);
        if (vortel_request_submit(r) != 0) {
            vortel_spin_lock_irqsave(&g->lock);
            vlx_groomer_dump(g);
            vortel_spin_unlock_irqrestore(&g->lock);
        }
    }
    vortel_mutex_unlock(&log->submit_lock);
    call_hook(g, VLX_GRM_HOOK_QUEUED);
    kelvane_issue_release(ch);
    for (uint32_t k = 0; k < nbitmaps; k++) {
        vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        if (io == nullptr)
            break;
        // The completion frees a request it was handed; one never
        // submitted goes back here.
        if (vlx_vbm_write_one(log, io->request, bitmaps[k]) != 0)
            vortel_request_free(io->request);
    }
    vortel_spin_lock_irqsave(&g->lock);
    vlx_groomer_update_phase(g);
}

// --- completion ---------------------------------------------------------------------

namespace {

// New packets of pieces the map did not move are not the sector's copy;
// in a cache-format log their recorded states leave the counters again.
int drop_unmoved(vlx_log *log, uint64_t new_addr, uint32_t n, const uint32_t *moved)
{
    for (uint32_t k = 0; k < n; k++) {
        if (moved[k / 32] & (1u << (k % 32)))
            continue;
        const uint64_t a = vlx_packet_addr_translate(log, new_addr, k);
        if (a == VLX_PADDR_NONE)
            return -EIO;
        const uint16_t eb = vlx_paddr_eb(log, a);
        const uint32_t packet = vlx_paddr_packet(log, a);
        int rc;
        if (log->info.cache_format) {
            vlx_leb_state *s = &log->states[eb];
            const vlx_release_ctx rctx = {VLX_RELEASE_GROOM_UNMOVED, nullptr};
            vortel_spin_lock_irqsave(&s->bitmap_lock);
            rc = vlx_vmap_invalidate(log, eb, packet, 1);
            if (rc == 0)
                rc = vlx_cstate_release(log, eb, packet, 1, &rctx);
            vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        } else {
            rc = vlx_vmap_invalidate(log, eb, packet, 1);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A moved data run keeps its packets' cache states at their new places
// (groups of equal state), before the map points there.
int record_states(vlx_groomer *g, uint32_t i, uint32_t n, uint64_t new_addr)
{
    vlx_log *log = g->log;
    for (uint32_t k = 0; k < n;) {
        const uint8_t state = g->slot[add(g, i, k)].cstate;
        uint32_t m = 1;
        while (k + m < n && g->slot[add(g, i, k + m)].cstate == state)
            m++;
        const uint64_t a = k == 0 ? new_addr : vlx_packet_addr_translate(log, new_addr, k);
        if (a == VLX_PADDR_NONE)
            return -EIO;
        int rc = vlx_cstate_record_state(log, vlx_paddr_eb(log, a), vlx_paddr_packet(log, a), m, state);
        if (rc != 0)
            return rc;
        k += m;
    }
    return 0;
}

} // namespace

int vlx_groomer_write_callback(kelvane_request *r, vlx_list_node *)
{
    vlx_groomer *g = static_cast<vlx_groomer *>(r->cb_arg);
    vlx_groom_write_ctx *w = write_ctx(r);
    vlx_log *log = g->log;
    vlx_device *dev = log->device;
    int status = r->group_status != 0 ? r->group_status : r->status;
    uint32_t accounted = 0;
    if (status == 0) {
        const uint16_t eb0 = r->addr_eb;
        const uint32_t idx0 = (r->addr_offset - log->data_geom.header_area) / g->packet_bytes;
        uint64_t new_addr = vlx_paddr_make(log, eb0, idx0);
        int rc = vlx_vmap_mark_valid(log, eb0, idx0, w->total_packets);
        uint32_t moved[VLX_GROOM_MAX_RUN / 32];
        for (uint32_t i = w->start; rc == 0 && i != w->end; i = g->slot[i].next_run_copy) {
            vlx_groom_slot *s = &g->slot[i];
            if (s->skip_copy)
                continue;
            const uint32_t n = vlx_groomer_ring_dist(g, i, s->next_run_copy) != 0
                                   ? vlx_groomer_ring_dist(g, i, s->next_run_copy)
                                   : g->slots;
            const uint64_t old_addr = vlx_paddr_make(log, g->eb, s->packet);
            const bool trim = vlx_key_is_trim(s->key);
            const bool atomic = vlx_key_is_discard(s->key);
            if (s->opcode == VLX_PKT_DATA || (s->opcode == VLX_PKT_NOTE && !trim && !atomic)) {
                if (dev == nullptr || dev->map == nullptr || dev->map_ops == nullptr) {
                    rc = -EINVAL;
                    break;
                }
                if (s->opcode == VLX_PKT_DATA && log->info.cache_format) {
                    rc = record_states(g, i, n, new_addr);
                    if (rc != 0)
                        break;
                }
                uint64_t counters[VLX_CACHE_AGE_COUNTERS] = {};
                vlx_release_ctx rctx = {s->opcode == VLX_PKT_DATA ? 2u : 4u, counters};
                rc = dev->map_ops->move(dev->map, s->key, n, old_addr, new_addr, moved, &rctx);
                if (rc == 0)
                    rc = drop_unmoved(log, new_addr, n, moved);
            } else if (s->opcode == VLX_PKT_NOTE) {
                rc = vlx_vmap_invalidate(log, g->eb, s->packet, 1);
                if (rc != 0 && trim) {
                    kvlx_print("<3>vlxerr %s: Failed to update trim note @ %d,%d to %d,%d\n", vlx_groomer_card(g),
                               (int)g->eb, (int)s->packet, (int)vlx_paddr_eb(log, new_addr),
                               (int)vlx_paddr_packet(log, new_addr));
                    vortel_spin_lock_irqsave(&g->lock);
                    vlx_groomer_abandon_locked(g);
                    vortel_spin_unlock_irqrestore(&g->lock);
                }
            } else {
                kvlx_print("<3>vlxerr %s: groomer write cannot handle opcode 0x%2.2x\n", vlx_groomer_card(g),
                           (unsigned)s->opcode);
                vortel_spin_lock_irqsave(&g->lock);
                vlx_groomer_abandon_locked(g);
                vortel_spin_unlock_irqrestore(&g->lock);
                rc = -EINVAL;
                break;
            }
            if (rc != 0)
                break;
            accounted += n;
            new_addr = vlx_packet_addr_translate(log, new_addr, n);
            if (new_addr == VLX_PADDR_NONE && accounted < w->total_packets)
                rc = -EIO;
        }
        if (rc != 0) {
            if (!vlx_groomer_log_failed(g))
                vlx_log_fail(log, 7, 0, 0);
            status = -EINVAL;
        } else if (accounted != w->total_packets) {
            kvlx_print("<3>vlxerr %s: Groomer verification failure - wrote %d, added %d\n", vlx_groomer_card(g),
                       (int)accounted, (int)w->total_packets);
        }
    }
    vortel_spin_lock_irqsave(&g->lock);
    log->copied_bytes += (uint64_t)accounted * log->data_geom.payload;
    g->writes_completed++;
    g->command_error = status;
    if (status == -ENOSPC) {
        vlx_groomer_abandon_locked(g);
        KVLX_STORE(&g->gc->enabled, 0u);
    } else if (status == -EIO && KVLX_LOAD(&log->channel->chan_state.state) == VORTEL_CHANNEL_BAD) {
        kvlx_print("<3>vlxerr %s: Groomer aborting due to channel failure.\n", vlx_groomer_card(g));
        vlx_groomer_abandon_locked(g);
        KVLX_STORE(&g->gc->enabled, 0u);
    } else if (status == -EIO) {
        kvlx_print("<3>vlxerr %s: groomer is unable to write data due to -EIO @ %d+%d len: %d\n", vlx_groomer_card(g),
                   (int)r->addr_eb, (int)r->addr_offset, (int)w->total_packets);
    } else if (status != 0 && status != -EINVAL) {
        kvlx_print("<3>vlxerr %s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: %d\n",
                   vlx_groomer_card(g), ivlx_strerror(status), (int)r->addr_eb, (int)r->addr_offset,
                   (int)w->total_packets);
    }
    // Slots free only up to the oldest outstanding write.
    vlx_list_node *older = w->link.next;
    if (older == &g->writes) {
        g->last_free_slot = w->end_write_slot_total;
        vlx_groomer_kick_locked(g);
    } else {
        vlx_groom_write_ctx *o = VLX_CONTAINER_OF(older, vlx_groom_write_ctx, link);
        o->end_write_slot_total = w->end_write_slot_total;
    }
    vlx_list_del_init(&w->link);
    vlx_groomer_update_phase(g);
    vortel_spin_unlock_irqrestore(&g->lock);
    return 0;
}

// --- the packetizer's iterator ------------------------------------------------------

void vlx_groom_slot_rewind(kelvane_request *r)
{
    if (!(r->flags & KELVANE_RF_GROOM_SLOT))
        return;
    vlx_groom_write_ctx *w = write_ctx(r);
    w->cursor = w->start;
}

int32_t vlx_groom_slot_next_index(kelvane_request *r)
{
    if (!(r->flags & KELVANE_RF_GROOM_SLOT))
        return 0;
    vlx_groom_write_ctx *w = write_ctx(r);
    if (w->logical_cluster_count < 0)
        w->logical_cluster_count = count_runs(w->g, w);
    return w->logical_cluster_count;
}

int vlx_groom_slot_next_packet(kelvane_request *r, uint8_t *opcode, uint64_t *key, uint32_t *count)
{
    if (!(r->flags & KELVANE_RF_GROOM_SLOT))
        return -2;
    vlx_groom_write_ctx *w = write_ctx(r);
    vlx_groomer *g = w->g;
    while (w->cursor != w->end) {
        const uint32_t i = w->cursor;
        vlx_groom_slot *s = &g->slot[i];
        w->cursor = s->next_run_copy;
        if (s->skip_copy)
            continue;
        *opcode = s->opcode;
        *key = s->key;
        const uint32_t n = vlx_groomer_ring_dist(g, i, s->next_run_copy);
        *count = n != 0 ? n : g->slots;
        return 0;
    }
    return -2;
}
