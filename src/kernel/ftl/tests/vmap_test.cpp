// The validity map, its radix bit arrays and the cache-state map, on a log
// without a card (104 packets an erase block, one validity leaf each).
#include <errno.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "log_fixture.h"
#include "ftl/vlx_destager.h"

namespace {

// Drives the validity bits, the radix bit arrays beneath them and the 4-bit cache states through
// small ranges, then compares single bits, per-block counts and log totals with worked values.
// Tests of the validity map call make_vmap() first, since it builds the log, the three-block chain
// and then the map; the plain radix tests need only init_log(). The bits live in metadata blocks
// of the log's own cache, so several tests look those blocks up by number to check identity,
// dirtiness and references. The derived fixtures change the geometry for two leaves a block, or
// add cache states and a destager.
class VmapTest : public LogTest {
  protected:
    // Runs after every test, also where ra_ was never made or is already destroyed, so it may pass
    // a null array. The array holds blocks of log_.mblk and therefore goes before the base class's
    // teardown.
    void TearDown() override
    {
        vlx_ra_destroy(&ra_);
        LogTest::TearDown();
    }
    // The chain order 1, 2, 3 decides where a range goes when it runs off the end of a block: from
    // 1 into 2, from 2 into 3, and from 3 nowhere.
    void make_vmap()
    {
        init_log();
        link_chain({{1, 64}, {2, 128}, {3, 192}});
        ASSERT_EQ(vlx_vmap_create(&log_), 0);
    }
    // Reads the bits one at a time instead of trusting the valid count or the range searches, so a
    // bit set in the wrong place shows even when the count is right. The result is ascending and
    // compares directly with span().
    std::vector<uint32_t> set_packets(uint16_t eb)
    {
        std::vector<uint32_t> v;
        for (uint32_t p = 0; p < kPacketsPerEb; p++)
            if (vlx_vmap_test(&log_, eb, p))
                v.push_back(p);
        return v;
    }
    // Half open: span(100, 104) is 100 to 103, and equal ends give an empty list.
    static std::vector<uint32_t> span(uint32_t from, uint32_t to)
    {
        std::vector<uint32_t> v;
        for (uint32_t p = from; p < to; p++)
            v.push_back(p);
        return v;
    }
    vlx_ra_bitmap *ra_ = nullptr;
};

TEST_F(VmapTest, MarkingCrossesIntoTheFollowingEraseBlocks)
{
    // With 104 packets a block, marking 10 from packet 100 puts four bits in block 1 and the other
    // six at 0 to 5 of block 2. The third case takes 106 packets from 103: one in block 1, all 104
    // of block 2, and one in block 3.
    constexpr uint32_t u = kPacketsPerEb;
    struct Case {
        uint16_t eb;
        uint32_t first, count;
        std::vector<uint32_t> b1, b2, b3;
    } cases[] = {
        {1, u - 4, 10, span(u - 4, u), span(0, 6), {}},
        {1, 0, u, span(0, u), {}, {}},
        {1, u - 1, u + 2, {u - 1}, span(0, u), {0}},
        {2, 7, 0, {}, {}, {}},
        {2, u, 3, {}, {}, span(0, 3)}, // the first packet is already past the end
    };
    make_vmap();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.eb << ":" << c.first << "+" << c.count);
        ASSERT_EQ(vlx_vmap_mark_valid(&log_, c.eb, c.first, c.count), 0);
        EXPECT_EQ(set_packets(1), c.b1);
        EXPECT_EQ(set_packets(2), c.b2);
        EXPECT_EQ(set_packets(3), c.b3);
        EXPECT_EQ(states_[1].valid, c.b1.size());
        EXPECT_EQ(states_[2].valid, c.b2.size());
        EXPECT_EQ(states_[3].valid, c.b3.size());
        // Invalidating has to walk the same blocks as marking did. It also empties all three,
        // which the next case relies on because its expectations are absolute.
        ASSERT_EQ(vlx_vmap_invalidate(&log_, c.eb, c.first, c.count), 0);
        for (uint16_t e = 1; e <= 3; e++) {
            EXPECT_TRUE(set_packets(e).empty()) << e;
            EXPECT_EQ(states_[e].valid, 0u) << e;
        }
    }
    // Past the end of the log: what fits is marked, the rest is the
    // chain's answer.
    EXPECT_EQ(vlx_vmap_mark_valid(&log_, 3, u - 2, 5), -EIO);
    // Of the five packets from 102, only 102 and 103 exist and no block follows the third. Those
    // two stay marked and counted although the call returned an error, so a failed mark is not
    // rolled back.
    EXPECT_EQ(states_[3].valid, 2u);
    EXPECT_EQ(vlx_vmap_mark_valid(&log_, (uint16_t)kEbs, 0, 1), -EINVAL) << "an erase block beyond the channel";
}

