// The groomer's reading: the valid runs of the victim reserve ring slots,
// are read one physical page at a time (a packet that crosses a page end is
// read by two reads), and are classified in ring order as the reads
// complete: only the oldest outstanding read classifies, a newer one that
// completes first hands its end to it.
#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_vbm.h"

namespace {

enum : int { kExhausted = 0, kBoundary = 1, kMore = 2 };

constexpr uint32_t kKindData = 0x90;
constexpr uint32_t kKindRecord = 0xA0;

vlx_groom_read_ctx *read_ctx(kelvane_request *r) { return reinterpret_cast<vlx_groom_read_ctx *>(r->priv); }

uint32_t next_slot(const vlx_groomer *g, uint32_t i) { return (i + 1) % g->slots; }

uint32_t packet_offset(const vlx_groomer *g, uint32_t packet)
{
    return g->log->data_geom.header_area + packet * g->packet_bytes;
}

// Page of a data offset of the victim and where that page ends.
uint16_t page_of(vlx_groomer *g, uint32_t offset, uint32_t *page_end)
{
    vortel_channel *ch = g->log->channel;
    kelvane_page_addr pa{};
    kelvane_addr_to_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{offset, g->eb}), &pa);
    *page_end = kelvane_page_unit_offset(ch, g->eb, pa.page) + kelvane_page_unit_count(ch, g->eb, pa.page);
    return pa.page;
}

// Maps ring bytes [from, from + bytes) into the list, in two pieces when
// they wrap.
int map_ring(vlx_groomer *g, kvlx_sgl *sgl, uint64_t from, uint32_t bytes)
{
    const uint64_t ring = (uint64_t)g->slots * g->packet_bytes;
    from %= ring;
    const uint32_t first = from + bytes > ring ? (uint32_t)(ring - from) : bytes;
    int rc = kvlx_sgl_map_bytes(sgl, g->staging + from, first);
    if (rc == 0 && first < bytes)
        rc = kvlx_sgl_map_bytes(sgl, g->staging, bytes - first);
    return rc;
}

// The cache states of the victim's packets [pos, pos + n), just given the
// n slots before first_free_slot (a continued first packet keeps the slot
// it was given last, right before the new ones). A packet whose state
// cannot be read counts as dirty: it is moved, never dropped.
void fetch_states(vlx_groomer *g, uint32_t pos, uint32_t n)
{
    uint8_t states[64];
    uint32_t at = (g->first_free_slot + g->slots - n) % g->slots;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = n - done < 64 ? n - done : 64;
        if (vlx_cstate_read(g->log, g->eb, pos + done, k, states) != 0)
            kvlx_memset(states, VLX_CSTATE_DIRTY, k);
        for (uint32_t j = 0; j < k; j++) {
            g->slot[at].cstate = states[j];
            at = next_slot(g, at);
        }
        done += k;
    }
}

bool record_key(uint64_t key) { return key >= VLX_KEY_VBM && key <= VLX_KEY_PPS_LAST; }

void launch_failed(vlx_groomer *g)
{
    vortel_spin_lock_irqsave(&g->lock);
    g->read_launch_error = -EIO;
    g->read_done = 1;
    vlx_groomer_abandon_locked(g);
    vortel_spin_unlock_irqrestore(&g->lock);
}

} // namespace

bool vlx_groomer_can_read(vlx_groomer *g)
{
    return g->eb != VLX_NO_EB && !g->read_done && !vlx_groomer_log_failed(g) && !g->aborting &&
           vlx_groomer_free_slots(g) >= g->max_read_pkts + 1;
}

void vlx_groomer_read_step(vlx_groomer *g)
{
    while (vlx_groomer_can_read(g)) {
        g->last_read_page = 0xFFFF;
        for (;;) {
            const int rc = vlx_groomer_fill_slots(g);
            if (g->scan_pos >= g->total_packets && g->incomplete_slot < 0) {
                g->read_done = 1;
                vlx_groomer_update_phase(g);
            }
            if (g->read_done || vlx_groomer_log_failed(g) || g->aborting || rc != kMore)
                break;
            if (vlx_groomer_free_slots(g) < g->max_read_pkts + 1)
                break;
        }
    }
}

