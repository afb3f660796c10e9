// The metadata map over its sub-ranges, on a log without a card: sub-range
// layout, adds and updates that cross sub-range ends, enumeration with
// absolute sectors, and the map's statistics.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "log_fixture.h"
#include "platform/kvlx_info.h"

namespace {

// One report of an enumeration callback. The defaulted comparison lets a test compare whole
// vectors, so a run that is split, joined or out of order fails as surely as a wrong address.
struct MapRun {
    uint64_t first, len, addr;
    bool data;
    bool operator==(const MapRun &) const = default;
};

std::ostream &operator<<(std::ostream &os, const MapRun &r)
{
    return os << (r.data ? "data " : "empty ") << r.first << "+" << r.len << "@" << r.addr;
}

// The argument must be a vector of MapRun. Returning 0 lets the enumeration go on and leaves the
// entry as it is, unlike VLX_MDTREE_ENTRY_CHANGED further down.
int on_data(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    static_cast<std::vector<MapRun> *>(arg)->push_back(MapRun{first, len, addr, true});
    return 0;
}
int on_empty(uint64_t first, uint64_t len, void *arg)
{
    static_cast<std::vector<MapRun> *>(arg)->push_back(MapRun{first, len, 0, false});
    return 0;
}
// With the second slot filled, gaps are reported as runs too. Tests that want mapped runs alone
// build their own table with a null there.
const lrbtree_enum_ops kBoth = {on_data, on_empty, nullptr};

// The first sector past "lo". Ranges placed around it test the step from one tree to the next.
constexpr uint64_t k32 = 1ull << 32;

class MdTreeTest : public LogTest {
  protected:
    void TearDown() override
    {
        // The map goes before the log it was built over. Tests that destroy the map themselves
        // leave a null slot, which the destroy accepts.
        vlx_mdtree_destroy(&map_);
        LogTest::TearDown();
    }
    // The log (with erase blocks 1 to 5 chained) and a map with its trees.
    void make_map(uint64_t lbalimit)
    {
        init_log();
        // Translating an address past the end of an erase block follows this chain, so a test may
        // map more packets than its first block has left.
        link_chain({{1, 64}, {2, 128}, {3, 192}, {4, 256}, {5, 320}});
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(vlx_mdtree_create(&map_, &dev_, 12345, lbalimit), 0);
        ASSERT_EQ(vlx_mdtree_create_trees(map_), 0);
        // Lines logged while the map was made are dropped, so a later search finds only what the
        // test itself caused.
        vmk_sim_log_clear();
    }
    // Both callbacks are set, so neighbouring runs should cover the asked range without holes. A
    // failed enumeration is noted but does not stop the test, and what was gathered so far is
    // returned.
    std::vector<MapRun> runs(uint64_t first, uint64_t len, uint32_t flags = 0)
    {
        std::vector<MapRun> out;
        EXPECT_EQ(md_tree_enumerate(map_, first, len, &kBoth, &out, flags), 0);
        return out;
    }
    // Null when the map has no such sub-range, as for "hi" with a logical limit of 2^32 or less.
    // The pointer leads into the map and ends with it.
    const md_tree_range *range(const char *name)
    {
        for (uint32_t i = 0; i < map_->count; i++)
            if (std::strcmp(map_->ranges[i].name, name) == 0)
                return &map_->ranges[i];
        return nullptr;
    }
    uint64_t addr(uint16_t eb, uint32_t packet) { return vlx_paddr_make(&log_, eb, packet); }

