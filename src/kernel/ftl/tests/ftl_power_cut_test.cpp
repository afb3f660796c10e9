// Power cuts over the FTL bench: a short single-threaded append workload
// cut at every card operation, then the same media opened again.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <vector>

#include "ftl_bench.h"
#include "ftl/vlx_log_format.h"
#include "media/kelvane_nv.h"
#include "ftl_rig_test.h"

namespace {


class FtlPowerCutTest : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    static constexpr uint32_t kPackets = 16, kAppends = 24;

    struct Append {
        int status = 0;
        uint16_t eb = 0;
        uint32_t offset = 0;
        uint64_t key = 0;
        std::vector<uint8_t> payloads;
    };

    // The workload with the cut armed at operation n (none when n is 0),
    // appends of priority class `cls` until one fails: the one the cut
    // stops ends with -5.
    std::vector<Append> workload(uint64_t n, uint32_t cls, uint32_t appends = kAppends)
    {
        if (n != 0)
            cut_at(n);
        std::vector<Append> out;
        for (uint32_t i = 0; i < appends; i++) {
            Append a;
            a.key = 1000 + i * kPackets;
            a.payloads = random_bytes(kPackets * payload_, i + 1);
            enginecard::Result r = append_data(VLX_PKT_DATA, a.key, a.payloads, cls);
            a.status = r.status;
            a.eb = r.eb;
            a.offset = r.offset;
            out.push_back(a);
            if (r.status != 0) {
                EXPECT_EQ(-5, r.status) << "an append the cut stopped";
                break;
            }
        }
        return out;
    }

    uint64_t operations()
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
        return n;
    }

    // Every append that completed reads back where its completion said.
    void expect_on_media(const std::vector<Append> &appends)
    {
        for (const Append &a : appends) {
            if (a.status != 0)
                continue;
            SCOPED_TRACE(a.key);
            const std::vector<uint8_t> got = media(a.eb, a.offset, kPackets * stride_);
            ASSERT_EQ(got.size(), kPackets * stride_);
            for (uint32_t p = 0; p < kPackets; p++) {
                const uint8_t *pk = &got[p * stride_];
                ASSERT_EQ(vlx_pkt_header_opcode(pk), VLX_PKT_DATA) << p;
                ASSERT_EQ(vlx_pkt_header_key(pk), a.key + p) << p;
                ASSERT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, &a.payloads[p * payload_], payload_)) << p;
            }
        }
    }

    // The cut at every operation of the workload and one past its end: at
    // most n - 1 operations reach the array, every append completed before
    // the cut is on the reopened media, and the channel runs again over it.
    void sweep(uint32_t cls, uint32_t appends)
    {
        const uint64_t before = operations();
        workload(0, cls, appends);
        const uint64_t ops = operations() - before;
        ASSERT_GE(ops, 3u) << "the workload programs several pages";
        for (uint64_t n = 1; n <= ops + 1; n++) {
            SCOPED_TRACE(n);
            ASSERT_NO_FATAL_FAILURE(fresh_media());
            const uint64_t start = operations();
            const std::vector<Append> done = workload(n, cls, appends);
            // The hold-up power's own programs come on top.
            EXPECT_EQ(std::min(n - 1, ops), operations() - start - nand_->held_up_pages())
                << "operation n and every later one do not happen";
            ASSERT_NO_FATAL_FAILURE(reopen());
            EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
            EXPECT_FALSE(nand_->power_lost()) << "the new card has power";
            expect_on_media(done);
        }
    }
};

// Without power-cut flush an append is durable once its page is
// programmed: the appends ask for it (class 2) and complete only then. The
// cut operation is torn as well.
TEST_F(FtlPowerCutTest, EveryCompletedAppendSurvivesACutAtEveryOperation)
{
    set_tear(true);
    sweep(2, 6);
}

class FtlPowerCutFlushTest : public FtlPowerCutTest {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.powercut_flush = true;
        return c;
    }
};

// With power-cut flush an append is durable once the card holds it: the
// card writes what it buffered out when the power goes.
TEST_F(FtlPowerCutFlushTest, EveryBufferedAppendSurvivesACutAtEveryOperation)
{
    // A cut at the program of a full page: the append that crossed into the
    // next page has completed, and that page's flush program still sits in
    // the command ring behind the cut; the hold-up power takes it from there.
    sweep(3, kAppends);
}

// The open page at the cut: with power-cut flush it ends in 0xF3 filler
// after the appends it held; without, it reads erased or uncorrectable,
// never as good data.
TEST_F(FtlPowerCutFlushTest, TheOpenPageEndsInF3Filler)
{
    const std::vector<Append> done = workload(0, 3, 4);
    const uint32_t end = done.back().offset + kPackets * stride_;
    ASSERT_LT(end, page_data_) << "the appends sit in the first page, still open";
    cut_at(1);
    ASSERT_NO_FATAL_FAILURE(reopen());
    expect_on_media(done);
    const std::vector<uint8_t> rest = media(first_eb_, end, page_data_ - end);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0xF3; }));
}

