// Erase-block geometry and address arithmetic over a small channel whose
// LEB-map entries the test fills.
#include <gtest/gtest.h>

#include <errno.h>

#include <map>
#include <vector>

#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_addr.h"
#include "engine/vlx_ebmap_rec.h"

namespace {

// Checks the conversions between block offsets, page addresses, raw offsets and chip numbers
// against values worked out by hand. The fixture registers a lookup that reads the test's own map
// through a global pointer, so a test changes the geometry by editing records and then calls the
// address functions. Most cases use block 1, whose two banks hold 1000 and 900 data bytes: a row
// is 1900 bytes, and eight page slots make four rows, 7600 bytes in all. Capacities are cached in
// the block table, so a test that edits a record or flag after a capacity query must reset the
// cache to see the effect.
struct fake_map {
    std::map<uint16_t, vlx_ebmap_rec> recs;
    std::map<uint16_t, uint32_t> status;
};
fake_map *g_map;

// Reached through a plain function pointer that carries no fixture, which is why it goes through
// g_map. A block without a record is reported as retired; one with a record but no status entry
// counts as good.
const vlx_ebmap_rec *lookup(vortel_channel *, uint16_t eb, uint32_t *status)
{
    auto it = g_map->recs.find(eb);
    if (it == g_map->recs.end()) {
        *status = VLX_EBMAP_RETIRED;
        return nullptr;
    }
    auto st = g_map->status.find(eb);
    *status = st == g_map->status.end() ? VLX_EBMAP_GOOD : st->second;
    return &it->second;
}

class AddrTest : public ::testing::Test {
  protected:
    fake_map map;
    std::vector<kelvane_eb_info> table;
    vortel_channel ch{};
    kelvane_media_ops media_{};

