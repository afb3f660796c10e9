// The rebuild's collectors over the FTL bench: the reverse map and the sort
// buffer resolve overlaps by log order, trims with a limit remove only what
// is older, the bulk loader fills leaves to 85 % and never writes a run
// over 64 sectors, a sort buffer that fills up is merged at once, and the
// three rebuilds of one medium give the same map and validity bits.
#include <errno.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_rescan.h"
#include "ftl/vlx_vmap.h"
#include "ftl_device.h"
#include "platform/vlx_params.h"
#include "vlx-lrbtree/lrbtree_internal.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"
#include "ftl_rig_test.h"

namespace {

struct MapRun {
    uint64_t first, len, addr;
};

int collect(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    static_cast<std::vector<MapRun> *>(arg)->push_back(MapRun{first, len, addr});
    return 0;
}

class RescanTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    void TearDown() override
    {
        vlx_rescan_abort(&dev());
        rmap_memory_limit_MiB = 3100;
        rsort_memory_limit_MiB = 0;
        FtlRigTest::TearDown();
    }
    lrbtree *lo() { return map()->ranges[0].tree; }
    std::vector<MapRun> runs(uint64_t first = 0, uint64_t len = 1ull << 20)
    {
        std::vector<MapRun> out;
        const lrbtree_enum_ops ops = {collect, nullptr, nullptr};
        md_tree_enumerate(map(), first, len, &ops, &out, 0);
        return out;
    }
    // Sector -> packet address, every sector of every run.
    std::map<uint64_t, uint64_t> sectors_of(const std::vector<MapRun> &rs)
    {
        std::map<uint64_t, uint64_t> m;
        for (const MapRun &r : rs)
            for (uint64_t i = 0; i < r.len; i++)
                m[r.first + i] = r.addr + i;
        return m;
    }
    uint64_t paddr(uint16_t eb, uint32_t packet) { return vlx_paddr_make(&log_, eb, packet); }
    uint64_t position(uint16_t eb, uint32_t packet) { return (states_[eb].seq << 24) | packet; }
};

TEST_F(RescanTest, TheReverseMapKeepsTheLaterRunAndItsRunsNeverExceed64Sectors)
{
    ASSERT_EQ(lo()->stats->mapped_sectors, 0u);
    vlx_rmap *m = nullptr;
    ASSERT_EQ(0, vlx_rmap_create(&m, 4096, &log_));
    const uint16_t e = first_eb_;
    ASSERT_GE(log_.eb_packets, 1100u);
    // Two runs of sector 5 in log order: the later stays.
    vlx_rmap_set_run(m, 5, 1, e, 1000);
    vlx_rmap_set_run(m, 5, 1, e, 1001);
    EXPECT_EQ(vlx_rmap_get(m, 5), paddr(e, 1001));
    // 1000 consecutive sectors at consecutive packets.
    vlx_rmap_set_run(m, 2000, 1000, e, 0);
    // A clear with a limit takes only what is older than it.
    vlx_rmap_set_run(m, 7, 2, e, 1050);
    EXPECT_EQ(vlx_rmap_clear_older(m, 5, 4, position(e, 1010)), 1u) << "sector 5 at 1001 only";
    EXPECT_EQ(vlx_rmap_get(m, 7), paddr(e, 1050));
    EXPECT_EQ(vlx_rmap_clear(m, 5, 1), 0);
    EXPECT_EQ(vlx_rmap_clear(m, 8, 1), 1);

    ASSERT_EQ(0, vlx_rmap_build(m, 0, 4096, lo(), VLX_RESCAN_FILL));
    vlx_rmap_destroy(&m);
    const std::vector<MapRun> rs = runs();
    uint64_t total = 0;
    for (const MapRun &r : rs) {
        EXPECT_LE(r.len, 64u);
        total += r.len;
    }
    EXPECT_EQ(total, 1001u);
    EXPECT_EQ(lo()->stats->mapped_sectors, 1001u);
    const std::map<uint64_t, uint64_t> got = sectors_of(rs);
    EXPECT_EQ(got.at(7), paddr(e, 1050));
    EXPECT_EQ(got.count(5), 0u);
    EXPECT_EQ(got.count(8), 0u);
    for (uint64_t i = 0; i < 1000; i++)
        ASSERT_EQ(got.at(2000 + i), paddr(e, (uint32_t)i)) << i;
    EXPECT_EQ(states_[e].valid, 1001u) << "the packets the tree points to are valid";
    EXPECT_TRUE(vlx_vmap_test(&log_, e, 999));
    EXPECT_FALSE(vlx_vmap_test(&log_, e, 1001));
}

