// The power-cut sweep: a fixed workload over a formatted data device cut at
// every k-th card operation, the same media attached again by the real
// rebuild or checkpoint load, and what it reads judged against what the
// workload was told before the cut.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/vlx_request_build.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "ftl_oracle.h"
#include "vmk/sim.h"
#include "vlx_testing/temp_dir.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlSweepBench;
using ftlbench::SweepOp;
using ftlbench::SweepOracle;
using ftlbench::SweepShape;

// The oracle's rules on single sectors, without a device: each case is a
// history of one sector and what it then reads.
struct OracleCase {
    const char *name;
    bool flush_card;
    // Operations on sector 5 in order: 'W' write acknowledged, 'w' write
    // never acknowledged, 'T' trim acknowledged, 'F' a flush completed
    // here.
    const char *history;
    // What the sector reads: a write's position in the history (1 = the
    // first operation), 0 zeros, -1 a torn payload.
    int reads;
    bool bad;
    bool lost_acknowledged;
};

const OracleCase kOracleCases[] = {
    {"newest durable write", true, "WW", 2, false, false},
    {"older acknowledged version", true, "WW", 1, true, false},
    {"trimmed after the write", true, "WT", 0, false, false},
    {"write back over a durable trim", true, "WT", 1, true, false},
    {"a write never acknowledged may land", true, "Ww", 2, false, false},
    {"or not", true, "Ww", 1, false, false},
    {"torn payload", true, "W", -1, true, false},
    {"untouched before any durable op", false, "W", 0, false, true},
    {"no flush: acknowledged after the flush may go", false, "WFW", 1, false, true},
    {"no flush: flushed write must stay", false, "WFW", 0, true, false},
    {"no flush: both kept", false, "WFW", 2, false, false},
    {"no flush: flushed trim stays trimmed", false, "WTF", 1, true, false},
};

TEST(SweepOracleRules, JudgeEachHistory)
{
    constexpr uint32_t kBytes = 512;
    for (const OracleCase &c : kOracleCases) {
        SCOPED_TRACE(c.name);
        SweepOracle o(16, c.flush_card);
        std::vector<uint32_t> ids;
        for (const char *p = c.history; *p != 0; p++) {
            if (*p == 'F') {
                o.flush_completed(o.flush_begins());
                continue;
            }
            const SweepOp::Kind kind = (*p == 'T') ? SweepOp::kTrim : SweepOp::kWrite;
            const uint32_t id = o.submitted(kind, 4, 3);
            if (*p != 'w')
                o.acknowledged(id);
            ids.push_back(id);
        }
        std::vector<uint8_t> payload(kBytes, 0);
        if (c.reads > 0)
            ftlbench::sweep_payload(5, ids.at(c.reads - 1), payload.data(), kBytes);
        if (c.reads < 0) {
            ftlbench::sweep_payload(5, ids.at(0), payload.data(), kBytes);
            payload[300] ^= 1;
        }
        SweepOracle::Verdict v;
        o.judge(5, payload.data(), payload.data(), kBytes, &v);
        EXPECT_EQ(v.bad != 0, c.bad) << (v.faults.empty() ? std::string() : v.faults[0]);
        EXPECT_EQ(v.lost_acknowledged != 0, c.lost_acknowledged);
        // Another sector's payload is never this sector's.
        std::vector<uint8_t> foreign(kBytes);
        ftlbench::sweep_payload(6, ids.at(0), foreign.data(), kBytes);
        SweepOracle::Verdict f;
        o.judge(5, foreign.data(), foreign.data(), kBytes, &f);
        EXPECT_EQ(f.bad, 1u);
        // Two reads that differ are a fault whatever they hold.
        SweepOracle::Verdict d;
        std::vector<uint8_t> zeros(kBytes, 0);
        o.judge(5, payload.data(), zeros.data(), kBytes, &d);
        if (c.reads != 0) {
            EXPECT_EQ(d.bad, 1u);
        }
    }
}

