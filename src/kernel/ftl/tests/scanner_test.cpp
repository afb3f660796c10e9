// The scan selector and the scanner over the FTL bench: daily slots and
// the selector's period, what a selector pass queues, a scanned block's
// verdict (clean, uncorrectable, end check), the card-wide chip choice, the
// tuning of read levels against a fake pass whose error rate depends on
// the levels, and the threads as the attach starts them.
#include <errno.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kelvane_addr.h"
#include "frontend/vlx_dev.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_scanner.h"
#include "ftl_device.h"
#include "media/tests/info_text.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_time.h"
#include "platform/vlx_params.h"
#include "vmk/sim.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlBench;
using ftlbench::FtlDevice;

// Indices of the scanner's figures ("data" node order).
enum { kPasses, kScanned, kPages, kBytes, kTuneUncorrectable, kTuneRuns, kTunePasses, kUrgent, kGroom, kMs };

class ScannerTest : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(gc_up());
        sc()->tune_ops = &vlx_scanner_default_tune_ops;
        log_.gc->scan_figures.channel = ch;
    }
    vlx_scanner *sc() { return idle_scanner_.get(); }
    uint64_t fig(int i) { return log_.gc->scan_figures.data[i]; }
    int32_t proc(uint16_t eb) { return states_[eb].proc.state; }
    // eb taken from the urgent scan queue, as the scanner takes it.
    void take_for_scan(uint16_t eb)
    {
        vlx_leb_set_proc(&states_[eb], VLX_LEB_PROC_NORMAL);
        ASSERT_EQ(vlx_gc_request_scan(&log_, eb, 1), 0);
        ASSERT_EQ(vlx_gc_take_scan_candidate(&log_), &states_[eb]);
        ASSERT_EQ(proc(eb), VLX_LEB_PROC_SCAN);
    }
    // The first block written with some data, closed when asked.
    void written_block(bool closed)
    {
        ASSERT_EQ(0, append_data(VLX_PKT_DATA, 5, random_bytes(payload_ * 40, 9), 2).status);
        if (closed)
            vlx_leb_set_func(&states_[first_eb_], VLX_LEB_FUNC_CLOSED);
    }
};

TEST_F(ScannerTest, PeriodAndDailySlots)
{
    auto c = std::make_unique<vortel_channel>();
    std::vector<kelvane_eb_info> info(1000);
    c->geometry.num_erase_blocks = 1000;
    c->eb_info = info.data();
    EXPECT_EQ(vlx_scan_selector_period_us(c.get()), 86400000ull);

    const uint64_t day = 1700006400;         // a midnight UTC
    const uint64_t ten = day + 10 * 3600;    // 10:00 UTC
    struct Case {
        uint16_t eb;
        uint64_t now, last_scan;
    } cases[] = {
        {500, ten, day - 86400 + 12 * 3600}, // slot 12:00 lies ahead: the previous day's
        {0, ten, day},                       // slot 00:00 passed today
        {250, ten, day + 6 * 3600},          // 06:00
        {999, day, day - 86400 + 86313},     // the last slot, just before midnight
    };
    for (const Case &k : cases) {
        vlx_scanner_stamp_slot(c.get(), k.eb, k.now);
        EXPECT_EQ(info[k.eb].last_scan, k.last_scan) << "eb " << k.eb;
    }
}