    void SetUp() override
    {
        g_map = &map;
        media_.ebmap_lookup = lookup;
        kelvane_set_media_ops(&media_);
        ch.geometry.num_erase_blocks = 16;
        ch.geometry.banks = 2;
        ch.geometry.planes = 1;
        ch.geometry.data_pads = 24;
        ch.geometry.total_pads = 25;
        ch.geometry.parity_pads = 1;
        ch.geometry.page_slots = 8;
        // Takes effect only for blocks flagged KELVANE_EB_REDUCED_PAGES, so the other tests see
        // all eight slots.
        ch.geometry.mapped_out_pages = 2;
        ch.geometry.ecc_chunk_size = 1000;
        ch.geometry.ecc_chunk_size_raw = 1100;
        // One element per erase block, matching num_erase_blocks; the channel keeps a bare pointer
        // into the vector, so it must not be resized afterwards.
        table.assign(16, kelvane_eb_info{});
        ch.eb_info = table.data();
        // Erase block 1: bank 0 pages hold 1000 data bytes, bank 1 900.
        set_bank(1, 0, 1000, 1100);
        set_bank(1, 1, 900, 990);
    }
    void TearDown() override
    {
        // Unregisters the operations while the fixture members they refer to still exist, so that
        // nothing carries over into the next test.
        kelvane_set_media_ops(nullptr);
        g_map = nullptr;
    }
    // Indexing the map creates a zeroed record when there is none, so merely calling this makes a
    // block present.
    vlx_ebmap_rec &rec(uint16_t eb) { return map.recs[eb]; }
    // A plane0 of 0 puts the whole raw page in plane 0. Plane 1 gets the remainder, so plane0 must
    // not exceed raw or the unsigned subtraction wraps.
    void set_bank(uint16_t eb, uint32_t bank, uint32_t data, uint32_t raw, uint32_t plane0 = 0)
    {
        vlx_ebmap_rec &r = rec(eb);
        r.data_page_bytes[bank] = data;
        r.raw_page_bytes[bank] = raw;
        r.plane_split[bank][0] = plane0 ? plane0 : raw;
        r.plane_split[bank][1] = raw - r.plane_split[bank][0];
    }
    // Also checks that the packed return value and the address written through the pointer agree,
    // for each conversion made this way.
    kelvane_page_addr to_page(uint16_t eb, uint32_t off)
    {
        kelvane_page_addr pa{};
        uint64_t packed = kelvane_addr_to_page(&ch, kelvane_eb_addr_pack({off, eb}), &pa);
        EXPECT_EQ(packed, kelvane_page_addr_pack(pa));
        return pa;
    }
};

// A page address packs the block into bits 0-15, the page into 16-31 and the offset into 32-63. A
// block address has the offset in the low 32 bits and the block in bits 32-47; whatever lies above
// is ignored when unpacking.
TEST_F(AddrTest, PackingOfBothAddressForms)
{
    kelvane_page_addr pa{0x1234, 0x5678, 0x9abcdef0};
    EXPECT_EQ(kelvane_page_addr_pack(pa), 0x9abcdef056781234ull);
    kelvane_page_addr back = kelvane_page_addr_unpack(0x9abcdef056781234ull);
    EXPECT_EQ(back.eb, 0x1234);
    EXPECT_EQ(back.page, 0x5678);
    EXPECT_EQ(back.offset, 0x9abcdef0u);
    EXPECT_EQ(kelvane_eb_addr_pack({0x11223344, 0xBEEF}), 0xBEEF11223344ull);
    EXPECT_EQ(kelvane_eb_addr_unpack(0xFFFFBEEF11223344ull).eb, 0xBEEF);
}

// Slots alternate between banks, so even slots hold 1000 bytes and odd ones 900. Offset 2950 is
// one row (1900) plus 1050, which passes bank 0's 1000 bytes and lands on slot 3 at offset 50.
TEST_F(AddrTest, EraseBlockOffsetsMapToPageSlotsAcrossBanks)
{
    struct row {
        uint32_t eb_offset;
        uint16_t page;
        uint32_t offset;
    };
    const row rows[] = {
        {0, 0, 0}, {999, 0, 999}, {1000, 1, 0}, {1899, 1, 899}, {1900, 2, 0}, {1950, 2, 50}, {2950, 3, 50}, {5700, 6, 0},
    };
    for (const row &r : rows) {
        kelvane_page_addr pa = to_page(1, r.eb_offset);
        EXPECT_EQ(pa.eb, 1);
        EXPECT_EQ(pa.page, r.page) << r.eb_offset;
        EXPECT_EQ(pa.offset, r.offset) << r.eb_offset;
        // And back: the page address unpacks to the same block offset.
        kelvane_eb_addr ea{};
        uint32_t size = 0;
        kelvane_addr_unpack(&ch, kelvane_page_addr_pack(pa), &ea, &size);
        EXPECT_EQ(ea.offset, r.eb_offset);
        EXPECT_EQ(ea.eb, 1);
        EXPECT_EQ(size, r.page % 2 ? 900u : 1000u);
    }
    EXPECT_EQ(kelvane_page_unit_offset(&ch, 1, 3), 2900u);
    EXPECT_EQ(kelvane_page_unit_offset(&ch, 1, 2), 1900u);
    EXPECT_EQ(kelvane_page_unit_count(&ch, 1, 3), 900u);
    EXPECT_EQ(kelvane_page_raw_bytes(&ch, 1, 4), 1100u);
    EXPECT_EQ(kelvane_eb_row_bytes(&ch, 1), 1900u);
}

TEST_F(AddrTest, NoEraseBlockAnswersZero)
{
    // The outputs start with nonzero values so that the zeros expected below must have been
    // written by the call.
    kelvane_eb_addr ea{123, 7};
    uint32_t size = 99;
    uint64_t packed = kelvane_addr_unpack(&ch, kelvane_page_addr_pack({KELVANE_NO_EB, 3, 77}), &ea, &size);
    EXPECT_EQ(ea.offset, 0u);
    EXPECT_EQ(ea.eb, KELVANE_NO_EB);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(packed, 0xFFFF00000000ull);
    EXPECT_EQ(kelvane_eb_raw_capacity(&ch, KELVANE_NO_EB), 0u);
    EXPECT_EQ(kelvane_eb_row_bytes(&ch, KELVANE_NO_EB), 0u);
    EXPECT_EQ(kelvane_bank_page_bytes(&ch, KELVANE_NO_EB, 0), 0u);
    EXPECT_EQ(kelvane_bank_page_raw_bytes(&ch, KELVANE_NO_EB, 0), 0u);
    EXPECT_EQ(kelvane_bank_plane0_raw_bytes(&ch, KELVANE_NO_EB, 0), 0u);
    EXPECT_EQ(kelvane_bank_chip_mask(&ch, KELVANE_NO_EB, 0), 0u);
    EXPECT_EQ(kelvane_eb_capacity(&ch, KELVANE_NO_EB), 0u);
}

// Each full 1000-byte chunk adds 100 raw bytes, while a partial chunk adds none: 2500 data bytes
// are two chunks (2200 raw) plus 500, giving 2700.
TEST_F(AddrTest, ChunkParityIsInsertedAndRemoved)
{
    struct row {
        uint32_t data, raw;
    };
    for (const row &r : {row{0, 0}, row{999, 999}, row{1000, 1100}, row{2500, 2700}, row{3999, 4299}}) {
        kelvane_page_addr out{};
        kelvane_addr_logical_to_physical(&ch, kelvane_page_addr_pack({1, 4, r.data}), &out);
        EXPECT_EQ(out.offset, r.raw) << r.data;
        EXPECT_EQ(out.eb, 1);
        EXPECT_EQ(out.page, 4);
        kelvane_addr_physical_to_logical(&ch, kelvane_page_addr_pack({1, 4, r.raw}), &out);
        EXPECT_EQ(out.offset, r.data) << r.raw;
    }
    // Block offset 2400 is page 2 offset 500 (raw 500); 4400 is page 4 offset 600 (raw 600).
    kelvane_page_addr raw{};
    // The sum is block offset 4300. Two rows end at 3800, leaving offset 500 in slot 4, which is
    // inside the first chunk and so has no parity before it.
    kelvane_addr_to_physical_page(&ch, kelvane_eb_addr_pack({1900 + 1000 + 900 + 500, 1}), &raw);
    EXPECT_EQ(raw.page, 4);
    EXPECT_EQ(raw.offset, 500u);
    kelvane_eb_addr ea{};
    // Raw 1150 is one chunk of 1100 plus 50, hence 1050 data bytes, added to slot 3's start at
    // 2900. The result is not clipped to the 900 bytes of that page.
    kelvane_addr_unpack_physical(&ch, kelvane_page_addr_pack({1, 3, 1150}), &ea);
    EXPECT_EQ(ea.offset, 2900u + 1050u);
}

// With 24 data pads the index behaves as (offset + 12) / 24: 35 gives 47 / 24 = 1 and 36 gives 48
// / 24 = 2. Zero data pads must answer 0 instead of dividing.
TEST_F(AddrTest, GroupIndexRoundsToNearestColumn)
{
    for (auto [off, idx] : {std::pair<uint32_t, uint32_t>{0, 0}, {11, 0}, {12, 1}, {35, 1}, {36, 2}, {47, 2}}) {
        EXPECT_EQ(kelvane_addr_group_index(&ch, kelvane_page_addr_pack({1, 0, off})), idx) << off;
    }
    ch.geometry.data_pads = 0;
    EXPECT_EQ(kelvane_addr_group_index(&ch, kelvane_page_addr_pack({1, 0, 36})), 0u);
}

// Mask 0b1011 leaves pads 3, 1 and 0. Rotation 0 picks the highest, 1 and 2 the next lower ones,
// and 3 is back at pad 3. An empty mask or a parity count of 0 yields 0xFFFFFFFF.
TEST_F(AddrTest, ParityPadRotatesOverUsablePads)
{
    struct row {
        uint32_t count, total, mask, rotation, expect;
    };
    const row rows[] = {
        {1, 4, 0b1011, 0, 3},
        {1, 4, 0b1011, 1, 1},
        {1, 4, 0b1011, 2, 0},
        {1, 4, 0b1011, 3, 3},
        {1, 4, 0b1011, 0x10001, 1}, // only the low 16 bits rotate
        {1, 25, 0x1FFFFFF, 0, 24},
        {1, 25, 0x1000001, 7, 24},
        {1, 25, 0x0FFFFFF, 0, 23},
        {1, 25, 0x0FFFFFF, 1, 22},
        {1, 4, 0, 0, 0xFFFFFFFF},
        {0, 4, 0b1011, 0, 0xFFFFFFFF},
    };
    for (const row &r : rows)
        EXPECT_EQ(vlx_ebmap_parity_pad_select(r.count, r.total, r.mask, r.rotation), r.expect)
            << r.mask << " rot " << r.rotation;
}

TEST_F(AddrTest, ReducedPagesShortenOnlyOrdinaryBlocks)
{
    // 8 page slots, 2 mapped out: capacity 1900 x 4 rows, reduced 1900 x 3.
    EXPECT_EQ(kelvane_eb_usable_pages(&ch, 1), 8u);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 1900u * 4);
    table[1].flags |= KELVANE_EB_REDUCED_PAGES;
    // The query above cached 7600, so the new flag shows in the capacity only after this reset.
    kelvane_eb_capacity_reset(&ch, 1);
    EXPECT_EQ(kelvane_eb_usable_pages(&ch, 1), 6u);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 1900u * 3);
    EXPECT_EQ(kelvane_eb_raw_capacity(&ch, 1), 2090u * 3);
    // The same block holding a LEB-map copy keeps every page slot.
    map.status[1] = VLX_EBMAP_COPY;
    kelvane_eb_capacity_reset(&ch, 1);
    EXPECT_EQ(kelvane_eb_usable_pages(&ch, 1), 8u);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 1900u * 4);
}

