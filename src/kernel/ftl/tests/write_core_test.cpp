// The write core: admission against the log's free space, the end of a
// reservation, the in-flight tracker, the replacement callback and the
// storage-unit range query; on a log without a card, and the preparation
// of a write over the card's request pool.
#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/vlx_channel_client_ops.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "ftl_device.h"
#include "log_fixture.h"
#include "ftl_rig_test.h"

namespace {

// Fixture for the tests on a log without a card. Tests set free_packets, free_count and the write
// mode by hand, then read the device's four write counters to see what an admission or its end
// changed.
class WriteCoreTest : public LogTest {
  protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function, so it is checked
        // before init_log works on a half-made fixture.
        LogTest::SetUp();
        if (HasFatalFailure())
            return;
        init_log();
        vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    }
    void TearDown() override
    {
        // The map goes first, while the device it was created for still stands. Of this fixture's
        // tests only the storage-unit range test calls vlx_mdtree_create itself, but this runs
        // after each of them.
        vlx_mdtree_destroy(&dev_.map);
        LogTest::TearDown();
    }
    // What a write needs beyond its own sectors and those in flight.
    uint64_t headroom(uint32_t ebs) { return ebs * log_.eb_packets + vlx_mblk_resident(&log_.mblk) * log_.mblk.sectors_per_block; }
    // A snapshot of the device's write accounting. The defaulted comparison covers all four
    // members, so one EXPECT_EQ also catches a change in a counter the test was not aiming at.
    struct Counters {
        uint64_t issued, in_flight, sectors_in_flight, written;
        bool operator==(const Counters &) const = default;
    };
    Counters counters() { return {dev_.writes_issued, dev_.writes_in_flight, dev_.sectors_in_flight, dev_.sectors_written}; }
};

TEST_F(WriteCoreTest, ReservationByLogStateWriteModeAndFreeSpace)
{
    constexpr uint64_t n = 100;
    // Admission needs strictly more free packets than this sum: full + 1 passes and full is
    // refused. The sum includes the resident metadata blocks.
    const uint64_t full = headroom(5) + n;     // the need of a healthy log
    // The reduced and read-only modes keep back three erase blocks instead of five and leave the
    // resident metadata blocks out of the sum.
    const uint64_t reduced = 3 * log_.eb_packets + n;
    struct Case {
        int32_t state;
        uint32_t mode;
        uint64_t free_packets;
        uint32_t free_ebs;
        // Rows that expect -ENOSPC must have 0 here: a waiting caller would sleep for space that
        // nothing in this loop provides. The unrecoverable rows set 1 to show that a failed log
        // ends the call with -EIO instead of a sleep.
        int may_wait;
        int rc;
    } cases[] = {
        {VLX_LOG_RUNNING, VLX_WRITE_MODE_NORMAL, full + 1, 10, 0, 0},
        {VLX_LOG_RUNNING, VLX_WRITE_MODE_NORMAL, full, 10, 0, -ENOSPC},
        {VLX_LOG_RUNNING, VLX_WRITE_MODE_REDUCED, reduced + 1, 10, 0, 0},
        {VLX_LOG_RUNNING, VLX_WRITE_MODE_READONLY, reduced + 1, 10, 0, 0},
        {VLX_LOG_RUNNING, VLX_WRITE_MODE_REDUCED, reduced, 10, 0, -ENOSPC},
        {VLX_LOG_UNRECOVERABLE_ERROR, VLX_WRITE_MODE_NORMAL, full, 10, 1, -EIO},
        {VLX_LOG_UNRECOVERABLE_ERROR, VLX_WRITE_MODE_READONLY, reduced, 10, 1, -EIO},
        {VLX_LOG_AGENTS_QUIESCING, VLX_WRITE_MODE_NORMAL, 10, 2, 1, -EIO},
        {VLX_LOG_AGENTS_QUIESCING, VLX_WRITE_MODE_NORMAL, 10, 3, 0, 0},
        {VLX_LOG_AGENTS_STOPPED, VLX_WRITE_MODE_NORMAL, 10, 2, 0, -EIO},
        {VLX_LOG_AGENTS_STOPPED, VLX_WRITE_MODE_NORMAL, 10, 3, 1, 0},
        {VLX_LOG_COMPACTING, VLX_WRITE_MODE_NORMAL, full, 3, 0, -ENOSPC},
    };
    // While the agents quiesce or are stopped, free erase blocks decide and not packets: 10 free
    // packets admit 100 sectors with 3 free blocks, and 2 free blocks give -EIO. A compacting log
    // is still held to the packet rule, so its 3 free blocks do not help.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " mode " << c.mode << " free " << c.free_packets
                                        << "/" << c.free_ebs << " wait " << c.may_wait);
        vlx_transition_state(&log_.state, c.state, 0);
        dev_.write_mode = c.mode;
        log_.free_packets = c.free_packets;
        log_.free_count = c.free_ebs;
        const Counters before = counters();
        // Fatal on a mismatch, because a reservation wrongly held or missing would upset the
        // counters that the later rows start from.
        ASSERT_EQ(vlx_write_reserve_space(&log_, n, c.may_wait), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(counters(), before) << "a refusal changes no counter";
            continue;
        }
        EXPECT_EQ(counters(), (Counters{before.issued + 1, before.in_flight + 1, before.sectors_in_flight + n,
                                        before.written}));
        // Ending with 0 sectors written also takes back the issued count, which is why the
        // counters equal the snapshot exactly. A write that ends with data stays counted as
        // issued.
        vlx_write_account_done(&log_, n, 0);
        EXPECT_EQ(counters(), before) << "a reservation returned without data";
    }
}