TEST_F(VmapTest, RunsAndSearches)
{
    make_vmap();
    // The two runs cover packets 10 to 14 and 40 to 69; all the tables below are worked from them.
    ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, 2, 10, 5), 0);
    ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, 2, 40, 30), 0);
    EXPECT_EQ(states_[2].valid, 35u);
    // The run is counted from the given packet, not from where the run began: from 12 only 12, 13
    // and 14 remain. A clear first packet gives 0, and the limit caps the answer, as 2 does at
    // packet 10.
    struct {
        uint32_t packet, limit, run;
    } runs[] = {{10, 64, 5}, {12, 64, 3}, {10, 2, 2}, {9, 64, 0}, {40, 64, 30}, {40, 31, 30}, {69, 64, 1}};
    for (auto &r : runs)
        EXPECT_EQ(vlx_vmap_valid_run(&log_, 2, r.packet, r.limit), r.run) << r.packet;
    // With nothing valid inside the window the answer is the window's end, packet + window: 15 +
    // 20 gives 35. A caller must therefore compare the result with that end before taking it for a
    // valid packet. An empty window returns the packet itself.
    struct {
        uint32_t packet, window, next;
    } nexts[] = {{0, 104, 10}, {15, 104, 40}, {15, 20, 35}, {15, 25, 40}, {12, 0, 12}, {70, 34, 104}};
    for (auto &n : nexts)
        EXPECT_EQ(vlx_vmap_next_valid(&log_, 2, n.packet, n.window), n.next) << n.packet << "+" << n.window;
    // The search moves the packet to the start of the run and returns the run's length, cut by
    // both the end and the limit. From 15 with end 50 it stops at 40 and counts 10 of the 30
    // packets. A limit of 0 still moves to 40 but returns 0.
    struct {
        uint32_t packet, end, limit;
        uint32_t moved, len;
    } finds[] = {
        {0, 104, 64, 10, 5},  {15, 104, 64, 40, 30}, {15, 104, 8, 40, 8}, {15, 50, 64, 40, 10},
        {15, 104, 1, 40, 1},  {15, 104, 0, 40, 0},   {70, 104, 64, 104, 0}, {16, 30, 64, 30, 0},
    };
    for (auto &f : finds) {
        uint32_t p = f.packet;
        EXPECT_EQ(vlx_vmap_find_valid_run(&log_, 2, &p, f.end, f.limit), f.len) << f.packet << " limit " << f.limit;
        // When no run was found, the position is only held to be at or past the end, not to equal
        // the moved column. The row with limit 0 takes the other branch, because there a valid
        // packet does exist.
        if (f.len == 0 && f.limit >= 2) {
            EXPECT_GE(p, f.end) << "no valid packet before the end";
        } else {
            EXPECT_EQ(p, f.moved);
        }
    }
}

TEST_F(VmapTest, LeavesAreMetadataBlocksClearedPerEraseBlock)
{
    make_vmap();
    ASSERT_EQ(vlx_vmap_leaves_per_eb(&log_), 1u);
    for (uint16_t b : {0, 3, 15}) {
        uint32_t *w = nullptr;
        ASSERT_EQ(vlx_vmap_eb_word(&log_, b, 0, &w), 0);
        vlx_mblk *blk = nullptr;
        ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0xfffffffef70000ull + b, VLX_MBLK_LOOKUP), 0) << b;
        // The word pointer is the cached block's own data, not a copy, so a bit changed through
        // the map is changed in the block that gets written back. Each lookup takes a reference
        // that the put below returns.
        EXPECT_EQ(static_cast<void *>(w), vlx_mblk_data(blk)) << "leaf 0 of erase block " << b;
        vlx_mblk_put(&log_.mblk, blk);
    }
    uint32_t *w = nullptr;
    EXPECT_EQ(vlx_vmap_eb_word(&log_, 3, 1, &w), -EINVAL) << "one leaf per erase block";
    EXPECT_EQ(w, nullptr);

    // Three neighbouring blocks are filled so that clearing the middle one would show an overrun
    // on either side. Block 4 is not in the chain; marking within one block needs no successor.
    for (uint16_t e = 2; e <= 4; e++)
        ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, e, 0, kPacketsPerEb), 0);
    ASSERT_EQ(vlx_vmap_clear_eb(&log_, 3), 0);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 3), 0u);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 2), kPacketsPerEb);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 4), kPacketsPerEb);
    // Clearing zeroes the bits but leaves valid at 104, so the bit count and the stored count
    // disagree until the caller resets the latter.
    EXPECT_EQ(states_[3].valid, kPacketsPerEb) << "the count is the caller's";
    vlx_mblk *blk = nullptr;
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0xfffffffef70000ull + 3, VLX_MBLK_LOOKUP), 0);
    EXPECT_TRUE(vlx_mblk_is_dirty(blk)) << "a cleared leaf is to be written back";
    vlx_mblk_put(&log_.mblk, blk);
}