TEST_F(AddrTest, CapacityIsCachedUntilReset)
{
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 7600u);
    EXPECT_EQ(table[1].capacity, 7600u);
    // Emptying bank 1 leaves 1000 bytes per row, so the recomputed capacity is 4 x 1000 = 4000.
    set_bank(1, 1, 0, 0);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 7600u); // stale until reset
    table[1].data_end = 1234;
    kelvane_eb_capacity_reset(&ch, 1);
    EXPECT_EQ(table[1].capacity, 0u);
    EXPECT_EQ(table[1].data_end, 0u);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 4000u);
    // A block without data is computed again each time (0 is not cached).
    EXPECT_EQ(kelvane_eb_capacity(&ch, 5), 0u);
    // Creates the record for block 5; the next query sees 10 bytes x 4 rows without a reset,
    // because the earlier 0 was not kept.
    set_bank(5, 0, 10, 11);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 5), 40u);
}

// Reaching the end of the usable pages is already an error, yet the address is still moved there.
// Callers therefore have to check the return value and not just the position.
TEST_F(AddrTest, SteppingStopsAtTheEndOfTheUsablePages)
{
    // Last usable page is slot 7 (bank 1, 900 bytes).
    kelvane_page_addr pa{1, 7, 100};
    EXPECT_EQ(kelvane_addr_advance_data(&ch, &pa, 799), 0);
    EXPECT_EQ(pa.page, 7);
    EXPECT_EQ(pa.offset, 899u);
    pa = {1, 7, 100};
    EXPECT_EQ(kelvane_addr_advance_data(&ch, &pa, 800), -EINVAL);
    EXPECT_EQ(pa.page, 8);
    EXPECT_EQ(pa.offset, 0u);
    // Crossing pages: from slot 0 offset 500 by 1500 ends on slot 2 offset 100.
    pa = {1, 0, 500};
    // 500 bytes finish slot 0, 900 cover slot 1 and the last 100 lead into slot 2.
    EXPECT_EQ(kelvane_addr_advance_data(&ch, &pa, 1500), 0);
    EXPECT_EQ(pa.page, 2);
    EXPECT_EQ(pa.offset, 100u);
    // Ending exactly at a page start that is not the last one succeeds.
    pa = {1, 0, 0};
    EXPECT_EQ(kelvane_addr_advance_data(&ch, &pa, 1900), 0);
    EXPECT_EQ(pa.page, 2);
    EXPECT_EQ(pa.offset, 0u);
    // Raw stepping uses the raw page sizes.
    pa = {1, 6, 0};
    EXPECT_EQ(kelvane_addr_advance_raw(&ch, &pa, 1100 + 989), 0);
    EXPECT_EQ(pa.page, 7);
    EXPECT_EQ(pa.offset, 989u);
    // Continues from offset 989 of the previous step: one more byte completes the 990 raw bytes of
    // slot 7.
    EXPECT_EQ(kelvane_addr_advance_raw(&ch, &pa, 1), -EINVAL);
    // With reduced pages the end moves to slot 6.
    table[1].flags |= KELVANE_EB_REDUCED_PAGES;
    pa = {1, 5, 0};
    EXPECT_EQ(kelvane_addr_advance_data(&ch, &pa, 900), -EINVAL);
    EXPECT_EQ(pa.page, 6);
    pa = {1, 4, 0};
    EXPECT_EQ(kelvane_addr_next_page(&ch, &pa), 0);
    EXPECT_EQ(pa.page, 5);
    EXPECT_EQ(kelvane_addr_next_page(&ch, &pa), -EINVAL);
    EXPECT_EQ(pa.page, 6);
    EXPECT_EQ(pa.offset, 0u);
}