// Appends in flight with a barrier queued behind them: the appends' last
// packetizer command must ask the card for its completion report, since
// the barrier writes no command of its own that could carry one. Without
// the report the appends, and the barrier behind them, never complete.
class FtlBarrierBehindAppends : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    // Rounds of `appends` appends of `packets` packets each, with a barrier
    // queued right behind them.
    void rounds(int count, int appends, uint32_t packets, uint8_t kind)
    {
        const std::vector<uint8_t> payloads = random_bytes(packets * payload_, 5);
        uint64_t key = 0;
        for (int round = 0; round < count; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            // The issue pass waits while they are queued, so it finds the
            // barrier waiting when it packetizes the last append.
            std::vector<vortel_ioctx *> queued;
            vortel_ioctx *io = nullptr;
            kelvane_request *r = fresh(&io);
            ASSERT_NE(r, nullptr);
            r->type = KELVANE_REQ_BARRIER;
            r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
            vortel_spin_lock_irqsave(&ch->queues.issue_lock);
            for (int i = 0; i < appends; i++, key += packets)
                queued.push_back(submit_data(kind, key, payloads));
            open_.push_back(io);
            vortel_request_submit(r);
            vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
            ASSERT_EQ(finish(io).status, 0) << "the barrier";
            for (vortel_ioctx *a : queued)
                ASSERT_EQ(finish(a).status, 0);
        }
    }
};

TEST_F(FtlBarrierBehindAppends, EveryRoundCompletes) { rounds(40, 4, 16, VLX_PKT_DATA); }

// The checkpoint's burst: one metadata block per append, each its own
// request, and a barrier right behind the last.
TEST_F(FtlBarrierBehindAppends, EveryRoundOfMetadataBlocksCompletes)
{
    const uint32_t payload = payload_;
    set_packet_format(VLX_MBLK_PAYLOAD, log_.meta_geom.packet);
    payload_ = VLX_MBLK_PAYLOAD;
    rounds(20, 32, 1, VLX_PKT_MBLK);
    payload_ = payload;
    set_packet_format(payload_, stride_);
}

// A flush makes what it follows durable on a card without power-cut flush:
// a few sectors that sit in the card's write buffer survive the cut that
// comes right after the flush returned.
class FtlFlushDurability : public FtlRigTest<ftlbench::FtlDevice> {};

TEST_F(FtlFlushDurability, AFlushedWriteSurvivesTheNextCutWithoutPowerCutFlush)
{
    ASSERT_FALSE(bench_config().powercut_flush);
    std::vector<uint8_t> data(3 * payload_), got;
    for (uint32_t s = 0; s < 3; s++)
        ftlbench::sweep_payload(40 + s, 7, data.data() + (size_t)s * payload_, payload_);
    ASSERT_EQ(write(40, data), 0);
    ASSERT_LT(3u * stride_, page_data_) << "the write stays in the open page";
    ASSERT_EQ(flush(), 0);
    cut_at(1); // the next card operation is where the power goes
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(read(40, 3, &got), 0);
    EXPECT_EQ(got, data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The first write after the attach of a formatted device also sends the
// validity-bitmap writer's requests, taken again from its pool: each must
// count as a group of one, or its issue leaves the append group open, the
// open page is never filled and closed, and a flush on a card without
// power-cut flush never returns.
TEST_F(FtlFlushDurability, AWriteAfterTheAttachLeavesNoAppendGroupOpen)
{
    ftlbench::FormatRequest req;
    req.persistent_trim = 1;
    ASSERT_NO_FATAL_FAILURE(format_half_and_attach(req));
    for (uint32_t w = 0; w < 3; w++) {
        ASSERT_EQ(write(w * 20, sectors(9, w + 1)), 0);
        ASSERT_TRUE(eventually([&] { return !kelvane_bh_test(&bh(), VORTEL_CF_APPEND_GROUP); }))
            << "write " << w << " left an append group open";
        ASSERT_EQ(flush(), 0);
    }
}

// A cut in the middle of a clean detach's checkpoint: the log ends inside
// the checkpoint, whose metadata began in a fresh erase block after its
// start note; the attach finds that note and rebuilds from the log up to it.
class FtlCheckpointCut : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    uint64_t media_ops()
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
        return n;
    }
    void workload(uint32_t round, std::vector<uint8_t> *data)
    {
        data->resize(600 * payload_);
        for (uint32_t s = 0; s < 600; s++)
            ftlbench::sweep_payload(s, round * 10 + 1 + s / 100, data->data() + (size_t)s * payload_, payload_);
        for (uint32_t w = 0; w < 6; w++)
            ASSERT_EQ(write(w * 100, std::vector<uint8_t>(data->begin() + w * 100 * payload_,
                                                          data->begin() + (w + 1) * 100 * payload_)),
                      0);
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
    }
};

