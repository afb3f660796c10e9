// Address and size arithmetic of a channel's erase blocks.
#include "engine/kelvane_addr.h"

#include "engine/kelvane_media_ops.h"

#include <errno.h>

#include "engine/vlx_ebmap_rec.h"

namespace {

// Stands in when the media operations supply no lookup: each block then has no record and counts
// as retired, so its page sizes and capacity come out as 0.
const vlx_ebmap_rec *default_lookup(vortel_channel *, uint16_t, uint32_t *status)
{
    *status = VLX_EBMAP_RETIRED;
    return nullptr;
}


// The limit keeps loops over the banks inside the record's per-bank arrays. The result can be 0,
// so callers that divide by it check first.
uint32_t banks_of(const vortel_channel *ch)
{
    uint32_t b = ch->geometry.banks;
    return b > KELVANE_MAX_BANKS ? KELVANE_MAX_BANKS : b;
}

vlx_ebmap_lookup_fn lookup_of()
{
    vlx_ebmap_lookup_fn fn = kelvane_media()->ebmap_lookup;
    return fn != nullptr ? fn : default_lookup;
}

// Looks the record up anew on each call and keeps the pair consistent: a null record goes with the
// retired status, whatever the lookup wrote, and KELVANE_NO_EB is never passed to it.
const vlx_ebmap_rec *entry(vortel_channel *ch, uint16_t eb, uint32_t *status = nullptr)
{
    uint32_t st = VLX_EBMAP_RETIRED;
    const vlx_ebmap_rec *rec = eb == KELVANE_NO_EB ? nullptr : lookup_of()(ch, eb, &st);
    if (!rec)
        st = VLX_EBMAP_RETIRED;
    if (status)
        *status = st;
    return rec;
}

// Null when the channel has no table or eb lies outside it; callers then work without the cached
// values.
kelvane_eb_info *info(vortel_channel *ch, uint16_t eb)
{
    if (!ch->eb_info || eb >= (uint16_t)ch->geometry.num_erase_blocks || eb == KELVANE_NO_EB)
        return nullptr;
    return &ch->eb_info[eb];
}

// Consecutive pages go to consecutive banks: with 4 banks, page 5 is in bank 1.
uint32_t bank_of_page(const vortel_channel *ch, uint16_t page)
{
    uint32_t b = banks_of(ch);
    return b ? page % b : 0;
}

// Taking the array by reference fixes its length at compile time; a bank past the end reads as 0.
uint32_t bank_word(const uint32_t (&w)[KELVANE_MAX_BANKS], uint32_t bank)
{
    return bank < KELVANE_MAX_BANKS ? w[bank] : 0;
}

uint32_t data_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    const vlx_ebmap_rec *r = entry(ch, eb);
    return r ? bank_word(r->data_page_bytes, bank) : 0;
}

uint32_t raw_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    const vlx_ebmap_rec *r = entry(ch, eb);
    return r ? bank_word(r->raw_page_bytes, bank) : 0;
}

// Raw bytes of the page that lie in plane 0; the rest of the page belongs to the other plane.
uint32_t plane0_raw(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    const vlx_ebmap_rec *r = entry(ch, eb);
    return r && bank < KELVANE_MAX_BANKS ? r->plane_split[bank][0] : 0;
}

uint32_t popcount32(uint32_t v)
{
    return (uint32_t)__builtin_popcount(v);
}

// The nth (1-based) lowest set bit of mask; 32 when there is none.
uint32_t nth_set_bit(uint32_t mask, uint32_t nth)
{
    // For mask 0b10110 and nth = 3 the set bits are 1, 2 and 4, so the result is 4. An nth of 0
    // wraps around and yields 32.
    for (uint32_t bit = 0; bit < 32; bit++) {
        if (!((mask >> bit) & 1u))
            continue;
        if (--nth == 0)
            return bit;
    }
    return 32;
}

// Data bytes that plane 0 holds of a page whose plane-0 share is g raw bytes.
uint32_t plane0_data(const vortel_channel *ch, uint32_t g)
{
    uint32_t c = ch->geometry.ecc_chunk_size;
    uint32_t rc = ch->geometry.ecc_chunk_size_raw;
    if (rc == 0)
        return 0;
    uint32_t rem = g % rc;
    // Each raw chunk holds its data bytes first, so a partial chunk adds at most c. With c = 8 and
    // rc = 10, g = 25 gives 16 + 5 = 21, while g = 29 gives 16 + 8 = 24.
    return (g / rc) * c + (rem < c ? rem : c);
}

} // namespace

