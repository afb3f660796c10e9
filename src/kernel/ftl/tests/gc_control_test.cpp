// Garbage-collection control over a log on a simulated channel (16 erase
// blocks of 104 packets, 512-byte sectors): water marks and groom harder,
// the pacing rate and hook slots 9 and 10, the effectiveness averages, the
// groom-failure rule, the life cycle with the selector thread, and the
// compaction for the metadata at detach.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/kelvane_request.h"
#include "engine/vlx_submit.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "log_fixture.h"

namespace {

class GcControlTest : public LogTest {
  protected:
    vlx_gc *gc() { return log_.gc; }
    // A free-space check as the log runs it.
    void check_space(uint64_t free_packets)
    {
        vortel_spin_lock_irqsave(&log_.chain_lock);
        vlx_gc_check_free_space(&log_, free_packets);
        vortel_spin_unlock_irqrestore(&log_.chain_lock);
    }
};

TEST_F(GcControlTest, WaterMarkDeltasFollowTheCapacityButNeverFallBelowAnEraseBlock)
{
    struct Case {
        uint64_t sectors;
        int low_hpcnt, high_hpcnt;
        uint64_t low_delta, high_delta;
    } cases[] = {
        {1000000000ull, 1, 160, 100000, 16000000}, // 0.01 % and 1.6 % of 10^9 sectors
        {1000000ull, 1, 160, kPacketsPerEb, 16000}, // 100 packets: an erase block holds more
        {1000, 1, 160, kPacketsPerEb, kPacketsPerEb},
        {1000000000ull, 10000, 10000, 1000000000ull, 1000000000ull},
    };
    init_log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sectors);
        groomer_low_water_delta_hpcnt = c.low_hpcnt;
        groomer_high_water_delta_hpcnt = c.high_hpcnt;
        log_.info.sector_count = c.sectors;
        ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
        EXPECT_EQ(gc()->low_delta, c.low_delta);
        EXPECT_EQ(gc()->high_delta, c.high_delta);
        // Runway: no metadata block in use, five erase blocks.
        EXPECT_EQ(vlx_gc_low_water(gc()), 5 * kPacketsPerEb + c.low_delta);
        EXPECT_EQ(vlx_gc_high_water(gc()), 5 * kPacketsPerEb + c.low_delta + c.high_delta);
        EXPECT_TRUE(vlx_gc_halt(&log_));
        vlx_gc_free(&log_);
    }
}

TEST_F(GcControlTest, GroomHarderSetsAtTheHighWaterMarkAndKicksTheSelectorOncePerSetting)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    // A registered selector (its thread waits for the log to run) notes
    // every kick it gets.
    ASSERT_EQ(vlx_groom_selector_start(&log_), 0);
    vlx_transition_state(&gc()->state, VLX_GCS_RUNNING, 0);
    const uint64_t high = vlx_gc_high_water(gc());
    struct Step {
        uint64_t free_packets;
        uint32_t harder;
        bool kicked;
    } steps[] = {
        {high + 1, 0, false}, {high, 1, true}, {high - 1, 1, false}, {0, 1, false},
        {high + 1, 0, false}, {high + 1, 0, false}, {high, 1, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.free_packets);
        gc()->selector->kicked = 0;
        check_space(s.free_packets);
        EXPECT_EQ(gc()->groom_harder, s.harder);
        EXPECT_EQ(gc()->selector->kicked != 0, s.kicked);
    }
    // Only while running.
    vlx_transition_state(&gc()->state, VLX_GCS_INIT, 0);
    check_space(high + 1);
    EXPECT_EQ(gc()->groom_harder, 1u);
    EXPECT_TRUE(vlx_gc_halt(&log_));
}

TEST_F(GcControlTest, GroomingIsNeededOnlyWithMoreThanTheAppendBlockAndShortSpace)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    link_chain({{1, 64}});
    gc()->enabled = 1; // no free block at init disabled it
    gc()->groom_harder = 1;
    EXPECT_FALSE(vlx_gc_groom_needed(&log_)) << "a chain of the append block alone";
    link_chain({{2, 128}, {3, 192}});
    EXPECT_TRUE(vlx_gc_groom_needed(&log_));
    gc()->enabled = 0;
    EXPECT_FALSE(vlx_gc_groom_needed(&log_)) << "grooming disabled";
    gc()->enabled = 1;
    gc()->groom_harder = 0;
    EXPECT_FALSE(vlx_gc_groom_needed(&log_));
    // Compacting: short of the space the metadata needs.
    vlx_transition_state(&log_.state, VLX_LOG_COMPACTING, 0);
    log_.free_packets = 400;
    gc()->metadata_needed = 401;
    EXPECT_TRUE(vlx_gc_groom_needed(&log_));
    gc()->metadata_needed = 400;
    EXPECT_FALSE(vlx_gc_groom_needed(&log_));
}