TEST_F(FtlCheckpointCut, TheAttachFindsTheStartNoteAndRebuildsUpToIt)
{
    std::vector<uint8_t> data, got;
    ASSERT_NO_FATAL_FAILURE(workload(0, &data));
    const uint64_t before = media_ops();
    ASSERT_EQ(detach(0), 0);
    const uint64_t detach_ops = media_ops() - before;
    ASSERT_GE(detach_ops, 3u) << "the checkpoint programs pages of its own";

    // The same again over the attached device: its checkpoint is as large.
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(workload(1, &data));
    {
        ftlbench::CutWatcher watcher(nand_.get(), &ch);
        cut_at(detach_ops / 2 + 1);
        EXPECT_NE(detach(0), 0) << "the card went in the middle of the checkpoint";
    }
    ASSERT_NO_FATAL_FAILURE(reattach_up_to_checkpoint_start());
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    ASSERT_EQ(read(0, 600, &got), 0);
    EXPECT_EQ(got, data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The full sweeps. "Plain" runs on the card whose power-cut flush is
// enabled, the cases named NoFlush on the card without it. The grooming
// cases run over a full device: a card of 12 erase blocks of one bank (10
// in the log), every sector written once before the image is taken, at a
// spare fraction of 0.28, so that the workload's overwrites make the
// groomer move data and reclaim blocks inside the cut range.
class FtlPowerCutSweep : public FtlRigTest<ftlbench::FtlSweepBench> {
  protected:
    static bool grooming()
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return name.find("Grooming") != std::string::npos;
    }
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        c.powercut_flush = name.find("NoFlush") == std::string::npos;
        if (grooming()) {
            c.banks = 1;
            c.erase_blocks = kGroomEraseBlocks;
        }
        return c;
    }
    // (P - F) / 1.28 with P the log's data packets and F what the collector
    // holds back (its runway, the low water delta and half the distance to
    // the high water mark), in whole 4 KiB.
    static constexpr uint32_t kGroomEraseBlocks = 12;
    static constexpr uint64_t kGroomLogPackets = (kGroomEraseBlocks - 2) * 13840ull;
    static constexpr uint64_t kGroomHeldBack = 69384 + 13840 + 13840 / 2;
    static constexpr uint64_t kGroomSectors = (uint64_t)((kGroomLogPackets - kGroomHeldBack) / 1.28) / 8 * 8;
    uint64_t device_sectors() const override { return grooming() ? kGroomSectors : kDeviceSectors; }
    std::vector<SweepOp> prefill() const override
    {
        std::vector<SweepOp> fill;
        if (!grooming())
            return fill;
        for (uint32_t s = 0; s < kGroomSectors; s += 64)
            fill.push_back(SweepOp{SweepOp::kWrite, 4, s, (uint32_t)std::min<uint64_t>(64, kGroomSectors - s)});
        return fill;
    }
    std::vector<SweepOp> plan() const
    {
        if (!grooming())
            return ftlbench::sweep_plan(SweepShape{});
        SweepShape shape;
        shape.seed = 48;
        shape.ops = 800;
        shape.sectors = (uint32_t)kGroomSectors;
        return ftlbench::sweep_plan(shape);
    }
    void run(uint64_t points, bool tear)
    {
        const bool flush = bench_config().powercut_flush;
        set_tear(tear);
        vlx_testing::temp_dir kept{"vlx_sweep_kept_"};
        const char *keep = std::getenv("VLX_SWEEP_KEEP_DIR");
        const std::string dir = keep != nullptr ? std::string(keep) : kept.str();
        const SweepSummary s = sweep(plan(), points, tear, dir);
        std::printf("power-cut sweep: %llu cut points, %llu with loss (%s)\n", (unsigned long long)s.points,
                    (unsigned long long)s.with_loss, flush ? "flush" : "no flush");
        std::printf("power-cut sweep: %llu cut points lost writes acknowledged after the last flush\n",
                    (unsigned long long)s.lost_after_flush);
        if (tear)
            std::printf("power-cut sweep: %llu attaches refused\n", (unsigned long long)s.refused);
        EXPECT_EQ(s.with_loss, 0u);
        EXPECT_GE(s.points, std::min<uint64_t>(points, 200) * 2 / 3);
        if (grooming()) {
            std::printf("power-cut sweep: the uncut run reclaimed %llu erase blocks\n",
                        (unsigned long long)s.uncut_erases);
            EXPECT_GT(s.uncut_erases, 0u) << "the groomer reclaims blocks inside the cut range";
        }
    }
    using SweepSummary = FtlSweepBench::SweepSummary;
};