    md_tree *map_ = nullptr;
};

TEST_F(MdTreeTest, SubRangesFollowTheLogicalLimit)
{
    // "hi" exists only for a limit above 2^32. Its tree keeps 32 bits while the sub-range spans at
    // most 2^32 sectors: a limit of 2 * 2^32 gives exactly that span, and 16 sectors more need 48
    // bits.
    struct Case {
        uint64_t lbalimit;
        std::vector<std::string> names;
        std::vector<uint32_t> bits;
    } cases[] = {
        {1ull << 20, {"lo", "sys"}, {32, 32}},
        {k32, {"lo", "sys"}, {32, 32}},
        {k32 + 4096, {"lo", "hi", "sys"}, {32, 32, 32}},
        {k32 * 2, {"lo", "hi", "sys"}, {32, 32, 32}},
        {k32 * 2 + 16, {"lo", "hi", "sys"}, {32, 48, 32}},
        // A "hi" of a few sectors gets the two node blocks of an empty tree.
        {k32 + 1, {"lo", "hi", "sys"}, {32, 32, 32}},
        {k32 + 16, {"lo", "hi", "sys"}, {32, 32, 32}},
        {k32 + 47, {"lo", "hi", "sys"}, {32, 32, 32}},
        {k32 + 48, {"lo", "hi", "sys"}, {32, 32, 32}},
    };
    // No erase blocks are chained, since these cases build trees but map no sector.
    init_log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lbalimit);
        ASSERT_EQ(vlx_mdtree_create(&map_, &dev_, 1000, c.lbalimit), 0);
        ASSERT_EQ(map_->count, c.names.size());
        ASSERT_EQ(vlx_mdtree_create_trees(map_), 0);
        for (uint32_t i = 0; i < map_->count; i++) {
            const md_tree_range &r = map_->ranges[i];
            EXPECT_EQ(r.name, c.names[i]);
            EXPECT_EQ(r.tree->bits, c.bits[i]) << r.name;
            // The tree counts sectors from this base, which is why the callbacks need the start of
            // the sub-range added back.
            EXPECT_EQ(r.tree->base, r.start);
            EXPECT_EQ(r.tree->block_low, r.start / 16 + VLX_MDTREE_BLOCK_BASE);
            // The formula's ids, but never fewer than two blocks between.
            const uint64_t low = r.start / 16 + VLX_MDTREE_BLOCK_BASE;
            // One block id stands for 16 sectors. A "hi" of 47 sectors gives low + 2 by the
            // formula and is raised to low + 3, leaving ids low + 1 and low + 2 between the
            // bounds. At 48 sectors the formula gives low + 3 by itself.
            EXPECT_EQ(r.tree->block_high, std::max(r.end / 16 + VLX_MDTREE_BLOCK_BASE, low + 3)) << r.name;
            // Root record numbers go by position, 8 apart, and not by name: "sys" is at index 1
            // without "hi" and at index 2 with it, so its root record moves with the limit.
            EXPECT_EQ(vlx_mblk_number(r.tree->root_rec), 0xffffffffff6e30ull + 8 * i) << r.name;
        }
        // "lo" ends at 2^32 even when the logical limit is smaller, as in the case of 2^20
        // sectors.
        EXPECT_EQ(map_->ranges[0].end, k32);
        // "sys" takes the last 2^32 sectors below 2^56, so its span fits 32 bits whatever the
        // logical limit is.
        EXPECT_EQ(map_->ranges[map_->count - 1].start, 0xffffff00000000ull);
        EXPECT_EQ(map_->ranges[map_->count - 1].end, 1ull << 56);
        if (c.names.size() == 3) {
            EXPECT_EQ(map_->ranges[1].start, k32);
            EXPECT_EQ(map_->ranges[1].end, c.lbalimit);
        }
        vlx_mdtree_destroy(&map_);
        EXPECT_EQ(map_, nullptr);
        // One log serves all nine cases, and the next map uses the same root record numbers, so
        // the log's mblk state is released between them.
        vlx_mblk_release_all(&log_.mblk);
    }
    vlx_mdtree_destroy(&map_); // a null slot is fine
}

TEST_F(MdTreeTest, AFourthSubRangeIsRefused)
{
    // A limit above 2^32 gives "lo", "hi" and "sys", which already fill the map.
    make_map(k32 * 4);
    ASSERT_EQ(map_->count, 3u);
    // The two numbers are a start and an exclusive end, as the logged interval shows. The search
    // compares the line character for character, so a change to the message must be made here too.
    EXPECT_EQ(vlx_mdtree_add_range(map_, "extra", 5, 10), -ENOSPC);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: unable to add range extra [5 - 10) to the medatata map\n", 0),
              (size_t)-1);
    EXPECT_EQ(map_->count, 3u);
}

