// TEMPORARY: see standin_ebmap.h.
#include "engine/standin_ebmap.h"

#include "engine/kelvane_addr.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx.h"

namespace {

// Holds one record per erase block for a single channel and answers entry lookups from that array.
// Create fills the array and installs the lookup last, once the channel and count it compares
// against are set. Destroy withdraws the lookup before freeing the array, and create calls it
// first, so a repeated create replaces the earlier map.
vortel_channel *g_channel;
vlx_ebmap_rec *g_entries;
uint32_t g_count;

const vlx_ebmap_rec *lookup(vortel_channel *ch, uint16_t eb, uint32_t *status)
{
    if (ch != g_channel || g_entries == nullptr || eb >= g_count) {
        if (status != nullptr)
            *status = VLX_EBMAP_RETIRED;
        return nullptr;
    }
    if (status != nullptr)
        *status = g_entries[eb].status;
    return &g_entries[eb];
}

} // namespace

int standin_ebmap_create(vortel_channel *ch, uint32_t data_bytes, uint32_t raw_bytes)
{
    standin_ebmap_destroy();
    uint32_t n = ch->geometry.num_erase_blocks;
    // Zero blocks still allocate one record; destroy rounds the same way, so the freed size
    // matches.
    g_entries = static_cast<vlx_ebmap_rec *>(kvlx_vmalloc((size_t)(n > 0 ? n : 1) * sizeof(vlx_ebmap_rec)));
    if (g_entries == nullptr)
        return -12;
    kvlx_memset(g_entries, 0, (size_t)(n > 0 ? n : 1) * sizeof(vlx_ebmap_rec));
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; 25 pads give 0x1FFFFFF.
    uint32_t pads = ch->geometry.total_pads >= 32 ? 0xFFFFFFFFu : (1u << ch->geometry.total_pads) - 1;
    for (uint32_t e = 0; e < n; e++) {
        vlx_ebmap_rec &r = g_entries[e];
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            r.plane_pad_mask[b][0] = pads;
            r.good_pad_mask[b] = pads;
            r.data_pad_mask[b] = pads;
            r.parity_pad[b] = VLX_EBMAP_NO_PAD;
            r.raw_page_bytes[b] = raw_bytes;
            r.data_page_bytes[b] = data_bytes;
            r.plane_split[b][0] = raw_bytes;
        }
    }
    g_channel = ch;
    g_count = n;
    vlx_ebmap_set_lookup(lookup);
    return 0;
}

void standin_ebmap_set_status(uint16_t eb, uint8_t status)
{
    if (g_entries != nullptr && eb < g_count) {
        g_entries[eb].status = status;
        // Capacity is cached and depends on the status, so a change must drop the cached value.
        if (g_channel != nullptr && g_channel->eb_info != nullptr)
            kelvane_eb_capacity_reset(g_channel, eb);
    }
}

void standin_ebmap_destroy(void)
{
    vlx_ebmap_set_lookup(nullptr);
    if (g_entries != nullptr)
        kvlx_vfree(g_entries, (size_t)(g_count > 0 ? g_count : 1) * sizeof(vlx_ebmap_rec));
    g_entries = nullptr;
    g_count = 0;
    g_channel = nullptr;
}