// Erase blocks of 4200 pages: 33 029 packets, two validity leaves each.
class VmapWideTest : public VmapTest {
  protected:
    // A leaf holds 1024 words of 32 bits, 32768 packets. The 33029 packets of such a block
    // overflow it by 261 and need a second leaf.
    void configure_channel(vortel_channel *ch) override
    {
        ch->geometry.page_slots = 4200;
        ch->geometry.eb_data_bytes = 4200 * 4096;
    }
};

TEST_F(VmapWideTest, EachEraseBlockOwnsItsLeaves)
{
    make_vmap();
    ASSERT_EQ(vlx_vmap_leaves_per_eb(&log_), 2u);
    // The stride is rounded up to whole leaves, 65536 bits here, so no leaf is shared by two erase
    // blocks. Block 5 owns leaves 10 and 11, and clearing it can drop whole leaves without
    // touching blocks 4 or 6.
    ASSERT_EQ(vlx_vmap_stride(&log_), 2u * VLX_RA_LEAF_BITS);
    ASSERT_GT(vlx_log_eb_usable_packets(&log_, 5), (uint64_t)VLX_RA_LEAF_BITS + 100);
    for (uint16_t b : {0, 5, 15})
        for (uint32_t j = 0; j < 2; j++) {
            uint32_t *w = nullptr;
            ASSERT_EQ(vlx_vmap_eb_word(&log_, b, j, &w), 0);
            vlx_mblk *blk = nullptr;
            ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0xfffffffef70000ull + b * 2u + j, VLX_MBLK_LOOKUP), 0);
            EXPECT_EQ(static_cast<void *>(w), vlx_mblk_data(blk)) << "leaf " << j << " of erase block " << b;
            vlx_mblk_put(&log_.mblk, blk);
        }
    // A run across the leaves of one erase block.
    for (uint16_t e = 4; e <= 6; e++)
        ASSERT_EQ(vlx_vmap_mark_valid(&log_, e, VLX_RA_LEAF_BITS - 10, 20), 0);
    // The run covers ten packets at the end of the first leaf and ten at the start of the second,
    // so a search or a clear that stopped at the leaf boundary would see or leave 10 instead of
    // 20.
    EXPECT_EQ(vlx_vmap_valid_run(&log_, 5, VLX_RA_LEAF_BITS - 10, 64), 20u);
    EXPECT_EQ(states_[5].valid, 20u);
    ASSERT_EQ(vlx_vmap_clear_eb(&log_, 5), 0);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 5), 0u) << "both leaves of the erase block";
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 4), 20u);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 6), 20u);
}