int vlx_groomer_fill_slots(vlx_groomer *g)
{
    vlx_log *log = g->log;
    const uint32_t limit = g->attempt == 1 ? g->max_read_pkts : 1;
    uint32_t filled = 0;
    int result = kMore;
    uint32_t pos = g->scan_pos;
    uint32_t len = vlx_vmap_find_valid_run(log, g->eb, &pos, g->total_packets, limit);
    if (g->incomplete_slot >= 0) {
        vlx_groom_slot *inc = &g->slot[g->incomplete_slot];
        if (len == 0 || pos != inc->packet) {
            // The packet whose head was read is no longer valid: its slot is
            // passed over.
            KVLX_STORE(&inc->skip, 1u);
            inc->part = 0;
            g->next_read_slot = g->first_free_slot;
            if (vlx_list_empty(&g->reads)) {
                g->first_valid_slot = g->next_logical = g->first_free_slot;
                g->expect_key = ~0ull;
                g->run_kind = 0;
            } else {
                vlx_groom_read_ctx *newest = VLX_CONTAINER_OF(g->reads.next, vlx_groom_read_ctx, link);
                newest->end_slot_total = next_slot(g, newest->end_slot_total);
            }
            g->incomplete_slot = -1;
        }
    }
    for (uint32_t r = 0; r < g->max_vbm_ranges; r++) {
        if (len == 0) {
            g->scan_pos = g->total_packets;
            result = kExhausted;
            break;
        }
        g->scan_pos = pos;
        const bool cont = g->incomplete_slot >= 0 && g->slot[g->incomplete_slot].packet == pos;
        const uint32_t start = packet_offset(g, pos) + (cont ? g->slot[g->incomplete_slot].head : 0);
        uint32_t page_end = 0;
        const uint16_t page = page_of(g, start, &page_end);
        if (g->last_read_page != 0xFFFF && page != g->last_read_page) {
            result = kBoundary;
            break;
        }
        g->last_read_eb = g->eb;
        g->last_read_page = page;
        g->last_read_offset = start;
        // The packets of the run that start within this page; the last
        // may go on into the next page.
        uint32_t n = 0;
        bool straddle = false;
        while (n < len) {
            const uint32_t ps = packet_offset(g, pos + n) + (n == 0 && cont ? g->slot[g->incomplete_slot].head : 0);
            if (ps >= page_end)
                break;
            n++;
            if (packet_offset(g, pos + n) > page_end) {
                straddle = true;
                break;
            }
        }
        if (n == 0) {
            result = kBoundary;
            break;
        }
        if (vlx_groomer_free_slots(g) < n + 1) {
            result = kBoundary;
            break;
        }
        for (uint32_t k = 0; k < n; k++) {
            uint32_t i;
            if (k == 0 && cont) {
                i = (uint32_t)g->incomplete_slot;
                g->slot[i].part = 2;
            } else {
                i = g->first_free_slot;
                g->first_free_slot = next_slot(g, i);
                vlx_groom_slot *s = &g->slot[i];
                KVLX_STORE(&s->skip, 0u);
                s->packet = pos + k;
                s->head = s->tail = 0;
                s->part = 0;
                s->key = 0;
                s->opcode = 0;
                s->cstate = 0;
                s->kept = 0;
            }
            g->slot[i].run_left = n - k;
        }
        if (log->info.cache_format)
            fetch_states(g, pos, n);
        if (!cont || n > 1)
            g->slots_read += cont ? n - 1 : n;
        filled += n;
        g->incomplete_slot = -1;
        if (straddle) {
            const uint32_t last = (g->first_free_slot + g->slots - 1) % g->slots;
            vlx_groom_slot *s = &g->slot[last];
            const uint32_t ps = packet_offset(g, s->packet);
            if (!(n == 1 && cont)) {
                s->head = (uint16_t)(page_end - ps);
                s->tail = (uint16_t)(g->packet_bytes - s->head);
                s->part = 1;
                g->incomplete_slot = (int32_t)last;
            }
        }
        pos += straddle && g->incomplete_slot >= 0 ? n - 1 : n;
        g->scan_pos = pos;
        if (g->incomplete_slot >= 0) {
            // The rest of the straddling packet starts the next page.
            result = kBoundary;
            break;
        }
        len = vlx_vmap_find_valid_run(log, g->eb, &pos, g->total_packets, limit);
    }
    if (filled != 0) {
        vortel_spin_unlock_irqrestore(&g->lock);
        vlx_groomer_launch_read(g);
        vortel_spin_lock_irqsave(&g->lock);
    }
    return result;
}