// Free packets against the water marks with a high water delta of one erase
// block (a log of 1000 sectors): low water 624, high water 728.
TEST_F(GcControlTest, GroomRateTable)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    ASSERT_EQ(vlx_gc_low_water(gc()), 624u);
    ASSERT_EQ(vlx_gc_high_water(gc()), 728u);
    link_chain({{1, 64}, {2, 128}});
    vlx_leb_set_func(&states_[2], VLX_LEB_FUNC_WRITING);
    struct Case {
        const char *what;
        uint32_t reason;
        uint32_t valid;   // of the victim, erase block 1
        uint32_t a10;     // the 10-sample average
        uint64_t free_packets;
        uint32_t append_valid; // of the append block, erase block 2
        uint32_t rate;
    } cases[] = {
        {"urgent, nothing valid", VLX_GROOM_REASON_URGENT, 0, 0, 0, 104, 800},
        {"urgent, all valid", VLX_GROOM_REASON_URGENT, 104, 10000, 10000, 104, 800},
        // e = (5000 + 10000) / 3 = 5000: 10^6 / 5001 = 199, x 2e / 10000 = 199.
        {"half valid at low water: last entry", VLX_GROOM_REASON_RECLAIM, 52, 5000, 624, 104, 199000},
        {"half valid below low water", VLX_GROOM_REASON_RECLAIM, 52, 5000, 0, 104, 199000},
        {"half valid at high water: first entry", VLX_GROOM_REASON_RECLAIM, 52, 5000, 728, 104, 19},
        {"half valid far above high water", VLX_GROOM_REASON_RECLAIM, 52, 5000, 100000, 104, 19},
        // X = 52 of 104: i = 16, T = 60: 60 x 199 / 100.
        {"half valid halfway", VLX_GROOM_REASON_RECLAIM, 52, 5000, 676, 104, 119},
        {"the append block's room counts as free", VLX_GROOM_REASON_RECLAIM, 52, 5000, 624, 52, 119},
        {"e = 0 gives 1", VLX_GROOM_REASON_OLDEST, 0, 0, 0, 104, 1},
        // e = 10000: 10^6 x 2 = 2 x 10^6 times T / 100.
        {"e = 10000 at low water", VLX_GROOM_REASON_RECLAIM, 104, 10000, 0, 104, 2000000000u},
        {"e = 10000 at high water", VLX_GROOM_REASON_RECLAIM, 104, 10000, 728, 104, 200000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        states_[1].groom_reason = c.reason;
        states_[1].valid = c.valid;
        states_[2].valid = c.append_valid;
        gc()->eff[1] = c.a10;
        log_.free_packets = c.free_packets;
        gc()->credit = 55;
        EXPECT_EQ(vlx_gc_compute_groom_rate(gc(), 1), c.rate);
        EXPECT_EQ(gc()->groom_rate, c.rate);
        EXPECT_EQ(gc()->credit, 0) << "taking an erase block starts the credit again";
    }
}

