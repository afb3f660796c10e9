// The groom selector's choices and the groom and scan queues over a log on
// a simulated channel (16 erase blocks of 104 packets, the host clock moved
// by hand), and the deferred requests of hook slots 3 and 4 applied on the
// channel worker's cycle over the FTL bench.
#include <errno.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_scanner.h"
#include "ftl/vlx_groomer.h"
#include "ftl_bench.h"
#include "log_fixture.h"
#include "platform/kvlx_time.h"
#include "ftl_rig_test.h"

namespace {

class GroomSelectTest : public LogTest {
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        if (HasFatalFailure())
            return;
        init_log();
        vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
        ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
        gc()->enabled = 1;
        sel_.gc = gc();
        sel_.log = &log_;
        // A scanner record without its thread takes the scan requests.
        vortel_init_spin(&scanner_->lock, "vlx_scnr");
        vortel_condvar_init(&scanner_->cv, "vlx_scnr_cv");
        scanner_->awake = 1;
        scanner_->log = &log_;
        log_.scanner = scanner_.get();
    }
    void TearDown() override
    {
        log_.scanner = nullptr;
        vortel_condvar_destroy(&scanner_->cv);
        vortel_destroy_spin(&scanner_->lock);
        LogTest::TearDown();
    }
    vlx_gc *gc() { return log_.gc; }
    // Packets of an erase block the choice counts: the block's packets less
    // what a grooming pass costs besides the packets it moves, a row of
    // them and the pass's notes.
    uint64_t choice_packets(uint16_t eb)
    {
        const uint64_t h = ch_.geometry.row_data_bytes / ch_.format_geometry.packet_stride + VLX_SELECT_PASS_NOTES;
        return vlx_log_eb_packets(&log_, eb) - h;
    }
    // The least valid count whose share of the choice's packets is pct %.
    uint32_t valid_at(uint32_t pct) { return (uint32_t)((pct * choice_packets(1) + 99) / 100); }
    // Closed chain members with the valid counts and erase counts given, in
    // chain order from erase block 1; the last is the append block.
    void chain(const std::vector<std::pair<uint32_t, uint32_t>> &blocks)
    {
        uint16_t eb = 1;
        for (auto [valid, wear] : blocks) {
            link_chain({{eb, 64ull * eb}});
            states_[eb].valid = valid;
            ch_.eb_info[eb].erase_count = wear;
            eb++;
        }
        // link_chain starts a new chain each call: join them.
        log_.head = 1;
        for (uint16_t e = 1; e + 1 < eb; e++) {
            states_[e].next = (uint16_t)(e + 1);
            states_[e + 1].prev = e;
        }
        vlx_leb_set_func(&states_[eb - 1], VLX_LEB_FUNC_WRITING);
    }
    int take(uint16_t *eb)
    {
        // The urgent flag of what was taken, -1 when nothing was.
        int urgent = -1;
        vlx_leb_state *s = vlx_gc_take_groom_candidate(gc(), &urgent);
        *eb = s == nullptr ? VLX_NO_EB : (uint16_t)(s - states_);
        return s == nullptr ? -1 : urgent;
    }
    vlx_groom_selector sel_{};
    std::unique_ptr<vlx_scanner> scanner_ = std::make_unique<vlx_scanner>();
};