// Radix arrays backed by metadata blocks, several leaves long.
TEST_F(VmapTest, RadixArraysSpanLeavesAndRefuseBitsBeyondThem)
{
    init_log();
    const uint64_t base = 0x12340000ull;
    // The five bits beyond three full leaves take one more word, giving 3073 words, and that word
    // needs a fourth leaf. Leaf k is backed by metadata block base + k.
    ASSERT_EQ(vlx_ra_create(&ra_, 3 * VLX_RA_LEAF_BITS + 5, &log_, 1, base), 0);
    EXPECT_EQ(ra_->capacity_words, 3 * 1024u + 1);
    EXPECT_EQ(ra_->top_bytes, 8u);
    EXPECT_EQ(ra_->populated_words, ra_->capacity_words);
    for (uint64_t k = 0; k < 4; k++) {
        vlx_mblk *blk = nullptr;
        ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, base + k, VLX_MBLK_LOOKUP), 0) << k;
        EXPECT_EQ(static_cast<void *>(vlx_ra_word(ra_, k * VLX_RA_LEAF_BITS)), vlx_mblk_data(blk));
        vlx_mblk_put(&log_.mblk, blk);
    }
    vlx_ra_bitmap *same = ra_;
    // Creating into a pointer that is already set succeeds without doing anything, even for
    // another size: the ten bits asked for here do not shrink the array.
    EXPECT_EQ(vlx_ra_create(&ra_, 10, &log_, 1, base), 0) << "a made array stays";
    EXPECT_EQ(ra_, same);

    // A range across the first leaf boundary.
    const uint64_t from = VLX_RA_LEAF_BITS - 20;
    ASSERT_EQ(vlx_ra_set_range(ra_, from, 50), 0);
    // The 50 bits start at 32748, so 20 fall in the first leaf and 30 in the second. Counting over
    // the whole capacity also catches stray bits elsewhere.
    EXPECT_EQ(vlx_ra_count_set(ra_, 0, ra_->capacity_words * 32), 50u);
    EXPECT_EQ(vlx_ra_count_set_run(ra_, from, 100), 50u);
    EXPECT_EQ(vlx_ra_count_set_run(ra_, from + 10, 7), 7u);
    EXPECT_EQ(vlx_ra_find_next_set(ra_, 0, VLX_RA_LEAF_BITS), VLX_RA_LEAF_BITS - 20);
    EXPECT_EQ(vlx_ra_find_next_set(ra_, 0, from), from) << "a bit just after the window is not reported";
    EXPECT_TRUE(vlx_ra_range_all_set(ra_, from, 50));
    EXPECT_FALSE(vlx_ra_range_all_set(ra_, from, 51));
    EXPECT_TRUE(vlx_ra_range_all_clear(ra_, from + 50, 1000));
    // An empty range counts as all clear even though the bit at its start is set.
    EXPECT_TRUE(vlx_ra_range_all_clear(ra_, from, 0));
    // Bits 5 to 34 of the 50 are cleared, which leaves 5 below and 15 above, 20 in all. The three
    // tests after the count pin both edges of the gap.
    ASSERT_EQ(vlx_ra_clear_range(ra_, from + 5, 30), 0);
    EXPECT_EQ(vlx_ra_count_set(ra_, 0, ra_->capacity_words * 32), 20u);
    EXPECT_EQ(vlx_ra_test_bit(ra_, from + 4), 1);
    EXPECT_EQ(vlx_ra_test_bit(ra_, from + 5), 0);
    EXPECT_EQ(vlx_ra_test_bit(ra_, from + 35), 1);

    // Counts of ranges with ends inside words, of whole words, and of
    // whole words running over a leaf boundary into the next two leaves,
    // against the bits one by one.
    for (uint64_t b = VLX_RA_LEAF_BITS - 300; b < 2 * VLX_RA_LEAF_BITS + 300; b += 3)
        ASSERT_EQ(vlx_ra_assign_bit(ra_, b, 1), 0);
    // The ranges cover each path of a count: within one word, whole words ending at a leaf's end,
    // ragged ends across a boundary, and three leaves in one call. The range from 32 over three
    // leaves' worth of bits ends at 98336, exactly the array's capacity.
    const struct {
        uint64_t first, count;
    } ranges[] = {{0, 5}, {from + 3, 9}, {VLX_RA_LEAF_BITS - 64, 64}, {VLX_RA_LEAF_BITS - 61, 200},
                  {VLX_RA_LEAF_BITS - 320, VLX_RA_LEAF_BITS + 700}, {32, 3 * VLX_RA_LEAF_BITS},
                  {2 * VLX_RA_LEAF_BITS + 17, 31}};
    for (const auto &r : ranges) {
        uint64_t want = 0;
        for (uint64_t b = r.first; b < r.first + r.count; b++)
            want += (uint64_t)vlx_ra_test_bit(ra_, b);
        EXPECT_EQ(vlx_ra_count_set(ra_, r.first, r.count), want) << r.first << "+" << r.count;
    }
    for (uint64_t b = VLX_RA_LEAF_BITS - 300; b < 2 * VLX_RA_LEAF_BITS + 300; b += 3)
        ASSERT_EQ(vlx_ra_assign_bit(ra_, b, 0), 0);

    // Beyond the array nothing is written.
    const uint64_t end = ra_->capacity_words * 32;
    EXPECT_EQ(vlx_ra_assign_bit(ra_, end, 1), -EINVAL);
    // Only the fifth bit lies outside, yet the whole range is refused before any write: the test
    // of end - 1 below still finds it clear.
    EXPECT_EQ(vlx_ra_set_range(ra_, end - 4, 5), -EINVAL);
    EXPECT_EQ(vlx_ra_test_bit(ra_, end - 1), 0);
    EXPECT_EQ(vlx_ra_assign_bit(ra_, end - 1, 1), 0);
    EXPECT_EQ(vlx_ra_test_bit(ra_, end - 1), 1);
    EXPECT_EQ(vlx_ra_word(ra_, end), nullptr);

    vlx_ra_destroy(&ra_);
    EXPECT_EQ(ra_, nullptr);
    vlx_mblk *blk = nullptr;
    // Destroying the array nulls the pointer and drops its hold on the leaves, but the block
    // itself stays in the cache and can still be looked up.
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, base, VLX_MBLK_LOOKUP), 0);
    EXPECT_EQ(vlx_mblk_refs(blk), 1) << "only this lookup holds the leaf";
    vlx_mblk_put(&log_.mblk, blk);
}