// A cut point costs several seconds under the sanitizers (two module loads,
// the image restored, two attaches, the workload up to the cut and the
// reads): the default run takes a short sweep of each kind. The full sweep,
// T of 200 and more, is a manual run: scripts/sweep runs every kind with
// VLX_SWEEP_POINTS in a Release tree.
constexpr uint64_t kDefaultPoints = 8;
constexpr uint64_t kDefaultTornPoints = 6;

TEST_F(FtlPowerCutSweep, Plain) { run(ftlbench::sweep_points(kDefaultPoints), false); }

TEST_F(FtlPowerCutSweep, PlainNoFlush) { run(ftlbench::sweep_points(kDefaultPoints), false); }

// The same rules while the groomer moves data and reclaims blocks: a moved
// copy never counts as a flush of the host's write, and no cut lets an
// older copy win over the host's newer one, nor a moved trim note remove a
// write made after the trim.
TEST_F(FtlPowerCutSweep, Grooming) { run(ftlbench::sweep_points(kDefaultPoints), false); }

TEST_F(FtlPowerCutSweep, GroomingNoFlush) { run(ftlbench::sweep_points(kDefaultPoints), false); }

// The card's tear option leaves the cut operation half done: the attach
// either holds to the oracle or refuses with an error.
TEST_F(FtlPowerCutSweep, TornNoFlush) { run(ftlbench::sweep_points(kDefaultTornPoints), true); }

} // namespace

namespace {

// A low-level format cut at every k-th card operation: the same media then
// either refuses to attach (nothing formatted, or the format found
// unfinished) or, once the format's stamp is on the media, attaches as an
// empty device that takes writes. A half-formatted log never attaches.
class FtlFormatCutSweep : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    static constexpr const char *kUninitialized = "Attempt to attach uninitialized Vortelix device.";
    static constexpr const char *kInterrupted = "interrupted format detected. Unable to attach.";
    static constexpr uint64_t kSectors = 1ull << 16;
    uint64_t lbalimit() const override { return kSectors; }
    // As in the sweep's bench: every reopen's module load busy-waits on the
    // host clock.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 20;
    }
    static ftlbench::FormatRequest request()
    {
        ftlbench::FormatRequest req;
        req.sector_size = 512;
        req.sectors = kSectors;
        req.level = 2;
        req.persistent_trim = 1;
        return req;
    }
    uint64_t media_ops()
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
        return n;
    }
    // A blank card: the bench's seeded block erased again, so no log is on
    // the media before the format.
    void blank_card()
    {
        ASSERT_NO_FATAL_FAILURE(fresh_media());
        if (gc_attached_)
            detach_gc();
        uint64_t out = 0;
        ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
        ASSERT_TRUE(quiesce());
        ASSERT_EQ(0, kelvane_erase_sync(ch, first_eb_, nullptr, 0));
    }
};