// Capacity is 7600, so 7599 is the last valid offset. Stepping onto 7600 fails but still stores
// the new offset.
TEST_F(AddrTest, EraseBlockOffsetAdvanceChecksTheCapacity)
{
    kelvane_eb_addr ea{7000, 1};
    EXPECT_EQ(kelvane_eb_offset_advance(&ch, &ea, 599), 0);
    EXPECT_EQ(ea.offset, 7599u);
    EXPECT_EQ(kelvane_eb_offset_advance(&ch, &ea, 1), -EINVAL);
    EXPECT_EQ(ea.offset, 7600u);
}

// Mode 1 rounds up and leaves an aligned offset alone; the other modes tried, 0 and 7, round down.
// Page starts are 0, 1000, 1900, 2900 and 3800, so 1950 goes to 1900 or 2900.
TEST_F(AddrTest, PageAlignRoundsDownOrUp)
{
    struct row {
        uint32_t in;
        int mode;
        uint32_t out;
    };
    for (const row &r : {row{1950, 0, 1900}, row{1950, 1, 2900}, row{1900, 1, 1900}, row{999, 0, 0}, row{999, 1, 1000},
                         row{2950, 1, 3800}, row{2950, 7, 2900}}) {
        kelvane_eb_addr ea{r.in, 1};
        kelvane_eb_offset_page_align(&ch, &ea, r.mode);
        EXPECT_EQ(ea.offset, r.out) << r.in << " mode " << r.mode;
    }
}