TEST_F(GcControlTest, SlotNineCountsReadsAndAppendsAgainstTheCreditAndSlotTenFollowsItsSign)
{
    init_log();
    const vlx_channel_client_ops *ops = ch_.client_ops;
    kelvane_request req{};
    req.type = KELVANE_REQ_READ;
    req.size = 3 * log_.data_geom.payload - 1; // three sectors, the last one part
    ops->credit_update(&log_, &req, 1);
    EXPECT_EQ(ops->background_rate(&log_), 0) << "no collector: no rate";
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    gc()->groom_rate = 7;
    struct Case {
        int32_t type;
        uint64_t flags;
        int flag;
        int64_t before, after;
    } cases[] = {
        {KELVANE_REQ_APPEND, VLX_GC_GROOMER_REQUEST, 0, 0, -300},
        {KELVANE_REQ_READ, VLX_GC_GROOMER_REQUEST, 1, 500, 200},
        {KELVANE_REQ_READ, 0, 1, 50, 71},
        {KELVANE_REQ_MASKED_READ, 0, 0, 50, 50}, // credit positive, nothing more waiting
        {KELVANE_REQ_MASKED_READ, 0, 0, -10, 11},
        {KELVANE_REQ_APPEND, 0, 0, 0, 21},
        {KELVANE_REQ_ERASE, 0, 1, 5, 5},
        {KELVANE_REQ_ERASE, VLX_GC_GROOMER_REQUEST, 1, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.flags << " " << c.flag << " " << c.before);
        req.type = c.type;
        req.flags = c.flags;
        gc()->credit = c.before;
        ops->credit_update(&log_, &req, c.flag);
        EXPECT_EQ(gc()->credit, c.after);
        EXPECT_EQ(ops->background_rate(&log_), c.after > 0 ? 7 : -7);
    }
    // Pacing acts only while the collector runs.
    vlx_transition_state(&gc()->state, VLX_GCS_INIT, 0);
    req.type = KELVANE_REQ_READ;
    req.flags = 0;
    gc()->credit = 0;
    ops->credit_update(&log_, &req, 1);
    EXPECT_EQ(gc()->credit, 0);
}

// The engine's issue passes call slots 9 and 10 under the queue lock, and
// each loads the collector's record from the log before it reads it. The
// collector's free (from the detach) runs on another thread at any time: it
// may unpublish the record between a pass's load and its read, and must not
// free it before that pass has left the lock. Each round here is such a
// pass, holding the lock across the free's unpublishing.
TEST_F(GcControlTest, TheFreeWaitsForAnIssuePassThatLoadedTheRecord)
{
    // The queues of a channel the engine runs (the sample channel has none).
    ASSERT_EQ(vortel_channel_queues_init(&ch_), 0);
    init_log();
    ASSERT_EQ(ch_.client_ctx, static_cast<void *>(&log_));
    for (int round = 0; round < 200; round++) {
        ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
        gc()->groom_rate = 11;
        vlx_gc_halt(&log_);
        std::atomic<bool> freed{false};
        vortel_spin_lock_irqsave(&ch_.queues.orq_lock);
        vlx_gc *loaded = KVLX_LOAD(&log_.gc);
        // Read before the free starts: a free that had counted its drain
        // already would otherwise be waited for again while it waits for
        // this thread's lock.
        const int drains = kvlx_atomic_read(&ch_.queues.client_drains);
        std::thread detach([&] {
            vlx_gc_free(&log_);
            freed = true;
        });
        // The free has unpublished the record and either waits for the
        // pass or has freed it.
        while (!freed.load() && kvlx_atomic_read(&ch_.queues.client_drains) == drains)
            std::this_thread::yield();
        EXPECT_EQ(KVLX_LOAD(&log_.gc), nullptr);
        const bool freed_under_pass = freed.load();
        // What the pass reads next (not a freed record's bytes).
        const uint32_t rate = freed_under_pass ? 0 : KVLX_LOAD(&loaded->groom_rate);
        vortel_spin_unlock_irqrestore(&ch_.queues.orq_lock);
        detach.join();
        ASSERT_FALSE(freed_under_pass) << "round " << round;
        ASSERT_EQ(rate, 11u) << "round " << round;
    }
    vlx_log_teardown(&log_);
    log_ready_ = false;
    vortel_channel_queues_destroy(&ch_);
}