TEST_F(MdTreeTest, AddsCrossIntoTheHighSubRangeOrStopAtTheLowEnd)
{
    // The same add of 200 sectors starts 100 below the end of "lo". With "hi" present the other
    // 100 go there; without it they have no tree and the add fails half way.
    struct Case {
        uint64_t lbalimit;
        int rc;
        uint64_t lo_sectors, lo_entries, hi_sectors;
    } cases[] = {{k32 * 2, 0, 100, 2, 100}, {k32, -EINVAL, 100, 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lbalimit);
        make_map(c.lbalimit);
        const uint64_t a = addr(1, 50);
        int64_t net = 0;
        // The add is not undone on failure. With the limit at 2^32 it returns -EINVAL, yet the 100
        // sectors in "lo" stay mapped and are counted in net.
        EXPECT_EQ(vlx_mdtree_add(map_, k32 - 100, 200, a, &net, nullptr), c.rc);
        const md_tree_range *lo = range("lo"), *hi = range("hi");
        EXPECT_EQ(lo->tree->stats->mapped_sectors, c.lo_sectors);
        // An entry may run over the end of an erase block: the first one holds 64 sectors although
        // only 54 packets are left in block 1. The other 36 sectors make the second entry.
        EXPECT_EQ(lo->tree->stats->leaf_entries, c.lo_entries) << "64 + 36";
        EXPECT_EQ(vlx_mdtree_mapped_sectors(map_), c.lo_sectors + c.hi_sectors);
        EXPECT_EQ(net, (int64_t)(c.lo_sectors + c.hi_sectors));
        // Every sector maps to its packet along the chain: 54 left in erase
        // block 1, then erase blocks 2 and 3.
        std::vector<MapRun> got;
        const lrbtree_enum_ops data_only = {on_data, nullptr, nullptr};
        md_tree_enumerate(map_, k32 - 100, 200, &data_only, &got, 0);
        uint64_t mapped = 0;
        for (const MapRun &r : got) {
            // The distance from the first sector added is also the distance in packets along the
            // chain. For the sector at 2^32 that is 100, so 54 packets come from block 1 and the
            // address is packet 46 of block 2.
            EXPECT_EQ(r.addr, vlx_packet_addr_translate(&log_, a, r.first - (k32 - 100))) << r;
            mapped += r.len;
        }
        EXPECT_EQ(mapped, c.lo_sectors + c.hi_sectors);
        if (c.hi_sectors != 0) {
            EXPECT_EQ(hi->tree->stats->mapped_sectors, c.hi_sectors);
            EXPECT_EQ(hi->tree->stats->leaf_entries, 2u);
        } else {
            EXPECT_EQ(hi, nullptr);
            EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: Unable to add metadata for sectors 4294967296 - "
                                       "4294967396\n",
                                       0),
                      (size_t)-1);
        }
        // Each case starts from a new log, as make_map() sets one up. The flag is cleared by hand
        // because the log was torn down here and not by the fixture.
        vlx_mdtree_destroy(&map_);
        vlx_log_teardown(&log_);
        log_ready_ = false;
    }
}