const vlx_ebmap_rec *vlx_ebmap_lookup(vortel_channel *ch, uint16_t eb, uint32_t *status)
{
    return entry(ch, eb, status);
}

// A row is one page from each bank, the unit in which block offsets repeat.
uint32_t kelvane_eb_row_bytes(vortel_channel *ch, uint16_t eb)
{
    const vlx_ebmap_rec *r = entry(ch, eb);
    if (!r)
        return 0;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < banks_of(ch); k++)
        sum += r->data_page_bytes[k];
    return sum;
}

uint32_t kelvane_eb_usable_pages(vortel_channel *ch, uint16_t eb)
{
    uint32_t status;
    // Called for the status alone, which entry writes on every path.
    entry(ch, eb, &status);
    uint32_t slots = (uint16_t)ch->geometry.page_slots;
    const kelvane_eb_info *ei = info(ch, eb);
    // Only a good block with the flag set loses the mapped-out pages; all others report the full
    // slot count.
    if (status == VLX_EBMAP_GOOD && ei && (KVLX_LOAD(&ei->flags) & KELVANE_EB_REDUCED_PAGES))
        return (uint16_t)(slots - ch->geometry.mapped_out_pages);
    return slots;
}

uint32_t kelvane_eb_capacity(vortel_channel *ch, uint16_t eb)
{
    kelvane_eb_info *ei = info(ch, eb);
    // A stored 0 means not yet computed, so a block whose capacity really is 0 is worked out again
    // on each call.
    if (ei && ei->capacity)
        return ei->capacity;
    uint32_t banks = banks_of(ch);
    // The page count is divided first, which drops an incomplete last row: 4 banks of 100 bytes
    // and 10 usable pages give 400 * 2 = 800.
    uint32_t cap = banks ? kelvane_eb_row_bytes(ch, eb) * (kelvane_eb_usable_pages(ch, eb) / banks) : 0;
    if (ei)
        ei->capacity = cap;
    return cap;
}

// Needed after a change to the block's record or its reduced-pages flag, because
// kelvane_eb_capacity otherwise keeps returning the stored value.
void kelvane_eb_capacity_reset(vortel_channel *ch, uint16_t eb)
{
    kelvane_eb_info *ei = info(ch, eb);
    if (ei) {
        ei->capacity = 0;
        ei->data_end = 0;
    }
}

// Counts whole rows as kelvane_eb_capacity does, but in raw bytes and without caching.
uint32_t kelvane_eb_raw_capacity(vortel_channel *ch, uint16_t eb)
{
    const vlx_ebmap_rec *r = entry(ch, eb);
    uint32_t banks = banks_of(ch);
    if (!r || !banks)
        return 0;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < banks; k++)
        sum += r->raw_page_bytes[k];
    return sum * (kelvane_eb_usable_pages(ch, eb) / banks);
}

uint32_t kelvane_bank_page_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    return data_bytes(ch, eb, bank);
}

uint32_t kelvane_page_unit_count(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    return data_bytes(ch, eb, bank_of_page(ch, page));
}

uint32_t kelvane_page_unit_offset(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    uint32_t banks = banks_of(ch);
    if (!banks)
        return 0;
    // Full rows before the page, then the earlier banks of its own row. With banks of 100, 100 and
    // 80 bytes, page 4 starts at 280 + 100 = 380.
    uint32_t off = kelvane_eb_row_bytes(ch, eb) * (page / banks);
    for (uint32_t k = 0; k < page % banks; k++)
        off += data_bytes(ch, eb, k);
    return off;
}

uint32_t kelvane_bank_page_raw_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    return raw_bytes(ch, eb, bank);
}

uint32_t kelvane_page_raw_bytes(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    return raw_bytes(ch, eb, bank_of_page(ch, page));
}

uint32_t kelvane_bank_plane0_raw_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    return plane0_raw(ch, eb, bank);
}

uint32_t kelvane_page_plane0_raw_bytes(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    return plane0_raw(ch, eb, bank_of_page(ch, page));
}

uint32_t kelvane_bank_plane0_data_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    return plane0_data(ch, plane0_raw(ch, eb, bank));
}

// Raw bytes of the page in the given plane; any plane other than 0 gets what plane 0 leaves.
uint32_t kelvane_page_spare_packets(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane)
{
    uint32_t g = plane0_raw(ch, eb, bank);
    return plane == 0 ? g : raw_bytes(ch, eb, bank) - g;
}