TEST_F(VmapTest, ARadixArrayOfOneBitAndOneThatCannotBeMade)
{
    init_log();
    ASSERT_EQ(vlx_ra_create(&ra_, 1, &log_, 1, 0), 0);
    EXPECT_EQ(ra_->capacity_words, 1u);
    EXPECT_EQ(ra_->top_bytes, 8u);
    ASSERT_NE(ra_->root[0], nullptr) << "one middle block";
    EXPECT_NE(static_cast<void **>(ra_->root[0])[0], nullptr) << "and one leaf";
    EXPECT_EQ(static_cast<void **>(ra_->root[0])[1], nullptr);
    vlx_ra_destroy(&ra_);

    // The block cache runs out part way: what was made goes again.
    const uint64_t before = log_.mblk.count;
    // Room is left for two more blocks while the array needs five leaves, so creation fails after
    // some are already held. It must then release those and leave ra_ null, or they would stay
    // pinned in the cache.
    log_.mblk.max_blocks = before + 2;
    EXPECT_EQ(vlx_ra_create(&ra_, 5 * VLX_RA_LEAF_BITS, &log_, 1, 0x5550000ull), -ENOMEM);
    EXPECT_EQ(ra_, nullptr);
    log_.mblk.max_blocks = 0;
    EXPECT_EQ(vlx_mblk_get(nullptr, &log_.mblk, 0x5550000ull, VLX_MBLK_LOOKUP), 0) << "blocks stay cached";
    vlx_mblk *blk = nullptr;
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0x5550001ull, VLX_MBLK_LOOKUP), 0);
    EXPECT_EQ(vlx_mblk_refs(blk), 1) << "but nothing holds them";
    // The users count is separate from the references: it is 0 even while this lookup holds one.
    EXPECT_EQ(kvlx_atomic_read(&blk->users), 0);
    vlx_mblk_put(&log_.mblk, blk);
}

// Write completions set bits while trims and the groomer clear others of
// the same words from other threads. Every change lands: each thread finds
// its own bit as it left it, and the bits and the counts come out exact.
TEST_F(VmapTest, ConcurrentSetsAndClearsOfTheSameWordsAreNotLost)
{
    make_vmap();
    // Odd packets of the first two words start valid.
    for (uint32_t p = 1; p < 64; p += 2)
        ASSERT_EQ(vlx_vmap_mark_valid(&log_, 1, p, 1), 0);
    constexpr int kRounds = 150000;
    std::atomic<int> ready{0};
    std::atomic<uint64_t> lost{0};
    // Even packets: marked valid, then invalid again (a write and a trim);
    // odd packets: invalidated, then valid again (a groomer move and its
    // completion).
    auto worker = [&](uint32_t parity) {
        ready++;
        // Both threads spin until the other has arrived, so their loops overlap instead of one
        // finishing before the second starts.
        while (ready.load() < 2) {
        }
        uint64_t mine = 0;
        for (int r = 0; r < kRounds; r++) {
            // The packets run over 0 to 63, two words of 32 bits. The threads never touch the same
            // bit but share both words, so an update that was not atomic could write back a stale
            // copy of the other's bit.
            const uint32_t p = (uint32_t)(r % 32) * 2 + parity;
            const bool first_set = parity == 0;
            if (first_set)
                vlx_vmap_mark_valid(&log_, 1, p, 1);
            else
                vlx_vmap_invalidate(&log_, 1, p, 1);
            // Misses are gathered in a local and added to the shared counter once at the end,
            // which keeps the loop free of extra synchronisation between the threads.
            mine += vlx_vmap_test(&log_, 1, p) != (first_set ? 1 : 0);
            if (first_set)
                vlx_vmap_invalidate(&log_, 1, p, 1);
            else
                vlx_vmap_mark_valid(&log_, 1, p, 1);
            mine += vlx_vmap_test(&log_, 1, p) != (first_set ? 0 : 1);
        }
        lost += mine;
    };
    std::thread even(worker, 0u), odd(worker, 1u);
    even.join();
    odd.join();
    EXPECT_EQ(lost.load(), 0u) << "bit changes lost to the other thread";
    // Every round puts its packet back as it found it, so the end state is the starting one: the
    // 32 odd packets valid. The count is changed by both threads as well and must come out just as
    // exact.
    EXPECT_EQ(states_[1].valid, 32u);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 1), 32u);
    for (uint32_t p = 0; p < 64; p++)
        ASSERT_EQ(vlx_vmap_test(&log_, 1, p), (int)(p & 1)) << p;

    // The bit array alone, two bits of one word, many more rounds.
    constexpr int kTightRounds = 2000000;
    uint32_t *word = nullptr;
    ASSERT_EQ(vlx_vmap_eb_word(&log_, 2, 0, &word), 0);
    // In the array's own numbering an erase block's bits start at its number times the stride, so
    // this is packet 0 of block 2, the first bit of the word fetched above.
    const uint64_t bit0 = 2 * vlx_vmap_stride(&log_);
    // Reset before the second pair starts; left at 2, it would let the first thread run ahead
    // alone.
    ready = 0;
    lost = 0;
    auto toggler = [&](uint64_t bit) {
        ready++;
        while (ready.load() < 2) {
        }
        uint64_t mine = 0;
        for (int r = 0; r < kTightRounds; r++) {
            vlx_ra_assign_bit(log_.vmap, bit, 1);
            mine += vlx_ra_test_bit(log_.vmap, bit) != 1;
            vlx_ra_assign_bit(log_.vmap, bit, 0);
            mine += vlx_ra_test_bit(log_.vmap, bit) != 0;
        }
        lost += mine;
    };
    std::thread t0(toggler, bit0), t1(toggler, bit0 + 1);
    t0.join();
    t1.join();
    EXPECT_EQ(lost.load(), 0u) << "bit changes lost to the other thread";
    EXPECT_EQ(KVLX_LOAD(word), 0u);
}