void vlx_groomer_launch_read(vlx_groomer *g)
{
    vlx_log *log = g->log;
    vortel_channel *ch = log->channel;
    vortel_spin_lock_irqsave(&g->lock);
    uint32_t i = g->next_read_slot;
    const uint32_t end = g->first_free_slot;
    vortel_spin_unlock_irqrestore(&g->lock);
    while (i != end) {
        // One read: consecutive packets in consecutive slots.
        const uint32_t start = i;
        vlx_groom_slot *s0 = &g->slot[start];
        const uint32_t p0 = s0->packet;
        const uint32_t headtrim = s0->part == 2 ? s0->head : 0;
        uint32_t tailtrim = 0, n = 0;
        bool partial = false;
        for (;;) {
            vlx_groom_slot *s = &g->slot[i];
            n++;
            i = next_slot(g, i);
            if (s->part == 1) {
                tailtrim = s->tail;
                partial = true;
                break;
            }
            // The retry passes read packet by packet, so one unreadable
            // packet keeps no other from moving.
            if (g->attempt != 1 || i == end || g->slot[i].packet != s->packet + 1 || g->slot[i].part == 2 ||
                KVLX_LOAD(&g->slot[i].skip))
                break;
        }
        if (KVLX_LOAD(&s0->skip) && n == 1 && !partial) {
            // A slot passed over while it waited (its packet turned invalid).
            vortel_spin_lock_irqsave(&g->lock);
            g->next_read_slot = i;
            vortel_spin_unlock_irqrestore(&g->lock);
            continue;
        }
        const uint32_t bytes = n * g->packet_bytes - headtrim - tailtrim;
        const uint32_t offset = packet_offset(g, p0) + headtrim;
        vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        if (io == nullptr) {
            kvlx_print("<3>vlxerr %s: groomer read cannot allocate ctx\n", vlx_groomer_card(g));
            launch_failed(g);
            return;
        }
        kelvane_request *r = io->request;
        vortel_request_set_read(r);
        vortel_request_set_read_range(r, kelvane_chan_addr(offset, g->eb, 0), bytes);
        r->flags |= VLX_GROOM_RF_REQUEST;
        if (g->attempt == 1 || g->attempt == 3)
            r->flags |= VLX_GROOM_RF_READ_PASS;
        r->callback = vlx_groomer_read_callback;
        r->cb_arg = g;
        int rc = map_ring(g, r->sgl, (uint64_t)start * g->packet_bytes + headtrim, bytes);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: sgl map failed: %s: %d %d %p %d\n", vlx_groomer_card(g), ivlx_strerror(rc),
                       (int)g->page_budget, 0, (void *)(g->staging + (uint64_t)start * g->packet_bytes), (int)bytes);
            kvlx_print("<3>vlxerr %s: vlx_groomer_map_slots failed\n", vlx_groomer_card(g));
            vortel_request_free(r);
            launch_failed(g);
            return;
        }
        vlx_groom_read_ctx *ctx = read_ctx(r);
        ctx->g = g;
        ctx->start_read_slot = start;
        ctx->end_read_slot = i;
        ctx->end_slot_total = partial ? (i + g->slots - 1) % g->slots : i;
        ctx->headtrim = headtrim;
        ctx->tailtrim = tailtrim;
        ctx->first_packet = p0;
        ctx->packets = n;
        vortel_spin_lock_irqsave(&g->lock);
        g->next_read_slot = ctx->end_slot_total;
        vlx_list_add_head(&ctx->link, &g->reads);
        vortel_spin_unlock_irqrestore(&g->lock);
        rc = vortel_request_submit(r);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: vlx_make_request failed in %s.\n", vlx_groomer_card(g), "vlx_groomer_launch_read");
            vortel_spin_lock_irqsave(&g->lock);
            vlx_groomer_dump(g);
            vortel_spin_unlock_irqrestore(&g->lock);
        }
        if (partial)
            return;
    }
}