TEST_F(RescanTest, BulkLoadedLeavesAreFilledTo85Percent)
{
    vlx_rmap *m = nullptr;
    // More leaves than one index node takes at the fill target: the root
    // grows a level on the way.
    const uint64_t n = 120000;
    ASSERT_EQ(0, vlx_rmap_create(&m, 2 * n + 2, &log_));
    // Single-sector runs that never join: every other sector.
    for (uint64_t i = 0; i < n; i++)
        vlx_rmap_set_run(m, 2 * i, 1, first_eb_, (uint32_t)(i % log_.eb_packets));
    ASSERT_EQ(0, vlx_rmap_build(m, 0, 2 * n + 2, lo(), VLX_RESCAN_FILL));
    vlx_rmap_destroy(&m);
    const uint32_t target = VLX_RESCAN_FILL * lo()->leaf_layout.fanout / 100;
    const uint32_t index_target = VLX_RESCAN_FILL * lo()->index_layout.fanout / 100;
    std::vector<uint32_t> leaves, index;
    auto count = [](lrbtree *, vlx_mblk *node, int level, void *arg) {
        auto *v = static_cast<std::vector<uint32_t> *>(arg);
        if (level == 0)
            v[0].push_back(lrbtree_node_count(node));
        else
            v[1].push_back(lrbtree_node_count(node));
        return 0;
    };
    std::vector<uint32_t> both[2];
    ASSERT_EQ(0, lrbtree_walk_level(lo(), 0x1F, count, both));
    leaves = both[0];
    index = both[1];
    ASSERT_EQ(leaves.size(), (n + target - 1) / target);
    for (size_t i = 0; i + 1 < leaves.size(); i++)
        EXPECT_EQ(leaves[i], target) << "leaf " << i;
    EXPECT_EQ(leaves.back(), n - (leaves.size() - 1) * target);
    for (uint32_t c : index)
        EXPECT_LE(c, index_target);
    EXPECT_EQ(lo()->depth, 2);
    EXPECT_EQ(index.size(), 1 + (leaves.size() + index_target - 1) / index_target) << "a root over full index nodes";
    EXPECT_EQ(runs().size(), n);
    EXPECT_EQ(lo()->stats->leaf_entries, n);
    // The tree takes ordinary updates afterwards.
    int64_t net = 0;
    vlx_release_ctx rctx = {VLX_RELEASE_RESCAN, nullptr};
    ASSERT_EQ(0, vlx_mdtree_add(map(), 1, 1, paddr(first_eb_, 7), &net, &rctx));
    EXPECT_EQ(sectors_of(runs(0, 4)).at(1), paddr(first_eb_, 7));
}