TEST_F(GroomSelectTest, ChoiceTable)
{
    ASSERT_GT(choice_packets(1), 64u);
    const uint32_t v19 = valid_at(19), v20 = valid_at(20);
    ASSERT_LT(v20, 32u) << "both shares in the first bucket";
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> blocks; // (valid, erase count), the last appends
        uint16_t a, b, victim;
        bool another; // a second choice finds a victim among the rest
    } cases[] = {
        {"40 and 63 share a bucket: the lower erase count is A", {{40, 9}, {63, 3}, {0, 0}}, 2, 1, 1, true},
        {"same bucket, erase counts the other way", {{40, 3}, {63, 9}, {0, 0}}, 1, 1, 1, true},
        {"a lower bucket wins A whatever its wear", {{31, 9}, {40, 0}, {0, 0}}, 1, 1, 1, true},
        {"A at 19 % is chosen over a B that reclaims more", {{v19, 1}, {5, 7}, {0, 0}}, 1, 2, 1, true},
        {"A at 20 %: B is chosen", {{v20, 1}, {5, 7}, {0, 0}}, 1, 2, 2, true},
        {"equal reclaim: the first found is B", {{50, 5}, {50, 5}, {0, 0}}, 1, 1, 1, true},
        // A block whose garbage only pays for the pass that would move it
        // (a row and the notes) is full: its packets would fill a block
        // with as much garbage again.
        {"a full block is never a candidate", {{200, 0}, {60, 5}, {0, 0}}, 2, 2, 2, false},
        {"one packet more than a pass costs is a gain", {{201, 0}, {60, 5}, {0, 0}}, 2, 2, 2, true},
        {"the empty append block is never chosen", {{90, 5}, {0, 0}}, 1, 1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint16_t e = 1; e < kEbs; e++) {
            vlx_leb_set_proc(&states_[e], VLX_LEB_PROC_NORMAL);
            vlx_leb_set_func(&states_[e], VLX_LEB_FUNC_UNKNOWN);
            states_[e].valid = 0;
            vlx_list_init(&states_[e].gc_link);
        }
        vlx_list_init(&gc()->normal_groom);
        log_.chain_count = 0;
        chain(c.blocks);
        // 200: as many valid packets as the choice counts; 201: one fewer.
        if (c.blocks[0].first >= 200)
            states_[1].valid = (uint32_t)choice_packets(1) - (c.blocks[0].first - 200);
        uint16_t a = 0, b = 0, victim = 0;
        uint64_t valid = 0;
        ASSERT_EQ(vlx_groom_choose(gc(), &a, &b, &victim, &valid), 1);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(victim, c.victim);
        EXPECT_EQ(vlx_groom_select_efficient(gc()), (uint64_t)states_[c.victim].valid * log_.data_geom.payload);
        EXPECT_EQ(states_[c.victim].proc.state, VLX_LEB_PROC_PENDING_NORMAL_GROOM);
        EXPECT_EQ(states_[c.victim].groom_reason, VLX_GROOM_REASON_RECLAIM);
        EXPECT_EQ(vlx_groom_select_efficient(gc()) != 0, c.another)
            << "the queued victim is no candidate any more";
    }
}

// Free space comes back a whole block at a time: grooming harder for space
// takes a victim only while the blocks worth grooming hold an erase block's
// worth of garbage between them.
TEST_F(GroomSelectTest, GroomingForSpaceNeedsABlocksWorthOfGarbage)
{
    // Valid counts of blocks with half a block of garbage (h), less one (g),
    // and of a block whose garbage only pays for the pass (full).
    const uint32_t eb = (uint32_t)vlx_log_eb_packets(&log_, 1);
    const uint32_t full = (uint32_t)choice_packets(1);
    const uint32_t h = eb - eb / 2, g = h + 1;
    ASSERT_EQ(eb % 2, 0u);
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> blocks; // the last appends
        bool gain;
    } cases[] = {
        {"a block's worth less one", {{h, 0}, {g, 0}, {0, 0}}, false},
        {"a block's worth", {{h, 0}, {h, 0}, {0, 0}}, true},
        {"full blocks give nothing", {{full, 0}, {full, 0}, {full, 0}, {0, 0}}, false},
        {"nor do they add to others", {{h, 0}, {full, 0}, {g, 0}, {0, 0}}, false},
        {"an empty block alone", {{full, 0}, {0, 0}, {full, 0}, {0, 0}}, true},
        {"the append block's room is not garbage", {{full, 0}, {0, 0}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint16_t e = 1; e < kEbs; e++) {
            vlx_leb_set_proc(&states_[e], VLX_LEB_PROC_NORMAL);
            vlx_leb_set_func(&states_[e], VLX_LEB_FUNC_UNKNOWN);
            states_[e].valid = 0;
        }
        log_.chain_count = 0;
        chain(c.blocks);
        EXPECT_EQ(vlx_groom_block_to_gain(gc()), c.gain);
    }
}

