// Erase-count notes and erase notes of the log. The names keep their
// history: vlx_leb_erase_note writes the erase-count note of an erase block
// (its wear, key 0xFF_FFFF_FFFC_0000 + EB), vlx_leb_retire_note the erase
// note written around an erase (key 0xFF_FFFF_FFFF_79D0). And whether the
// discard note of a cut-short atomic write still matters.
#include <errno.h>

#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_inline.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_vmap.h"

namespace {

const vlx_ebmap_rec *entry(vortel_channel *ch, uint16_t eb)
{
    uint32_t status = 0;
    return vlx_ebmap_lookup(ch, eb, &status);
}

const kelvane_eb_info *info(vortel_channel *ch, uint16_t eb)
{
    return ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
}

// Completion of an erase-count note: the note's key names its erase block,
// the request where it landed.
int erase_note_done(kelvane_request *r, vlx_list_node *)
{
    vlx_log *log = vlx_channel_log(r->channel);
    if (log == nullptr || r->status != 0)
        return 0;
    uint64_t key = vlx_pkt_header_key(r->inline_payload);
    uint16_t eb = (uint16_t)(key - VLX_KEY_ERASE_COUNT);
    vlx_leb_erase_note_landed(log, eb, vlx_paddr_from_offset(log, r->addr_eb, r->addr_offset));
    return 0;
}

} // namespace

void vlx_log_append_context_init(vlx_log_append_context *ctx, vortel_channel *ch, const vlx_log_geometry *g)
{
    ctx->channel = ch;
    kvlx_memcpy(ctx->packet_format, g, sizeof(ctx->packet_format));
}

void vlx_leb_erase_note_build(vlx_log *log, uint16_t eb, int announce, uint8_t out[VLX_LEB_NOTE_BYTES])
{
    vlx_leb_erase_note_build_ch(log->channel, eb, announce, out);
}

void vlx_leb_erase_note_build_ch(vortel_channel *ch, uint16_t eb, int announce, uint8_t out[VLX_LEB_NOTE_BYTES])
{
    vlx_erase_count_note n{};
    n.eb = eb;
    const kelvane_eb_info *ei = info(ch, eb);
    if (ei != nullptr) {
        n.erase_count = ei->erase_count + (announce ? 1 : 0);
        n.write_time = KVLX_LOAD(&ei->write_time);
    }
    const vlx_ebmap_rec *r = entry(ch, eb);
    if (r != nullptr)
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            n.plane_words[b] = r->good_pad_mask[b];
    vlx_erase_count_note_encode(&n, out);
}

void vlx_leb_retire_note_build(vlx_log *log, uint16_t eb, int planes, uint8_t out[VLX_LEB_NOTE_BYTES])
{
    vortel_channel *ch = log->channel;
    vlx_retire_note n{};
    n.planes = planes ? 1 : 0;
    n.eb = eb;
    const kelvane_eb_info *ei = info(ch, eb);
    if (ei != nullptr) {
        n.erase_count = ei->erase_count;
        n.write_time = KVLX_LOAD(&ei->write_time);
    }
    const vlx_ebmap_rec *r = entry(ch, eb);
    if (planes && r != nullptr)
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            n.plane_masks[b][0] = r->plane_pad_mask[b][0];
            n.plane_masks[b][1] = r->plane_pad_mask[b][1];
        }
    vlx_retire_note_encode(&n, out);
}

int vlx_leb_erase_note_landed(vlx_log *log, uint16_t eb, uint64_t paddr)
{
    if (eb >= log->channel->geometry.num_erase_blocks)
        return -EINVAL;
    vlx_leb_state *s = &log->states[eb];
    if (KVLX_LOAD_ACQUIRE(&log->channel->client_kind) == 1) {
        int rc = vlx_vmap_mark_valid(log, vlx_paddr_eb(log, paddr), vlx_paddr_packet(log, paddr), 1);
        if (rc != 0)
            return rc;
        uint64_t old = KVLX_LOAD(&s->note_addr);
        if (old != ~0ull)
            vlx_vmap_invalidate(log, vlx_paddr_eb(log, old), vlx_paddr_packet(log, old), 1);
    }
    KVLX_STORE(&s->note_addr, paddr);
    return 0;
}

int vlx_leb_erase_note(const vlx_log_append_context *ctx, uint16_t eb, int announce, uint32_t mode)
{
    // The format writes these notes too, with no log on the channel: the
    // note comes from the channel's records, and only a log keeps where it
    // landed.
    uint8_t note[VLX_LEB_NOTE_BYTES];
    vlx_leb_erase_note_build_ch(ctx->channel, eb, announce, note);
    vlx_append_result res{};
    return vlx_log_append_note_sync(ctx, note, sizeof(note), mode, &res, erase_note_done);
}

int vlx_leb_retire_note(const vlx_log_append_context *ctx, uint16_t eb, int planes, uint32_t mode)
{
    vlx_log *log = vlx_channel_log(ctx->channel);
    if (log == nullptr)
        return -EINVAL;
    uint8_t note[VLX_LEB_NOTE_BYTES];
    vlx_leb_retire_note_build(log, eb, planes, note);
    return vlx_log_append_note_sync(ctx, note, sizeof(note), mode, nullptr, nullptr);
}

int vlx_packets_any_live(vlx_log *log, const uint8_t *note)
{
    const uint32_t entries = vlx_get16(note + 10);
    for (uint32_t i = 0; i < entries && i < VLX_ATOMIC_NOTE_ENTRIES; i++) {
        const uint8_t *e = note + 16 + 24 * i;
        const uint16_t eb = vlx_get16(e + 16);
        if (eb >= log->channel->geometry.num_erase_blocks)
            continue;
        vlx_leb_state *s = &log->states[eb];
        const int32_t func = KVLX_LOAD(&s->func.state);
        if (s->seq == vlx_get64(e) && (func == VLX_LEB_FUNC_WRITING || func == VLX_LEB_FUNC_CLOSED))
            return 1;
    }
    return 0;
}