TEST_F(RescanTest, TheSortBufferKeepsTheNewestAndATrimWithALimitRemovesOnlyWhatIsOlder)
{
    const uint16_t e = first_eb_;
    vlx_rsort *b = nullptr;
    ASSERT_EQ(0, vlx_rsort_create(&b, 1u << 20, &log_, &dev()));
    // Sector 5: the newer record arrives first; the larger position wins.
    ASSERT_EQ(0, vlx_rsort_add_data(b, 5, 1, e, 20));
    ASSERT_EQ(0, vlx_rsort_add_data(b, 5, 1, e, 10));
    // Sector 10: older data, a trim before position 15, newer data.
    ASSERT_EQ(0, vlx_rsort_add_data(b, 10, 1, e, 12));
    ASSERT_EQ(0, vlx_rsort_add_trim_before(b, 10, 1, position(e, 15)));
    ASSERT_EQ(0, vlx_rsort_add_data(b, 10, 1, e, 18));
    // Sector 30: only older data, trimmed.
    ASSERT_EQ(0, vlx_rsort_add_data(b, 30, 4, e, 2));
    ASSERT_EQ(0, vlx_rsort_add_trim_before(b, 31, 2, position(e, 15)));
    // A long run overwritten in its middle by a newer short one.
    ASSERT_EQ(0, vlx_rsort_add_data(b, 100, 100, e, 300));
    ASSERT_EQ(0, vlx_rsort_add_data(b, 150, 10, e, 600));
    // A trim without a limit at its note's place: newer data stays.
    ASSERT_EQ(0, vlx_rsort_add_data(b, 400, 4, e, 700));
    ASSERT_EQ(0, vlx_rsort_add_trim(b, 400, 4, e, 710));
    ASSERT_EQ(0, vlx_rsort_add_data(b, 402, 1, e, 720));
    ASSERT_EQ(0, vlx_rsort_sort(b, 0));
    ASSERT_EQ(0, vlx_rsort_merge(b, lo(), nullptr, 1ull << 32, VLX_RESCAN_FILL));
    vlx_rsort_destroy(&b);

    const std::map<uint64_t, uint64_t> got = sectors_of(runs());
    EXPECT_EQ(got.at(5), paddr(e, 20));
    EXPECT_EQ(got.at(10), paddr(e, 18)) << "the trim took only the older record";
    EXPECT_EQ(got.at(30), paddr(e, 2));
    EXPECT_EQ(got.count(31), 0u);
    EXPECT_EQ(got.count(32), 0u);
    EXPECT_EQ(got.at(33), paddr(e, 5));
    for (uint64_t s = 100; s < 200; s++) {
        const uint64_t want = s >= 150 && s < 160 ? paddr(e, (uint32_t)(600 + s - 150)) : paddr(e, (uint32_t)(300 + s - 100));
        ASSERT_EQ(got.at(s), want) << s;
    }
    EXPECT_EQ(got.count(400), 0u);
    EXPECT_EQ(got.count(403), 0u);
    EXPECT_EQ(got.at(402), paddr(e, 720));
    EXPECT_EQ(got.size(), 1u + 1 + 2 + 100 + 1);
    EXPECT_EQ(lo()->stats->mapped_sectors, got.size());
}

// A trim with a limit removes what lies strictly before the limit, in both
// collectors alike: data at the limit's own position stays, and a limit in
// a sequence no erase block holds any more (its block erased since) takes
// everything before it, the last packet of the block before included.
TEST_F(RescanTest, BothCollectorsCutATrimsLimitAtTheSameEdge)
{
    vlx_rsort *b = nullptr;
    ASSERT_EQ(0, vlx_rsort_create(&b, 1u << 20, &log_, &dev()));
    ASSERT_GT(log_.chain_count, 0u);
    const uint16_t newest = log_.seq_pos_to_eb[log_.chain_count - 1];
    const uint32_t last = log_.eb_packets - 1;
    const uint64_t after_the_log = (states_[newest].seq + 1) << 24;
    struct Case {
        const char *name;
        uint32_t packet; // where the sector's data lies in the newest block
        uint64_t limit;
        bool kept;
    };
    const Case cases[] = {
        {"data at the limit", 40, position(newest, 40), true},
        {"data just before the limit", 39, position(newest, 40), false},
        {"data just after the limit", 41, position(newest, 40), true},
        {"the last packet before an erased block's limit", last, after_the_log, false},
    };
    const uint64_t base = 1000;
    vlx_rmap *m = nullptr;
    ASSERT_EQ(0, vlx_rmap_create(&m, 4096, &log_));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        ASSERT_EQ(0, vlx_rsort_add_data(b, base + i, 1, newest, c.packet));
        ASSERT_EQ(0, vlx_rsort_add_trim_before(b, base + i, 1, c.limit));
        vlx_rmap_set_run(m, base + i, 1, newest, c.packet);
        vlx_rmap_clear_older(m, base + i, 1, c.limit);
    }
    ASSERT_EQ(0, vlx_rsort_sort(b, 0));
    ASSERT_EQ(0, vlx_rsort_merge(b, lo(), nullptr, 1ull << 32, VLX_RESCAN_FILL));
    vlx_rsort_destroy(&b);
    const std::map<uint64_t, uint64_t> got = sectors_of(runs());
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.count(base + i), c.kept ? 1u : 0u) << "the sort buffer";
        EXPECT_EQ(vlx_rmap_get(m, base + i) != 0, c.kept) << "the reverse map";
        if (c.kept && got.count(base + i) != 0) {
            EXPECT_EQ(got.at(base + i), paddr(newest, c.packet));
        }
    }
    vlx_rmap_destroy(&m);
}