namespace {

// A trim note removes the mappings older than its limit, and a limit of 0
// stands for the note's own position. The copy lands later in the log than
// the original, so each such entry is given the original's position before
// the copy is written: a host write made between the two stays live at the
// next rebuild. Returns the newest limit of the note's entries, which
// decides whether the persisted bitmap already covers the whole note.
uint64_t pin_trim_limits(vlx_groomer *g, uint8_t *note, uint64_t position)
{
    const uint32_t entries = vlx_get16(note + 10);
    uint64_t newest = 0;
    for (uint32_t i = 0; i < entries && 16 + 24 * (i + 1) <= g->packet_bytes; i++) {
        uint8_t *limit = note + 16 + 24 * i + 16;
        if (vlx_get64(limit) == 0)
            vlx_put64(limit, position);
        if (vlx_get64(limit) > newest)
            newest = vlx_get64(limit);
    }
    return entries == 0 ? position : newest;
}

// A note that keeps nothing any more: its packet is left out of the move
// and invalidated, and no run goes on across it.
void drop_note(vlx_groomer *g, vlx_groom_slot *s)
{
    KVLX_STORE(&s->skip, 1u);
    vlx_vmap_invalidate(g->log, g->eb, s->packet, 1);
    g->run_kind = 0;
    g->expect_key = ~0ull;
}

// Classifies [from, to) of the ring in order; the first slot of the last
// run found, or `to` when none started.
uint32_t classify(vlx_groomer *g, kelvane_request *r, uint32_t from, uint32_t to, uint32_t *last_run)
{
    vlx_log *log = g->log;
    *last_run = ~0u;
    for (uint32_t i = from; i != to; i = next_slot(g, i)) {
        vlx_groom_slot *s = &g->slot[i];
        if (KVLX_LOAD(&s->skip)) {
            g->run_kind = 0;
            g->expect_key = ~0ull;
            continue;
        }
        uint8_t *hdr = g->staging + (uint64_t)i * g->packet_bytes;
        const uint8_t op = vlx_pkt_header_opcode(hdr);
        const uint64_t key = vlx_pkt_header_key(hdr);
        const uint8_t fold = vlx_pkt_fold_opcode(op);
        bool continues = false;
        if (fold == VLX_PKT_DATA) {
            continues = g->run_kind == kKindData && g->expect_key == key;
            g->run_kind = kKindData;
        } else if (fold == VLX_PKT_NOTE && record_key(key)) {
            const bool side = key >= VLX_KEY_PPS_FIRST;
            continues = g->run_kind == kKindRecord && g->expect_key == key &&
                        (g->expect_key - 1 >= VLX_KEY_PPS_FIRST) == side;
            g->run_kind = kKindRecord;
        } else if (fold == VLX_PKT_NOTE && vlx_key_is_discard(key)) {
            // A discard note keeps a cut-short atomic write's packets out of
            // every later rebuild: it moves with the victim for as long as
            // an erase block it names still holds them, and goes once they
            // are all erased (or when this log has no atomic writes).
            if (!log->info.atomic_writes || !vlx_packets_any_live(log, hdr)) {
                drop_note(g, s);
                continue;
            }
            g->run_kind = 0;
        } else if (fold == VLX_PKT_NOTE && vlx_key_is_trim(key)) {
            const uint64_t position = (log->states[g->eb].seq << 24) | s->packet;
            if (!vlx_vbm_older_than(log, pin_trim_limits(g, hdr, position))) {
                drop_note(g, s);
                continue;
            }
            g->run_kind = 0;
        } else if (fold == VLX_PKT_NOTE) {
            g->run_kind = 0;
        } else {
            KVLX_STORE(&s->skip, 1u);
            kvlx_print("<3>vlxerr %s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n",
                       vlx_groomer_card(g), (unsigned)op, (unsigned)g->eb, (unsigned)s->packet,
                       (unsigned)(key >> 32), (unsigned)key);
            kvlx_print("<3>vlxerr %s: nv_addr = %u:%u -> %u:%u:%u (%u:%u:%u).\n", vlx_groomer_card(g),
                       (unsigned)r->addr_eb, (unsigned)r->addr_offset, (unsigned)g->last_read_eb,
                       (unsigned)g->last_read_page, (unsigned)g->last_read_offset, (unsigned)r->addr_eb,
                       (unsigned)g->last_read_page, (unsigned)r->addr_offset);
            char mask[2 * 128 + 1];
            for (int b = 0; b < 128; b++)
                kvlx_snprintf(mask + 2 * b, 3, "%02x", 0);
            kvlx_print("%s(%p): valid mask %s\n", vlx_groomer_card(g), (void *)r, mask);
            g->command_error = -EINVAL;
            g->read_launch_error = -EINVAL;
            g->read_done = 1;
            vlx_groomer_abandon_locked(g);
            g->run_kind = 0;
            g->expect_key = ~0ull;
            continue;
        }
        s->key = key;
        s->opcode = fold;
        hdr[0] = (uint8_t)(op & 0xF0);
        g->expect_key = fold == VLX_PKT_DATA || record_key(key) ? key + 1 : ~0ull;
        if (!continues)
            *last_run = i;
    }
    return *last_run;
}

} // namespace