// So does the log's teardown, which takes the log's context off the
// channel once its hooks are gone: a pass that loaded the slots before
// still calls them with the context it reads, and the teardown goes on only
// once that pass has left the lock.
TEST_F(GcControlTest, TheTeardownWaitsForAnIssuePassThatLoadedTheLogsSlots)
{
    ASSERT_EQ(vortel_channel_queues_init(&ch_), 0);
    init_log();
    const vlx_channel_client_ops *ops = KVLX_LOAD(&ch_.client_ops);
    ASSERT_EQ(ops, &vlx_log_channel_ops);
    ASSERT_NE(ops->background_rate, nullptr);
    std::atomic<bool> down{false};
    vortel_spin_lock_irqsave(&ch_.queues.orq_lock);
    const int drains = kvlx_atomic_read(&ch_.queues.client_drains);
    std::thread detach([&] {
        vlx_log_teardown(&log_);
        down = true;
    });
    while (!down.load() && kvlx_atomic_read(&ch_.queues.client_drains) == drains)
        std::this_thread::yield();
    const bool down_under_pass = down.load();
    // What the pass reads and calls next.
    void *ctx = KVLX_LOAD(&ch_.client_ctx);
    const int64_t rate = ops->background_rate(ctx);
    vortel_spin_unlock_irqrestore(&ch_.queues.orq_lock);
    detach.join();
    log_ready_ = false;
    EXPECT_FALSE(down_under_pass) << "the teardown waits for the pass";
    EXPECT_EQ(ctx, static_cast<void *>(&log_)) << "the pass still finds the log";
    EXPECT_EQ(rate, 0) << "no collector runs";
    EXPECT_EQ(KVLX_LOAD(&ch_.client_ctx), nullptr);
    vortel_channel_queues_destroy(&ch_);
}

TEST_F(GcControlTest, EffectivenessAveragesFollowTheUpdateRule)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    struct Step {
        int samples;     // of packets each
        uint64_t packets;
        uint32_t eff[4]; // 1, 10, 100 and 1000 samples
    } steps[] = {
        {1, 26, {2500, 4625, 4963, 4997}},
        {1, 104, {10000, 5431, 5038, 5004}},
        {9, 1, {96, 1334, 4415, 4941}},
    };
    uint32_t total = 0;
    for (const Step &s : steps) {
        for (int i = 0; i < s.samples; i++)
            vlx_gc_record_effectiveness(gc(), s.packets, 1);
        total += s.samples;
        SCOPED_TRACE(total);
        EXPECT_EQ(gc()->samples, total);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(gc()->eff[k], s.eff[k]) << "window " << k;
    }
    // d = -13: d / 2 rounds down to -7, so the 10-sample average moves by
    // -20 / 10 = -2 (rounding d / 2 towards zero would give -19 / 10 = -1).
    for (uint32_t &a : gc()->eff)
        a = 5013;
    vlx_gc_record_effectiveness(gc(), 52, 1);
    EXPECT_EQ(gc()->eff[0], 5000u);
    EXPECT_EQ(gc()->eff[1], 5011u);
    EXPECT_EQ(gc()->eff[2], 5013u);
    EXPECT_EQ(gc()->eff[3], 5013u);
    // More packets than the erase block holds count as all of it.
    vlx_gc_record_effectiveness(gc(), 500, 1);
    EXPECT_EQ(gc()->eff[0], 10000u);
}

TEST_F(GcControlTest, GroomFailuresThrottleFromTheFifthAndFailTheChannelAtTheNinth)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    const char *retard = "*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)\n";
    const char *rewrite = "*  Rewrite all bad sectors to remove this limitation.\n";
    struct Row {
        uint32_t mode;
        uint32_t mode_calls;
        size_t retard_lines;
    } rows[8] = {
        {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 2}, {1, 1, 3}, {1, 1, 4},
    };
    for (uint16_t eb = 1; eb <= 8; eb++) {
        SCOPED_TRACE(eb);
        vlx_leb_set_proc(&states_[eb], VLX_LEB_PROC_GROOM);
        vlx_gc_groom_failed(&log_, eb);
        const Row &r = rows[eb - 1];
        EXPECT_EQ(states_[eb].proc.state, VLX_LEB_PROC_DATA_INTEGRITY_FAIL);
        EXPECT_EQ(log_.dif_count, eb);
        EXPECT_EQ(dev_.write_mode, r.mode);
        EXPECT_EQ((unsigned)g_write_mode_calls, r.mode_calls) << "the mode is entered once";
        EXPECT_EQ(logged(retard), r.retard_lines);
        EXPECT_EQ(logged(rewrite), r.retard_lines);
        char line[160];
        snprintf(line, sizeof line,
                 "<3>vlxerr vxc0: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before "
                 "reboot.\n",
                 (unsigned)eb);
        EXPECT_EQ(logged(line), 1u);
    }
    EXPECT_EQ(dev_.write_mode_reason, (uint32_t)VLX_WRITE_REASON_GROOM_FAIL);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_RUNNING);
    vlx_leb_set_proc(&states_[9], VLX_LEB_PROC_GROOM);
    vlx_gc_groom_failed(&log_, 9);
    EXPECT_EQ(logged("<3>vlxerr vxc0: failing device due too many groom failures.\n"), 1u);
    EXPECT_EQ(logged("(9) must be overwritten"), 0u);
    EXPECT_EQ(logged(retard), 4u) << "the ninth only fails";
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(ch_.chan_state.state, VORTEL_CHANNEL_BAD);
    EXPECT_EQ(logged("log failed"), 0u) << "quietly: the log's failure report is not made";
}