// Sectors already in flight count against the space of the next write.
TEST_F(WriteCoreTest, SectorsInFlightCountAgainstTheNextWrite)
{
    log_.free_packets = headroom(5) + 150;
    ASSERT_EQ(vlx_write_reserve_space(&log_, 100, 0), 0);
    EXPECT_EQ(vlx_write_reserve_space(&log_, 50, 0), -ENOSPC) << "100 + 50 in flight is not below 150 free";
    // 100 + 49 = 149 is below 150, so this one fits. It also shows that the refused 50 left
    // nothing behind, since 199 would have been turned away.
    ASSERT_EQ(vlx_write_reserve_space(&log_, 49, 0), 0);
    EXPECT_EQ(dev_.sectors_in_flight, 149u);
    vlx_write_account_done(&log_, 100, 100);
    vlx_write_account_done(&log_, 49, 49);
    // Issued stays at 2 because both writes ended with data; the refused attempt was never
    // counted. Written is 100 + 49.
    EXPECT_EQ(counters(), (Counters{2, 0, 0, 149}));
}

// A caller that may wait sleeps 10 ms of the host's clock at a time,
// rechecking each time, and is admitted once the space is there.
TEST_F(WriteCoreTest, AWaitingWriteIsAdmittedOnceSpaceAppears)
{
    log_.free_packets = 10;
    // The call returns 0 or a negative error, so 1 means that the writer thread has not come back
    // yet.
    std::atomic<int> rc{1};
    std::thread writer([&] { rc = vlx_write_reserve_space(&log_, 100, 1); });
    // The sleeper must be registered before the clock moves. Were the clock advanced first, the
    // deadline would be set from the new time and that step would not wake the writer.
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 10000)) << "the write waits for space";
    EXPECT_EQ(vmk_sim_clock_next_deadline_ns() - vmk_sim_clock_now_ns(), 10000000u) << "for 10 ms";
    vmk_sim_clock_advance_ms(10);
    // Still no room: it waits again.
    ASSERT_TRUE(eventually([&] { return vmk_sim_timed_sleepers() == 1 && vmk_sim_clock_next_deadline_ns() >
                                                                              vmk_sim_clock_now_ns(); }));
    EXPECT_EQ(rc.load(), 1);
    // Stored through the macro because the writer thread reads the field concurrently, and before
    // the clock advances so that the next recheck sees it. 101 is the smallest surplus that admits
    // 100 sectors.
    KVLX_STORE(&log_.free_packets, headroom(5) + 101);
    vmk_sim_clock_advance_ms(10);
    writer.join();
    EXPECT_EQ(rc.load(), 0);
    // One write is counted although space was checked several times, so the failed rechecks
    // reserved nothing.
    EXPECT_EQ(counters(), (Counters{1, 1, 100, 0}));
    vlx_write_account_done(&log_, 100, 0);
}