int vlx_groomer_read_callback(kelvane_request *r, vlx_list_node *)
{
    vlx_groomer *g = static_cast<vlx_groomer *>(r->cb_arg);
    vlx_groom_read_ctx *ctx = read_ctx(r);
    const int status = r->group_status != 0 ? r->group_status : r->status;
    // The test seam, read once: it is stored while the groomer runs.
    void (*hook)(vlx_groomer *, const kelvane_request *, int) = KVLX_LOAD(&vlx_groomer_read_hook);
    if (hook != nullptr)
        hook(g, r, status);
    vortel_spin_lock_irqsave(&g->lock);
    const bool stopped = vlx_groomer_log_failed(g) || g->aborting;
    if (status != 0 || stopped) {
        for (uint32_t i = ctx->start_read_slot; i != ctx->end_read_slot; i = next_slot(g, i))
            KVLX_STORE(&g->slot[i].skip, 1u);
        if (status != 0 && !stopped) {
            g->command_error = status;
            const uint32_t off = ctx->first_packet, len = ctx->packets;
            if (status == -EINVAL) {
                g->read_done = 1;
                vlx_groomer_abandon_locked(g);
            } else if (status == -EIO) {
                if (KVLX_LOAD(&g->log->channel->chan_state.state) == VORTEL_CHANNEL_BAD) {
                    kvlx_print("<3>vlxerr %s: Groomer aborting due to channel failure.\n", vlx_groomer_card(g));
                    vlx_groomer_abandon_locked(g);
                    KVLX_STORE(&g->gc->enabled, 0u);
                } else {
                    kvlx_print("<3>vlxerr %s: groomer is unable to read data due to -EIO @ %d+%d len: %d\n",
                               vlx_groomer_card(g), (int)g->eb, (int)off, (int)len);
                }
            } else if (status == -1024) {
                if (g->attempt == 4)
                    kvlx_print("<3>vlxerr %s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d "
                               "error len: %d\n",
                               vlx_groomer_card(g), (int)g->eb, (int)off, (int)len);
            } else {
                kvlx_print("<3>vlxerr %s: groomer is unable to read data due to an unexpected error (%s) @ %d+%d len: "
                           "%d\n",
                           vlx_groomer_card(g), ivlx_strerror(status), (int)g->eb, (int)off, (int)len);
            }
        }
    }
    // Reads are classified in ring order: a newer read that completes first
    // leaves its range to the next older one.
    vlx_list_node *older = ctx->link.next;
    if (older != &g->reads) {
        vlx_groom_read_ctx *o = VLX_CONTAINER_OF(older, vlx_groom_read_ctx, link);
        o->end_slot_total = ctx->end_slot_total;
        vlx_list_del_init(&ctx->link);
        vlx_groomer_update_phase(g);
        vortel_spin_unlock_irqrestore(&g->lock);
        return 0;
    }
    uint32_t last_run = ~0u;
    classify(g, r, ctx->start_read_slot, ctx->end_slot_total, &last_run);
    g->first_valid_slot = ctx->end_slot_total;
    if (last_run != ~0u)
        g->next_logical = last_run;
    if (g->read_done && ctx->end_slot_total == g->first_free_slot)
        g->next_logical = g->first_free_slot;
    vlx_list_del_init(&ctx->link);
    vlx_groomer_kick_locked(g);
    vlx_groomer_update_phase(g);
    const bool fail = g->command_error == -EINVAL;
    vortel_spin_unlock_irqrestore(&g->lock);
    if (fail)
        vlx_log_fail(g->log, 7, 0, 0);
    return 0;
}