TEST_F(VmapTest, ChunkSplitOfTheCacheStateMap)
{
    // A chunk covers 8192 packets. Packet 16390 is 2 * 8192 + 6: chunk 2, position 6, first packet
    // 16384. The last value is the chunk's own size, not what remains after the position: 20000 -
    // 16384 = 3616.
    struct {
        uint32_t packet, packets;
        uint32_t chunk, pos, first, in_chunk;
    } cases[] = {{0, 104, 0, 0, 0, 104},         {8191, 20000, 0, 8191, 0, 8192},
                 {8192, 20000, 1, 0, 8192, 8192}, {16390, 20000, 2, 6, 16384, 3616}};
    for (auto &c : cases) {
        uint32_t chunk, pos, first, in;
        vlx_cstate_chunk_split(c.packet, c.packets, &chunk, &pos, &first, &in);
        EXPECT_EQ(chunk, c.chunk) << c.packet;
        EXPECT_EQ(pos, c.pos) << c.packet;
        EXPECT_EQ(first, c.first) << c.packet;
        EXPECT_EQ(in, c.in_chunk) << c.packet;
    }
    // Packets 2i and 2i + 1 share byte i, the even one in the low nibble.
    uint8_t states[8] = {};
    uint64_t hist[VLX_CACHE_AGE_COUNTERS] = {};
    vlx_cstate_fill(states, 1, 3, 7, hist);
    EXPECT_EQ(states[0], 0x70);
    EXPECT_EQ(states[1], 0x77);
    EXPECT_EQ(hist[7], 3u);
    int64_t delta[VLX_CACHE_AGE_COUNTERS] = {};
    // The dirty mark is the state's low bit, so 7 becomes 6. Packet 0 is in the range too but has
    // state 0, so the delta records three moves, not four.
    vlx_cstate_clear_dirty(states, 0, 4, delta);
    EXPECT_EQ(states[0], 0x60);
    EXPECT_EQ(states[1], 0x66);
    EXPECT_EQ(delta[7], -3);
    EXPECT_EQ(delta[6], 3);
    uint8_t v = 0;
    // With latch set the first packet's state is taken as the value to match and handed back in v.
    // Packets 1 to 3 hold 6 and packet 4 holds 0, so the run is 3.
    EXPECT_EQ(vlx_cstate_run(states, 1, &v, 6, 0xF, 1), 3u);
    EXPECT_EQ(v, 6);
    v = 2;
    EXPECT_EQ(vlx_cstate_run(states, 1, &v, 6, 0xF, 0), 0u) << "without latch a first packet that differs ends it";
    const uint64_t counters[VLX_CACHE_AGE_COUNTERS] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Sums the counters whose index has the masked bit equal to the value: here the odd states,
    // the dirty ones.
    EXPECT_EQ(vlx_cstate_counts_masked_sum(counters, 1, 1), 2u + 4 + 6 + 8 + 10 + 12 + 14 + 16);
}