// The same split in data bytes, with plane 0's share converted from raw bytes by plane0_data.
uint32_t kelvane_page_spare_units(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane)
{
    uint32_t d0 = plane0_data(ch, plane0_raw(ch, eb, bank));
    return plane == 0 ? d0 : data_bytes(ch, eb, bank) - d0;
}

// Offset within the page's data at which the plane's share begins: 0 for plane 0, and plane 0's
// data bytes for the other.
uint32_t kelvane_page_logical_units_if(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane)
{
    return plane == 0 ? 0 : plane0_data(ch, plane0_raw(ch, eb, bank));
}

// Turns a page address into a linear data offset within the block; kelvane_addr_to_page goes the
// other way. For KELVANE_NO_EB the offset and the size are 0. Both output pointers may be null.
uint64_t kelvane_addr_unpack(vortel_channel *ch, uint64_t page_addr, kelvane_eb_addr *out, uint32_t *page_size)
{
    kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    kelvane_eb_addr r{0, pa.eb};
    uint32_t size = 0;
    if (pa.eb != KELVANE_NO_EB) {
        r.offset = kelvane_page_unit_offset(ch, pa.eb, pa.page) + pa.offset;
        size = kelvane_page_unit_count(ch, pa.eb, pa.page);
    }
    if (page_size)
        *page_size = size;
    if (out)
        *out = r;
    return kelvane_eb_addr_pack(r);
}

uint64_t kelvane_addr_unpack_physical(vortel_channel *ch, uint64_t raw_addr, kelvane_eb_addr *out)
{
    kelvane_page_addr logical;
    // The raw offset is converted first, because kelvane_addr_unpack counts in data bytes.
    return kelvane_addr_unpack(ch, kelvane_addr_physical_to_logical(ch, raw_addr, &logical), out, nullptr);
}

uint64_t kelvane_addr_to_page(vortel_channel *ch, uint64_t eb_addr, kelvane_page_addr *out)
{
    kelvane_eb_addr ea = kelvane_eb_addr_unpack(eb_addr);
    kelvane_page_addr pa{ea.eb, 0, ea.offset};
    uint32_t row = kelvane_eb_row_bytes(ch, ea.eb);
    uint32_t banks = banks_of(ch);
    // A block without data bytes has no page to hold the offset: page slot 0
    // and the offset as given, rather than a division by zero.
    if (row != 0 && banks != 0) {
        uint32_t page = banks * (ea.offset / row);
        uint32_t r = ea.offset % row;
        // Walks the banks of the row until the remainder falls inside a page. With banks of 100,
        // 100 and 80 bytes, offset 380 is row 1 with remainder 100; bank 0 uses that up, which
        // gives page 4, offset 0. The strict comparison also steps over banks without data bytes.
        for (uint32_t k = 0; k < banks; k++) {
            uint32_t p = data_bytes(ch, ea.eb, k);
            if (r < p)
                break;
            r -= p;
            page++;
        }
        pa.page = (uint16_t)page;
        pa.offset = r;
    }
    if (out)
        *out = pa;
    return kelvane_page_addr_pack(pa);
}

uint64_t kelvane_addr_logical_to_physical(vortel_channel *ch, uint64_t page_addr, kelvane_page_addr *out)
{
    kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    uint32_t c = ch->geometry.ecc_chunk_size;
    uint32_t rc = ch->geometry.ecc_chunk_size_raw;
    // Adds the extra raw bytes of each full chunk before the offset: with c = 8 and rc = 10, data
    // offset 17 becomes 17 + 2 * 2 = 21. A chunk size of 0 leaves the offset unchanged.
    if (c != 0)
        pa.offset = pa.offset + (rc - c) * (pa.offset / c);
    if (out)
        *out = pa;
    return kelvane_page_addr_pack(pa);
}

uint64_t kelvane_addr_physical_to_logical(vortel_channel *ch, uint64_t raw_addr, kelvane_page_addr *out)
{
    kelvane_page_addr pa = kelvane_page_addr_unpack(raw_addr);
    uint32_t c = ch->geometry.ecc_chunk_size;
    uint32_t rc = ch->geometry.ecc_chunk_size_raw;
    if (rc != 0)
        pa.offset = pa.offset - (rc - c) * (pa.offset / rc);
    if (out)
        *out = pa;
    return kelvane_page_addr_pack(pa);
}

uint64_t kelvane_addr_to_physical_page(vortel_channel *ch, uint64_t eb_addr, kelvane_page_addr *out)
{
    kelvane_page_addr logical;
    return kelvane_addr_logical_to_physical(ch, kelvane_addr_to_page(ch, eb_addr, &logical), out);
}