// A row size of zero leaves the offset as it is, on page 0, and alignment does not move it. The
// second half sets the bank count to zero, the other possible divisor, on a block that does have
// data.
TEST_F(AddrTest, BlocksWithoutDataBytesDoNotDivideByZero)
{
    rec(3); // present, every bank empty
    kelvane_page_addr pa = to_page(3, 500);
    EXPECT_EQ(pa.page, 0);
    EXPECT_EQ(pa.offset, 500u);
    kelvane_eb_addr ea{500, 3};
    kelvane_eb_offset_page_align(&ch, &ea, 1);
    EXPECT_EQ(ea.offset, 500u);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 3), 0u);
    ch.geometry.banks = 0;
    EXPECT_EQ(kelvane_eb_capacity(&ch, 1), 0u);
    EXPECT_EQ(kelvane_page_unit_offset(&ch, 1, 3), 0u);
    EXPECT_EQ(to_page(1, 1950).page, 0);
}

TEST_F(AddrTest, PlaneSplitOfABankPage)
{
    // Raw page 2200 bytes (2 chunks): plane 0 holds 1150 raw bytes, that is
    // one whole chunk and 50 data bytes of the next.
    set_bank(2, 0, 2000, 2200, 1150);
    ch.geometry.planes = 2;
    EXPECT_EQ(kelvane_bank_plane0_raw_bytes(&ch, 2, 0), 1150u);
    EXPECT_EQ(kelvane_page_plane0_raw_bytes(&ch, 2, 2), 1150u);
    EXPECT_EQ(kelvane_bank_plane0_data_bytes(&ch, 2, 0), 1050u);
    // Data bytes of each plane: 1050 in plane 0 and the remaining 2000 - 1050 = 950 in plane 1.
    // The packet variant below splits the 2200 raw bytes the same way, into 1150 and 1050.
    EXPECT_EQ(kelvane_page_spare_units(&ch, 2, 0, 0), 1050u);
    EXPECT_EQ(kelvane_page_spare_units(&ch, 2, 0, 1), 950u);
    EXPECT_EQ(kelvane_page_spare_packets(&ch, 2, 0, 0), 1150u);
    EXPECT_EQ(kelvane_page_spare_packets(&ch, 2, 0, 1), 1050u);
    // Gives the data bytes that precede the chosen plane within the page: none for plane 0, plane
    // 0's 1050 for plane 1.
    EXPECT_EQ(kelvane_page_logical_units_if(&ch, 2, 0, 0), 0u);
    EXPECT_EQ(kelvane_page_logical_units_if(&ch, 2, 0, 1), 1050u);
    // A plane-0 share that ends inside a chunk's parity counts the whole chunk.
    set_bank(2, 1, 2000, 2200, 2150);
    // 2150 raw is one chunk plus 1050, and those 1050 are capped at the chunk's 1000 data bytes,
    // giving 2000.
    EXPECT_EQ(kelvane_bank_plane0_data_bytes(&ch, 2, 1), 2000u);
    set_bank(2, 1, 2000, 2200, 2050); // 950 raw bytes of the second chunk: 950 data bytes
    EXPECT_EQ(kelvane_bank_plane0_data_bytes(&ch, 2, 1), 1950u);
}