class VmapCacheTest : public VmapTest {
  protected:
    // A fatal failure in the base setup only returns from that function, hence the check before
    // going on. No validity map is made here: these tests work on states, counters and the
    // destager alone.
    void SetUp() override
    {
        VmapTest::SetUp();
        if (HasFatalFailure())
            return;
        info_.cache_format = 1;
        init_log();
        link_chain({{1, 64}, {2, 128}});
        ASSERT_EQ(vlx_log_aux_alloc(&log_), 0);
        // A destager holding the first 200 packets of erase blocks 1 and 2
        // in two of its buffers, as if read for destaging.
        ASSERT_EQ(vlx_destager_start(&log_), 0);
        for (uint16_t eb : {1, 2}) {
            vlx_destage_buffer *b = log_.destager->buffers[eb - 1];
            b->eb = eb;
            b->seq = states_[eb].seq;
            b->slots = 200;
            b->first_pos = 0;
            b->last_pos = 199;
            // Each slot gets a real sector number, so forgotten() starts at 0, and its own packet
            // position is stored at byte 8 of its 16-byte header.
            for (uint32_t i = 0; i < 200; i++) {
                b->sectors[i] = 1000 + i;
                std::memcpy(b->headers + i * 16 + 8, &i, 4);
            }
        }
    }
    // The destager works on the log, so it is stopped before the log is taken down.
    void TearDown() override
    {
        vlx_destager_stop(&log_);
        VmapTest::TearDown();
    }
    // Held packets the destager was told to forget, in erase block eb.
    uint32_t forgotten(uint16_t eb)
    {
        // Forgetting a packet overwrites its slot's sector with all ones; the slot count itself is
        // not reduced. Buffer eb - 1 matches how SetUp filled them.
        const vlx_destage_buffer *b = log_.destager->buffers[eb - 1];
        uint32_t n = 0;
        for (int32_t i = 0; i < b->slots; i++)
            n += b->sectors[i] == ~0ull ? 1 : 0;
        return n;
    }
};