TEST_F(GroomSelectTest, OnlyNormalClosedUsableBlocksAreCandidates)
{
    chain({{10, 0}, {10, 0}, {10, 0}, {10, 0}, {90, 0}, {0, 0}});
    vlx_leb_set_proc(&states_[1], VLX_LEB_PROC_GROOM);
    vlx_leb_set_proc(&states_[2], VLX_LEB_PROC_PENDING_NORMAL_GROOM);
    vlx_leb_set_func(&states_[3], VLX_LEB_FUNC_CORRUPT);
    vlx_ebmap_set_status(&ch_, 4, VLX_EBMAP_RETIRED);
    uint16_t a, b, victim = 0;
    uint64_t valid = 0;
    ASSERT_EQ(vlx_groom_choose(gc(), &a, &b, &victim, &valid), 1);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 5);
    // A pending scan may be chosen.
    vlx_leb_set_proc(&states_[1], VLX_LEB_PROC_PENDING_URGENT_SCAN);
    ASSERT_EQ(vlx_groom_choose(gc(), &a, &b, &victim, &valid), 1);
    EXPECT_EQ(victim, 1);
    EXPECT_EQ(valid, 10u);
}

TEST_F(GroomSelectTest, AChainOfTheAppendBlockAloneQueuesNothing)
{
    chain({{0, 0}});
    gc()->oldest_count = 4;
    gc()->groom_harder = 1;
    vlx_groom_select_oldest(&sel_);
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
    EXPECT_FALSE(vlx_gc_groom_needed(&log_));
    EXPECT_EQ(vlx_groom_select_efficient(gc()), 0u);
}

TEST_F(GroomSelectTest, TheOldestWalkQueuesItsCountFromTheHeadAndNeverTheAppendBlock)
{
    chain({{90, 0}, {5, 0}, {0, 0}, {70, 0}, {80, 0}, {20, 0}});
    vlx_leb_set_proc(&states_[3], VLX_LEB_PROC_DATA_INTEGRITY_FAIL);
    log_.dif_count = 1;
    vlx_leb_set_proc(&states_[2], VLX_LEB_PROC_SCAN);
    // The default count of a normal log: no walk at all, so the emptied
    // failed block stays as it is.
    ASSERT_EQ(gc()->oldest_count, 0u);
    const uint64_t before = gc()->last_oldest;
    vmk_sim_clock_advance_ms(50);
    vlx_groom_select_oldest(&sel_);
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
    EXPECT_EQ(states_[3].proc.state, VLX_LEB_PROC_DATA_INTEGRITY_FAIL);
    EXPECT_GT(gc()->last_oldest, before) << "the pass is recorded";

    gc()->oldest_count = 3;
    vlx_groom_select_oldest(&sel_);
    EXPECT_EQ(log_.dif_count, 0u) << "released on the way";
    uint16_t eb;
    std::vector<uint16_t> taken;
    while (take(&eb) == 0)
        taken.push_back(eb);
    // 2 is being scanned; 1, 3 and 4 in valid order; 5 and the tail 6 not.
    EXPECT_EQ(taken, (std::vector<uint16_t>{1, 4, 3}));
    EXPECT_EQ(states_[1].groom_reason, VLX_GROOM_REASON_OLDEST);
    EXPECT_EQ(states_[5].proc.state, VLX_LEB_PROC_NORMAL);
    gc()->oldest_count = 10;
    vlx_groom_select_oldest(&sel_);
    EXPECT_EQ(take(&eb), 0);
    EXPECT_EQ(eb, 5) << "the walk ends before the append block";
    EXPECT_EQ(take(&eb), -1) << "nothing more queued";
}