TEST_F(WriteCoreTest, TheReplacementCallbackInvalidatesAcrossAnEraseBlockEnd)
{
    link_chain({{1, 64}, {2, 128}, {3, 192}});
    ASSERT_EQ(vlx_vmap_create(&log_), 0);
    // An erase block has 104 packets here: the run covers packets 90 to 103 of block 1 and 0 to 15
    // of block 2.
    ASSERT_EQ(vlx_vmap_mark_valid(&log_, 1, 90, 30), 0); // 14 in erase block 1, 16 in 2
    ASSERT_EQ(states_[1].valid, 14u);
    ASSERT_EQ(states_[2].valid, 16u);
    // Packet 101 of block 1. Eight packets from there are 101 to 103 and then 0 to 4 of block 2,
    // so the valid counts drop from 14 to 11 and from 16 to 11, and the first packet still valid
    // in block 2 is 5.
    const uint64_t at = vlx_paddr_make(&log_, 1, kPacketsPerEb - 3);
    EXPECT_EQ(vlx_write_on_replace(nullptr, &dev_, 500, at, 8, nullptr), 0);
    EXPECT_EQ(states_[1].valid, 11u);
    EXPECT_EQ(states_[2].valid, 11u);
    EXPECT_EQ(vlx_vmap_valid_run(&log_, 1, 90, 64), 11u);
    EXPECT_EQ(vlx_vmap_next_valid(&log_, 2, 0, 64), 5u);
    // Reserved marks have no packets.
    EXPECT_EQ(vlx_write_on_replace(nullptr, &dev_, 500, 1, 8, nullptr), 0);
    EXPECT_EQ(states_[1].valid, 11u);
    // Without the log's next-erase-block hook the rest cannot be found.
    static const vlx_channel_client_ops no_next = {};
    // The channel's own table is kept and put back before the test ends, so teardown does not run
    // with the one that has no hooks.
    const vlx_channel_client_ops *saved = ch_.client_ops;
    KVLX_STORE(&ch_.client_ops, &no_next);
    EXPECT_EQ(vlx_write_on_replace(nullptr, &dev_, 600, vlx_paddr_make(&log_, 1, kPacketsPerEb - 1), 4, nullptr),
              -ENOTTY);
    KVLX_STORE(&ch_.client_ops, saved);
    EXPECT_EQ(states_[1].valid, 10u) << "the part in the first erase block was done";
}