TEST_F(FtlPowerCutTest, WithoutFlushTheOpenPageIsNeverGoodData)
{
    const std::vector<Append> done = workload(0, 3, 4);
    ASSERT_EQ(4u, done.size());
    cut_at(1);
    ASSERT_NO_FATAL_FAILURE(reopen());
    const enginecard::Result r = read(first_eb_, done[0].offset, kPackets * stride_);
    if (r.status == 0)
        EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b == 0xFF; })) << "erased";
    else
        EXPECT_EQ(-1024, r.status) << "uncorrectable";
}

// The open page's flush deadline runs on the host's manual clock, so a run
// meets it at the same step however long it takes in real time: appends of
// class 3 leave their page open with the deadline ahead, and only once the
// clock passes it does the worker program the page, whose appends then
// survive a cut even without power-cut flush.
TEST_F(FtlPowerCutTest, TheOpenPageIsProgrammedOnceTheManualClockPassesItsDeadline)
{
    const std::vector<Append> done = workload(0, 3, 4);
    ASSERT_EQ(4u, done.size());
    ASSERT_LT(done.back().offset + kPackets * stride_, page_data_) << "the appends sit in the open first page";
    const uint64_t before = operations();
    ASSERT_NE(0u, bh().deadline);
    EXPECT_GT(bh().deadline, vortel_getmicrotime()) << "the deadline is still ahead";
    vmk_sim_clock_advance_ms(110);
    ASSERT_TRUE(eventually([&] { return operations() > before; })) << "the deadline asked for the page's program";
    EXPECT_EQ(before + 1, operations());
    ASSERT_TRUE(eventually([&] { return kelvane_flush_records_idle(ch) != 0; }));
    cut_at(1);
    ASSERT_NO_FATAL_FAILURE(reopen());
    expect_on_media(done);
}

// A power-cut bench driven by hand: each one starts its own host, so two of
// them run the same steps from the same clock readings.
class CutBench : public FtlPowerCutTest {
  public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    uint64_t cut_and_hash(uint64_t n)
    {
        workload(n, 3);
        reopen();
        return media_hash();
    }
    // The physical bytes written that the first block's header carries.
    uint64_t stamped_written()
    {
        return enginecard::le64(media(first_eb_, 0, header_area_),
                                chunk_ + KELVANE_NV_ENTRY_HEADER + KELVANE_NV_OFF_PHYS_WRITTEN);
    }
};

// The same configuration, seed and cut give the same media file, the
// engine's counters in the headers included; another cut gives another.
TEST(FtlPowerCutRepeat, TheSameCutTwiceGivesTheSameMediaFile)
{
    uint64_t hash[3] = {};
    const uint64_t cut[3] = {3, 3, 4};
    for (int k = 0; k < 3; k++) {
        CutBench b;
        b.up();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        hash[k] = b.cut_and_hash(cut[k]);
        EXPECT_NE(0u, b.stamped_written()) << "the header carries the engine's counters";
        b.down();
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "cut " << cut[k];
    }
    EXPECT_EQ(hash[0], hash[1]);
    EXPECT_NE(hash[0], hash[2]);
}

} // namespace

namespace {

// A bench driven by hand, so the test sees what its teardown leaves.
class HandBench : public ftlbench::FtlBench {
  public:
    bool up() { return set_up(); }
    void down() { tear_down(); }
    using FtlBench::append_data;
    using FtlBench::cut_at;
    using FtlBench::keep_media;
    using FtlBench::media_hash;
    using FtlBench::media_path;
    using FtlBench::file_hash;
    using FtlBench::payload_;
    using FtlBench::random_bytes;
};

// The media file is removed with the test's directory, unless the kept-file
// option names a place: then that file holds the cut media byte for byte.
TEST(FtlBenchMediaFile, IsRemovedAtTheEndUnlessKept)
{
    vlx_testing::temp_dir keep{"vlx_kept_"};
    const std::string kept = keep.str() + "/cut.media";
    std::string path;
    uint64_t hash = 0;
    {
        HandBench b;
        ASSERT_TRUE(b.up()) << b.last_error();
        b.keep_media(kept);
        b.cut_at(2);
        b.append_data(VLX_PKT_DATA, 7, HandBench::random_bytes(64 * b.payload_, 3));
        path = b.media_path();
        b.down();
        hash = b.media_hash(); // the card is gone: the file as teardown left it
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the test's own media file is gone";
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(hash, HandBench::file_hash(kept)) << "the kept file is the cut media";

    {
        HandBench b;
        ASSERT_TRUE(b.up()) << b.last_error();
        path = b.media_path();
        b.down();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