TEST_F(GroomSelectTest, UrgentRequestTable)
{
    chain({{10, 0}, {10, 0}, {0, 0}});
    struct Case {
        int32_t proc;
        int32_t log_state;
        int rc;
        int32_t after;
        bool queued;
    } cases[] = {
        {VLX_LEB_PROC_NORMAL, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {VLX_LEB_PROC_SCAN, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {VLX_LEB_PROC_PENDING_NORMAL_SCAN, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {VLX_LEB_PROC_PENDING_URGENT_SCAN, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {VLX_LEB_PROC_PENDING_NORMAL_GROOM, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {VLX_LEB_PROC_GROOM, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_GROOM, false},
        {VLX_LEB_PROC_DATA_INTEGRITY_FAIL, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_DATA_INTEGRITY_FAIL, false},
        {VLX_LEB_PROC_BRICK, VLX_LOG_RUNNING, 0, VLX_LEB_PROC_BRICK, false},
        {0, VLX_LOG_RUNNING, -EINVAL, 0, false},
        // Quiescing: the state moves, nothing is queued.
        {VLX_LEB_PROC_NORMAL, VLX_LOG_AGENTS_QUIESCING, 0, VLX_LEB_PROC_PENDING_URGENT_GROOM, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << vlx_leb_proc_name(c.proc) << " in log state " << c.log_state);
        vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
        while (vlx_gc_take_groom_candidate(gc(), nullptr) != nullptr) {
        }
        vlx_list_init(&gc()->normal_scan);
        vlx_list_init(&gc()->urgent_scan);
        vlx_list_init(&states_[1].gc_link);
        states_[1].groom_reason = VLX_GROOM_REASON_NONE;
        // Pending states are entered the way their requests enter them.
        if (c.proc == VLX_LEB_PROC_PENDING_NORMAL_SCAN || c.proc == VLX_LEB_PROC_PENDING_URGENT_SCAN) {
            vlx_leb_set_proc(&states_[1], VLX_LEB_PROC_NORMAL);
            ASSERT_EQ(vlx_gc_request_scan(&log_, 1, c.proc == VLX_LEB_PROC_PENDING_URGENT_SCAN), 0);
        } else if (c.proc == VLX_LEB_PROC_PENDING_NORMAL_GROOM) {
            vlx_leb_set_proc(&states_[1], VLX_LEB_PROC_NORMAL);
            ASSERT_EQ(vlx_gc_queue_groom(&log_, 1, VLX_GROOM_REASON_OLDEST), 0);
        } else {
            vlx_transition_state(&states_[1].proc, c.proc, 0);
        }
        vlx_transition_state(&log_.state, c.log_state, 0);
        const uint32_t kicks = log_.gc->groomer_kicks;
        EXPECT_EQ(vlx_gc_request_urgent_groom(&log_, 1), c.rc);
        EXPECT_EQ(states_[1].proc.state, c.after);
        EXPECT_EQ(log_.gc->groomer_kicks, kicks + (c.queued ? 1 : 0));
        EXPECT_FALSE(vlx_gc_scan_pending(gc())) << "off its scan queue";
        EXPECT_FALSE(vlx_gc_normal_pending(gc())) << "off the normal groom queue";
        uint16_t eb = 0;
        if (c.queued) {
            EXPECT_EQ(take(&eb), 1);
            EXPECT_EQ(eb, 1);
            EXPECT_EQ(states_[1].groom_reason, VLX_GROOM_REASON_URGENT);
            EXPECT_EQ(states_[1].proc.state, VLX_LEB_PROC_GROOM);
        } else {
            EXPECT_EQ(take(&eb), -1);
            EXPECT_EQ(eb, VLX_NO_EB);
        }
    }
}

TEST_F(GroomSelectTest, RequestsOutsideTheLogOrOnUnusableOrErasedBlocksAreRefused)
{
    chain({{10, 0}, {0, 0}});
    EXPECT_EQ(vlx_gc_request_urgent_groom(&log_, 40), -EBADF);
    EXPECT_EQ(vlx_gc_request_scan(&log_, 40, 1), -EBADF);
    vlx_ebmap_set_status(&ch_, 1, VLX_EBMAP_RETIRED);
    EXPECT_EQ(vlx_gc_request_urgent_groom(&log_, 1), -ENOSPC);
    EXPECT_EQ(vlx_gc_request_scan(&log_, 1, 0), -ENOSPC);
    add_erased(5, 0);
    EXPECT_EQ(vlx_gc_request_urgent_groom(&log_, 5), 0);
    EXPECT_EQ(states_[5].proc.state, VLX_LEB_PROC_NORMAL) << "nothing to groom in an erased block";
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
    // Without a collector a request is no error and changes nothing.
    vlx_gc_halt(&log_);
    vlx_gc_free(&log_);
    EXPECT_EQ(vlx_gc_request_urgent_groom(&log_, 40), 0);
}

TEST_F(GroomSelectTest, TheNormalQueueIsSortedByValidCountAndAPreemptedBlockGoesFirst)
{
    chain({{10, 0}, {50, 0}, {30, 0}, {50, 0}, {5, 0}, {50, 0}, {0, 0}});
    for (uint16_t eb = 1; eb <= 6; eb++)
        ASSERT_EQ(vlx_gc_queue_groom(&log_, eb, VLX_GROOM_REASON_OLDEST), 0);
    EXPECT_EQ(vlx_gc_queue_groom(&log_, 2, VLX_GROOM_REASON_OLDEST), -1) << "already queued";
    vlx_leb_set_proc(&states_[7], VLX_LEB_PROC_GROOM);
    EXPECT_EQ(vlx_gc_queue_groom(&log_, 7, VLX_GROOM_REASON_OLDEST), -1);
    EXPECT_TRUE(vlx_gc_normal_pending(gc()));
    EXPECT_FALSE(vlx_gc_urgent_pending(gc()));
    uint16_t eb;
    ASSERT_EQ(take(&eb), 0);
    EXPECT_EQ(eb, 2) << "most valid first, equal counts in arrival order";
    EXPECT_EQ(states_[2].proc.state, VLX_LEB_PROC_GROOM);
    // The groomer is preempted: the block goes back to the head.
    vlx_gc_requeue_groom_front(gc(), &states_[2]);
    EXPECT_EQ(states_[2].proc.state, VLX_LEB_PROC_PENDING_NORMAL_GROOM);
    std::vector<uint16_t> order;
    while (take(&eb) == 0)
        order.push_back(eb);
    EXPECT_EQ(order, (std::vector<uint16_t>{2, 4, 6, 3, 1, 5}));
    // An urgent request goes before the normal queue.
    for (uint16_t e : {1, 3})
        vlx_leb_set_proc(&states_[e], VLX_LEB_PROC_NORMAL);
    ASSERT_EQ(vlx_gc_queue_groom(&log_, 3, VLX_GROOM_REASON_RECLAIM), 0);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, 1), 0);
    EXPECT_EQ(take(&eb), 1);
    EXPECT_EQ(eb, 1);
    EXPECT_EQ(take(&eb), 0);
    EXPECT_EQ(eb, 3);
    // Only a block being groomed is requeued.
    vlx_leb_set_proc(&states_[5], VLX_LEB_PROC_NORMAL);
    vlx_gc_requeue_groom_front(gc(), &states_[5]);
    EXPECT_EQ(states_[5].proc.state, VLX_LEB_PROC_NORMAL);
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
}

TEST_F(GroomSelectTest, ScanRequestsQueueUrgentFirstAndFinishBackToNormal)
{
    chain({{10, 0}, {10, 0}, {10, 0}, {10, 0}, {0, 0}});
    ASSERT_EQ(vlx_gc_request_scan(&log_, 1, 0), 0);
    EXPECT_EQ(scanner_->kicked, 1u) << "a queued scan kicks the scanner";
    scanner_->kicked = 0;
    ASSERT_EQ(vlx_gc_request_scan(&log_, 2, 0), 0);
    ASSERT_EQ(vlx_gc_request_scan(&log_, 3, 1), 0);
    // A pending normal scan becomes urgent; an urgent one cannot be made normal.
    ASSERT_EQ(vlx_gc_request_scan(&log_, 2, 1), 0);
    EXPECT_EQ(vlx_gc_request_scan(&log_, 3, 0), -EBUSY);
    EXPECT_EQ(states_[3].proc.state, VLX_LEB_PROC_PENDING_URGENT_SCAN);
    vlx_leb_set_proc(&states_[4], VLX_LEB_PROC_GROOM);
    EXPECT_EQ(vlx_gc_request_scan(&log_, 4, 1), -EBUSY);
    EXPECT_EQ(scanner_->kicked, 1u);
    std::vector<uint16_t> order;
    for (vlx_leb_state *s; (s = vlx_gc_take_scan_candidate(&log_)) != nullptr;) {
        EXPECT_EQ(s->proc.state, VLX_LEB_PROC_SCAN);
        order.push_back((uint16_t)(s - states_));
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{3, 2, 1}));
    EXPECT_FALSE(vlx_gc_scan_pending(gc()));
    vlx_gc_scan_finished(&log_, 2);
    EXPECT_EQ(states_[2].proc.state, VLX_LEB_PROC_NORMAL);
    vlx_gc_scan_finished(&log_, 4);
    EXPECT_EQ(states_[4].proc.state, VLX_LEB_PROC_GROOM) << "only a scanned block finishes its scan";
}

TEST_F(GroomSelectTest, RequestsBeforeTheLogRunsWaitInTheBlockFlagsUntilTheDeferredPass)
{
    chain({{10, 0}, {10, 0}, {10, 0}, {0, 0}});
    vlx_transition_state(&log_.state, VLX_LOG_SCANNING, 0);
    EXPECT_EQ(vlx_gc_request_urgent_groom(&log_, 1), 0);
    EXPECT_EQ(vlx_gc_request_scan(&log_, 2, 1), -EINVAL);
    EXPECT_NE(ch_.eb_info[1].flags & KELVANE_EB_RETIRE_PENDING, 0u);
    EXPECT_NE(ch_.eb_info[2].flags & KELVANE_EB_CLIENT_NOTICE, 0u);
    // Both bits on one block: the groom is taken first, the scan stays.
    kvlx_set_bit(VLX_EB_REQ_GROOM_BIT, &ch_.eb_info[3].flags);
    kvlx_set_bit(VLX_EB_REQ_SCAN_BIT, &ch_.eb_info[3].flags);
    // Without a scanner a scan request only waits in its bit.
    log_.scanner = nullptr;
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    EXPECT_EQ(vlx_gc_request_scan(&log_, 4, 1), 0);
    EXPECT_NE(ch_.eb_info[4].flags & KELVANE_EB_CLIENT_NOTICE, 0u);
    log_.scanner = scanner_.get();
    vlx_gc_apply_eb_requests(&sel_);
    EXPECT_EQ(states_[1].proc.state, VLX_LEB_PROC_PENDING_URGENT_GROOM);
    EXPECT_EQ(states_[2].proc.state, VLX_LEB_PROC_PENDING_URGENT_SCAN);
    EXPECT_EQ(states_[3].proc.state, VLX_LEB_PROC_PENDING_URGENT_GROOM);
    EXPECT_EQ(states_[4].proc.state, VLX_LEB_PROC_PENDING_URGENT_SCAN);
    EXPECT_EQ(ch_.eb_info[1].flags & KELVANE_EB_RETIRE_PENDING, 0u);
    EXPECT_EQ(ch_.eb_info[2].flags & KELVANE_EB_CLIENT_NOTICE, 0u);
    EXPECT_NE(ch_.eb_info[3].flags & KELVANE_EB_CLIENT_NOTICE, 0u) << "the next pass takes it";
    // The worker's entry runs the pass only for an attached, running log
    // with a registered selector.
    vlx_gc_worker_cycle(&ch_);
    EXPECT_NE(ch_.eb_info[3].flags & KELVANE_EB_CLIENT_NOTICE, 0u) << "no selector registered";
}

// Free erase blocks 4 of 12 (33 %), the idle rates 1 MiB/s: the host's
// traffic since the last sample decides, on the host clock moved by hand.
TEST_F(GroomSelectTest, IdleGroomingStartsOnlyUnderTheIdleRateAndAtMostHalfFree)
{
    chain({{60, 0}, {70, 0}, {80, 0}, {90, 0}, {90, 0}, {90, 0}, {90, 0}, {0, 0}});
    for (uint16_t eb = 9; eb <= 12; eb++)
        add_erased(eb, 0);
    auto now = [] { return vortel_hztousec(vortel_get_lbolt()); };
    auto second = [&] {
        vmk_sim_clock_advance_ms(1010);
    };
    // Busy: 2 MiB in a little over a second.
    second();
    vlx_gc_add_pending(&log_, 2u << 20);
    uint64_t t = now();
    EXPECT_EQ(vlx_groom_idle_check(&sel_, t), t + 1000000);
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
    EXPECT_EQ(gc()->pending_bytes, 0u) << "the sample starts again";
    // Within the second the decision stands, however quiet.
    EXPECT_EQ(vlx_groom_idle_check(&sel_, t), t + 1000000);
    // Quiet: under 1 MiB a second. The emptiest block is queued and the
    // next check comes after its data at the idle rate: 60 packets of 512
    // bytes, 30720 x 10^6 / 2^20 = 29296 microseconds.
    second();
    vlx_gc_add_pending(&log_, 1000);
    t = now();
    EXPECT_EQ(vlx_groom_idle_check(&sel_, t), t + 29296);
    uint16_t eb;
    EXPECT_EQ(take(&eb), 0);
    EXPECT_EQ(eb, 1);
    // Idle with a queued block: look again soon.
    ASSERT_EQ(vlx_gc_queue_groom(&log_, 2, VLX_GROOM_REASON_OLDEST), 0);
    EXPECT_EQ(vlx_groom_idle_check(&sel_, t), t + 250000);
    ASSERT_EQ(take(&eb), 0);
    // More than half free: never idle.
    log_.free_count = 9; // of 17 erase blocks: 52 %
    second();
    t = now();
    EXPECT_EQ(vlx_groom_idle_check(&sel_, t), t + 1000000);
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
    log_.free_count = 8; // of 16: 50 % is still considered
    second();
    t = now();
    EXPECT_NE(vlx_groom_idle_check(&sel_, t), t + 1000000);
    ASSERT_EQ(take(&eb), 0);
    log_.free_count = 4;
    // Reduced writes: never idle.
    vlx_set_write_mode(&dev_, 1, 5);
    second();
    t = now();
    EXPECT_EQ(vlx_groom_idle_check(&sel_, t), t + 1000000);
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
}

// The selector thread: a free-space check that sets groom harder wakes it,
// it queues the best victim and kicks the groomer; when nothing can be
// chosen it sleeps until its next check instead of choosing again at once.
TEST_F(GroomSelectTest, TheSelectorThreadQueuesAVictimWhenSpaceRunsShort)
{
    // Between them the closed blocks give back more than a block's worth.
    chain({{90, 0}, {10, 0}, {40, 0}, {0, 0}});
    vlx_transition_state(&gc()->state, VLX_GCS_INIT, 0);
    // The selector alone: the test takes the victim as the groomer would.
    ASSERT_EQ(vlx_groom_selector_start(&log_), 0);
    vlx_transition_state(&gc()->state, VLX_GCS_RUNNING, 1, VLX_GCS_INIT);
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000)) << "the selector sleeps";
    const uint32_t kicks = log_.gc->groomer_kicks;
    vortel_spin_lock_irqsave(&log_.chain_lock);
    KVLX_STORE(&log_.free_packets, (uint64_t)0);
    vlx_gc_check_free_space(&log_, log_.free_packets);
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    EXPECT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    for (int i = 0; i < 30000 && KVLX_LOAD(&states_[2].proc.state) != VLX_LEB_PROC_PENDING_NORMAL_GROOM; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(KVLX_LOAD(&states_[2].proc.state), VLX_LEB_PROC_PENDING_NORMAL_GROOM);
    EXPECT_EQ(KVLX_LOAD(&states_[2].groom_reason), VLX_GROOM_REASON_RECLAIM);
    EXPECT_GT(KVLX_LOAD(&log_.gc->groomer_kicks), kicks);
    // The groomer takes it; the other blocks are full of valid data:
    // nothing to choose, and the selector goes back to sleep all the same.
    uint16_t eb;
    ASSERT_EQ(take(&eb), 0);
    states_[1].valid = (uint32_t)choice_packets(1);
    states_[3].valid = (uint32_t)choice_packets(3);
    vlx_groom_selector_kick(gc());
    EXPECT_TRUE(vmk_sim_wait_sleepers(1, 30000)) << "no spinning while grooming is needed";
    EXPECT_FALSE(vlx_gc_groom_pending(gc()));
    vlx_transition_state(&log_.state, VLX_LOG_AGENTS_QUIESCING, 0);
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_TRUE(vmk_testing::thread_ends("vlxnbm0-gselect"));
}

// Over the bench: hook slots 3 and 4, called as the engine calls them
// before the log runs, leave their requests in the block flags; once the
// device is attached and running, the worker's next cycle queues them.
class GroomSelectBenchTest : public FtlRigTest<ftlbench::FtlBench> {};

TEST_F(GroomSelectBenchTest, SlotsThreeAndFourQueueThroughTheWorkersCycle)
{
    const uint16_t a = first_eb_, b = (uint16_t)(first_eb_ + 1);
    vlx_leb_set_proc(&states_[b], VLX_LEB_PROC_NORMAL);
    vlx_leb_set_func(&states_[b], VLX_LEB_FUNC_CLOSED);
    ASSERT_EQ(vlx_gc_alloc(&log_), 0);
    ASSERT_EQ(vlx_gc_init(&log_, 0), 0);
    idle_scanner_up();
    // The selector alone: a groomer would take the queued block at once.
    ASSERT_EQ(vlx_groom_selector_start(&log_), 0);
    vlx_transition_state(&log_.gc->state, VLX_GCS_RUNNING, 0);
    // The worker's cycle wakes the groomer while it holds the collector's
    // lock: that wake must not take the lock again.
    const vlx_channel_client_ops *ops = ch->client_ops;
    ops->eb_notice(ch, b);
    ops->eb_event(ch, a, 0);
    EXPECT_NE(ch->eb_info[b].flags & KELVANE_EB_CLIENT_NOTICE, 0u);
    EXPECT_NE(ch->eb_info[a].flags & KELVANE_EB_RETIRE_PENDING, 0u);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHED, 0);
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    // Work for the worker.
    ASSERT_EQ(0, append_data(VLX_PKT_DATA, 77, random_bytes(payload_, 3)).status);
    EXPECT_TRUE(eventually([&] { return states_[a].proc.state == VLX_LEB_PROC_PENDING_URGENT_GROOM; }));
    EXPECT_TRUE(eventually([&] { return states_[b].proc.state == VLX_LEB_PROC_PENDING_URGENT_SCAN; }));
    EXPECT_EQ(ch->eb_info[a].flags & KELVANE_EB_RETIRE_PENDING, 0u);
    EXPECT_EQ(ch->eb_info[b].flags & KELVANE_EB_CLIENT_NOTICE, 0u);
    EXPECT_EQ(vlx_gc_take_scan_candidate(&log_), &states_[b]);
    EXPECT_TRUE(vlx_gc_urgent_pending(log_.gc));
    vlx_transition_state(&log_.state, VLX_LOG_AGENTS_QUIESCING, 0);
    EXPECT_TRUE(vlx_gc_halt(&log_));
    vlx_gc_free(&log_);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
}

} // namespace