TEST_F(WriteCoreTest, StorageUnitRangesFillTheArrayAndCountTheOverflow)
{
    link_chain({{1, 64}, {2, 128}});
    ASSERT_EQ(vlx_mdtree_create(&dev_.map, &dev_, 1000, 1ull << 20), 0);
    ASSERT_EQ(vlx_mdtree_create_trees(dev_.map), 0);
    int64_t net = 0;
    // Sectors 10 to 14 and 15 to 19 lie in different erase blocks, so the map cannot hold them as
    // one packet run. The query has to join them by sector, which gives {10, 10}.
    ASSERT_EQ(vlx_mdtree_add(dev_.map, 10, 5, vlx_paddr_make(&log_, 1, 0), &net, nullptr), 0);
    ASSERT_EQ(vlx_mdtree_add(dev_.map, 15, 5, vlx_paddr_make(&log_, 2, 50), &net, nullptr), 0); // adjacent sectors
    ASSERT_EQ(vlx_mdtree_add(dev_.map, 40, 2, vlx_paddr_make(&log_, 1, 20), &net, nullptr), 0);
    ASSERT_EQ(vlx_mdtree_add(dev_.map, 90, 1, vlx_paddr_make(&log_, 1, 30), &net, nullptr), 0);
    struct Case {
        uint64_t first, count;
        uint32_t capacity, id;
        std::vector<vlx_vsu_range_pair> want;
        uint32_t overflow;
    } cases[] = {
        {0, 100, 8, VLX_VSU_NONE, {{10, 10}, {40, 2}, {90, 1}}, 0},
        {0, 100, 2, VLX_VSU_NONE, {{10, 10}, {40, 2}}, 1},
        {12, 30, 8, VLX_VSU_NONE, {{12, 8}, {40, 2}}, 0},
        {0, 100, 3, 7, {{10, 10}, {40, 2}, {90, 1}}, 0}, // an id that names no unit is none
        {50, 30, 8, VLX_VSU_NONE, {}, 0},
    };
    // The query clips to its window: 12+30 covers sectors 12 to 41, so {10, 10} becomes {12, 8}
    // and {40, 2} just fits. With room for two ranges the third is only counted in overflow, and
    // the call still returns 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count << " capacity " << c.capacity);
        std::vector<vlx_vsu_range_pair> out(c.capacity, vlx_vsu_range_pair{~0ull, ~0ull});
        // Both result counts start at 99, so the query must write them even when the answer is 0.
        // The output array is prefilled for the same reason.
        vlx_vsu_ranges r{c.first, c.count, c.capacity, 99, 99, c.id, out.data()};
        ASSERT_EQ(vlx_vsu_get_ranges(&dev_, &r), 0);
        // Fatal because the loop below indexes the output by the expected size.
        ASSERT_EQ(r.returned, c.want.size());
        EXPECT_EQ(r.overflow, c.overflow);
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(out[i].start, c.want[i].start) << i;
            EXPECT_EQ(out[i].length, c.want[i].length) << i;
        }
    }
}

// --- the tracker ----------------------------------------------------------------------------

class WriteCoreTrackerTest : public LogTest {
  protected:
    void TearDown() override
    {
        // The test that runs through several capacities has already destroyed the tracker, so a
        // second destroy must be harmless. Nodes that tests leave linked are still alive here,
        // since nodes_ goes only with the fixture.
        vlx_inflight_destroy(&t_);
        LogTest::TearDown();
    }
    // Makes a node and links it. The tracker holds the node's address, so each node is allocated
    // on its own and stays put when the vector grows; unlinking does not free it.
    vlx_inflight_node *range(uint64_t first, uint64_t count)
    {
        nodes_.push_back(std::make_unique<vlx_inflight_node>());
        vlx_inflight_node *n = nodes_.back().get();
        n->first = first;
        n->count = count;
        vlx_list_init(&n->link);
        vlx_inflight_link(&t_, n);
        return n;
    }
    vlx_inflight_tracker t_{};
    std::vector<std::unique_ptr<vlx_inflight_node>> nodes_;
};

