// A served data device whose card's media file stops taking writes (a file
// system full, failing or remounted read-only, through the media store's
// seam) while the device is attached: a write the card fails comes back as
// an I/O error, every flush after it reports the failure, what was flushed
// before stays readable, later writes fail with I/O errors, and the device
// stays attached, serving reads, until the administrator detaches it.
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <set>
#include <vector>

#include "attach_fixture.h"
#include "ftl_device.h"
#include "card/media_store.h"
#include "ftl/vlx_log.h"
#include "vortel_ioctl.h"

namespace {

struct Case {
    const char *name;
    unsigned kinds; // the store's calls that fail
    int error;
};

class MediaFault : public AttachBench, public ::testing::WithParamInterface<Case> {
  protected:
    card::MediaStore &media() { return nand_->media(); }
    int flush() { return ftlbench::flush_device(data_device()); }
    // Runs of 64 sectors from `first`; what a run that succeeded holds is
    // kept. The first failure, or 0.
    int put(uint64_t first, uint64_t runs, unsigned seed)
    {
        int failed = 0;
        for (uint64_t i = 0; i < runs; i++) {
            const uint64_t s = first + i * 64;
            const auto data = pattern(64, seed + (unsigned)i);
            const int rc = write(s, data);
            if (rc == 0)
                shadow_[s] = data;
            else if (failed == 0)
                failed = rc;
        }
        return failed;
    }
    // Every run flushed reads back as written. A run acknowledged after
    // the last flush that succeeded may have been lost with the card's
    // program (the failed flush said so): it reads back as written or fails
    // with an I/O error, never as other data; one found lost is dropped.
    void expect_acknowledged(const char *when)
    {
        SCOPED_TRACE(when);
        std::vector<uint64_t> lost;
        for (const auto &[first, data] : shadow_) {
            int rc = 1;
            const auto got = read(first, 64, &rc);
            const bool flushed = flushed_.count(first) != 0;
            if (flushed || rc == 0) {
                ASSERT_EQ(rc, 0) << "sector " << first;
                ASSERT_EQ(got, data) << "sector " << first;
            } else {
                ASSERT_EQ(rc, -EIO) << "sector " << first;
                lost.push_back(first);
            }
        }
        for (uint64_t first : lost)
            shadow_.erase(first);
    }
    int flush_kept()
    {
        const int rc = flush();
        if (rc == 0)
            for (const auto &run : shadow_)
                flushed_.insert(run.first);
        return rc;
    }
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
    std::set<uint64_t> flushed_;
};

TEST_P(MediaFault, AfterAFailedWriteFlushesFailReadsGoOnAndWritesFailWithIoErrors)
{
    const Case &c = GetParam();
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    vlx_device *dev = data_device();
    ASSERT_EQ(vlx_device_state(dev), VLX_DEV_RUNNING);
    ASSERT_EQ(put(0, 16, 1), 0);
    ASSERT_EQ(flush_kept(), 0);
    vmk_sim_log_clear();

    // From now on the file takes no write.
    media().inject_file_errors(c.kinds, c.error);
    int failed = 0;
    for (uint64_t i = 0; i < 64 && failed == 0; i++)
        failed = put(4096 + i * 64, 1, 100 + (unsigned)i);
    ASSERT_EQ(failed, -EIO) << "a write the card did not take fails as an I/O error";
    EXPECT_GT(media().file_errors(), 0u);
    // The very next flush, and every one after it, reports the failure.
    EXPECT_EQ(flush_kept(), -EIO);
    EXPECT_EQ(flush_kept(), -EIO);
    ASSERT_NO_FATAL_FAILURE(expect_acknowledged("after the failure"));
    // The device stays: read-only for its writes, with I/O errors.
    EXPECT_EQ(data_device(), dev);
    EXPECT_EQ(vlx_get_write_mode(dev), (uint32_t)VLX_WRITE_MODE_READONLY);
    EXPECT_EQ(lines("Switching vlxnbm0 to read only mode"), 1);
    EXPECT_EQ(write(8192, pattern(8, 7)), -EIO);
    EXPECT_EQ(flush_kept(), -EIO);
    ASSERT_NO_FATAL_FAILURE(expect_acknowledged("after a refused write"));
    // The file system is writable again: a detach and an attach bring the
    // device back with everything acknowledged, and it takes writes.
    media().inject_file_errors(c.kinds, 0);
    ASSERT_EQ(vlx_detach(dev, 0), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    ASSERT_NO_FATAL_FAILURE(expect_acknowledged("after a detach and attach"));
    ASSERT_EQ(put(8192, 2, 9), 0);
    EXPECT_EQ(flush_kept(), 0);
    ASSERT_NO_FATAL_FAILURE(expect_acknowledged("after new writes"));
}

const Case kCases[] = {
    {"ReadOnlyRemount", card::MediaStore::kFaultWrites, EROFS},
    {"DiskFull", card::MediaStore::kFaultPrograms, ENOSPC},
    {"IoError", card::MediaStore::kFaultPrograms | card::MediaStore::kFaultErases, EIO},
};

INSTANTIATE_TEST_SUITE_P(Faults, MediaFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The card's hold-up area cannot be written (its file system fails the
// save): the card reads its capacitor discharged, and the driver's board
// monitor reports the power-cut flush unavailable from then on, where the
// library reads it. The card's NAND still takes writes.
class HoldUpFault : public AttachBench {
  protected:
    // A board with the power-cut flush, at the level that has no supply
    // check at channel configuration.
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.powercut_flush = true;
        return c;
    }
    // The power-loss protection the device information request reports:
    // (available, enabled).
    std::pair<int, int> protection()
    {
        vortel_device_info_arg rec;
        std::memset(&rec, 0x77, sizeof rec);
        EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_DEVICE_INFO, &rec), 0);
        return {rec.powerloss_protect_avail, rec.powerloss_protect_enabled};
    }
};

TEST_F(HoldUpFault, AFailedHoldUpSaveShowsThePowerCutFlushUnavailable)
{
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    ASSERT_EQ(protection(), std::make_pair(1, 1)) << "the card starts protected";
    ASSERT_EQ(write(0, pattern(64, 1)), 0);
    vmk_sim_log_clear();
    nand_->media().inject_file_errors(card::MediaStore::kFaultSaves, EROFS);
    // The writes' programs save the hold-up area, which fails.
    ASSERT_EQ(write(64, pattern(512, 2)), 0);
    ASSERT_TRUE(eventually([&] { return nand_->hold_up_lost(); }));
    // The board monitor's next passes, on the host's clock moved by hand.
    ASSERT_TRUE(eventually([&] {
        vmk_sim_clock_advance_ms(25);
        return protection() != std::make_pair(1, 1);
    }));
    EXPECT_EQ(protection(), std::make_pair(1, 0)) << "the feature stays, its protection is gone";
    EXPECT_EQ(KVLX_LOAD(&ch->powercut_flush), 0u);
    EXPECT_EQ(lines("Powercut flush: Unavailable, hold-up capacitor discharged (0 mV)."), 1);
    // It stays so, said once; the data device goes on.
    ASSERT_EQ(write(1024, pattern(64, 3)), 0);
    int rc = 1;
    EXPECT_EQ(read(0, 64, &rc), pattern(64, 1));
    EXPECT_EQ(read(64, 512, &rc), pattern(512, 2));
    EXPECT_EQ(read(1024, 64, &rc), pattern(64, 3));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(protection(), std::make_pair(1, 0));
    EXPECT_EQ(lines("Powercut flush: Unavailable"), 1);
}

} // namespace