TEST_F(MdTreeTest, EnumerationHandsEachSubRangeAbsoluteSectors)
{
    make_map(k32 * 2);
    int64_t net = 0;
    const uint64_t sys = 0xffffff00000000ull;
    // One entry in each of the three sub-ranges, each at a different distance from the start of
    // its tree, so a start that is added twice or left out shows in the expected sectors.
    ASSERT_EQ(vlx_mdtree_add(map_, k32 - 8, 8, addr(1, 0), &net, nullptr), 0);
    ASSERT_EQ(vlx_mdtree_add(map_, k32 + 1000, 5, addr(2, 0), &net, nullptr), 0);
    ASSERT_EQ(vlx_mdtree_add(map_, sys + 40, 3, addr(3, 0), &net, nullptr), 0);
    struct Case {
        uint64_t first, len;
        std::vector<MapRun> want;
    } cases[] = {
        {k32 - 10, 12, {{k32 - 10, 2, 0, false}, {k32 - 8, 8, addr(1, 0), true}, {k32, 2, 0, false}}},
        {k32 + 998, 10, {{k32 + 998, 2, 0, false}, {k32 + 1000, 5, addr(2, 0), true}, {k32 + 1005, 3, 0, false}}},
        {sys + 39, 5, {{sys + 39, 1, 0, false}, {sys + 40, 3, addr(3, 0), true}, {sys + 43, 1, 0, false}}},
        // Across the end of "hi": its tree's empty rest, then the rest
        // below "sys".
        {k32 * 2 - 4, 8, {{k32 * 2 - 4, 4, 0, false}, {k32 * 2, 4, 0, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        // Merging stops at the end of a sub-range. The last case asks for it and still gets two
        // empty runs of 4, one from the tree of "hi" and one for the sectors that no tree covers.
        EXPECT_EQ(runs(c.first, c.len, MD_TREE_ENUM_MERGE), c.want);
    }
}

TEST_F(MdTreeTest, WithoutHiTheRestAboveTheLowRangeIsEmpty)
{
    make_map(k32);
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map_, k32 - 8, 8, addr(1, 0), &net, nullptr), 0);
    // The 16 sectors asked for are half in "lo" and half beyond it. The part without a tree is
    // reported as an ordinary gap, and the call succeeds.
    std::vector<MapRun> want = {{k32 - 8, 8, addr(1, 0), true}, {k32, 8, 0, false}};
    EXPECT_EQ(runs(k32 - 8, 16), want);
    // Without an empty-range callback a range in a tree that has no root
    // yet is -ENOENT; in a tree that holds something elsewhere it is 0.
    std::vector<MapRun> got;
    const lrbtree_enum_ops data_only = {on_data, nullptr, nullptr};
    EXPECT_EQ(md_tree_enumerate(map_, 5000, 10, &data_only, &got, 0), 0);
    // A second map beside the fixture's. Its trees are never created, so they have no root. It
    // must be destroyed here, because TearDown only knows map_.
    md_tree *bare = nullptr;
    ASSERT_EQ(vlx_mdtree_create(&bare, &dev_, 100, k32), 0);
    EXPECT_EQ(md_tree_enumerate(bare, 5000, 10, &data_only, &got, 0), -ENOENT);
    std::vector<MapRun> want_empty = {{5000, 10, 0, false}};
    EXPECT_EQ(md_tree_enumerate(bare, 5000, 10, &kBoth, &got, 0), 0);
    // The vector is shared by the three calls above, so this also shows that the two without an
    // empty-range callback reported nothing.
    EXPECT_EQ(got, want_empty);
    vlx_mdtree_destroy(&bare);
}

// A callback that changes its entry (result 1193046) in a sub-range that
// does not start at 0 sees the absolute first sector; the tree keeps its
// relative one.
TEST_F(MdTreeTest, AChangedEntryIsStoredRelativeAgain)
{
    make_map(k32 * 2);
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map_, k32 + 70, 4, addr(2, 10), &net, nullptr), 0);
    struct Seen {
        // All zero at first, so a callback that is never called fails the checks on first and
        // rec_first.
        uint64_t first = 0, rec_first = 0, moved_to = 0;
    } seen;
    seen.moved_to = addr(4, 7);
    const lrbtree_enum_ops change = {
        [](uint64_t first, uint64_t, void *arg, uint64_t, lrbtree_record *rec) {
            auto *s = static_cast<Seen *>(arg);
            s->first = first;
            s->rec_first = rec->first;
            // Writing to the record is not enough by itself; the result returned below tells the
            // tree that the entry changed.
            rec->addr = s->moved_to;
            return VLX_MDTREE_ENTRY_CHANGED;
        },
        nullptr, nullptr};
    // The write lock is asked for because the callback changes the entry.
    EXPECT_EQ(md_tree_enumerate(map_, k32 + 70, 4, &change, &seen, MD_TREE_ENUM_WRITE_LOCK), 0);
    EXPECT_EQ(seen.first, k32 + 70);
    EXPECT_EQ(seen.rec_first, k32 + 70) << "the entry record is absolute too";
    // The tree holds this entry at 70, relative to 2^32. Had the absolute sector been written
    // back, the start would be added a second time and the range asked for would come out empty.
    std::vector<MapRun> want = {{k32 + 70, 4, addr(4, 7), true}};
    EXPECT_EQ(runs(k32 + 70, 4), want);
    EXPECT_EQ(range("hi")->tree->stats->mapped_sectors, 4u);
}