TEST_F(WriteCoreTrackerTest, BucketsFollowTheCapacity)
{
    struct Case {
        uint64_t capacity;
        uint32_t buckets;
        uint64_t width;
    } cases[] = {
        {1ull << 48, 4096, (1ull << 48) >> 12}, {1ull << 30, 4096, 1ull << 18}, {0x1FFC000, 4096, 0x1FFC000 >> 12},
        {0x1FFBFFF, 2048, 0x1FFBFFF / 2048},    {8188 * 3, 2, 8188 * 3 / 2},     {8188, 1, 8188},
        {1000, 1, 1000},                        {0, 1, 1},
    };
    // The expected counts are the largest power of two, up to 4096, that keeps a bucket at least
    // 8188 sectors wide, and never below one. 0x1FFC000 / 4096 is exactly 8188; one sector less
    // halves the count. Capacity 0 still gets width 1, so dividing by the width stays defined.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        ASSERT_EQ(vlx_inflight_init(&t_, c.capacity), 0);
        EXPECT_EQ(t_.buckets, c.buckets);
        EXPECT_EQ(t_.width, c.width);
        EXPECT_EQ(t_.large_count, 0);
        // A small capacity works: everything lands in its bucket and is found.
        vlx_inflight_node *n = range(c.capacity / 2, 10);
        uint64_t off = 7;
        // The query starts 3 sectors into a range of 10, so 7 overlap. The offset began as 7 and
        // must be overwritten with 0.
        EXPECT_EQ(vlx_inflight_find_overlap(&t_, c.capacity / 2 + 3, 20, &off), 7u);
        EXPECT_EQ(off, 0u);
        vlx_inflight_unlink(&t_, n);
        EXPECT_EQ(vlx_inflight_find_overlap(&t_, c.capacity / 2, 20, &off), 0u);
        vlx_inflight_destroy(&t_);
    }
}

TEST_F(WriteCoreTrackerTest, LargeRangesAndTheBucketBefore)
{
    ASSERT_EQ(vlx_inflight_init(&t_, 1ull << 30), 0);
    const uint64_t w = t_.width;
    // More than 2048 sectors gives -1, the large list. Since a bucketed range is shorter than a
    // bucket is wide, it can reach no further than the next bucket, and a search need look back
    // only one.
    EXPECT_EQ(vlx_inflight_bucket_of(&t_, 5 * w + 3, 2049), -1);
    EXPECT_EQ(vlx_inflight_bucket_of(&t_, 5 * w + 3, 2048), 5);
    EXPECT_EQ(vlx_inflight_bucket_of(&t_, 1ull << 40, 1), 4095) << "beyond the capacity: the last bucket";
    vlx_inflight_node *big = range(9 * w, 2049);
    EXPECT_EQ(t_.large_count, 1);
    EXPECT_TRUE(vlx_list_empty(&t_.bucket[9].head));
    uint64_t off = 0;
    EXPECT_EQ(vlx_inflight_find_overlap(&t_, 9 * w + 2048, 10, &off), 1u) << "the large list is searched";
    vlx_inflight_unlink(&t_, big);
    EXPECT_EQ(t_.large_count, 0);

    // [x, x + 1) finds the 2048 sectors that began 2047 sectors earlier, in
    // the bucket before.
    const uint64_t x = 3 * w;
    range(x - 2047, 2048);
    EXPECT_EQ(vlx_inflight_find_overlap(&t_, x, 1, &off), 1u);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(vlx_inflight_find_overlap(&t_, x + 1, 1, &off), 0u);
    // A range of length 0 is not tracked.
    vlx_inflight_node *empty = range(x + 100, 0);
    EXPECT_TRUE(vlx_list_unlinked(&empty->link));
}

TEST_F(WriteCoreTrackerTest, TheLowestStartingRangeDecidesTheOverlap)
{
    ASSERT_EQ(vlx_inflight_init(&t_, 1ull << 30), 0);
    const uint64_t w = t_.width;
    // The four placements of a range [s, s + l) against [1000, 1100).
    struct Case {
        uint64_t s, l;
        uint64_t overlap, offset;
    } cases[] = {
        {990, 200, 100, 0}, // covers it
        {990, 50, 40, 0},   // ends inside
        {1050, 200, 50, 50}, // begins inside, ends beyond
        {1020, 30, 30, 20}, // inside
        {900, 100, 0, 0},   // ends where the range begins
        {1100, 5, 0, 0},    // begins where it ends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.s);
        vlx_inflight_node *n = range(c.s, c.l);
        // The offset is counted from the start of the query. It starts at 99 to show that it is
        // set to 0 even when nothing overlaps.
        uint64_t off = 99;
        EXPECT_EQ(vlx_inflight_find_overlap(&t_, 1000, 100, &off), c.overlap);
        EXPECT_EQ(off, c.offset);
        vlx_inflight_unlink(&t_, n);
    }
    // Equal starts: the longer one is reported.
    range(2000, 10);
    range(2000, 50);
    range(2030, 5);
    uint64_t off = 0;
    // Both ranges that start at 2000 reach the query: the short one would give 5 sectors, the long
    // one 2050 - 2005 = 45. The range at 2030 starts later and is not added.
    EXPECT_EQ(vlx_inflight_find_overlap(&t_, 2005, 100, &off), 45u);
    // A range of a later bucket that starts below a large one wins over it.
    range(w + 500, 5000);
    range(w + 6, 20);
    // 5000 sectors go to the large list and 20 to a bucket, so both must be searched before
    // choosing. The small range starts at w + 6, one sector into the query, and the large one only
    // at w + 500.
    EXPECT_EQ(vlx_inflight_find_overlap(&t_, w + 5, 1000, &off), 20u);
    EXPECT_EQ(off, 1u);
}

