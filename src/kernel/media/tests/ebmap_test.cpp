// LEB map entries: a fresh map, the capacities of banks and planes, the
// parity pad, the queries and their defaults, the health figure, and the
// scrambling state of erase blocks with the seed entries of transfers.
#include "ebmap_fixture.h"

#include "card/pci_card.h"
#include "engine/kelvane_addr.h"
#include "engine/vlx_mac.h"
#include "media/kelvane_csr.h"
#include "platform/kvlx_csr.h"
#include "vmk/dma.h"
#include "vmk/linux_compat.h"
#include "vmk/pci.h"

namespace {

using EntryTest = EbmapTest;

// The fixture's default channel has six erase blocks of two banks, each bank with one plane and
// eight pads (mask 0xff). Its sizes are whole ECC chunks: 65280 raw bytes are 60 chunks of 1088,
// and each chunk carries 1024 data bytes, hence 61440. The block totals are the sums over both
// banks.
TEST_F(EntryTest, FreshMapIsAllGoodDirtyAndHasNoCopies)
{
    TestChannel t;
    ASSERT_EQ(0, t.create_rc);
    vortel_channel *ch = &t.ch;
    EXPECT_EQ(0, vlx_ebmap_loaded_status(ch));
    for (uint32_t k = 0; k < 2; k++) {
        // The page starts at 9 so that a query that leaves it unwritten fails the check for 0.
        uint16_t eb = 0, page = 9;
        ASSERT_EQ(0, vlx_ebmap_location(ch, k, &eb, &page));
        EXPECT_EQ(KELVANE_NO_EB, eb);
        EXPECT_EQ(0u, page);
    }
    for (uint32_t eb = 0; eb < 6; eb++) {
        EXPECT_EQ(1, vlx_ebmap_eb_is_good(ch, eb));
        EXPECT_EQ(VLX_EBMAP_GOOD, vlx_ebmap_eb_status(ch, eb));
        for (uint32_t b = 0; b < 2; b++) {
            EXPECT_EQ(0xffu, vlx_ebmap_bank_pad_mask(ch, eb, b));
            EXPECT_EQ(65280u, vlx_ebmap_bank_raw_bytes(ch, eb, b));
            EXPECT_EQ(61440u, vlx_ebmap_bank_data_bytes(ch, eb, b));
            EXPECT_EQ(VLX_EBMAP_NO_PAD, vlx_ebmap_bank_parity_pad(ch, eb, b));
        }
        EXPECT_EQ(2u * 61440u, vlx_ebmap_eb_units(ch, eb));
        EXPECT_EQ(2u * 65280u, vlx_ebmap_eb_raw_units(ch, eb));
    }
    // The request path reads the same entries through the engine's record.
    EXPECT_EQ(61440u, kelvane_bank_page_bytes(ch, 3, 1));
}

// A block number outside the map reads as retired, with empty masks and zero sizes, so a caller
// sees no usable space there. Block 6 is the first number past the default six.
TEST_F(EntryTest, QueriesOutsideTheMapAnswerTheirDefaults)
{
    TestChannel t;
    vortel_channel *ch = &t.ch;
    EXPECT_EQ(nullptr, vlx_ebmap_entry(ch, 6));
    EXPECT_EQ(VLX_EBMAP_RETIRED, vlx_ebmap_eb_status(ch, 6));
    EXPECT_EQ(0, vlx_ebmap_eb_is_good(ch, 6));
    EXPECT_EQ(0u, vlx_ebmap_bank_pad_mask(ch, 6, 0));
    EXPECT_EQ(0u, vlx_ebmap_bank_raw_bytes(ch, 6, 0));
    EXPECT_EQ(0u, vlx_ebmap_bank_data_bytes(ch, 6, 0));
    EXPECT_EQ(0u, vlx_ebmap_bank_plane0_bytes(ch, 6, 0));
    EXPECT_EQ(0u, vlx_ebmap_eb_units(ch, 6));
    EXPECT_EQ(0u, vlx_ebmap_eb_raw_units(ch, 6));
    uint32_t status = 0;
    // The lookup answers twice, with the returned pointer and through the status argument, and
    // must fill the status even when it returns null.
    EXPECT_EQ(nullptr, vlx_ebmap_ops_lookup(ch, 6, &status));
    EXPECT_EQ(VLX_EBMAP_RETIRED, status);
    // Erase-block numbers are 16 bits: 0x10001 is erase block 1.
    EXPECT_EQ(&t.entry(1), vlx_ebmap_entry(ch, 0x10001));
    // A channel without a map.
    vortel_channel bare{};
    // With no map attached, the status query still falls back to retired, while the two calls that
    // act on or measure the whole map return -22.
    EXPECT_EQ(VLX_EBMAP_RETIRED, vlx_ebmap_eb_status(&bare, 0));
    EXPECT_EQ(-22, vlx_ebmap_hold_writes(&bare, 1));
    EXPECT_EQ(-22, vlx_ebmap_usable_units(&bare, nullptr));
}

// The range is clipped to the six blocks that exist, and block 5 is retired: {4, 10} covers blocks
// 4 and 5 and counts 1. In the {0xffffffff, 2} case first + count wraps to 1 in 32 bits, so a
// plain end-of-range comparison could take it for a valid range; the answer must be 0.
TEST_F(EntryTest, CountGoodCountsOnlyExistingGoodBlocks)
{
    TestChannel t;
    t.entry(5).status = VLX_EBMAP_RETIRED;
    struct {
        uint32_t first, count, want;
    } cases[] = {
        {0, 6, 5}, {4, 10, 1}, {3, 0, 0}, {6, 4, 0}, {0xffffffffu, 2, 0}, {2, 2, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, vlx_ebmap_count_good(t.map(), c.first, c.count)) << c.first << "+" << c.count;
}

// Capacity is the good pads' bytes rounded down to whole raw chunks: seven pads give 52 chunks, 52
// * 1088 = 56576 raw and 52 * 1024 = 53248 data. On two planes, 7 + 6 pads hold 97 chunks, but
// half of that is 52768, no multiple of the unit, so the bank drops to 96 chunks of 52224 per
// plane. With the split flag it keeps all 97 (105536) as 52736 + 52800, two halves 64 bytes apart.
TEST_F(EntryTest, BankCapacitiesFollowTheGoodPadsOfEachPlane)
{
    struct {
        uint32_t planes, mask0, mask1, split_flag;
        uint32_t raw, data, plane0, plane1;
    } cases[] = {
        {1, 0xff, 0, 0, 65280, 61440, 65280, 0},
        {1, 0x7f, 0, 0, 56576, 53248, 56576, 0},
        {1, 0x00, 0, 0, 0, 0, 0, 0},
        {1, 0x01, 0, 0, 7616, 7168, 7616, 0}, // one pad: the most whole raw chunks it holds
        {2, 0xff, 0xff, 0, 130560, 122880, 65280, 65280},
        // 7 + 6 pads: halves must each be a multiple of the alignment unit...
        {2, 0x7f, 0x3f, 0, 104448, 98304, 52224, 52224},
        // ...unless the block splits its planes by alignment unit.
        {2, 0x7f, 0x3f, 1, 105536, 99328, 52736, 52800},
    };
    for (const auto &c : cases) {
        ChannelParts p;
        p.planes = c.planes;
        TestChannel t(p);
        ASSERT_EQ(0, t.create_rc);
        if (c.split_flag)
            t.info[2].flags |= KELVANE_EB_PLANE_SPLIT;
        // The masks are indexed by bank, then plane. Writing them directly leaves the stored sizes
        // as they were until the capacity update below runs, so the split flag and both masks have
        // to be in place first.
        vlx_ebmap_rec &e = t.entry(2);
        e.plane_pad_mask[1][0] = c.mask0;
        e.plane_pad_mask[1][1] = c.mask1;
        // The bank comes before the erase block here, the reverse of the order in the size queries
        // that follow.
        vlx_ebmap_bank_capacity_update(&t.ch, 1, 2);
        EXPECT_EQ(c.raw, vlx_ebmap_bank_raw_bytes(&t.ch, 2, 1)) << c.planes << " " << c.mask0 << " " << c.mask1;
        EXPECT_EQ(c.data, vlx_ebmap_bank_data_bytes(&t.ch, 2, 1));
        EXPECT_EQ(c.plane0, vlx_ebmap_bank_plane0_bytes(&t.ch, 2, 1));
        EXPECT_EQ(c.plane1, e.plane_split[1][1]);
        // The other bank is untouched.
        EXPECT_EQ(c.planes == 1 ? 65280u : 130560u, vlx_ebmap_bank_raw_bytes(&t.ch, 2, 0));
    }
}

// A bank's page must hold at least two raw ECC chunks (1088 bytes each
// here): pads of 2048 bytes give one pad a single chunk, which the map
// refuses (capacity 0); two pads hold three.
TEST_F(EntryTest, ABankHoldingASingleRawChunkHasNoCapacity)
{
    // 2176 bytes are exactly two chunks and just pass the limit. Two pads of 2048 make 4096 bytes,
    // which hold three whole chunks, 3 * 1088 = 3264.
    struct {
        uint32_t pad_bytes, mask, raw;
    } cases[] = {
        {2048, 0x01, 0},
        {2176, 0x01, 2176},
        {2048, 0x03, 3264},
    };
    for (const auto &c : cases) {
        TestChannel t;
        ASSERT_EQ(0, t.create_rc);
        // The pad size changes after the map was built, so the expected sizes appear only if the
        // update computes them afresh from the geometry.
        t.ch.geometry.raw_page_size = c.pad_bytes;
        vlx_ebmap_rec &e = t.entry(2);
        e.plane_pad_mask[1][0] = c.mask;
        vlx_ebmap_bank_capacity_update(&t.ch, 1, 2);
        EXPECT_EQ(c.raw, vlx_ebmap_bank_raw_bytes(&t.ch, 2, 1)) << c.pad_bytes << " " << c.mask;
        if (c.raw == 0) {
            EXPECT_EQ(0u, vlx_ebmap_bank_data_bytes(&t.ch, 2, 1));
        }
    }
}

// Pad 24 holds parity whenever it is good, whatever the seed. Otherwise the seed modulo the number
// of good pads is counted down from the highest good one: with 24 good pads, seed 25 gives 25 % 24
// = 1 and so pad 22. With mask 0x5, seed 1 steps from pad 2 down to pad 0.
TEST_F(EntryTest, ParityPadTakesPad24OrRotatesBySeed)
{
    ChannelParts p;
    p.total_pads = 25;
    p.parity_pads = 1;
    p.min_pads = 20;
    TestChannel t(p);
    ASSERT_EQ(0, t.create_rc);
    struct {
        uint32_t mask;
        uint16_t seed;
        uint32_t parity;
    } cases[] = {
        {0x1ffffff, 0, 24}, {0x1ffffff, 77, 24}, {0xffffff, 0, 23}, {0xffffff, 1, 22},
        {0xffffff, 24, 23}, {0xffffff, 25, 22}, {0x000005, 1, 0},   {0, 3, VLX_EBMAP_NO_PAD},
    };
    // The cases share one entry, and the checks after the loop read what the last one leaves
    // behind, so the case with mask 0 has to stay last.
    for (const auto &c : cases) {
        vlx_ebmap_rec &e = t.entry(1);
        e.seed = c.seed;
        e.plane_pad_mask[0][0] = c.mask;
        vlx_ebmap_bank_capacity_update(&t.ch, 0, 1);
        EXPECT_EQ(c.parity, vlx_ebmap_bank_parity_pad(&t.ch, 1, 0)) << std::hex << c.mask << " seed " << c.seed;
        // The data mask is the good pads less the parity pad. The test against 32 avoids an
        // undefined shift when there is no parity pad to remove.
        const uint32_t data = c.parity < 32 ? c.mask & ~(1u << c.parity) : c.mask;
        EXPECT_EQ(data, e.data_pad_mask[0]);
    }
    // A bank with no good pads has no parity pad and no capacity.
    EXPECT_EQ(0u, vlx_ebmap_bank_raw_bytes(&t.ch, 1, 0));
    EXPECT_EQ(0u, vlx_ebmap_bank_data_bytes(&t.ch, 1, 0));
}

// The bank's good-pad word is the source and the plane masks are derived from it: the differing
// 0x3f on plane 1 is overwritten with 0x7f. The summary also wipes the block's recorded chip
// status, marks and read errors, so anything that needs them must read them before this call.
TEST_F(EntryTest, SummaryRebuildsPlaneMasksAndClearsTheErrorRecord)
{
    ChannelParts p;
    p.planes = 2;
    TestChannel t(p);
    t.info[3].chip_status[9] = 0x85;
    t.info[3].chip_marked[0] = 1u << 9;
    t.info[3].read_errors[1] = 4;
    vlx_ebmap_rec &e = t.entry(3);
    e.good_pad_mask[1] = 0x7f;
    e.plane_pad_mask[1][1] = 0x3f;
    vlx_ebmap_eb_summary(&t.ch, 3);
    EXPECT_EQ(0x7fu, e.plane_pad_mask[1][0]);
    EXPECT_EQ(0x7fu, e.plane_pad_mask[1][1]);
    EXPECT_EQ(0u, t.info[3].chip_status[9]);
    EXPECT_EQ(0u, t.info[3].chip_marked[0]);
    EXPECT_EQ(0u, t.info[3].read_errors[1]);
    // The capacities are recomputed as part of the summary, without a separate update call: two
    // planes of 56576 bytes each.
    EXPECT_EQ(2u * 56576u, vlx_ebmap_bank_raw_bytes(&t.ch, 3, 1));
}

// Evaluating one plane word of an erase block: the bank's plane masks keep
// only the pads good in that word, its capacities follow, and the answer is
// the bank's good pads; blocks outside the map and planes past the banks are
// refused.
TEST_F(EntryTest, PlaneStatusEvaluatesThePlaneWordOfABank)
{
    ChannelParts p;
    p.planes = 2;
    struct Case {
        const char *name;
        uint16_t eb;
        uint32_t plane;
        uint32_t good;  // the plane word before the evaluation
        int result;
        uint32_t masks; // both plane masks afterwards
    };
    const Case cases[] = {
        {"a good plane", 3, 1, 0xff, 8, 0xff},
        {"a plane with a retired pad", 3, 1, 0xff & ~(1u << 5), 7, 0xff & ~(1u << 5)},
        {"a plane past the map's end", 6, 1, 0xff, -22, 0},
        {"a plane past the banks", 3, 2, 0xff, -22, 0},
    };
    for (const Case &c : cases) {
        TestChannel t(p);
        vlx_ebmap_rec *e = vlx_ebmap_entry(&t.ch, c.eb);
        // Block 6 has no entry and plane 2 has no word in this bank layout, so the refused cases
        // must not touch the map while being set up.
        if (e != nullptr && c.plane < 2)
            e->good_pad_mask[c.plane] = c.good;
        // Changing the good-pad word alone does not alter the stored size, so this still records
        // the capacity with all pads good.
        const uint32_t before = vlx_ebmap_bank_raw_bytes(&t.ch, 3, 1);
        EXPECT_EQ(c.result, vlx_ebmap_plane_status(&t.ch, c.plane, c.eb)) << c.name;
        // A refused case may have a null entry or a plane index past the masks, so the checks
        // below must not run for it.
        if (c.result < 0)
            continue;
        ASSERT_NE(e, nullptr) << c.name;
        // The plane number of the call picks the bank, and the word is copied to both plane masks
        // of that bank. With pad 5 retired the word is 0xdf, whose seven set bits are also the
        // returned count.
        EXPECT_EQ(c.masks, e->plane_pad_mask[c.plane][0]) << c.name;
        EXPECT_EQ(c.masks, e->plane_pad_mask[c.plane][1]) << c.name;
        EXPECT_EQ(c.good, e->good_pad_mask[c.plane]) << c.name;
        if (c.good == 0xff) {
            EXPECT_EQ(before, vlx_ebmap_bank_raw_bytes(&t.ch, 3, 1)) << c.name;
        } else {
            EXPECT_LT(vlx_ebmap_bank_raw_bytes(&t.ch, 3, 1), before) << c.name << ": one pad fewer";
        }
    }
}

// The figure is a percentage rounded down: five good blocks of six give 83. The reserve raises it,
// since lost blocks are partly expected: at 1000, three good blocks of six count as 55 instead of
// 50, and at 2000 five of six already reach the cap of 100.
TEST_F(EntryTest, HealthFigureIsMeasuredAgainstTheReserveAndCappedAt100)
{
    struct {
        uint32_t reserve;
        int retire_blocks;
        uint32_t want;
    } cases[] = {
        {0, 0, 100}, {500, 0, 100}, {0, 1, 83}, {2000, 1, 100}, {0, 3, 50}, {1000, 3, 55},
    };
    for (const auto &c : cases) {
        TestChannel t;
        t.ch.capacity_reserve = c.reserve;
        for (int i = 0; i < c.retire_blocks; i++)
            t.entry((uint32_t)i).status = VLX_EBMAP_RETIRED;
        // 999 lies outside the range of the figure, so a result that was never stored cannot pass.
        uint32_t pct = 999;
        ASSERT_EQ(0, vlx_ebmap_usable_units(&t.ch, &pct));
        EXPECT_EQ(c.want, pct) << c.reserve << " " << c.retire_blocks;
    }
    // A map without erase blocks has nothing to divide by. The call returns -2 and leaves the
    // caller's figure alone, so callers must check the return value before using it.
    ChannelParts none;
    none.ebs = 0;
    TestChannel empty(none);
    uint32_t pct = 7;
    EXPECT_EQ(-2, vlx_ebmap_usable_units(&empty.ch, &pct));
    EXPECT_EQ(7u, pct);
}

// No scheme exists for 33 pads. A refused creation must leave the channel's map pointer null, the
// state in which the queries give their defaults.
TEST_F(EntryTest, CreationRefusesAChannelWithoutAMacScheme)
{
    ChannelParts p;
    p.total_pads = 33;
    TestChannel t(p);
    EXPECT_EQ(-22, t.create_rc);
    EXPECT_EQ(nullptr, t.ch.ebmap);
    EXPECT_TRUE(logged("vxc7: no MAC ECC scheme."));
}

TEST_F(EntryTest, PreallocatedMapTakesNothingFromTheHeapForEvents)
{
    ChannelParts p;
    p.prealloc = 1;
    TestChannel t(p);
    ASSERT_EQ(0, t.create_rc);
    ASSERT_NE(nullptr, t.map()->free_chunks);
    // Upsets fill chunks beyond the first one; they come from the pool.
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(0, vlx_mel_add_fpga_upset(&t.ch, i, 1, 0, 0));
    const uint8_t *pool = static_cast<const uint8_t *>(t.map()->pool);
    int extra = 0;
    // 600 events overflow the chunk embedded in the map and need exactly one more. The walk starts
    // after the embedded chunk, so it counts only the added ones.
    for (const vlx_mel_chunk *c = t.map()->first.next; c != nullptr; c = c->next, extra++) {
        const uint8_t *at = reinterpret_cast<const uint8_t *>(c);
        // The whole chunk has to lie inside the pool, its last byte included, not just its start.
        EXPECT_TRUE(at >= pool && at + sizeof(*c) <= pool + t.map()->pool_bytes);
    }
    EXPECT_EQ(1, extra);
    // Emptying the log gives the chunks back for the next events.
    vlx_mel_clear(t.map(), 1);
    // The four free chunks include the one the log had taken; if clearing did not return it, the
    // count would be short.
    int free_chunks = 0;
    for (const vlx_mel_chunk *c = t.map()->free_chunks; c != nullptr; c = c->next)
        free_chunks++;
    EXPECT_EQ(4, free_chunks);
}

// The sizes given to the uniform set-up call count only when the geometry has no pad size. With a
// pad size, the map computes its own capacities and ignores them.
TEST_F(EntryTest, SetUpCallsForTheLayersAbove)
{
    // Without the pads' bytes every bank page holds what the caller says.
    TestChannel t;
    // This has to be zero before the creation call, which decides by it whether to use the
    // caller's sizes.
    t.ch.geometry.raw_page_size = 0;
    ASSERT_EQ(0, vlx_ebmap_create_uniform(&t.ch, 4096, 4352));
    EXPECT_EQ(4096u, vlx_ebmap_bank_data_bytes(&t.ch, 5, 1));
    EXPECT_EQ(4352u, vlx_ebmap_bank_raw_bytes(&t.ch, 5, 1));
    // The sizes outlive every computation of the entry: the summary a
    // block's header write makes, and a pad gone bad.
    vlx_ebmap_eb_summary(&t.ch, 5);
    vlx_ebmap_set_pad_bad(&t.ch, 5, 1, 0, 3);
    EXPECT_EQ(4096u, vlx_ebmap_bank_data_bytes(&t.ch, 5, 1));
    EXPECT_EQ(4352u, vlx_ebmap_bank_raw_bytes(&t.ch, 5, 1));
    EXPECT_EQ(4352u, vlx_ebmap_bank_plane0_bytes(&t.ch, 5, 1));
    EXPECT_EQ(VLX_EBMAP_NO_PAD, vlx_ebmap_bank_parity_pad(&t.ch, 5, 1));
    // Bank 0 lost no pad, so its mask serves as the full set. Bank 1's data mask must drop pad 3
    // even though its sizes stay fixed.
    EXPECT_EQ(vlx_ebmap_bank_pad_mask(&t.ch, 5, 0) & ~(1u << 3), vlx_ebmap_entry(&t.ch, 5)->data_pad_mask[1]);
    vlx_ebmap_set_status(&t.ch, 5, VLX_EBMAP_RETIRED);
    EXPECT_EQ(VLX_EBMAP_RETIRED, vlx_ebmap_eb_status(&t.ch, 5));
    // With them the entries are the map's own; pads and seeds can change.
    ChannelParts p;
    p.total_pads = 25;
    p.parity_pads = 1;
    p.min_pads = 20;
    TestChannel c(p);
    // Sizes of 1 would be useless for a real bank; the pad size is set here, so they have no
    // effect.
    ASSERT_EQ(0, vlx_ebmap_create_uniform(&c.ch, 1, 1));
    EXPECT_EQ(24u, vlx_ebmap_bank_parity_pad(&c.ch, 2, 0));
    // Losing pad 24 leaves 24 good pads, and seed 0 picks the highest of them, pad 23. The new
    // seed 1 then moves parity to pad 22 with no further update call. Bank 1 still has its pad 24,
    // so the block-wide seed does not move its parity.
    vlx_ebmap_set_pad_bad(&c.ch, 2, 0, 0, 24);
    EXPECT_EQ(23u, vlx_ebmap_bank_parity_pad(&c.ch, 2, 0));
    vlx_ebmap_set_seed(&c.ch, 2, 1);
    EXPECT_EQ(22u, vlx_ebmap_bank_parity_pad(&c.ch, 2, 0));
    EXPECT_EQ(24u, vlx_ebmap_bank_parity_pad(&c.ch, 2, 1));
}

// --- Scrambling -------------------------------------------------------------

using ScrambleTest = EbmapTest;

// A request for mode 2 falls back to mode 1 and then to 0, depending on what the channel allows. A
// request for mode 1 is never raised to mode 2: with only mode 2 allowed it gets 0. In the entry's
// flags mode 1 is stored as 2 and mode 2 as 4.
TEST_F(ScrambleTest, ModeGrantsFollowTheChannelsCapabilities)
{
    constexpr uint32_t M1 = VORTEL_SCRAMBLE_MODE1, M2 = VORTEL_SCRAMBLE_MODE2;
    struct {
        uint32_t caps, asked;
        int granted;
        uint8_t flags;
    } cases[] = {
        {M1 | M2, 2, 2, 4}, {M1, 2, 1, 2}, {0, 2, 0, 0}, {M2, 2, 2, 4},
        {M1 | M2, 1, 1, 2}, {M2, 1, 0, 0}, {M1 | M2, 0, 0, 0},
    };
    for (const auto &c : cases) {
        TestChannel t;
        t.ch.scramble_modes = c.caps;
        t.entry(2).flags = 1; // the MAC-unreadable bit is not the mode's
        EXPECT_EQ(c.granted, kelvane_eq_set_eb(&t.ch, 2, 0x1234, c.asked)) << c.caps << " " << c.asked;
        EXPECT_EQ(c.flags | 1, t.entry(2).flags);
        // The seed is stored even when the granted mode is 0.
        EXPECT_EQ(0x1234, kelvane_eq_get_eb(&t.ch, 2));
        EXPECT_EQ((uint32_t)c.granted, kelvane_eq_eb_mode(&t.ch, 2));
    }
    TestChannel t;
    kelvane_eq_set_eb(&t.ch, 1, 0x55, 2);
    // Mode 3 does not exist, so the call changes neither seed nor mode. Its return value of 0
    // looks the same as a grant of mode 0, so callers cannot tell the two apart by it.
    EXPECT_EQ(0, kelvane_eq_set_eb(&t.ch, 1, 0x99, 3));
    EXPECT_EQ(0x55, kelvane_eq_get_eb(&t.ch, 1));
    EXPECT_EQ(2u, kelvane_eq_eb_mode(&t.ch, 1));
    kelvane_eq_clear_eb(&t.ch, 1);
    EXPECT_EQ(0, kelvane_eq_get_eb(&t.ch, 1));
}

TEST_F(ScrambleTest, ModeZeroSetsBit2OfBothScramblerControlsOnce)
{
    vmk_sim_pci_reset();
    vmk_sim_dma_reset(1);
    {
        card::PciCard model(card::CardConfig{});
        card::PciSlot slot;
        slot.bus = 5;
        const int fn = model.plug(slot);
        ASSERT_GE(fn, 0);
        pci_dev *pdev = vmk_sim_pci_dev(fn);
        ASSERT_NE(nullptr, pdev);
        auto *base = static_cast<uint8_t *>(ioremap_nocache(pci_resource_start(pdev, 0), card::hw::kBarSize));
        ASSERT_NE(nullptr, base);
        kelvane_csr_window win{};
        kelvane_csr_window_setup(&win, base, 0);
        TestChannel t;
        t.ch.csr = win.control;
        // Bit 4 is set beforehand to show that the later update keeps the other bits: 0x10 becomes
        // 0x14. This write also counts as the first one in the tally for the write-side register.
        kvlx_csr_write(0x10, win.control + KELVANE_SCRAMBLE_CTL_W);
        // The model logs offsets from the start of the BAR, so the control window's own offset has
        // to be added to the register's.
        const uint64_t at_w = (uint64_t)(win.control - base) + KELVANE_SCRAMBLE_CTL_W;
        const uint64_t at_r = (uint64_t)(win.control - base) + KELVANE_SCRAMBLE_CTL_R;
        auto writes_to = [&](uint64_t at) {
            int n = 0;
            for (const auto &w : model.model().register_writes())
                n += w.offset == at;
            return n;
        };
        t.ch.scramble_modes = VORTEL_SCRAMBLE_MODE1;
        EXPECT_EQ(1, kelvane_eq_set_eb(&t.ch, 1, 5, 2)); // mode 1 needs no hardware scrambling
        EXPECT_EQ(1, writes_to(at_w));
        EXPECT_EQ(0, writes_to(at_r));
        t.ch.scramble_modes = 0;
        EXPECT_EQ(0, kelvane_eq_set_eb(&t.ch, 1, 5, 2));
        EXPECT_EQ(0x14u, readl(win.control + KELVANE_SCRAMBLE_CTL_W));
        EXPECT_EQ(0x4u, readl(win.control + KELVANE_SCRAMBLE_CTL_R));
        // A second block going to mode 0 adds no register writes: the tallies stay at two, the
        // preset included, and one.
        EXPECT_EQ(0, kelvane_eq_set_eb(&t.ch, 2, 6, 0));
        EXPECT_EQ(2, writes_to(at_w));
        EXPECT_EQ(1, writes_to(at_r));
        // Enabling replaces the whole register value, unlike the mode 0 path: bits 2 and 4 are
        // gone and 3 is left in both controls.
        kelvane_scrambler_enable(&t.ch);
        EXPECT_EQ(3u, readl(win.control + KELVANE_SCRAMBLE_CTL_W));
        EXPECT_EQ(3u, readl(win.control + KELVANE_SCRAMBLE_CTL_R));
        kelvane_scrambler_disable(&t.ch);
        EXPECT_EQ(0u, readl(win.control + KELVANE_SCRAMBLE_CTL_R));
        // The mapping points into the plugged card's BAR, so it is released before the card is
        // unplugged.
        iounmap(base);
        model.unplug();
    }
    vmk_sim_pci_reset();
}

// The 64-bit start value is split into its low and high words, and each word that is zero gets its
// own fallback. 0x100000005 gives 5 and 1; 1798000000 fits in 32 bits, so its high word is zero
// and is replaced.
TEST_F(ScrambleTest, SeedGeneratorReplacesZeroWords)
{
    vortel_channel ch{};
    kelvane_seed_generator_start(&ch, 0);
    EXPECT_EQ(KELVANE_SEED_FALLBACK_X, ch.mac_rng[0]);
    EXPECT_EQ(KELVANE_SEED_FALLBACK_Y, ch.mac_rng[1]);
    kelvane_seed_generator_start(&ch, 0x100000005ull);
    EXPECT_EQ(5u, ch.mac_rng[0]);
    EXPECT_EQ(1u, ch.mac_rng[1]);
    kelvane_seed_generator_start(&ch, 1798000000ull);
    EXPECT_EQ(1798000000u, ch.mac_rng[0]);
    EXPECT_EQ(KELVANE_SEED_FALLBACK_Y, ch.mac_rng[1]);
    // The shift word never sticks at zero: draws keep changing.
    uint16_t a = vlx_mac_seed_draw(ch.mac_rng), b = vlx_mac_seed_draw(ch.mac_rng);
    EXPECT_NE(a, b);
}

// Finds a generator state whose next 16 bits are the unwanted value, then steps the raw generator
// on to the first acceptable value. A seed draw from the same state must return that one.
TEST_F(ScrambleTest, SeedDrawsSkipZeroAndAllOnes)
{
    for (uint16_t bad : {uint16_t(0), uint16_t(0xffff)}) {
        uint32_t found[2] = {0, 0};
        bool have = false;
        for (uint32_t x = 1; x < 4000000 && !have; x++) {
            // Stepping the generator changes the state in place, so each trial needs its own copy,
            // and the state kept is the one before the step.
            uint32_t s[2] = {x, 0x9e3779b9u};
            if ((uint16_t)vlx_mac_rng_next(s) == bad) {
                found[0] = x;
                found[1] = 0x9e3779b9u;
                have = true;
            }
        }
        ASSERT_TRUE(have);
        uint32_t probe[2] = {found[0], found[1]};
        vlx_mac_rng_next(probe);
        uint16_t next;
        do
            next = (uint16_t)vlx_mac_rng_next(probe);
        while (next == 0 || next == 0xffff);
        // The draw has to start from the saved state again, because the probe has already moved
        // past the unwanted value.
        uint32_t s[2] = {found[0], found[1]};
        EXPECT_EQ(next, vlx_mac_seed_draw(s));
    }
}

// Each entry packs a 15-bit start value at bit 16, a 15-bit length in the low bits, and flags in
// bits 31 and 15. Writes use register 0x428 and reads 0x438. Bit 31 marks a nonzero seed. Bit 15
// is set where the channel allows mode 2 but the block runs in a lower mode.
TEST_F(ScrambleTest, SeedEntriesOfTransfers)
{
    constexpr uint32_t M1 = VORTEL_SCRAMBLE_MODE1, M2 = VORTEL_SCRAMBLE_MODE2;
    constexpr uint32_t B31 = 1u << 31, B15 = 1u << 15;
    // The multiplier is 2 because page 5 over two banks is row 5 / 2 = 2; for page 0 the product
    // vanishes and only the added constant remains.
    const uint32_t v = 2u * 1664525u + 1015568748u;
    const uint32_t term5 = (v << 2) ^ (v >> 12); // page 5 of two banks
    // The sum is cut to 15 bits, so a carry cannot spill into the marker at bit 31. In the long
    // run below, 0x7fff + 0x1234 = 0x9233 is stored as 0x1233.
    auto val = [](uint32_t v15) { return (v15 & 0x7fff) << 16; };
    struct Case {
        const char *name;
        uint32_t caps, mode;
        uint16_t seed;
        uint32_t b, c, page;
        int write;
        std::vector<kelvane_seed_desc> want;
    };
    const uint16_t S = 0x1234;
    // Lengths count 1024-byte chunks when the channel allows a mode and 8-byte units otherwise:
    // 256 bytes make 32, while 4096 make 4. Mode 0 still counts its start in 8-byte units, 2048 /
    // 8 = 256. In the first-chunk case, 2560 bytes from 512 end at 3072: the rest of chunk 0 gets
    // a bare entry of length 1, and the seeded entry covers chunks 1 and 2.
    std::vector<Case> cases = {
        {"no modes: 8-byte units", 0, 2, S, 64, 256, 3, 1, {{0x428, B31 | val(64 / 8 + S) | 32}}},
        {"mode 0", M1 | M2, 0, S, 2048, 4096, 1, 0, {{0x438, B31 | B15 | val(2048 / 8 + S) | 4}}},
        {"mode 1 with mode 2 allowed", M1 | M2, 1, S, 2048, 2048, 1, 1, {{0x428, B31 | B15 | val(2 + S) | 2}}},
        {"mode 1 alone", M1, 1, S, 2048, 2048, 1, 1, {{0x428, B31 | val(2 + S) | 2}}},
        {"mode 2 page term", M1 | M2, 2, S, 1024, 3072, 5, 1, {{0x428, B31 | val(term5 + 1 + S) | 3}}},
        {"first chunk carries no seed",
         M1 | M2,
         2,
         S,
         512,
         2560,
         0,
         1,
         {{0x428, 1}, {0x428, B31 | val((1015568748u << 2 ^ 1015568748u >> 12) + 1 + S) | 2}}},
        {"seed 0: no marker, no first-chunk entry",
         M1 | M2,
         0,
         0,
         0,
         2048,
         0,
         0,
         {{0x438, B15 | val(0) | 2}}},
        {"long runs split at 0x7fff units",
         0,
         2,
         S,
         0,
         8 * 0x7fff + 16,
         2,
         1,
         {{0x428, B31 | val(S) | 0x7fff}, {0x428, B31 | val(0x7fff + S) | 2}}},
    };
    for (const auto &c : cases) {
        TestChannel t;
        t.ch.scramble_modes = c.caps;
        // The grant depends on the capabilities, so they must be set before this call.
        kelvane_eq_set_eb(&t.ch, 4, c.seed, c.mode);
        kelvane_seed_desc out[4] = {};
        uint32_t n = kelvane_seed_descriptors(&t.ch, 4, c.b, c.c, c.page, c.write, out, 4);
        // The count must match before the loop, which indexes the expected entries by the returned
        // number.
        ASSERT_EQ(c.want.size(), n) << c.name;
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(c.want[i].reg, out[i].reg) << c.name << " #" << i;
            EXPECT_EQ(c.want[i].value, out[i].value) << c.name << " #" << i << std::hex << " got " << out[i].value
                                                     << " want " << c.want[i].value;
        }
    }
    TestChannel t;
    // With ECC bypassed a transfer gets no seed entries at all, whatever its range.
    bypass_ecc = 1;
    kelvane_seed_desc out[2];
    EXPECT_EQ(0u, kelvane_seed_descriptors(&t.ch, 1, 0, 4096, 1, 1, out, 2));
}

} // namespace
