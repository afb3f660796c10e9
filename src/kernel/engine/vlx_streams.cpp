// Page transfer streams.
#include "engine/vlx_streams.h"

#include "engine/kelvane_regs.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_ebmap_rec.h"

namespace {

// One bank's share of an erase block's pads; pads is the number of bits set in mask, and split
// holds the bytes each plane carries.
struct bank_layout {
    uint32_t mask, parity, pads;
    uint32_t split[KELVANE_MAX_PLANES];
};

// With no erase block record, or a bank out of range, the layout stays all zero, and both set-ups
// take pads == 0 as nothing to queue.
bank_layout layout_of(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    bank_layout l{};
    const vlx_ebmap_rec *rec = vlx_ebmap_lookup(ch, eb, nullptr);
    if (rec != nullptr && bank < KELVANE_MAX_BANKS) {
        l.mask = rec->data_pad_mask[bank];
        l.parity = rec->parity_pad[bank];
        l.split[0] = rec->plane_split[bank][0];
        l.split[1] = rec->plane_split[bank][1];
    }
    l.pads = (uint32_t)__builtin_popcount(l.mask);
    return l;
}

uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Keeps the divisors below nonzero when a geometry or NAND field is unset.
uint32_t or_default(uint32_t v, uint32_t d) { return v != 0 ? v : d; }

} // namespace

void kelvane_write_stream_setup(vortel_channel *ch, uint16_t eb, uint16_t page, uint32_t bus_bytes[2])
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    bus_bytes[0] = bus_bytes[1] = 0;
    bank_layout l = layout_of(ch, eb, page % bh->banks);
    if (l.pads == 0)
        return;
    const uint32_t G = or_default(ch->nand.row_granularity, 1);
    const uint32_t W = ch->geometry.module_width_pads;
    const uint32_t V = or_default(ch->geometry.bus_byte_divisor, 8);
    const uint32_t A = or_default(ch->geometry.ecc_align_unit, 8);
    // Capped at two, the size of the callers' arrays and of the filled split entries.
    const uint32_t planes = ch->geometry.planes > 1 ? 2 : 1;
    for (uint32_t i = 0; i < planes; i++) {
        uint32_t S = l.split[i];
        // Rows per pad, rounded up to G, times the module width: S = 4000 over 24 pads gives 167
        // rows, 168 with G = 2, and 5376 bus bytes with W = 32.
        uint32_t bus = div_up(div_up(S, l.pads), G) * G * W;
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_WRITE_SETUP, ((bus / V) << 16) | (S / A));
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_WRITE_DATA_PADS, l.mask);
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_WRITE_PARITY_PAD, l.parity);
        bus_bytes[i] = bus;
    }
}

void kelvane_read_stream_setup(vortel_channel *ch, const kelvane_page_addr *addr, uint32_t bytes,
                               uint32_t bus_bytes[2], uint32_t column[2], int rber)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    bus_bytes[0] = bus_bytes[1] = 0;
    column[0] = column[1] = 0;
    bank_layout l = layout_of(ch, addr->eb, addr->page % bh->banks);
    const uint32_t D = l.pads;
    if (D == 0)
        return;
    const uint32_t G = or_default(ch->nand.row_granularity, 1);
    const uint32_t U = or_default(ch->nand.burst_unit, 8192);
    const uint32_t W = ch->geometry.module_width_pads;
    const uint32_t V = or_default(ch->geometry.bus_byte_divisor, 8);
    const uint32_t A = or_default(ch->geometry.ecc_align_unit, 8);
    const uint32_t planes = ch->geometry.planes > 1 ? 2 : 1;
    uint32_t t = addr->offset, a = bytes;
    for (uint32_t i = 0; i < planes; i++) {
        const uint32_t S = l.split[i];
        // A plane the range misses gets no commands, and its bus_bytes and column stay 0.
        if (a > 0 && t < S) {
            uint32_t w = S - t < a ? S - t : a;
            // A transfer starts on a multiple of G rows, so E counts the bytes clocked ahead of
            // the wanted ones. With D = 24, G = 2 and t = 130, the row is 5, u is 4 and E is 10 +
            // 24 = 34; u * D + E is 130 again.
            uint32_t E = (t % D) + D * ((t / D) % G);
            uint32_t F = div_up(w + E, D);
            uint32_t u = t / D - ((t / D) % G);
            if (ch->nand.bus_mode == 1 || ch->nand.bus_mode == 2) {
                uint32_t X = F % U;
                // A remainder of 1 to 19 rows past a multiple of U is raised to 20; an exact
                // multiple is left alone.
                if (X >= 1 && X <= 19)
                    F += 20 - X;
            }
            uint32_t bus = div_up(F, G) * G * W;
            uint32_t start = E % 128;
            if (rber) {
                start |= KELVANE_READ_START_RBER;
                // True only on the plane that finishes the range, so a read spanning both planes
                // counts one report.
                if (a == w) {
                    start |= KELVANE_READ_START_LAST;
                    bh->rber_requested++;
                }
            }
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_READ_SETUP, ((bus / V) << 16) | (w / A));
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_READ_DATA_PADS, l.mask);
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_READ_START, start);
            bus_bytes[i] = bus;
            column[i] = u * ch->geometry.data_pads;
            a -= w;
        }
        // Once a plane has supplied bytes, the next starts at 0: with S = 4000, offset 3900 and
        // 300 bytes, plane 0 gives 100 and plane 1 its first 200.
        t = t > S ? t - S : 0;
    }
}