TEST_F(AddrTest, BytesAreStripedOverTheDataPads)
{
    // Bank 1 of block 4: data pads 0, 2, 5 (pad 7 is its parity pad), two
    // planes, plane 0 holding the first 30 raw bytes of a 60-byte page.
    ch.geometry.planes = 2;
    ch.geometry.total_pads = 8;
    set_bank(4, 1, 50, 60, 30);
    rec(4).data_pad_mask[1] = 0b100101;
    rec(4).parity_pad[1] = 7;
    rec(4).plane_pad_mask[1][0] = 0b10100101;
    struct row {
        uint32_t offset, advance, subst, chip, column;
    };
    // Chips are numbered by bank, then plane, then pad: bank * 8 pads * 2 planes + plane * 8 +
    // pad. Bank 1 therefore starts at 16 and its plane 1 at 24.
    const uint32_t base = 1 * 8 * 2; // bank 1
    // Successive bytes go to pads 0, 2, 5 and then to the next column. The advance is added to the
    // offset first, so offset 0 with advance 2 lands on pad 5. Offset 34 is the fifth byte of
    // plane 1, hence the second pad, one column after offset 30.
    const row rows[] = {
        {0, 0, 0xFFFFFFFF, base + 0, 0},
        {1, 0, 0xFFFFFFFF, base + 2, 0},
        {0, 2, 0xFFFFFFFF, base + 5, 0},
        {3, 0, 0xFFFFFFFF, base + 0, 1},
        {29, 0, 0xFFFFFFFF, base + 5, 9},   // 29 mod 3 = 2: third pad
        {30, 0, 0xFFFFFFFF, base + 8 + 0, 11}, // plane 1 starts over at the first pad
        {31, 0, 0xFFFFFFFF, base + 8 + 2, 11},
        {34, 0, 0xFFFFFFFF, base + 8 + 2, 12},
        {1, 0, 2, base + 7, 0},             // pad 2 substituted by the parity pad
        {0, 0, 2, base + 0, 0},
    };
    for (const row &r : rows) {
        uint32_t col = 0xdead;
        EXPECT_EQ(kelvane_addr_raw_byte_chip(&ch, kelvane_page_addr_pack({4, 3, r.offset}), r.advance, r.subst, &col),
                  r.chip)
            << r.offset;
        EXPECT_EQ(col, r.column) << r.offset;
    }
    // The column output is optional; a null pointer is accepted.
    EXPECT_EQ(kelvane_addr_raw_byte_chip(&ch, kelvane_page_addr_pack({4, 3, 0}), 0, 0xFFFFFFFF, nullptr), base);
    EXPECT_EQ(kelvane_page_first_data_pad(&ch, kelvane_page_addr_pack({4, 3, 0})), 0u);
    rec(4).data_pad_mask[1] = 0b100100;
    EXPECT_EQ(kelvane_page_first_data_pad(&ch, kelvane_page_addr_pack({4, 1, 0})), 2u);
    // 32, one past the highest bit of a pad mask, stands for no pad found.
    EXPECT_EQ(kelvane_page_first_data_pad(&ch, kelvane_page_addr_pack({4, 0, 0})), 32u); // bank 0 has no pads
    EXPECT_EQ(kelvane_addr_raw_byte_chip(&ch, kelvane_page_addr_pack({4, 0, 0}), 0, 0xFFFFFFFF, nullptr),
              KELVANE_NO_CHIP);
    EXPECT_EQ(kelvane_page_chip_mask(&ch, 4, 3), 0b10100101u);
    EXPECT_EQ(kelvane_chip_is_parity(&ch, 4, base + 7), 1);
    EXPECT_EQ(kelvane_chip_is_parity(&ch, 4, base + 8 + 7), 1); // plane 1 of the same pad
    EXPECT_EQ(kelvane_chip_is_parity(&ch, 4, base + 5), 0);
    EXPECT_EQ(kelvane_chip_is_parity(&ch, 4, 7), 0); // bank 0 has no parity pad
}