// The replacement callback sees absolute sectors in every sub-range.
TEST_F(MdTreeTest, TheReplacementCallbackSeesAbsoluteSectors)
{
    make_map(k32 * 2);
    struct Replaced {
        uint64_t first, addr;
        uint32_t len;
        void *ctx;
    };
    std::vector<Replaced> seen;
    // The vector's address is handed over at registration and comes back as arg. The last
    // parameter is different: it belongs to the single add or update.
    vlx_mdtree_set_invalidate(
        map_,
        [](lrbtree *, void *arg, uint64_t first, uint64_t addr, uint32_t len, void *ctx) {
            static_cast<std::vector<Replaced> *>(arg)->push_back(Replaced{first, addr, len, ctx});
            return 0;
        },
        &seen);
    const uint64_t sys = 0xffffff00000000ull;
    // One start in each of "lo", "hi" and "sys". The cast gives the list a single element type.
    for (uint64_t first : {(uint64_t)100, k32 + 100, sys + 100}) {
        SCOPED_TRACE(first);
        seen.clear();
        int64_t net = 0;
        int ctx = 0;
        ASSERT_EQ(vlx_mdtree_add(map_, first, 10, addr(1, 0), &net, nullptr), 0);
        // The new range covers the last 5 sectors of the first add, which pointed at packets 5 to
        // 9 of erase block 1. The first add replaced nothing, so one report is expected from the
        // two calls.
        ASSERT_EQ(vlx_mdtree_add(map_, first + 5, 10, addr(2, 0), &net, &ctx), 0);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, first + 5);
        EXPECT_EQ(seen[0].addr, addr(1, 5));
        EXPECT_EQ(seen[0].len, 5u);
        EXPECT_EQ(seen[0].ctx, &ctx) << "the update context travels along";
        seen.clear();
        // Address 0 removes. Two entries are left, 5 sectors from the first add and 10 from the
        // second, and each is reported by itself.
        ASSERT_EQ(vlx_mdtree_update(map_, first, 20, 0, LRBTREE_LIMIT_ALL, &net, &ctx), 0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, first);
        EXPECT_EQ(seen[1].first, first + 5);
        EXPECT_EQ(seen[1].len, 10u);
        // net adds up over calls and is not reset by them: 10 for the first add, 5 for the second
        // with its overlap, and 15 taken off by the removal.
        EXPECT_EQ(net, 0);
    }
}

TEST_F(MdTreeTest, UpdatesInsertAtMost2048SectorsAndRemoveAnyLength)
{
    make_map(k32);
    int64_t net = 0;
    // Refused before the lock is taken: with the lock held elsewhere the
    // call still returns at once.
    vortel_rwsem_down_write(&map_->lock);
    auto refused = std::async(std::launch::async,
                              [&] { return vlx_mdtree_update(map_, 0, 2049, addr(1, 0), 0, &net, nullptr); });
    const bool returned = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The lock is released before the assertion. If the call were waiting for it, leaving the test
    // with the lock held would hang, as the future from std::async waits for its thread when it is
    // destroyed.
    vortel_rwsem_up_write(&map_->lock);
    ASSERT_TRUE(returned) << "the refusal waited for the map's lock";
    EXPECT_EQ(refused.get(), -EINVAL);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map_), 0u);

    EXPECT_EQ(vlx_mdtree_update(map_, 0, 300, addr(1, 0), 0, &net, nullptr), 0);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map_), 300u);
    // A removal is not bounded, and a range past "lo" that is in no
    // sub-range stops it with its line.
    EXPECT_EQ(vlx_mdtree_update(map_, 100, k32, 0, LRBTREE_LIMIT_ALL, &net, nullptr), -EINVAL);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: Unable to update metadata for sectors 4294967296 - 4294967396\n",
                               0),
              (size_t)-1);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map_), 100u) << "what lay in \"lo\" was removed";
}