TEST_F(GcControlTest, EmptiedFailedBlocksLowerTheCountAndTheLastEndsTheThrottling)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    link_chain({{1, 64}, {2, 128}, {3, 192}, {4, 256}, {5, 320}, {6, 384}});
    vlx_leb_set_func(&states_[6], VLX_LEB_FUNC_WRITING);
    for (uint16_t eb = 1; eb <= 5; eb++) {
        states_[eb].valid = 50;
        vlx_leb_set_proc(&states_[eb], VLX_LEB_PROC_GROOM);
        vlx_gc_groom_failed(&log_, eb);
    }
    ASSERT_EQ(dev_.write_mode, VLX_WRITE_MODE_REDUCED);
    // The host rewrote the sectors of blocks 2 and 4, then of the others.
    const char *end = "<6>vlxinf vxc0: removing write throttling due to data integrity failure.\n";
    states_[2].valid = 0;
    states_[4].valid = 0;
    vlx_groom_select_efficient(gc());
    EXPECT_EQ(log_.dif_count, 3u);
    // Groomable again: the first emptied one is the best victim now.
    EXPECT_EQ(states_[2].proc.state, VLX_LEB_PROC_PENDING_NORMAL_GROOM);
    EXPECT_EQ(states_[4].proc.state, VLX_LEB_PROC_NORMAL);
    EXPECT_EQ(states_[1].proc.state, VLX_LEB_PROC_DATA_INTEGRITY_FAIL) << "still holding valid data";
    EXPECT_EQ(logged("<6>vlxinf vxc0: EB 2 emptied of failed data\n"), 1u);
    EXPECT_EQ(logged(end), 0u);
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_REDUCED);
    states_[1].valid = states_[3].valid = states_[5].valid = 0;
    vlx_groom_select_efficient(gc());
    EXPECT_EQ(log_.dif_count, 0u);
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_NORMAL);
    EXPECT_EQ(logged(end), 1u);

    // Reduced writes for another reason stay when the count reaches 0.
    vlx_leb_set_proc(&states_[1], VLX_LEB_PROC_GROOM);
    vlx_gc_groom_failed(&log_, 1);
    vlx_set_write_mode(&dev_, 1, 5);
    states_[1].valid = 0;
    vlx_groom_select_efficient(gc());
    EXPECT_EQ(log_.dif_count, 0u);
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_REDUCED);
    EXPECT_EQ(logged(end), 1u);
}

TEST_F(GcControlTest, HaltMovesNothingBeforeInitAndTwiceIsHarmless)
{
    init_log();
    EXPECT_FALSE(vlx_gc_halt(&log_)) << "no collector";
    ASSERT_EQ(vlx_gc_alloc(&log_), 0);
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_EQ(gc()->state.state, 0);
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_EQ(logged("gc halted"), 0u);
    EXPECT_EQ(logged("is tearing down"), 0u) << "no groomer to stop";
    // Initialised once only; started once only.
    ASSERT_EQ(vlx_gc_init(&log_, 0), 0);
    EXPECT_EQ(vlx_gc_init(&log_, 0), -EINVAL);
    EXPECT_EQ(gc()->state.state, VLX_GCS_INIT);
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_EQ(logged("vlxnbm0: data gc halted.\n"), 1u);
    EXPECT_EQ(logged("is tearing down"), 0u) << "a collector never started has no groomer";
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_EQ(logged("gc halted"), 1u);
    vlx_gc_free(&log_);
    EXPECT_EQ(log_.gc, nullptr);
    vlx_gc_free(&log_);
}

