// Power cuts over the FTL bench: a short single-threaded append workload
// cut at every card operation, then the same media opened again.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <vector>

#include "ftl_bench.h"
#include "ftl/vlx_log_format.h"

namespace {

using enginecard::kPayload;
using enginecard::kStride;

class FtlPowerCutTest : public ftlbench::FtlBench {
  protected:
    static constexpr uint32_t kPackets = 16, kAppends = 24;

    struct Append {
        uint16_t eb = 0;
        uint32_t offset = 0;
        uint64_t key = 0;
        std::vector<uint8_t> payloads;
    };

    // The workload with the cut armed at operation n; the card's NAND
    // operations it took in all when n is 0 (no cut).
    std::vector<Append> workload(uint64_t n)
    {
        if (n != 0)
            cut_at(n);
        std::vector<Append> out;
        for (uint32_t i = 0; i < kAppends; i++) {
            Append a;
            a.key = 1000 + i * kPackets;
            a.payloads = random_bytes(kPackets * kPayload, i + 1);
            enginecard::Result r = append_data(VLX_PKT_DATA, a.key, a.payloads);
            EXPECT_EQ(0, r.status) << "the card still completes what it drops";
            a.eb = r.eb;
            a.offset = r.offset;
            out.push_back(a);
        }
        return out;
    }

    uint64_t operations()
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < geo_.blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
        return n;
    }
};

// A cut at operation n lets exactly the n - 1 operations before it reach
// the media; the driver's requests still complete, and the channel comes up
// again over the same media file.
TEST_F(FtlPowerCutTest, ACutAtEveryOperationStopsTheCardThereAndTheMediaReopens)
{
    const uint64_t before = operations();
    workload(0);
    const uint64_t ops = operations() - before;
    ASSERT_GE(ops, 3u) << "the workload programs several pages";

    for (uint64_t n = 1; n <= ops + 1; n++) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(fresh_media());
        const uint64_t start = operations();
        workload(n);
        EXPECT_EQ(std::min(n - 1, ops), operations() - start) << "operation n and every later one do not happen";
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
        EXPECT_FALSE(nand_->power_cut()) << "the new card has power";
    }
}

TEST_F(FtlPowerCutTest, TheSameCutTwiceGivesTheSameMediaFile)
{
    const uint64_t n = 3;
    workload(n);
    ASSERT_NO_FATAL_FAILURE(reopen());
    const uint64_t first = media_hash();
    ASSERT_NO_FATAL_FAILURE(fresh_media());
    workload(n);
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(first, media_hash());
}

} // namespace

namespace {

// A bench driven by hand, so the test sees what its teardown leaves.
class HandBench : public ftlbench::FtlBench {
  public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    using FtlBench::append_data;
    using FtlBench::cut_at;
    using FtlBench::keep_media;
    using FtlBench::media_hash;
    using FtlBench::media_path;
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
        b.up();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        b.keep_media(kept);
        b.cut_at(2);
        b.append_data(VLX_PKT_DATA, 7, HandBench::random_bytes(64 * kPayload, 3));
        path = b.media_path();
        b.down();
        hash = b.media_hash(); // the card is gone: the file as teardown left it
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the test's own media file is gone";
    ASSERT_TRUE(std::filesystem::exists(kept));
    std::ifstream in(kept, std::ios::binary);
    uint64_t h = 1469598103934665603ull;
    for (int c; (c = in.get()) != EOF;)
        h = (h ^ (uint8_t)c) * 1099511628211ull;
    EXPECT_EQ(hash, h) << "the kept file is the cut media";

    {
        HandBench b;
        b.up();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        path = b.media_path();
        b.down();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