TEST_F(MdTreeTest, FindUnmappedAndSectorsPerEntry)
{
    EXPECT_EQ(vlx_mdtree_sectors_per_entry(nullptr), 4000u);
    make_map(k32);
    int64_t net = 0;
    // Reserved marks (address 1) map sectors without packets.
    ASSERT_EQ(vlx_mdtree_add(map_, 0, 10000, 1, &net, nullptr), 0);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map_), 10000u);
    // The result is in thousandths, so 4000 means four sectors an entry. This fixed value is given
    // until more than 10000 sectors are mapped.
    EXPECT_EQ(vlx_mdtree_sectors_per_entry(map_), 4000u) << "not more than 10000 sectors";
    // A single sector takes the count to 10001, and from there on the measured average is
    // returned.
    ASSERT_EQ(vlx_mdtree_add(map_, 20000, 1, 1, &net, nullptr), 0);
    const uint64_t entries = vlx_mdtree_leaf_entries(map_);
    EXPECT_EQ(vlx_mdtree_sectors_per_entry(map_), 1000 * 10001 / entries);

    uint64_t at = 0;
    EXPECT_EQ(vlx_mdtree_find_unmapped(map_, &at, 0, 10000), -ENOSPC);
    // The arguments are a first sector and a length. The search covers 9990 to 10009, and 10000 is
    // the first sector in it that is not mapped.
    EXPECT_EQ(vlx_mdtree_find_unmapped(map_, &at, 9990, 20), 0);
    EXPECT_EQ(at, 10000u);
    EXPECT_EQ(vlx_mdtree_find_unmapped(map_, &at, 30000, 5), 0);
    EXPECT_EQ(at, 30000u);
}

TEST_F(MdTreeTest, ATreeInItsErrorStateRefusesAndIsReported)
{
    make_map(k32 * 2);
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map_, 10, 5, addr(1, 0), &net, nullptr), 0);
    EXPECT_EQ(vlx_mdtree_error(map_), 0);
    // Set by hand in one tree only; the entry added above lies in "lo" and must stay readable.
    range("hi")->tree->error = -EIO;
    EXPECT_EQ(vlx_mdtree_error(map_), -EIO);
    std::vector<MapRun> got;
    EXPECT_EQ(md_tree_enumerate(map_, k32 + 1, 4, &kBoth, &got, 0), -EINVAL);
    EXPECT_EQ(vlx_mdtree_add(map_, k32 + 1, 4, addr(2, 0), &net, nullptr), -EINVAL);
    // The update passes on the tree's own error, while the enumeration and the add above answer
    // -EINVAL for the same state.
    EXPECT_EQ(vlx_mdtree_update(map_, k32 + 1, 4, 0, LRBTREE_LIMIT_ALL, &net, nullptr), -EIO);
    std::vector<MapRun> want = {{10, 5, addr(1, 0), true}};
    EXPECT_EQ(runs(10, 5), want) << "the other trees still answer";
    range("hi")->tree->error = 0;
}

TEST_F(MdTreeTest, SavedTreesLoadIntoANewMap)
{
    make_map(k32 * 2);
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map_, 10, 50, addr(1, 0), &net, nullptr), 0);
    ASSERT_EQ(vlx_mdtree_add(map_, k32 + 3, 7, addr(2, 4), &net, nullptr), 0);
    // Taken over "lo" and "hi" as a whole, gaps included, so an entry that the load adds, loses or
    // moves shows up.
    const std::vector<MapRun> before = runs(0, k32 * 2);
    ASSERT_EQ(vlx_mdtree_compact(map_, 100), 0);
    ASSERT_EQ(vlx_mdtree_save(map_), 0);
    vlx_mdtree_destroy(&map_);
    // The same limit gives the same sub-ranges. The trees come from the load, so
    // vlx_mdtree_create_trees() is not called.
    ASSERT_EQ(vlx_mdtree_create(&map_, &dev_, 12345, k32 * 2), 0);
    ASSERT_EQ(vlx_mdtree_load(map_), 0);
    EXPECT_EQ(runs(0, k32 * 2), before);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map_), 57u);
}