TEST_F(ScannerTest, ASelectorPassQueuesTheBlocksWhoseScanIsDue)
{
    const uint64_t now = vortel_getwallclocktime();
    const uint16_t e = first_eb_;
    struct Case {
        const char *what;
        int32_t func, proc;
        uint32_t interval;
        uint64_t since;
        bool queued;
    } cases[] = {
        {"interval 0: exactly a day is not enough", VLX_LEB_FUNC_WRITING, VLX_LEB_PROC_NORMAL, 0, 86400, false},
        {"interval 0: more than a day", VLX_LEB_FUNC_CLOSED, VLX_LEB_PROC_NORMAL, 0, 86401, true},
        {"own interval passed", VLX_LEB_FUNC_CLOSED, VLX_LEB_PROC_NORMAL, 100, 101, true},
        {"own interval not yet passed", VLX_LEB_FUNC_CLOSED, VLX_LEB_PROC_NORMAL, 100, 100, false},
        {"an erased block is not scanned", VLX_LEB_FUNC_ERASED, VLX_LEB_PROC_NORMAL, 0, 200000, false},
        {"a failed block is skipped", VLX_LEB_FUNC_CLOSED, VLX_LEB_PROC_DATA_INTEGRITY_FAIL, 0, 200000, false},
        {"a block being groomed is left", VLX_LEB_FUNC_CLOSED, VLX_LEB_PROC_GROOM, 0, 200000, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int32_t f0 = states_[e].func.state;
        vlx_leb_set_func(&states_[e], k.func);
        vlx_leb_set_proc(&states_[e], k.proc);
        ch->eb_info[e].scan_interval = k.interval;
        // Every other block was scanned just now.
        for (uint32_t i = 0; i < log_.eb_count; i++)
            ch->eb_info[log_.first_eb + i].last_scan = (uint32_t)now;
        ch->eb_info[e].last_scan = (uint32_t)(now - k.since);
        sc()->kicked = 0;
        const uint64_t passes = fig(kPasses);
        vlx_scan_selector_pass(&log_, now);
        EXPECT_EQ(fig(kPasses), passes + 1);
        EXPECT_EQ(proc(e) == VLX_LEB_PROC_PENDING_NORMAL_SCAN, k.queued);
        EXPECT_EQ(sc()->kicked != 0, k.queued);
        EXPECT_EQ(vlx_gc_take_scan_candidate(&log_) != nullptr, k.queued) << "only that block";
        vlx_leb_set_func(&states_[e], f0);
        vlx_leb_set_proc(&states_[e], VLX_LEB_PROC_NORMAL);
    }
}

TEST_F(ScannerTest, WithTheScannerDisabledTheSelectorCountsAndSavesTheMapButQueuesNothing)
{
    log_.gc->scanner_enabled = 0;
    const uint64_t now = vortel_getwallclocktime();
    for (uint32_t i = 0; i < log_.eb_count; i++)
        ch->eb_info[log_.first_eb + i].last_scan = (uint32_t)(now - 10 * 86400);
    vlx_leb_set_func(&states_[first_eb_], VLX_LEB_FUNC_CLOSED);
    // The map was last saved eight days ago: it is due.
    ASSERT_NE(ch->ebmap, nullptr);
    uint8_t *stamp = vlx_ebmap_header_image(ch->ebmap, 0) + 36;
    const uint32_t today = (uint32_t)(now / 86400);
    const uint32_t old = today - 8;
    std::memcpy(stamp, &old, 4);
    vlx_scan_selector_pass(&log_, now);
    vlx_scan_selector_pass(&log_, now);
    EXPECT_EQ(fig(kPasses), 2u);
    EXPECT_FALSE(vlx_gc_scan_pending(log_.gc));
    EXPECT_EQ(proc(first_eb_), VLX_LEB_PROC_NORMAL);
    uint32_t saved = 0;
    std::memcpy(&saved, vlx_ebmap_header_image(ch->ebmap, 0) + 36, 4);
    EXPECT_GE(saved, today) << "the map was saved with today's stamp";
}

TEST_F(ScannerTest, AnUncorrectableReadEndsThePassAtOnceAndUrgentGroomsTheBlock)
{
    ASSERT_NO_FATAL_FAILURE(written_block(false));
    ASSERT_NO_FATAL_FAILURE(take_for_scan(first_eb_));
    fail_next_reads(1);
    vlx_scanner_process_eb(sc(), first_eb_);
    EXPECT_EQ(fig(kPages), 1u) << "no page after the failed one is read";
    EXPECT_EQ(fig(kScanned), 1u);
    EXPECT_EQ(fig(kUrgent), 1u);
    EXPECT_EQ(proc(first_eb_), VLX_LEB_PROC_PENDING_URGENT_GROOM);
    EXPECT_EQ(take_urgent(), first_eb_);
    EXPECT_EQ(vlx_scanner_current_eb(&log_), VLX_NO_EB);
    EXPECT_EQ(sc()->current_eb, VLX_NO_EB);
}

TEST_F(ScannerTest, ACleanPassReadsEveryPageAndReturnsTheBlockToNormal)
{
    ASSERT_NO_FATAL_FAILURE(written_block(false));
    ASSERT_NO_FATAL_FAILURE(take_for_scan(first_eb_));
    ch->eb_info[first_eb_].flags |= KELVANE_EB_REFRESH;
    vlx_scanner_process_eb(sc(), first_eb_);
    EXPECT_EQ(fig(kPages), kelvane_eb_usable_pages(ch, first_eb_));
    EXPECT_GT(fig(kBytes), 0u);
    EXPECT_EQ(fig(kUrgent), 0u);
    EXPECT_EQ(fig(kGroom), 0u);
    EXPECT_EQ(proc(first_eb_), VLX_LEB_PROC_NORMAL);
    EXPECT_EQ(ch->eb_info[first_eb_].flags & KELVANE_EB_REFRESH, 0u) << "the scanner clears the refresh ask";
    EXPECT_FALSE(vlx_gc_groom_pending(log_.gc));
}

TEST_F(ScannerTest, TheEndCheckOfAClosedBlockQueuesAGroomWithTheScanReason)
{
    ASSERT_NO_FATAL_FAILURE(written_block(true));
    const uint32_t now = (uint32_t)vortel_getwallclocktime();
    struct Case {
        const char *what;
        uint32_t write_time;
        bool groomed;
    } cases[] = {
        {"written a day ago", now - 86400, false},
        {"written 20 days ago: less than 90 days of its interval left", now - 20 * 86400, true},
        {"written in the future", now + 1000, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ch->eb_info[first_eb_].write_time = k.write_time;
        ASSERT_NO_FATAL_FAILURE(take_for_scan(first_eb_));
        const uint64_t grooms = fig(kGroom);
        vlx_scanner_process_eb(sc(), first_eb_);
        EXPECT_EQ(fig(kGroom), grooms + (k.groomed ? 1 : 0));
        EXPECT_EQ(proc(first_eb_), k.groomed ? VLX_LEB_PROC_PENDING_NORMAL_GROOM : VLX_LEB_PROC_NORMAL);
        if (k.groomed) {
            EXPECT_EQ(states_[first_eb_].groom_reason, 3u);
            int urgent = 1;
            EXPECT_EQ(vlx_gc_take_groom_candidate(log_.gc, &urgent), &states_[first_eb_]);
            EXPECT_EQ(urgent, 0);
        }
        vlx_leb_set_proc(&states_[first_eb_], VLX_LEB_PROC_NORMAL);
    }
}

TEST(ScannerChipChoice, AChipIsChosenWhenItsFailuresPerSegmentExceedFour)
{
    struct Case {
        std::vector<uint8_t> counts;
        uint32_t segments;
        int32_t chosen;
    } cases[] = {
        {{0, 15, 0}, 3, 1},     // 5 > 4
        {{0, 12, 0}, 3, -1},    // 4 is not
        {{5, 0, 0}, 1, 0},
        {{15, 15, 14}, 3, 0},   // a tie: the first
        {{15, 18, 0}, 3, 1},    // the highest
        {{255, 0}, 2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vlx_scanner_choose_chip(c.counts.data(), (uint32_t)c.counts.size(), c.segments), c.chosen);
}

TEST_F(ScannerTest, TheCardWideCheckReadsTheChosenGroupAndMarksTheFirstFailingBlock)
{
    ASSERT_NO_FATAL_FAILURE(written_block(false));
    const uint32_t segments = ch->geometry.planes != 0 ? ch->geometry.planes : 1;
    // Chip 2 of group 0 failed five times per segment across the card.
    ch->chip_marks[0][2] = (uint8_t)(5 * segments);
    const uint16_t erased = (uint16_t)(first_eb_ + 1);
    ASSERT_EQ(states_[erased].func.state, VLX_LEB_FUNC_ERASED);
    ch->eb_info[erased].flags &= ~KELVANE_EB_REFRESH;
    fail_next_reads(1);
    vlx_scanner_chip_check(sc());
    EXPECT_EQ(sc()->chosen[0], 2);
    // The written block's page 0 read failed: its position of chip 2 is
    // marked uncorrectable and counted once more for the card.
    const uint32_t p = 2;
    EXPECT_EQ(ch->eb_info[first_eb_].chip_status[p], VLX_SCAN_MARK_UNCORRECTABLE);
    EXPECT_TRUE(kelvane_chip_test(ch->eb_info[first_eb_].chip_marked, p));
    EXPECT_EQ(sc()->chip_counts[0][2], 1u) << "the count taken after the group";
    EXPECT_EQ(ch->chip_marks[0][2], 0u) << "taken and zeroed";
    EXPECT_NE(ch->eb_info[erased].flags & KELVANE_EB_REFRESH, 0u) << "an erased block is asked to refresh";
    EXPECT_EQ(next_faults_left(NextFault::UncorrectableRead), 0u);

    // Counts at the threshold choose nothing and read nothing.
    ch->chip_marks[0][2] = (uint8_t)(4 * segments);
    fail_next_reads(1);
    vlx_scanner_chip_check(sc());
    EXPECT_EQ(sc()->chosen[0], -1);
    EXPECT_EQ(next_faults_left(NextFault::UncorrectableRead), 1u);
    clear_next_faults();
}

// Per-position tracking: a chip position whose uncorrectable reads over
// all scans reach the limit is reported once, card-wide: every erase block
// whose status for it is below the statistics mark gets that mark and its
// bit, and the card counts one failure of its (group, chip).
TEST_F(ScannerTest, APositionThatKeepsFailingIsReportedOnceAcrossTheCard)
{
    ASSERT_NO_FATAL_FAILURE(written_block(false));
    sc()->position_limit = 2;
    const uint32_t segments = ch->geometry.planes != 0 ? ch->geometry.planes : 1;
    const uint32_t chips = ch->geometry.total_pads;
    const uint16_t erased = (uint16_t)(first_eb_ + 2), worse = (uint16_t)(first_eb_ + 3);
    const uint16_t last = (uint16_t)(ch->geometry.num_erase_blocks - 1);
    std::memset(ch->chip_marks, 0, sizeof(ch->chip_marks));
    // A scan whose first read is uncorrectable, and the block taken off the
    // queue its verdict put it on.
    auto failing_scan = [&] {
        ASSERT_NO_FATAL_FAILURE(take_for_scan(first_eb_));
        fail_next_reads(1);
        vlx_scanner_process_eb(sc(), first_eb_);
        ASSERT_EQ(next_faults_left(NextFault::UncorrectableRead), 0u);
        if (proc(first_eb_) == VLX_LEB_PROC_PENDING_URGENT_GROOM) {
            ASSERT_EQ(take_urgent(), first_eb_);
        }
        ASSERT_EQ(proc(first_eb_), VLX_LEB_PROC_NORMAL);
    };
    ASSERT_NO_FATAL_FAILURE(failing_scan());
    // The position charged with the failed read.
    uint32_t p = KELVANE_ERROR_COUNT_CHIPS;
    for (uint32_t i = 0; i < KELVANE_ERROR_COUNT_CHIPS; i++)
        if (sc()->position_totals[i] != 0) {
            ASSERT_EQ(p, KELVANE_ERROR_COUNT_CHIPS) << "one position per failed read";
            p = i;
        }
    ASSERT_LT(p, KELVANE_ERROR_COUNT_CHIPS) << "the failed read was charged to a position";
    EXPECT_EQ(sc()->position_totals[p], 1u);
    const uint32_t g = p / (segments * chips), c = p % chips;
    ch->eb_info[worse].chip_status[p] = VLX_SCAN_MARK_UNCORRECTABLE;
    EXPECT_EQ(sc()->position_reported[p], 0u) << "below the limit";
    EXPECT_EQ(ch->eb_info[erased].chip_status[p], 0u);
    EXPECT_EQ(ch->chip_marks[g][c], 0u);

    ASSERT_NO_FATAL_FAILURE(failing_scan());
    EXPECT_EQ(sc()->position_totals[p], 2u);
    EXPECT_EQ(sc()->position_reported[p], 1u);
    for (uint16_t eb : {erased, last, (uint16_t)0}) {
        SCOPED_TRACE(eb);
        EXPECT_EQ(ch->eb_info[eb].chip_status[p], VLX_SCAN_MARK_STATS);
        EXPECT_TRUE(kelvane_chip_test(ch->eb_info[eb].chip_marked, p));
    }
    EXPECT_EQ(ch->eb_info[worse].chip_status[p], VLX_SCAN_MARK_UNCORRECTABLE) << "a higher mark stays";
    EXPECT_EQ(ch->chip_marks[g][c], 1u);

    // Reported once: a third failure marks nothing again.
    ch->eb_info[erased].chip_status[p] = 0;
    ch->eb_info[erased].chip_marked[p / 32] &= ~(1u << (p % 32));
    ASSERT_NO_FATAL_FAILURE(failing_scan());
    EXPECT_EQ(sc()->position_totals[p], 3u);
    EXPECT_EQ(ch->eb_info[erased].chip_status[p], 0u);
    EXPECT_FALSE(kelvane_chip_test(ch->eb_info[erased].chip_marked, p));
    EXPECT_EQ(ch->chip_marks[g][c], 1u);
}

// The card-wide check reads page g of a written block once more as spans,
// through the bank's parity pad, when none of the block's positions is
// marked and the LEB map has the chosen chip among the block's good pads: a
// bad parity pad, which ordinary reads never touch, then marks the chosen
// chip's position. A block already marked is not read again.
TEST_F(ScannerTest, TheCardWideCheckReadsAnUnmarkedBlockAgainThroughItsParity)
{
    ASSERT_NO_FATAL_FAILURE(written_block(false));
    const uint32_t segments = ch->geometry.planes != 0 ? ch->geometry.planes : 1;
    const uint32_t good = vlx_ebmap_bank_pad_mask(ch, first_eb_, 0);
    const uint32_t parity = vlx_ebmap_bank_parity_pad(ch, first_eb_, 0);
    ASSERT_LT(parity, ch->geometry.total_pads);
    ASSERT_NE(good & ~(1u << parity), 0u);
    const uint32_t chip = (uint32_t)__builtin_ctz(good & ~(1u << parity));
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(first_eb_, 0, &bank, &row, &in_page);
    ASSERT_EQ(bank, 0u);
    nand_->damage_pad(0, bank, 0, parity, first_eb_ + ch->geometry.first_eb, row, 0xFF);
    // A position of the other group: marked, it stands for a block known bad.
    const uint32_t elsewhere = segments * ch->geometry.total_pads;
    for (const bool premarked : {false, true}) {
        SCOPED_TRACE(premarked ? "a block with a marked position" : "nothing marked");
        kelvane_eb_info &ei = ch->eb_info[first_eb_];
        std::memset(ei.chip_status, 0, sizeof(ei.chip_status));
        std::memset(ei.chip_marked, 0, sizeof(ei.chip_marked));
        if (premarked)
            kelvane_chip_set(ei.chip_marked, elsewhere);
        std::memset(ch->chip_marks, 0, sizeof(ch->chip_marks));
        ch->chip_marks[0][chip] = (uint8_t)(5 * segments);
        vlx_scanner_chip_check(sc());
        ASSERT_EQ(sc()->chosen[0], (int32_t)chip);
        const bool found = !premarked;
        EXPECT_EQ(ei.chip_status[chip], found ? VLX_SCAN_MARK_UNCORRECTABLE : 0u);
        EXPECT_EQ(kelvane_chip_test(ei.chip_marked, chip), found);
        EXPECT_EQ(sc()->chip_counts[0][chip], found ? 1u : 0u) << "the failure counted for the card";
    }
}

// --- tuning ---------------------------------------------------------------------------

// A fake equalisation store and pass: each (group, chip) has one level,
// stepped by 1 within [-10, 10]; a pass gives pair (0, 0) an error rate of
// |level - optimum| + 1 per read, every other pair a constant one.
struct FakeEq {
    static inline int optimum = -3;
    static inline int8_t merged = 127;
    static inline std::vector<int> passes_at; // level of pair (0, 0) in each pass, 99 for none
    static int8_t &level(int8_t *buf, uint32_t g, uint32_t c) { return buf[g * KELVANE_EQ_REQUEST_LEVELS + c * 4]; }
    static void store(vortel_channel *, uint16_t, int8_t *buf) { std::memset(buf, 0, VLX_SCAN_LEVEL_BYTES); }
    static void read(vortel_channel *, uint16_t, int8_t *buf) { std::memset(buf, 0, VLX_SCAN_LEVEL_BYTES); }
    static int check(vortel_channel *, int8_t *buf, uint32_t g, uint32_t c, int32_t step)
    {
        int8_t &l = level(buf, g, c);
        const int v = l + step;
        if (v < -10 || v > 10)
            return 0;
        l = (int8_t)v;
        return 1;
    }
    static void merge(vortel_channel *, uint16_t, const int8_t *worked, const int8_t *)
    {
        merged = worked[0];
    }
    static int pass(vlx_scanner *sc, uint16_t, const int8_t *levels)
    {
        std::memset(&sc->live, 0, sizeof(sc->live));
        const int l = levels != nullptr ? levels[0] : 99;
        passes_at.push_back(l);
        vortel_channel *ch = sc->log->channel;
        const uint32_t per = (ch->geometry.planes ? ch->geometry.planes : 1) * ch->geometry.total_pads;
        for (uint32_t p = 0; p < per * ch->geometry.banks; p++) {
            const bool tuned = p % ch->geometry.total_pads == 0 && p / per == 0;
            const uint32_t rate = tuned ? (uint32_t)std::abs(l - optimum) + 1 : 5;
            sc->live.eng.chip[p].count = 100;
            sc->live.eng.chip[p].sum = 100 * rate;
            sc->live.worst[p] = rate;
        }
        return 0;
    }
};
const vlx_scanner_tune_ops kFakeOps = {FakeEq::pass, FakeEq::store, FakeEq::read, FakeEq::check, FakeEq::merge};

TEST_F(ScannerTest, TuningStepsDownWhileItHelpsThenTakesTheLastStepBack)
{
    FakeEq::passes_at.clear();
    FakeEq::merged = 127;
    sc()->tune_ops = &kFakeOps;
    const uint32_t passes = vlx_scanner_tune(sc(), first_eb_);
    // Levels 0 (best), -1 (down), +1 (up), then -1, -2, -3 and -4, which no
    // longer helps: back to -3; the final pass runs without levels.
    EXPECT_EQ(FakeEq::passes_at, (std::vector<int>{0, -1, 1, -1, -2, -3, -4, 99}));
    EXPECT_EQ(passes, FakeEq::passes_at.size());
    EXPECT_EQ(FakeEq::merged, -3);
    EXPECT_EQ(fig(kTuneRuns), 1u);
    EXPECT_EQ(fig(kTuneUncorrectable), 0u);

    // Already at the optimum: neither step helps, nothing moves.
    FakeEq::passes_at.clear();
    FakeEq::optimum = 0;
    vlx_scanner_tune(sc(), first_eb_);
    EXPECT_EQ(FakeEq::passes_at, (std::vector<int>{0, -1, 1, 99}));
    EXPECT_EQ(FakeEq::merged, 0);
    FakeEq::optimum = -3;
}

// --- the "scanner" nodes and the threads ----------------------------------------------------

TEST_F(ScannerTest, TheScannerNodesShowTheScannersFigures)
{
    kvlx_info_node *root = vortel_info_root();
    ASSERT_NE(root, nullptr);
    kvlx_info_node *parent = nullptr;
    ASSERT_EQ(0, kvlx_info_create_dir(root, "vlxnbm7", &parent));
    kvlx_info_node *dir = nullptr;
    ASSERT_EQ(0, vlx_scanner_info_create(parent, &log_.gc->scan_figures, &dir));
    ASSERT_NO_FATAL_FAILURE(written_block(false));
    ASSERT_NO_FATAL_FAILURE(take_for_scan(first_eb_));
    vlx_scan_selector_pass(&log_, vortel_getwallclocktime());
    vlx_scanner_process_eb(sc(), first_eb_);
    const vlx_scanner_figures &f = log_.gc->scan_figures;
    const std::string want = "3 1 1 " + std::to_string(f.data[kPages]) + " " + std::to_string(f.data[kBytes] / 8) +
                             " 0 0 0 0 0 " + std::to_string(f.data[kMs]) + "\n";
    EXPECT_EQ(mediatest::read_info_text("vortel.vlxnbm7.scanner.data"), want);
    const std::string stats = mediatest::read_info_text("vortel.vlxnbm7.scanner.stats");
    EXPECT_EQ(stats.substr(0, stats.find('\n') + 1),
              std::to_string(f.totals[0]) + " " + std::to_string(f.totals[1]) + " " + std::to_string(f.totals[2]) +
                  "\n");
    EXPECT_GT(f.totals[2], 0u) << "the reads were counted";
    EXPECT_EQ(f.active_eb, VLX_NO_EB);
    vlx_scanner_info_remove(&dir);
    kvlx_info_remove_node(&parent);
}

class ScannerThreadTest : public FtlRigTest<ftlbench::FtlDevice> {};

TEST_F(ScannerThreadTest, TheAttachStartsBothThreadsAndAQueuedScanIsRead)
{
    ASSERT_EQ(0, write(0, sectors(40, 3)));
    ASSERT_EQ(0, detach());
    ASSERT_EQ(0, attach());
    ASSERT_NE(log_.scanner, nullptr);
    ASSERT_NE(log_.scan_selector, nullptr);
    const uint16_t eb = log_.tail;
    ASSERT_EQ(vlx_gc_request_scan(&log_, eb, 1), 0);
    EXPECT_TRUE(eventually([&] { return KVLX_LOAD(&log_.gc->scan_figures.data[kScanned]) == 1; }));
    EXPECT_TRUE(eventually([&] { return KVLX_LOAD(&states_[eb].proc.state) == VLX_LEB_PROC_NORMAL; }));
    ASSERT_EQ(0, detach());
    EXPECT_EQ(log_.scanner, nullptr);
    EXPECT_EQ(log_.scan_selector, nullptr);
}

TEST_F(ScannerThreadTest, AThreadThatCannotBeMadeFailsTheStartCleanly)
{
    // Stops without threads return at once.
    vlx_scanner_stop(&log_);
    vlx_scan_selector_stop(&log_);
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which);
        vmk_sim_kthread_fail_next(1);
        const int rc = which == 0 ? vlx_scanner_start(&log_) : vlx_scan_selector_start(&log_);
        EXPECT_EQ(rc, -ENOMEM);
        EXPECT_EQ(log_.scanner, nullptr);
        EXPECT_EQ(log_.scan_selector, nullptr);
        vlx_scanner_stop(&log_);
        vlx_scan_selector_stop(&log_);
    }
    // Without the collector nothing starts.
    // Taken away as the collector's free does it: the selector reads it.
    vlx_gc *gc = KVLX_LOAD(&log_.gc);
    KVLX_STORE(&log_.gc, static_cast<vlx_gc *>(nullptr));
    EXPECT_EQ(vlx_scanner_start(&log_), -EINVAL);
    EXPECT_EQ(vlx_scan_selector_start(&log_), -EINVAL);
    KVLX_STORE(&log_.gc, gc);
    // Twice: the second is refused and the first still stops.
    ASSERT_EQ(vlx_scanner_start(&log_), 0);
    EXPECT_EQ(vlx_scanner_start(&log_), -EBUSY);
    vlx_scanner_stop(&log_);
    EXPECT_EQ(log_.scanner, nullptr);
}

} // namespace