// --- preparing a write over the card's request pool --------------------------------------------

class WriteCorePrepareTest : public FtlRigTest<ftlbench::FtlDevice> {};

TEST_F(WriteCorePrepareTest, EveryFailureAfterAdmissionReturnsTheReservation)
{
    auto snapshot = [&] {
        return std::vector<uint64_t>{dev().writes_issued, dev().writes_in_flight, dev().sectors_in_flight,
                                     dev().sectors_written};
    };
    const std::vector<uint64_t> before = snapshot();
    // No request left in the pool for a caller that may not wait.
    std::vector<vortel_ioctx *> held;
    // Takes requests without waiting until the pool is empty, and keeps them so that the next
    // prepare finds none.
    for (vortel_ioctx *io; (io = vortel_request_alloc(ch, 0)) != nullptr;)
        held.push_back(io);
    kelvane_request *req = nullptr;
    EXPECT_EQ(vlx_write_prepare(&req, &log_, 10, 4, 0), -ENOMEM);
    EXPECT_EQ(req, nullptr);
    EXPECT_EQ(snapshot(), before);
    // The requests must go back before the calls below, which may wait and would otherwise find an
    // empty pool.
    for (vortel_ioctx *io : held)
        vortel_request_free(io->request);
    // A failed device.
    vlx_transition_state(&dev().state, VLX_DEV_UNRECOVERABLE_ERROR, 0);
    EXPECT_EQ(vlx_write_prepare(&req, &log_, 10, 4, 1), -EIO);
    EXPECT_EQ(req, nullptr);
    EXPECT_EQ(snapshot(), before);
    vlx_transition_state(&dev().state, VLX_DEV_RUNNING, 0);

    // A prepared write carries its context, its range not yet in flight.
    ASSERT_EQ(vlx_write_prepare(&req, &log_, 10, 4, 1), 0);
    ASSERT_NE(req, nullptr);
    vlx_write_ctx *ctx = vlx_write_ctx_of(req);
    EXPECT_EQ(ctx->log, &log_);
    EXPECT_EQ(ctx->first, 10u);
    EXPECT_EQ(ctx->count, 4u);
    EXPECT_EQ(ctx->node.first, 10u);
    EXPECT_EQ(ctx->node.count, 4u);
    // Preparing fills in the node but does not link it, so a search over sectors 0 to 99 does not
    // find the write at 10.
    EXPECT_TRUE(vlx_list_unlinked(&ctx->node.link));
    uint64_t off = 0;
    EXPECT_EQ(vlx_inflight_find_overlap(&log_.inflight, 0, 100, &off), 0u);
    EXPECT_EQ(dev().writes_in_flight, 1u);
    // Freeing the request does not settle the reservation. That takes its own call with the 4
    // reserved sectors and 0 written, after which the counters are back where they began.
    vortel_request_free(req);
    vlx_write_account_done(&log_, 4, 0);
    EXPECT_EQ(snapshot(), before);
}

} // namespace