// Mode 1 rounds up to a page boundary, other modes round down. With banks of 100, 100 and 80
// bytes, offset 230 becomes 200, or 280 in mode 1; an offset already on a boundary stays.
void kelvane_eb_offset_page_align(vortel_channel *ch, kelvane_eb_addr *addr, int mode)
{
    uint32_t row = kelvane_eb_row_bytes(ch, addr->eb);
    if (row == 0)
        return; // no pages to align to
    uint32_t x = addr->offset;
    uint32_t off = row * (x / row);
    uint32_t r = x % row;
    uint32_t page_bytes = 0;
    for (uint32_t k = 0; k < banks_of(ch); k++) {
        page_bytes = data_bytes(ch, addr->eb, k);
        if (r < page_bytes)
            break;
        off += page_bytes;
        r -= page_bytes;
    }
    // page_bytes still holds the size of the page where the loop stopped, which is the one to step
    // over.
    if (mode == 1 && r != 0)
        off += page_bytes;
    addr->offset = off;
}

uint32_t kelvane_addr_group_index(vortel_channel *ch, uint64_t raw_addr)
{
    uint32_t d = ch->geometry.data_pads;
    if (d == 0)
        return 0;
    uint32_t y = kelvane_page_addr_unpack(raw_addr).offset;
    // The remainder is added once more before dividing, so the index steps up from the middle of a
    // group: with 8 data pads, offset 11 gives 14 / 8 = 1 and offset 12 gives 16 / 8 = 2.
    return (y + y % d) / d;
}

int kelvane_eb_offset_advance(vortel_channel *ch, kelvane_eb_addr *addr, uint32_t bytes)
{
    addr->offset += bytes;
    // Landing exactly on the capacity is already an error, and the offset stays moved in that case
    // too.
    return addr->offset < kelvane_eb_capacity(ch, addr->eb) ? 0 : -EINVAL;
}

namespace {

// Steps page by page, with size choosing between data and raw bytes. With pages of 100 bytes, 30
// bytes from offset 90 use up 10 and end at offset 20 of the next page. On -EINVAL the address has
// already been moved.
int advance(vortel_channel *ch, kelvane_page_addr *addr, uint32_t n, uint32_t (*size)(vortel_channel *, uint16_t, uint16_t))
{
    const uint32_t usable = kelvane_eb_usable_pages(ch, addr->eb);
    while (n != 0) {
        uint32_t p = size(ch, addr->eb, addr->page);
        // Added in 64 bits so that the sum cannot wrap. Ending exactly at the page's end does not
        // count as inside, so the address moves on to offset 0 of the next page.
        if ((uint64_t)addr->offset + n < p) {
            addr->offset += n;
            return 0;
        }
        // An offset at or beyond the page's end consumes nothing. Pages of size 0 are passed the
        // same way, until the usable pages run out.
        n -= p > addr->offset ? p - addr->offset : 0;
        addr->page++;
        addr->offset = 0;
        if (addr->page >= usable)
            return -EINVAL;
    }
    return 0;
}

} // namespace

int kelvane_addr_advance_data(vortel_channel *ch, kelvane_page_addr *addr, uint32_t bytes)
{
    return advance(ch, addr, bytes, kelvane_page_unit_count);
}

int kelvane_addr_advance_raw(vortel_channel *ch, kelvane_page_addr *addr, uint32_t bytes)
{
    return advance(ch, addr, bytes, kelvane_page_raw_bytes);
}

// The address is moved even when the result is -EINVAL.
int kelvane_addr_next_page(vortel_channel *ch, kelvane_page_addr *addr)
{
    addr->offset = 0;
    addr->page++;
    return addr->page >= kelvane_eb_usable_pages(ch, addr->eb) ? -EINVAL : 0;
}