// Recording and releasing by kind and reason move the erase block's and
// the log's counters, the release histograms and the destager as listed.
TEST_F(VmapCacheTest, RecordAndReleaseByReason)
{
    // The destager hears only of packets still dirty at the release, and not for every reason:
    // state 2 and the cleaned packets have the low bit clear, while reasons 12 and 4 leave it
    // uninformed even for state 7.
    struct Case {
        uint32_t kind;        // write kind recorded
        uint32_t state;       // state it records (0: none)
        bool clean;           // the destager cleaned them before the release
        uint32_t reason;      // release reason
        bool destager;        // the destager hears of the dirty packets
    };
    const Case cases[] = {
        {0, 7, false, 1, true},  {0, 7, false, 12, false}, {9, 2, false, 1, false},
        {7, 7, false, 2, true},  {0, 7, true, 1, false},   {0, 7, false, 4, false},
        {1, 0, false, 1, false}, {2, 0, false, 1, false},  {4, 0, false, 1, false},
    };
    // The histogram each release lands in (none for uncounted reasons).
    const uint64_t *which[] = {log_.release_stats->trim, log_.release_stats->ditch, log_.release_stats->trim,
                               log_.release_stats->groom_move, log_.release_stats->trim, nullptr,
                               nullptr, nullptr, nullptr};
    // Each case takes the next five packets, 45 over the nine cases, so none meets states left by
    // an earlier one or runs past packet 103. The histogram table is indexed by i and must keep
    // the order of the cases.
    uint32_t pos = 0;
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " reason " << c.reason);
        const uint32_t n = 5;
        uint64_t eb_before[VLX_CACHE_AGE_COUNTERS], log_before[VLX_CACHE_AGE_COUNTERS], hist_before[16] = {};
        std::memcpy(eb_before, states_[1].cache_age, sizeof eb_before);
        std::memcpy(log_before, log_.cache_age_total, sizeof log_before);
        if (which[i] != nullptr)
            std::memcpy(hist_before, which[i], sizeof hist_before);
        ASSERT_EQ(vlx_cstate_record_write(&log_, 1, pos, n, c.kind), 0);
        for (uint32_t v = 0; v < VLX_CACHE_AGE_COUNTERS; v++) {
            const uint64_t add = v == c.state && c.state != 0 ? n : 0;
            EXPECT_EQ(states_[1].cache_age[v], eb_before[v] + add) << v;
            EXPECT_EQ(log_.cache_age_total[v], log_before[v] + add) << v;
        }
        uint32_t state = c.state;
        // Plays the destager's part by hand. Clearing the dirty bit changes only the states and
        // reports the moves in delta, so the block's and the log's counters have to be adjusted
        // here. State 7 becomes 6, and the release below must then count under 6.
        if (c.clean && state != 0) {
            vlx_mblk *blk = nullptr;
            ASSERT_EQ(vlx_cstate_get_block(&blk, &log_, 1, 0, 0), 0);
            int64_t delta[VLX_CACHE_AGE_COUNTERS] = {};
            vlx_cstate_clear_dirty(static_cast<uint8_t *>(vlx_mblk_data(blk)), pos, n, delta);
            for (uint32_t v = 0; v < VLX_CACHE_AGE_COUNTERS; v++) {
                states_[1].cache_age[v] += delta[v];
                log_.cache_age_total[v] += delta[v];
            }
            vlx_mblk_put(&log_.mblk, blk);
            state &= ~1u;
            EXPECT_EQ(states_[1].cache_age[state], eb_before[state] + n) << "cleaned";
        }
        const uint32_t before = forgotten(1);
        uint64_t mine[VLX_CACHE_AGE_COUNTERS] = {};
        vlx_release_ctx ctx = {c.reason, mine};
        if (state != 0) {
            vortel_spin_lock_irqsave(&states_[1].bitmap_lock);
            ASSERT_EQ(vlx_cstate_release(&log_, 1, pos, n, &ctx), 0);
            vortel_spin_unlock_irqrestore(&states_[1].bitmap_lock);
        }
        // Reasons 4 and 6 leave the counters alone, so after such a release the five packets are
        // still counted under their state. The snapshots are taken anew for each case because of
        // that remainder.
        const bool counted = state != 0 && c.reason != 4 && c.reason != 6;
        for (uint32_t v = 0; v < VLX_CACHE_AGE_COUNTERS; v++) {
            const uint64_t left = v == state && state != 0 && !counted ? n : 0;
            EXPECT_EQ(states_[1].cache_age[v], eb_before[v] + left) << v;
            EXPECT_EQ(log_.cache_age_total[v], log_before[v] + left) << v;
            if (which[i] != nullptr) {
                EXPECT_EQ(which[i][v], hist_before[v] + (v == state ? n : 0)) << v;
            }
        }
        EXPECT_EQ(forgotten(1), before + (c.destager ? n : 0u)) << "the destager forgets the dirty packets";
        EXPECT_EQ(mine[state], 0u) << "only a host write's release fills the caller's counters";
        pos += n;
        i++;
    }
}

TEST_F(VmapCacheTest, AHostWriteReleaseFillsTheCallersCounters)
{
    ASSERT_EQ(vlx_cstate_record_write(&log_, 1, 100, 10, 0), 0); // crosses into erase block 2
    EXPECT_EQ(states_[1].cache_age[7], 4u);
    EXPECT_EQ(states_[2].cache_age[7], 6u);
    uint64_t mine[VLX_CACHE_AGE_COUNTERS] = {};
    vlx_release_ctx ctx = {0, mine};
    ASSERT_EQ(vlx_cstate_release(&log_, 1, 100, 10, &ctx), 0);
    // Packets 100 to 103 of block 1 and 0 to 5 of block 2 are released in one call; the caller's
    // counters and the log's histogram receive the sum of both parts.
    EXPECT_EQ(mine[7], 10u);
    EXPECT_EQ(log_.release_stats->host_write[7], 10u);
    EXPECT_EQ(log_.cache_age_total[7], 0u);
    EXPECT_EQ(states_[2].cache_age[7], 0u);
    EXPECT_EQ(forgotten(1), 4u) << "the dirty run in each erase block";
    EXPECT_EQ(forgotten(2), 6u);
    // An erase block's reset zeroes its state blocks.
    ASSERT_EQ(vlx_cstate_reset_eb(&log_, 1), 0);
    vlx_mblk *blk = nullptr;
    ASSERT_EQ(vlx_cstate_get_block(&blk, &log_, 1, 0, 0), 0);
    const uint8_t *d = static_cast<const uint8_t *>(vlx_mblk_data(blk));
    EXPECT_EQ(std::count(d, d + VLX_MBLK_SIZE, 0), (long)VLX_MBLK_SIZE);
    vlx_mblk_put(&log_.mblk, blk);
    // State blocks are numbered from a base of their own, apart from the one used for the validity
    // leaves, so both kinds can share the log's block cache.
    EXPECT_EQ(vlx_cstate_block_number(&log_, 3, 0), 0xfffffffaf70000ull + 3);
}

} // namespace
