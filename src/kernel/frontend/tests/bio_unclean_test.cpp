// Writes, trims and flushes through the I/O paths, then a power cut and a
// re-attach over the same media: what the rebuild brings back, on a card
// that flushes its buffered page at a cut and on one that does not, with
// and without persistent trim.
#include <errno.h>

#include "bio_fixture.h"
#include "ftl/vlx_format.h"

namespace {

class UncleanStopTest : public BioBench {
  protected:
    // Formatted (with a reserve) and attached empty.
    void formatted(bool persistent_trim)
    {
        ftlbench::FormatRequest req;
        req.persistent_trim = persistent_trim ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(format_half_and_attach(req));
        ASSERT_EQ(log_.info.persistent_trim != 0, persistent_trim);
        shadow_.clear();
    }
    // The power goes without a flush; the card comes back and the device
    // is attached again by the rescan.
    void cut_and_attach()
    {
        cut_at(1ull << 40); // never reached: the reopen takes the power away
        ASSERT_NO_FATAL_FAILURE(reopen());
        vmk_sim_log_clear();
        ASSERT_EQ(attach(0), 0);
        EXPECT_NE(vmk_sim_log_find("Successfully reattached after unclean shutdown.", 0), (size_t)-1);
    }
    std::vector<uint8_t> at(uint64_t first, uint64_t n)
    {
        std::vector<uint8_t> got;
        EXPECT_EQ(io(KVLX_BIO_READ, first, n, &got), 0);
        return got;
    }
    // A flush, and the open page programmed (a barrier completes in turn;
    // the engine programs the page it leaves open later).
    void flush_to_media()
    {
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
    }
    static constexpr uint64_t kEnd = 400;
};

class UncleanStopFlushingCardTest : public UncleanStopTest {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c = UncleanStopTest::bench_config();
        c.powercut_flush = true;
        return c;
    }
};

TEST_F(UncleanStopFlushingCardTest, EveryCompletedWriteAndTrimSurvivesTheCut)
{
    ASSERT_NO_FATAL_FAILURE(formatted(true));
    ASSERT_EQ(write_shadowed(0, sectors(64, 1)), 0);
    ASSERT_EQ(write_shadowed(100, sectors(50, 2)), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(trim_shadowed(10, 20), 0);
    ASSERT_EQ(write_shadowed(200, sectors(30, 3)), 0);
    ASSERT_EQ(trim_shadowed(110, 10), 0);
    ASSERT_EQ(write_shadowed(20, sectors(4, 4)), 0); // over part of the first trim
    ASSERT_NO_FATAL_FAILURE(cut_and_attach());
    ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(0, kEnd));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(UncleanStopTest, WithoutTheCardsFlushWhatTheLastFlushCoveredSurvivesAndLaterWritesAreWholeOrAbsent)
{
    ASSERT_NO_FATAL_FAILURE(formatted(true));
    ASSERT_EQ(write_shadowed(0, sectors(64, 1)), 0);
    ASSERT_EQ(write_shadowed(100, sectors(50, 2)), 0);
    ASSERT_EQ(trim_shadowed(10, 20), 0);
    ASSERT_NO_FATAL_FAILURE(flush_to_media());
    const auto flushed = shadow_;
    const std::vector<uint8_t> later = sectors(30, 3);
    ASSERT_EQ(write_shadowed(200, later), 0);
    ASSERT_EQ(trim_shadowed(110, 10), 0);
    ASSERT_NO_FATAL_FAILURE(cut_and_attach());

    const std::vector<uint8_t> got = at(0, kEnd);
    const std::vector<uint8_t> zero(payload_, 0);
    auto sector = [&](uint64_t s) { return std::vector<uint8_t>(got.begin() + s * payload_, got.begin() + (s + 1) * payload_); };
    auto flushed_at = [&](uint64_t s) {
        auto it = flushed.find(s);
        return it != flushed.end() ? it->second : zero;
    };
    // The write after the flush: all of it or none of it.
    const bool landed = sector(200) != zero;
    for (uint64_t s = 200; s < 230; s++) {
        const std::vector<uint8_t> want =
            landed ? std::vector<uint8_t>(later.begin() + (s - 200) * payload_, later.begin() + (s - 199) * payload_)
                   : zero;
        ASSERT_EQ(sector(s), want) << "sector " << s << (landed ? " of a write that landed" : " of a lost write");
    }
    // The trim after the flush: done or not, never anything else.
    for (uint64_t s = 110; s < 120; s++)
        ASSERT_TRUE(sector(s) == zero || sector(s) == flushed_at(s)) << "sector " << s;
    // Everything else is as the flush left it.
    for (uint64_t s = 0; s < kEnd; s++) {
        if ((s >= 200 && s < 230) || (s >= 110 && s < 120))
            continue;
        ASSERT_EQ(sector(s), flushed_at(s)) << "sector " << s;
    }
}

TEST_F(UncleanStopTest, WithoutPersistentTrimATrimRemovesTheMappingInMemoryOnly)
{
    ASSERT_NO_FATAL_FAILURE(formatted(false));
    const std::vector<uint8_t> data = sectors(40, 5);
    ASSERT_EQ(write_shadowed(0, data), 0);
    ASSERT_EQ(flush(), 0);
    const uint32_t ap = next_packet();
    ASSERT_EQ(trim_shadowed(10, 10), 0);
    ASSERT_EQ(flush(), 0);
    EXPECT_EQ(next_packet(), ap) << "no note is written";
    ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(0, 40));
    ASSERT_NO_FATAL_FAILURE(cut_and_attach());
    EXPECT_EQ(at(0, 40), data) << "the rescan maps the trimmed sectors again";
}

} // namespace