TEST_F(MdTreeTest, StatsTextAndInfoNodes)
{
    make_map(k32 * 3);
    int64_t net = 0;
    // The packets follow on from each other but the sectors are 100 apart, so the ten runs cannot
    // join and the tree holds ten leaf entries.
    for (uint64_t i = 0; i < 10; i++)
        ASSERT_EQ(vlx_mdtree_add(map_, i * 100, 3, addr(1, (uint32_t)i * 3), &net, nullptr), 0);
    kvlx_info_node *root = nullptr, *dir = nullptr;
    ASSERT_EQ(kvlx_info_create_dir(nullptr, "vortel", &root), 0);
    ASSERT_EQ(kvlx_info_create_dir(root, "lrbtree", &dir), 0);
    ASSERT_EQ(vlx_mdtree_info_create(dir, map_), 0);
    auto read = [](const char *path) {
        kvlx_info_access r;
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.path, path);
        r.type = KVLX_INFO_TEXT;
        r.access = KVLX_INFO_READ;
        // The first call has no buffer and only fills in the size; the second copies the text into
        // a buffer of that size.
        EXPECT_EQ(info_ioctl_proc(&r, nullptr), 0) << path;
        std::vector<char> buf(r.size + 1, 0);
        EXPECT_EQ(info_ioctl_proc(&r, buf.data()), 0);
        return std::string(buf.data(), r.size);
    };
    const std::string text = read("vortel.lrbtree.stats");
    const lrbtree *lo = map_->ranges[0].tree;
    const std::string head = "capacity: 12345\nlbalimit: 12884901888\n"
                             "sub-range 0: [             0 -     4294967296]\n"
                             "\tname: lo\n\tdepth: " +
                             std::to_string(lo->depth) + "\n\tbits:  32\n\tleaf fan out: 453\n\tindex fan out: 340\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    uint64_t leaves = 0, capacity = 0;
    // Capacity is summed tree by tree, because the fan-out belongs to the layout of each tree and
    // "hi" has wider keys here.
    for (uint32_t i = 0; i < map_->count; i++) {
        leaves += map_->ranges[i].tree->stats->leaf_nodes;
        capacity += map_->ranges[i].tree->stats->leaf_nodes * map_->ranges[i].tree->leaf_layout.fanout;
    }
    const std::string leaf_nodes = "leaf nodes: " + std::to_string(leaves) + " (" + std::to_string(capacity) + ")\n";
    const std::string leaf_entries =
        "leaf entries: 10 (" + std::to_string(capacity != 0 ? 1000 / capacity : 0) + "%)\n";
    for (const std::string &line :
         {std::string("sub-range 1: [0x00000100000000 - 0x00000300000000]\n\tname: hi\n"),
          std::string("sub-range 2: [0xffffff00000000 - 0x100000000000000]\n\tname: sys\n"),
          std::string("\tbits:  48\n"), leaf_nodes, leaf_entries, std::string("total memory usage: 1MiB\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    char buf[4096];
    // The length returned does not count the terminating zero, so it equals the size of the text
    // read through the node.
    EXPECT_EQ(vlx_mdtree_stats_text(map_, buf, sizeof buf), text.size());
    EXPECT_EQ(std::string(buf), text);
    // Each sub-range's own node.
    const std::string hi_head = "depth: " + std::to_string(range("hi")->tree->depth) + "\nbits : 48\n";
    EXPECT_EQ(read("vortel.lrbtree.hi.stats").substr(0, hi_head.size()), hi_head);
    // The nodes are removed while the map they report on still exists; TearDown destroys the map
    // after the test body.
    kvlx_info_remove_node(&root);
}

} // namespace