// Four different values, so that two swapped arguments would show.
TEST_F(AddrTest, FormatGeometryIsStoredInOrder)
{
    kelvane_set_format_geometry(&ch, 1, 2, 3, 4);
    EXPECT_EQ(ch.format_geometry.data_start, 1u);
    EXPECT_EQ(ch.format_geometry.end_reserve, 2u);
    EXPECT_EQ(ch.format_geometry.packet_bytes, 3u);
    EXPECT_EQ(ch.format_geometry.packet_stride, 4u);
}

// Uses no fixture, so no lookup is registered here and the block table is not set. The status
// starts at 0, so the retired value must come from the call. Usable pages come from the geometry
// alone and stay at 4 even though the capacity is 0.
TEST(EbmapLookup, WithoutAMapEveryBlockIsAbsent)
{
    vortel_channel ch{};
    ch.geometry.banks = 1;
    ch.geometry.page_slots = 4;
    uint32_t status = 0;
    EXPECT_EQ(vlx_ebmap_lookup(&ch, 0, &status), nullptr);
    EXPECT_EQ(status, VLX_EBMAP_RETIRED);
    EXPECT_EQ(kelvane_eb_capacity(&ch, 0), 0u);
    EXPECT_EQ(kelvane_eb_usable_pages(&ch, 0), 4u);
}

} // namespace
