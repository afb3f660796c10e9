// A power cut at every card operation of an atomic vector's run over a
// log formatted with persistent trim and atomic writes: the re-attach shows
// all of the vector or none of it.
#include <errno.h>

#include <atomic>
#include <thread>

#include "atomic_fixture.h"
#include "bio_fixture.h"
#include "engine/vlx_submit.h"
#include "ftl/vlx_format.h"
#include "vmk/sim.h"

namespace {

using atomic_test::Buffers;
using atomic_test::trim_entry;
using atomic_test::write_entry;

// A formatted log with persistent trim and atomic writes; a vector of two
// writes and a trim, cut at every card operation of its run.
class AtomicCutTest : public BioBench {
  protected:
    void formatted()
    {
        ftlbench::FormatRequest req;
        req.persistent_trim = 1;
        req.atomic_writes = 1;
        ASSERT_NO_FATAL_FAILURE(format_half_and_attach(req));
        ASSERT_TRUE(log_.info.atomic_writes);
        ASSERT_NE(dev().atomic_pool, nullptr);
        shadow_.clear();
        ASSERT_EQ(write_shadowed(kW1, sectors(kN, 1)), 0);
        ASSERT_EQ(write_shadowed(kW2, sectors(kN, 2)), 0);
        ASSERT_EQ(write_shadowed(kT, sectors(kN, 3)), 0);
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
    }
    uint64_t operations()
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
        return n;
    }
    // The vector and a flush, in a thread of their own: a cut stops the
    // card, and the channel is then failed quietly so that they end.
    int run(bool cut_armed)
    {
        const std::vector<uint8_t> a = sectors(kN, 11), b = sectors(kN, 12);
        uint8_t *pa = bufs_.make(a), *pb = bufs_.make(b);
        const std::vector<vlx_atomic_entry> v = {write_entry(pa, kN * payload_, kW1),
                                                 write_entry(pb, kN * payload_, kW2), trim_entry(kN * payload_, kT)};
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread t([&] {
            rc = vlx_atomic_write(&dev(), v.data(), 3, nullptr, 0);
            if (rc == 0)
                flush();
            done = true;
        });
        eventually([&] { return done.load() || nand_->power_lost(); });
        if (!done.load() && nand_->power_lost())
            kelvane_channel_fail_quiet(ch);
        t.join();
        // The open page's program: a cut armed there stops it.
        const bool programmed = !nand_->power_lost() && quiesce();
        if (!cut_armed) {
            EXPECT_TRUE(programmed);
        }
        // Once the card is gone the channel is failed quietly, as the
        // bench's own waits do, so that the log can go down.
        if (nand_->power_lost())
            kelvane_channel_fail_quiet(ch);
        // The buffers belong to this module's heap, which the reopen ends.
        bufs_.clear();
        return rc;
    }
    // 1: the whole vector is visible, 0: none of it; anything else fails.
    int visible()
    {
        std::vector<uint8_t> w1, w2, tr;
        EXPECT_EQ(io(KVLX_BIO_READ, kW1, kN, &w1), 0);
        EXPECT_EQ(io(KVLX_BIO_READ, kW2, kN, &w2), 0);
        EXPECT_EQ(io(KVLX_BIO_READ, kT, kN, &tr), 0);
        const bool all = w1 == sectors(kN, 11) && w2 == sectors(kN, 12) && tr == std::vector<uint8_t>(tr.size(), 0);
        const bool none = w1 == sectors(kN, 1) && w2 == sectors(kN, 2) && tr == sectors(kN, 3);
        EXPECT_TRUE(all || none) << "part of the vector is visible";
        return all ? 1 : none ? 0 : -1;
    }
    void cut_and_attach()
    {
        cut_at(1ull << 40);
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(attach(0), 0);
    }
    // The operations a run of the vector takes, counted over a run on
    // formatted media that a later cut leaves whole.
    void count_operations(uint64_t *ops)
    {
        ASSERT_NO_FATAL_FAILURE(formatted());
        const uint64_t before = operations();
        ASSERT_EQ(run(false), 0);
        *ops = operations() - before;
        ASSERT_GE(*ops, 1u);
        ASSERT_NO_FATAL_FAILURE(cut_and_attach());
        EXPECT_EQ(visible(), 1) << "the flushed vector survives a cut after its run";
    }
    // A run over new formatted media cut at its n-th operation, the card
    // restarted and the log attached.
    void run_cut_at(uint64_t n)
    {
        ASSERT_NO_FATAL_FAILURE(fresh_media());
        ASSERT_NO_FATAL_FAILURE(formatted());
        cut_at(n);
        run(true);
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(attach(0), 0);
    }
    void TearDown() override
    {
        bufs_.clear();
        BioBench::TearDown();
    }
    // Two writes of 64 sectors are more than one flash page: a cut between
    // the vector's programs leaves part of it on the media.
    static constexpr uint64_t kW1 = 1000, kW2 = 5000, kT = 3000, kN = 64;
    Buffers bufs_;
};

TEST_F(AtomicCutTest, ACutAtEveryOperationLeavesAllOrNone)
{
    uint64_t ops = 0;
    ASSERT_NO_FATAL_FAILURE(count_operations(&ops));
    for (uint64_t n = 1; n <= ops + 1; n++) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(run_cut_at(n));
        const int seen = visible();
        EXPECT_GE(seen, 0);
        if (atomic_notes_appended_ > 0) {
            EXPECT_EQ(seen, 0) << "a discarded write is visible";
        }
    }
}

// What a re-attach discarded stays discarded: a later write moves the log's
// end past the cut-short packets, and a second cut and rebuild must still
// leave them out.
TEST_F(AtomicCutTest, ACutAtEveryOperationLeavesAllOrNoneAndNoneIsDiscardedForGood)
{
    uint64_t ops = 0;
    ASSERT_NO_FATAL_FAILURE(count_operations(&ops));
    uint32_t discarded = 0;
    for (uint64_t n = 1; n <= ops + 1; n++) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(run_cut_at(n));
        const int first = visible();
        ASSERT_GE(first, 0);
        if (atomic_notes_appended_ > 0) {
            EXPECT_EQ(first, 0) << "a discarded write is visible";
            discarded++;
        }
        // A later write moves the log's end past the cut-short packets: only
        // the appended note keeps the next rebuild from taking them.
        ASSERT_EQ(write_shadowed(9000, sectors(8, 20 + (unsigned)n)), 0);
        ASSERT_EQ(flush(), 0);
        EXPECT_TRUE(quiesce());
        ASSERT_NO_FATAL_FAILURE(cut_and_attach());
        EXPECT_EQ(visible(), first) << "the second attach changed what is visible";
        ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(9000, 8));
    }
    EXPECT_GT(discarded, 0u) << "no cut left a partial vector to discard";
}

} // namespace