TEST_F(FtlFormatCutSweep, EveryCutRefusesTheAttachOrLeavesAnEmptyDevice)
{
    ASSERT_NO_FATAL_FAILURE(blank_card());
    // A card that holds no log at all is refused as uninitialized.
    vmk_sim_log_clear();
    EXPECT_EQ(attach(0), -EINVAL);
    EXPECT_EQ(logged(kUninitialized), 1u);
    EXPECT_EQ(logged("Successfully reattached"), 0u);
    ASSERT_NO_FATAL_FAILURE(blank_card());
    uint64_t total = 0;
    {
        const uint64_t before = media_ops();
        ASSERT_EQ(format(request()), 0);
        total = media_ops() - before;
    }
    ASSERT_GT(total, 10u);
    const uint64_t points = ftlbench::sweep_points(40);
    const uint64_t k = std::max<uint64_t>(1, (total + points - 1) / points);
    uint64_t tried = 0, refused = 0, attached = 0, interrupted = 0;
    // The cut points, and one past the format's last operation.
    for (uint64_t n = k; n <= total + k; n += k) {
        if (n > total)
            n = total + 1;
        SCOPED_TRACE("format cut at card operation " + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(blank_card());
        int result = 0;
        bool finished = false;
        {
            // Past the format's last operation no cut is armed: the format
            // ends and the card restarts cleanly.
            ftlbench::CutWatcher watcher(nand_.get(), &ch);
            if (n <= total)
                cut_at(n);
            result = format(request());
            finished = result == 0 && !nand_->power_lost();
        }
        ASSERT_NO_FATAL_FAILURE(reopen());
        vmk_sim_log_clear();
        const int rc = attach(0);
        tried++;
        if (rc != 0) {
            refused++;
            EXPECT_FALSE(finished) << "a finished format must attach: " << rc;
            EXPECT_EQ(logged("Successfully reattached"), 0u);
            EXPECT_EQ(logged(kUninitialized) + logged(kInterrupted), 1u) << "refused with " << rc;
            interrupted += logged(kInterrupted);
            continue;
        }
        attached++;
        EXPECT_EQ(logged("Successfully reattached after fresh format."), 1u)
            << "only a log with the format's stamp attaches (format result " << result << ")";
        EXPECT_EQ(logged("re-scanning log"), 0u);
        EXPECT_EQ(vlx_mdtree_mapped_sectors(map()), 0u);
        std::vector<uint8_t> data(4 * payload_), got;
        for (uint32_t s = 0; s < 4; s++)
            ftlbench::sweep_payload(100 + s, 1, data.data() + (size_t)s * payload_, payload_);
        EXPECT_EQ(write(100, data), 0);
        EXPECT_EQ(read(96, 12, &got), 0);
        ASSERT_EQ(got.size(), 12u * payload_);
        EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 4 * payload_, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 4 * payload_));
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
    std::printf("format cut sweep: %llu cut points, %llu refused (%llu as an interrupted format), %llu attached "
                "empty\n",
                (unsigned long long)tried, (unsigned long long)refused, (unsigned long long)interrupted,
                (unsigned long long)attached);
    EXPECT_GE(tried, std::min<uint64_t>(points, total) / 2);
    EXPECT_GT(interrupted, 0u) << "a cut inside the format leaves a half-formatted log";
    EXPECT_GT(attached, 0u) << "the format that finished attaches";
}

} // namespace
