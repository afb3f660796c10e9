// Data scrambling: the seed and mode of every erase block, the scrambler
// controls, the seed generator and the seed entries of transfers.
#include "engine/vlx_backhalf.h"
#include "engine/vlx_mac.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_csr.h"
#include "platform/vlx_params.h"

namespace {

void csr_set_bits(vortel_channel *ch, uint32_t reg, uint32_t bits)
{
    if (ch->csr == nullptr)
        return;
    volatile uint8_t *at = ch->csr + reg;
    kvlx_csr_write(readl(at) | bits, at);
}

void csr_put(vortel_channel *ch, uint32_t reg, uint32_t value)
{
    if (ch->csr != nullptr)
        kvlx_csr_write(value, ch->csr + reg);
}

constexpr uint8_t kModeBits = 0x6;

} // namespace

int kelvane_eq_set_eb(vortel_channel *ch, uint32_t eb, uint16_t seed, uint32_t mode)
{
    if (mode > 2)
        return 0;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    uint32_t granted;
    if (mode == 2 && (ch->scramble_modes & VORTEL_SCRAMBLE_MODE2))
        granted = 2;
    else if (mode >= 1 && (ch->scramble_modes & VORTEL_SCRAMBLE_MODE1))
        granted = 1;
    else
        granted = 0;
    if (granted == 0 && !ch->scrambler_on) {
        ch->scrambler_on = 1;
        csr_set_bits(ch, KELVANE_SCRAMBLE_CTL_W, 4);
        csr_set_bits(ch, KELVANE_SCRAMBLE_CTL_R, 4);
    }
    if (e != nullptr) {
        e->seed = seed;
        e->flags = (uint8_t)((e->flags & ~kModeBits) | (granted == 1 ? 2 : granted == 2 ? 4 : 0));
    }
    return (int)granted;
}

void kelvane_eq_clear_eb(vortel_channel *ch, uint32_t eb)
{
    kelvane_eq_set_eb(ch, eb, 0, 2);
}

uint16_t kelvane_eq_get_eb(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr ? e->seed : 0;
}

uint32_t kelvane_eq_eb_mode(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return 0;
    return (e->flags & 2) ? 1 : (e->flags & 4) ? 2 : 0;
}

void kelvane_scrambler_enable(vortel_channel *ch)
{
    csr_put(ch, KELVANE_SCRAMBLE_CTL_W, 3);
    csr_put(ch, KELVANE_SCRAMBLE_CTL_R, 3);
}

void kelvane_scrambler_disable(vortel_channel *ch)
{
    csr_put(ch, KELVANE_SCRAMBLE_CTL_W, 0);
    csr_put(ch, KELVANE_SCRAMBLE_CTL_R, 0);
}

void kelvane_seed_generator_start(vortel_channel *ch, uint64_t wall_seconds)
{
    // A zero word would stay zero in the shift generator for good (the high
    // half of the seconds is 0 until 2106), so each gets its own constant.
    uint32_t x = (uint32_t)wall_seconds;
    uint32_t y = (uint32_t)(wall_seconds >> 32);
    ch->mac_rng[0] = x != 0 ? x : KELVANE_SEED_FALLBACK_X;
    ch->mac_rng[1] = y != 0 ? y : KELVANE_SEED_FALLBACK_Y;
}

uint32_t kelvane_seed_descriptors(vortel_channel *ch, uint32_t eb, uint32_t b, uint32_t c, uint32_t page, int write,
                                  kelvane_seed_desc *out, uint32_t max)
{
    if (bypass_ecc != 0 || c == 0)
        return 0;
    const uint32_t reg = write ? KELVANE_SEED_REG_W : KELVANE_SEED_REG_R;
    const uint32_t chunk = ch->geometry.ecc_chunk_size;
    const uint16_t seed = kelvane_eq_get_eb(ch, eb);
    uint32_t unit, step, bit15 = 0, term = 0;
    if (ch->scramble_modes == 0 || chunk == 0) {
        unit = 8;
        step = 8;
    } else {
        unit = chunk;
        switch (kelvane_eq_eb_mode(ch, eb)) {
        case 0:
            bit15 = 1u << 15;
            step = 8;
            break;
        case 1:
            step = chunk;
            if (ch->scramble_modes & VORTEL_SCRAMBLE_MODE2)
                bit15 = 1u << 15;
            break;
        default: {
            step = chunk;
            const uint32_t banks = ch->geometry.banks ? ch->geometry.banks : 1;
            const uint32_t v = (page / banks) * 1664525u + 1015568748u;
            term = (v << 2) ^ (v >> 12);
            break;
        }
        }
    }
    uint32_t n = 0;
    auto emit = [&](uint32_t value) {
        if (n < max)
            out[n] = kelvane_seed_desc{reg, value};
        n++;
    };
    uint32_t end = b + c;
    if (seed != 0 && page == 0 && chunk != 0 && b < chunk) {
        // The MAC area is stored without a seed.
        const uint32_t stop = end < chunk ? end : chunk;
        emit(bit15 | ((stop - b + unit - 1) / unit));
        b = stop;
    }
    while (b < end) {
        uint32_t units = (end - b + unit - 1) / unit;
        if (units > 0x7fff)
            units = 0x7fff;
        const uint32_t v15 = (term + b / step + seed) & 0x7fff;
        emit((seed != 0 ? 1u << 31 : 0) | bit15 | (v15 << 16) | units);
        b += units * unit;
    }
    return n;
}

void kelvane_eq_read_page(vortel_channel *ch, uint16_t eb, uint32_t offset, uint32_t bytes, uint16_t page)
{
    kelvane_backhalf *bh = ch->backhalf;
    if (bh == nullptr)
        return;
    kelvane_seed_desc d[16];
    const uint32_t n = kelvane_seed_descriptors(ch, eb, offset, bytes, page, 0, d, 16);
    for (uint32_t i = 0; i < n && i < 16; i++)
        kelvane_cmd_ring_put(bh, bh->pkt_block + d[i].reg, d[i].value);
}

void kelvane_eq_flush_page(vortel_channel *ch, const kelvane_flush_record *rec)
{
    kelvane_backhalf *bh = ch->backhalf;
    if (bh == nullptr || rec == nullptr)
        return;
    // A page is far below 0x7fff units of the smallest step: a few entries.
    kelvane_seed_desc d[16];
    const uint32_t n = kelvane_seed_descriptors(ch, rec->eb, rec->page_start, rec->data_bytes, rec->page, 1, d, 16);
    for (uint32_t i = 0; i < n && i < 16; i++)
        kelvane_cmd_ring_put(bh, bh->pkt_block + d[i].reg, d[i].value);
}