TEST_F(RescanTest, AFullSortBufferIsMergedAtOnceAndTheRestGoesInDirectly)
{
    const uint16_t e = first_eb_;
    vlx_rescan *rs = static_cast<vlx_rescan *>(kvlx_vmalloc(sizeof(vlx_rescan)));
    ASSERT_NE(rs, nullptr);
    *rs = vlx_rescan{};
    // Room for one step of records (the buffer keeps two spare).
    ASSERT_EQ(0, vlx_rsort_create(&rs->rsort, VLX_RSORT_STEP + 2, &log_, &dev()));
    dev().rescan = rs;
    std::map<uint64_t, uint64_t> want;
    const uint32_t p = log_.eb_packets;
    uint64_t taken = 0, direct = 0;
    for (uint64_t i = 0; i < VLX_RSORT_STEP + 500; i++) {
        const uint64_t s = (i * 7919) % 200000;
        const uint32_t packet = (uint32_t)(i % p);
        const int r = vlx_rescan_data(&dev(), s, 1, e, packet);
        ASSERT_GE(r, 0) << "record " << i;
        if (r == 1) {
            taken++;
        } else {
            // What the rebuild does once the collector is gone.
            ASSERT_EQ(dev().rescan, nullptr) << "the full buffer was merged and dropped";
            int64_t net = 0;
            vlx_release_ctx rctx = {VLX_RELEASE_RESCAN, nullptr};
            ASSERT_EQ(0, vlx_mdtree_add(map(), s, 1, paddr(e, packet), &net, &rctx));
            direct++;
        }
        want[s] = paddr(e, packet);
    }
    EXPECT_EQ(taken, VLX_RSORT_STEP - 2) << "records until the limit";
    EXPECT_EQ(direct, 502u);
    EXPECT_EQ(sectors_of(runs(0, 200000)), want);
}

// --- three rebuilds of one medium ---------------------------------------------------------

// The two diagnostic walks: one "RA_BLOCK" line a leaf page, in the page
// tree's order, and for the reverse map one "Key" line a set entry.
TEST_F(RescanTest, TheDiagnosticWalksPrintEveryPageAndEverySetEntry)
{
    auto ptr = [](const void *p) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", p);
        return std::string(buf);
    };
    auto printed = [](const char *what) {
        std::vector<std::string> out;
        for (const std::string &l : vmk_testing::log_lines())
            if (l.find(what) != std::string::npos)
                out.push_back(l);
        return out;
    };
    const uint16_t e = first_eb_;
    vlx_rmap *m = nullptr;
    ASSERT_EQ(0, vlx_rmap_create(&m, 3000, &log_));
    vlx_rmap_set_run(m, 5, 1, e, 40);
    vlx_rmap_set_run(m, 1500, 3, e, 100);
    vmk_sim_log_clear();
    vlx_rmap_dump(m);
    std::vector<std::string> want_pages, want_keys;
    for (uint32_t leaf = 0; leaf < 3; leaf++) {
        auto *page = static_cast<uint32_t *>(m->pages.top[0][leaf]);
        char line[96];
        std::snprintf(line, sizeof line, "<6>vlxinf  RA_BLOCK: %d %5u %s\n", 0, leaf, ptr(page).c_str());
        want_pages.push_back(line);
        for (uint32_t k = 0; k < 1024; k++)
            if (page[k] != 0) {
                std::snprintf(line, sizeof line, "<6>vlxinf    Key: %s %8u\n", ptr(&page[k]).c_str(), page[k]);
                want_keys.push_back(line);
            }
    }
    EXPECT_EQ(m->pages.leaves, 3u);
    EXPECT_EQ(printed("RA_BLOCK"), want_pages);
    ASSERT_EQ(want_keys.size(), 4u);
    EXPECT_EQ(printed("Key:"), want_keys);
    EXPECT_NE(want_keys[1].find(std::to_string(vlx_rmap_get(m, 1500))), std::string::npos);
    vlx_rmap_destroy(&m);

    vlx_rsort *b = nullptr;
    ASSERT_EQ(0, vlx_rsort_create(&b, 1u << 20, &log_, &dev()));
    vmk_sim_log_clear();
    vlx_rsort_dump(b);
    EXPECT_TRUE(printed("RA_BLOCK").empty()) << "no records, no pages";
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_EQ(0, vlx_rsort_add_data(b, 10 * i, 1, e, i));
    vmk_sim_log_clear();
    vlx_rsort_dump(b);
    const std::vector<std::string> pages = printed("RA_BLOCK");
    EXPECT_EQ(pages.size(), b->arrays[0].leaves);
    ASSERT_GE(pages.size(), 2u) << "300 records fill more than one page";
    EXPECT_NE(pages[0].find(ptr(b->arrays[0].top[0][0])), std::string::npos);
    EXPECT_TRUE(printed("Key:").empty()) << "the sort buffer's records are not keys";
    vlx_rsort_destroy(&b);
}

class RescanBenchTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    void TearDown() override
    {
        rmap_memory_limit_MiB = 3100;
        rsort_memory_limit_MiB = 0;
        FtlRigTest::TearDown();
    }
    struct Image {
        std::map<uint64_t, uint64_t> map;
        std::vector<uint32_t> valid;
        std::vector<bool> bits;
    };
    Image image()
    {
        Image im;
        std::vector<MapRun> rs;
        const lrbtree_enum_ops ops = {collect, nullptr, nullptr};
        md_tree_enumerate(map(), 0, lbalimit(), &ops, &rs, 0);
        for (const MapRun &r : rs)
            for (uint64_t i = 0; i < r.len; i++)
                im.map[r.first + i] = r.addr + i;
        for (uint32_t i = 0; i < log_.eb_count; i++) {
            const uint16_t eb = (uint16_t)(log_.first_eb + i);
            im.valid.push_back(states_[eb].valid);
            for (uint32_t p = 0; p < log_.eb_packets; p++)
                im.bits.push_back(vlx_vmap_test(&log_, eb, p) != 0);
        }
        return im;
    }
};

TEST_F(RescanBenchTest, DirectReverseMapAndSortBufferRebuildsGiveTheSameMap)
{
    std::mt19937 rng(11);
    // Enough runs for several leaves.
    for (int i = 0; i < 500; i++) {
        const uint64_t first = rng() % 60000;
        const uint64_t n = 1 + rng() % 96;
        ASSERT_EQ(0, write(first, sectors(n, (unsigned)i)));
    }
    ASSERT_EQ(0, flush());
    struct Strategy {
        const char *name;
        int rmap, rsort;
    } strategies[] = {{"direct", 0, 0}, {"reverse map", 3100, 0}, {"sort buffer", 0, 4096}};
    std::vector<Image> images;
    for (const Strategy &s : strategies) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(0, detach());
        rmap_memory_limit_MiB = s.rmap;
        rsort_memory_limit_MiB = s.rsort;
        vmk_sim_log_clear();
        ASSERT_EQ(0, attach(VLX_REBUILD_FORCE_RESCAN));
        EXPECT_EQ(dev().rescan, nullptr);
        images.push_back(image());
        check_device();
        // A collector builds the tree from the left: its first leaf holds
        // exactly the fill target; inserts one by one split leaves instead.
        lrbtree *lo = map()->ranges[0].tree;
        std::vector<uint32_t> leaves;
        auto count = [](lrbtree *, vlx_mblk *node, int, void *arg) {
            static_cast<std::vector<uint32_t> *>(arg)->push_back(lrbtree_node_count(node));
            return 0;
        };
        ASSERT_EQ(0, lrbtree_walk_level(lo, 1, count, &leaves));
        ASSERT_GE(leaves.size(), 2u);
        const uint32_t target = VLX_RESCAN_FILL * lo->leaf_layout.fanout / 100;
        EXPECT_EQ(leaves[0] == target, s.rmap != 0 || s.rsort != 0) << leaves[0];
    }
    ASSERT_FALSE(images[0].map.empty());
    for (size_t i = 1; i < images.size(); i++) {
        EXPECT_EQ(images[i].map, images[0].map) << strategies[i].name;
        EXPECT_EQ(images[i].valid, images[0].valid) << strategies[i].name;
        EXPECT_EQ(images[i].bits, images[0].bits) << strategies[i].name;
    }
}

} // namespace