TEST_F(GcControlTest, InitTakesTheSettingsAndDisablesGroomingWithoutAFreeBlock)
{
    init_log();
    struct Case {
        int disable_groomer, disable_scanner;
        uint32_t flags;
        bool free_block;
        uint32_t enabled, scanner;
        size_t no_space_lines;
    } cases[] = {
        {0, 0, 0, true, 1, 1, 0},
        {1, 0, 0, true, 0, 1, 0},
        {0, 1, VLX_GC_ATTACH_NO_GROOM, true, 0, 0, 0},
        {0, 0, 0, false, 0, 1, 1},
        {1, 0, 0, false, 0, 1, 0}, // already disabled: nothing to say
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.disable_groomer << c.disable_scanner << c.flags << c.free_block);
        disable_groomer = c.disable_groomer;
        disable_scanner = c.disable_scanner;
        log_.free_count = c.free_block ? 1 : 0;
        vmk_sim_log_clear();
        ASSERT_EQ(vlx_gc_alloc(&log_), 0);
        ASSERT_EQ(vlx_gc_init(&log_, c.flags), 0);
        EXPECT_EQ((uint32_t)vlx_gc_status(&log_), c.enabled);
        EXPECT_EQ((uint32_t)vlx_gc_scanner_enabled(&log_), c.scanner);
        EXPECT_EQ(logged("<6>vlxinf vxc0: not enough free space in data log, gc is disabled.\n"), c.no_space_lines);
        EXPECT_EQ(gc()->oldest_count, 0u);
        EXPECT_EQ(gc()->oldest_interval_ms, 30000u);
        EXPECT_EQ(gc()->harder_threshold, 5u);
        for (uint32_t a : gc()->eff)
            EXPECT_EQ(a, 5000u);
        EXPECT_TRUE(vlx_gc_halt(&log_));
        vlx_gc_free(&log_);
    }
    log_.free_count = 0;
}

TEST_F(GcControlTest, AThreadThatCannotBeCreatedFailsTheStartAndLeavesNothingRunning)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    // The groomer's thread is created first: its failure fails the start
    // before the selector, and leaves no groomer registered.
    vmk_sim_kthread_fail_next(1);
    EXPECT_EQ(vlx_gc_start(&log_), -ENOMEM);
    EXPECT_EQ(gc()->groomers[0], nullptr);
    EXPECT_EQ(gc()->selector, nullptr);
    EXPECT_EQ(gc()->state.state, VLX_GCS_INIT);
    EXPECT_FALSE(vmk_sim_thread_running("vlxnbm0-groom0"));
    EXPECT_FALSE(vmk_sim_thread_running("vlxnbm0-gselect"));
    EXPECT_TRUE(vlx_gc_halt(&log_)) << "ends at once: no thread to wait for";
    EXPECT_EQ(gc()->state.state, 0);

    // The selector's thread failing: nothing of the selector is left.
    vlx_gc_free(&log_);
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    ASSERT_EQ(vlx_groomer_start(gc(), 0), 0);
    EXPECT_EQ(vlx_groomer_start(gc(), 0), -EBUSY) << "one groomer per slot";
    vmk_sim_kthread_fail_next(1);
    EXPECT_EQ(vlx_groom_selector_start(&log_), -ENOMEM);
    EXPECT_EQ(gc()->selector, nullptr);
    EXPECT_FALSE(vmk_sim_thread_running("vlxnbm0-gselect"));
    vlx_groomer_stop(gc(), 0);
    EXPECT_EQ(gc()->groomers[0], nullptr);
    EXPECT_EQ(vlx_gc_start(&log_), 0);
    EXPECT_EQ(vlx_groom_selector_start(&log_), -EBUSY) << "one selector per collector";
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_TRUE(vmk_sim_threads_wait_exit(30000));
}

TEST_F(GcControlTest, PauseWaitsForTheIdleGroomerAndResumeKicks)
{
    init_log();
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    vlx_gc_pause(gc());
    EXPECT_EQ(gc()->paused, 0u) << "only a running collector pauses";
    ASSERT_EQ(vlx_gc_start(&log_), 0);
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000)) << "the selector sleeps";
    EXPECT_TRUE(vmk_sim_thread_running("vlxnbm0-gselect"));
    vlx_gc_pause(gc());
    EXPECT_EQ(gc()->paused, 1u);
    const int32_t idle = vlx_groomer_state(gc()->groomers[0]);
    EXPECT_TRUE(idle == VLX_GRM_WAITING || idle == VLX_GRM_INIT) << "the pause returned with the groomer idle";
    const uint32_t kicks = gc()->groomer_kicks;
    vlx_gc_resume(gc());
    EXPECT_EQ(gc()->paused, 0u);
    EXPECT_EQ(gc()->groomer_kicks, kicks + 1);
    vlx_gc_resume(gc());
    EXPECT_EQ(gc()->groomer_kicks, kicks + 1) << "not paused: nothing to resume";
    EXPECT_TRUE(vlx_gc_halt(&log_));
    EXPECT_TRUE(vmk_testing::thread_ends("vlxnbm0-gselect"));
}

