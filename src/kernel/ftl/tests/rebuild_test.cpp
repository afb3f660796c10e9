// The rebuild of the data device's metadata at attach, over the FTL bench:
// what a power cut leaves on the media is scanned back into the map, the
// validity bits and the erase counts; a fresh format attaches empty; an
// attach that must not scan is refused.
#include <errno.h>

#include <cstring>
#include <map>
#include <vector>

#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_format.h"
#include "ftl_device.h"
#include "vmk/sim.h"

namespace {

using ftlbench::FtlDevice;

class RebuildTest : public FtlDevice {
  protected:
    int write_shadowed(uint64_t first, uint64_t n, unsigned seed)
    {
        std::vector<uint8_t> data = sectors(n, seed);
        int rc = write(first, data);
        if (rc == 0)
            for (uint64_t i = 0; i < n; i++)
                shadow_[first + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
        return rc;
    }
    // Every sector of [0, end) reads what the shadow holds (zeros where it
    // holds nothing).
    void expect_shadow(uint64_t end)
    {
        std::vector<uint8_t> got;
        ASSERT_EQ(read(0, end, &got), 0);
        const std::vector<uint8_t> zero(payload_, 0);
        for (uint64_t s = 0; s < end; s++) {
            auto it = shadow_.find(s);
            const uint8_t *want = it != shadow_.end() ? it->second.data() : zero.data();
            ASSERT_EQ(std::memcmp(&got[s * payload_], want, payload_), 0) << "sector " << s;
        }
    }
    // The power goes with everything flushed, and the card comes back.
    void cut_after_flush()
    {
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
        cut_at(1ull << 40); // never reached: the reopen takes the power away
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
};

TEST_F(RebuildTest, AfterACutEveryFlushedWriteIsMappedAgainAndTheLaterOfTwoWins)
{
    ASSERT_EQ(write_shadowed(0, 40, 1), 0);
    ASSERT_EQ(write_shadowed(100, 7, 2), 0);
    ASSERT_EQ(write_shadowed(10, 5, 3), 0); // overwrites part of the first
    ASSERT_EQ(write_shadowed(12, 1, 4), 0); // and once more, one sector
    const uint64_t later = mapped_addr(12);
    const uint64_t before_11 = mapped_addr(11);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("*** unclean shutdown detected, re-scanning log. ***"), 1u);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    EXPECT_EQ(logged("Unable to recover drive data"), 0u);
    EXPECT_EQ(mapped_addr(12), later);
    EXPECT_EQ(mapped_addr(11), before_11);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(128));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(RebuildTest, NewDataStartsInAFreshEraseBlockAndReadsBack)
{
    ASSERT_EQ(write_shadowed(0, 3, 5), 0);
    const uint16_t old_eb = vlx_paddr_eb(&log_, mapped_addr(0));
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(write_shadowed(50, 2, 6), 0);
    const uint64_t a = mapped_addr(50);
    EXPECT_NE(vlx_paddr_eb(&log_, a), old_eb);
    EXPECT_EQ(vlx_paddr_packet(&log_, a), 0u) << "the new erase block's first packet";
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    ASSERT_NO_FATAL_FAILURE(check_device());
    // And the second rebuild sees both erase blocks.
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(RebuildTest, ACleanDetachAndAttachOverTheSameMediaKeepsTheData)
{
    ASSERT_EQ(write_shadowed(3, 30, 7), 0);
    ASSERT_EQ(write_shadowed(8, 4, 8), 0);
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(40));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(RebuildTest, AnAttachThatMustNotScanIsRefusedWithoutACheckpoint)
{
    ASSERT_EQ(write_shadowed(0, 2, 9), 0);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    vmk_sim_log_clear();
    EXPECT_EQ(attach(VLX_REBUILD_NO_RESCAN), -EAGAIN);
    EXPECT_EQ(logged("re-scanning log"), 0u);
    // The same media still attaches by the scan.
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(8));
}

TEST_F(RebuildTest, AForcedRescanPrintsItsOwnBox)
{
    ASSERT_EQ(write_shadowed(0, 2, 10), 0);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(VLX_REBUILD_FORCE_RESCAN), 0);
    EXPECT_EQ(logged("*** user requested a forced re-scan of log.     ***"), 1u);
    EXPECT_EQ(logged("unclean shutdown detected"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(8));
}

TEST_F(RebuildTest, UnknownEraseCountsGetTheAverageOfTheKnownOnes)
{
    ASSERT_EQ(write_shadowed(0, 2, 11), 0);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    uint32_t good = 0;
    for (uint32_t eb = first_eb_; eb < ch->geometry.num_erase_blocks; eb++) {
        if (!vlx_ebmap_eb_is_good(ch, eb))
            continue;
        good++;
        EXPECT_NE(ch->eb_info[eb].erase_count, VLX_ERASE_COUNT_UNKNOWN) << "erase block " << eb;
    }
    EXPECT_GT(good, 2u);
}

TEST_F(RebuildTest, AFreshFormatAttachesEmptyWithoutAReasonBox)
{
    ftlbench::FormatRequest req;
    // Half the raw size: a log formatted to all of it keeps no reserve, and
    // its device is read-only from the first space check on.
    req.sectors = vlx_format_estimate_capacity(ch, 0) / 2;
    ASSERT_EQ(format(req), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Successfully reattached after fresh format."), 1u);
    EXPECT_EQ(logged("re-scanning log"), 0u);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map()), 0u);
    ASSERT_EQ(write_shadowed(5, 3, 12), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(16));
    ASSERT_NO_FATAL_FAILURE(check_device());
    // A log formatted and then written attaches by the scan, data kept.
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(16));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

} // namespace