// Finds the chip that holds a raw byte. Bytes go round the bank's data pads in turn, first across
// plane 0 and then across plane 1. The column is written only when a chip is found.
uint32_t kelvane_addr_raw_byte_chip(vortel_channel *ch, uint64_t raw_addr, uint32_t advance_bytes, uint32_t subst_pad,
                                    uint32_t *column)
{
    kelvane_page_addr pa = kelvane_page_addr_unpack(raw_addr);
    const vlx_ebmap_rec *r = entry(ch, pa.eb);
    const uint32_t bank = bank_of_page(ch, pa.page);
    if (!r || bank >= KELVANE_MAX_BANKS)
        return KELVANE_NO_CHIP;
    const uint32_t mask = r->data_pad_mask[bank];
    const uint32_t a = popcount32(mask);
    if (a == 0)
        return KELVANE_NO_CHIP;
    // A byte past the end of its page is charged to the following page
    // slots' sizes; the bank and masks stay those of the given page.
    uint32_t x = pa.offset + advance_bytes;
    uint32_t slots = (uint16_t)ch->geometry.page_slots;
    uint16_t p = pa.page;
    for (uint32_t i = 0; i < slots; i++, p++) {
        uint32_t raw = kelvane_page_raw_bytes(ch, pa.eb, p);
        // Stopping at a size of 0 keeps x as it is, since no page that follows could be charged
        // sensibly.
        if (raw == 0 || x < raw)
            break;
        x -= raw;
    }
    const uint32_t g = r->plane_split[bank][0];
    const bool plane1 = x >= g;
    const uint32_t i = plane1 ? x - g : x;
    // With mask 0b10111 there are 4 data pads, so i = 7 picks the 4th set bit, pad 4.
    uint32_t pad = nth_set_bit(mask, i % a + 1);
    // A byte that falls on the substituted pad is read from the parity pad instead, if the bank
    // has one.
    if (pad == subst_pad && r->parity_pad[bank] != VLX_EBMAP_NO_PAD)
        pad = r->parity_pad[bank];
    if (column)
        *column = plane1 ? g / a + (x - g) / a + 1 : x / a;
    const uint32_t total = ch->geometry.total_pads;
    // Chips are numbered by bank, then plane, then pad: pad 4 in plane 1 of bank 1, with 5 pads
    // and 2 planes, is 4 + 5 + 10 = 19.
    return pad + (plane1 ? total : 0) + bank * total * ch->geometry.planes;
}

uint32_t kelvane_page_first_data_pad(vortel_channel *ch, uint64_t page_addr)
{
    kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    const vlx_ebmap_rec *r = entry(ch, pa.eb);
    uint32_t mask = r ? bank_word(r->data_pad_mask, bank_of_page(ch, pa.page)) : 0;
    // The count of trailing zeros is undefined for 0, so an empty mask gives 32, which is no valid
    // bit number.
    return mask ? (uint32_t)__builtin_ctz(mask) : 32;
}

// Reports the pads of plane 0 only.
uint32_t kelvane_bank_chip_mask(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    const vlx_ebmap_rec *r = entry(ch, eb);
    return r && bank < KELVANE_MAX_BANKS ? r->plane_pad_mask[bank][0] : 0;
}

uint32_t kelvane_page_chip_mask(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    return kelvane_bank_chip_mask(ch, eb, bank_of_page(ch, page));
}

int kelvane_chip_is_parity(vortel_channel *ch, uint16_t eb, uint32_t chip)
{
    const uint32_t total = ch->geometry.total_pads;
    const uint32_t per_bank = ch->geometry.planes * total;
    const vlx_ebmap_rec *r = entry(ch, eb);
    if (!r || per_bank == 0)
        return 0;
    // Reverses the numbering of kelvane_addr_raw_byte_chip: with 5 pads and 2 planes, chip 19 is
    // in bank 1 and on pad 4. The check on per_bank covers both divisors.
    const uint32_t bank = chip / per_bank;
    return bank_word(r->parity_pad, bank) == chip % total ? 1 : 0;
}

uint32_t vlx_ebmap_parity_pad_select(uint32_t parity_pads, uint32_t total_pads, uint32_t chip_mask, uint32_t rotation)
{
    if (parity_pads == 0)
        return VLX_EBMAP_NO_PAD;
    // With 25 pads the last one takes the parity whenever the mask includes it, and rotation plays
    // no part.
    if (total_pads == 25 && (chip_mask & (1u << 24)))
        return 24;
    uint32_t n = popcount32(chip_mask);
    if (n == 0)
        return VLX_EBMAP_NO_PAD;
    // The count runs from n down to 1, so rotation moves the parity from the highest pad
    // downwards: mask 0b1011 gives pads 3, 1 and 0 for rotations 0, 1 and 2, then 3 again.
    return nth_set_bit(chip_mask, n - (rotation & 0xFFFFu) % n);
}

// Cached block capacities need no reset here, because they do not depend on these values.
void kelvane_set_format_geometry(vortel_channel *ch, uint32_t data_start, uint32_t end_reserve, uint32_t packet_bytes,
                                 uint32_t packet_stride)
{
    ch->format_geometry.data_start = data_start;
    ch->format_geometry.end_reserve = end_reserve;
    ch->format_geometry.packet_bytes = packet_bytes;
    ch->format_geometry.packet_stride = packet_stride;
}