TEST_F(GcControlTest, CompactionWithoutReclaimedSpaceWaitsItsTimeOutAndPauses)
{
    init_log();
    vlx_transition_state(&log_.state, VLX_LOG_COMPACTING, 0);
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    compaction_timeout_ms = 250;
    log_.free_packets = 100;
    const uint64_t start = vmk_sim_clock_now_ns();
    std::atomic<int> rc{1};
    std::thread detach([&] { rc = vlx_compact_for_metadata(&dev_, 5000); });
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    vmk_sim_clock_advance_ms(249);
    EXPECT_EQ(rc, 1) << "still waiting before the time-out";
    vmk_sim_clock_advance_ms(1);
    detach.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(vmk_sim_clock_now_ns() - start, 250000000ull);
    EXPECT_EQ(gc()->metadata_needed, 5000u);
    EXPECT_EQ(gc()->paused, 1u);
    EXPECT_EQ(logged("<6>vlxinf vxc0: Compacting to free space for metadata storage.  This may take several "
                     "minutes.\n"),
              1u);
    EXPECT_EQ(logged("<6>vlxinf vxc0: Failed to reclaim enough space.\n"), 1u);

    // Enough room already: no wait, no complaint.
    vmk_sim_log_clear();
    log_.free_packets = 6000;
    EXPECT_EQ(vlx_compact_for_metadata(&dev_, 5000), 0);
    EXPECT_EQ(logged("Failed to reclaim"), 0u);

    // A failed log ends it with its line.
    vmk_sim_log_clear();
    log_.free_packets = 100;
    vlx_transition_state(&log_.state, VLX_LOG_UNRECOVERABLE_ERROR, 0);
    EXPECT_EQ(vlx_compact_for_metadata(&dev_, 5000), -EIO);
    EXPECT_EQ(logged("<3>vlxerr vxc0: Groomer error while making room for metadata (100 free 5000 needed)\n"), 1u);
    EXPECT_EQ(logged("Failed to reclaim"), 0u);
}

// The time-out is the whole compaction's: a reclaim that wakes the wait
// without bringing the room asked for does not start it again (a groomer
// reclaiming block after block without gaining room would otherwise hold
// the detach for ever).
TEST_F(GcControlTest, CompactionTimesOutFromItsStartWhateverWakesItMeanwhile)
{
    init_log();
    vlx_transition_state(&log_.state, VLX_LOG_COMPACTING, 0);
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    compaction_timeout_ms = 250;
    log_.free_packets = 100;
    std::atomic<int> rc{1};
    std::thread detach([&] { rc = vlx_compact_for_metadata(&dev_, 5000); });
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    vmk_sim_clock_advance_ms(200);
    // Blocks come back 200 ms in, short of the room asked for. A wake is
    // counted only while the compaction sleeps: the second one counted
    // shows that it took the first and went back to its wait.
    const uint64_t wakeups = vmk_sim_host_wakeups();
    for (int i = 0; i < 5000 && vmk_sim_host_wakeups() < wakeups + 2; i++) {
        vortel_spin_lock_irqsave(&dev_.stats_lock);
        log_.free_packets += 1;
        vortel_condvar_broadcast(&log_.space_cv);
        vortel_spin_unlock_irqrestore(&dev_.stats_lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(vmk_sim_host_wakeups(), wakeups + 2) << "the compaction took a wake and waited again";
    EXPECT_EQ(rc, 1) << "still waiting before the time-out";
    vmk_sim_clock_advance_ms(50);
    bool done = false;
    for (int i = 0; i < 30000 && !(done = rc != 1); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done) << "the wait ends 250 ms after the compaction began";
    if (!done)
        vmk_sim_clock_advance_ms(300);
    detach.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(logged("<6>vlxinf vxc0: Failed to reclaim enough space.\n"), 1u);
}

} // namespace
