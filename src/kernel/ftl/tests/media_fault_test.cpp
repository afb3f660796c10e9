// The data device over a golden card whose media file fails one write call
// (a full, failing or read-only file system, through the media store's
// seam): during host writes, during the groomer's copy of a victim, and
// during the metadata checkpoint a clean detach writes. The card reports
// the failed program or erase as its NAND would; every write acknowledged
// before reads back, after a detach and attach and after a power cut.
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "card/media_store.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_log_format.h"
#include "ftl_device.h"
#include "ftl_rig_test.h"

namespace {

enum class Phase { HostWrites, GroomCopy, Checkpoint };

struct Case {
    Phase phase;
    int error;
    const char *name;
};

class MediaFaultTest : public FtlRigTest<ftlbench::FtlDevice>, public ::testing::WithParamInterface<Case> {
  protected:
    // One bank: erase blocks of half the packets, filled and groomed soon.
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.banks = 1;
        return c;
    }
    card::MediaStore &media() { return nand_->media(); }
    uint64_t block_sectors() { return vlx_log_eb_packets(&log_, first_eb_) + 64; }
    // Writes [first, first + n) in runs of 64; a run acknowledged is kept
    // as what its sectors should read. The first failure, or 0.
    int put(uint64_t first, uint64_t n, unsigned seed)
    {
        int failed = 0;
        for (uint64_t s = first; s < first + n; s += 64) {
            const uint64_t k = std::min<uint64_t>(64, first + n - s);
            const auto data = sectors(k, seed + (unsigned)s);
            const int rc = write(s, data);
            if (rc != 0) {
                if (failed == 0)
                    failed = rc;
                continue;
            }
            for (uint64_t i = 0; i < k; i++)
                shadow_[s + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
        }
        return failed;
    }
    void expect_data(const char *when)
    {
        SCOPED_TRACE(when);
        for (const auto &[sector, bytes] : shadow_) {
            std::vector<uint8_t> got;
            ASSERT_EQ(read(sector, 1, &got), 0) << "sector " << sector;
            ASSERT_EQ(got, bytes) << "sector " << sector;
        }
    }
    bool groomer_idle()
    {
        return eventually([&] {
            return KVLX_LOAD(&log_.gc->groomers[0]->eb) == VLX_NO_EB && !vlx_gc_groom_pending(log_.gc);
        });
    }
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
};

TEST_P(MediaFaultTest, AFailedFileWriteLosesNoAcknowledgedWrite)
{
    const Case &c = GetParam();
    // A block filled and closed, and writes in the next: acknowledged and
    // flushed before the fault.
    ASSERT_EQ(put(0, block_sectors(), 1), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(groomer_idle());
    const uint16_t victim = first_eb_;
    ASSERT_NE(append_point().eb, victim);
    // Half the victim written again: what is left valid the groomer copies.
    for (uint64_t s = 0; s < block_sectors() / 2; s += 128)
        ASSERT_EQ(put(s, 64, 2), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(groomer_idle());
    // The next write call of the media file fails, once.
    media().inject_file_errors(card::MediaStore::kFaultPrograms, c.error, 0, 1);
    int write_rc = 0, flush_rc = 0, detach_rc = 0;
    switch (c.phase) {
    case Phase::HostWrites:
        // The first program after the fault is the open page's.
        write_rc = put(2 * block_sectors(), 256, 3);
        flush_rc = flush();
        break;
    case Phase::GroomCopy:
        ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, victim), 0);
        // The groomer takes the request some time before it names the
        // block it grooms: idle counts only once its copy met the fault.
        EXPECT_TRUE(eventually([&] { return media().file_errors() != 0; }));
        ASSERT_TRUE(groomer_idle());
        flush_rc = flush();
        break;
    case Phase::Checkpoint:
        detach_rc = detach();
        break;
    }
    EXPECT_EQ(media().file_errors(), 1u) << "the fault was met once";
    bool program_failed = false;
    for (const std::string &l : pci_->log_lines())
        program_failed |= l.find("did not take the program") != std::string::npos;
    EXPECT_TRUE(program_failed) << "the card failed a program";
    // A write or flush that failed says so as an I/O error, never another.
    EXPECT_TRUE(write_rc == 0 || write_rc == -EIO) << write_rc;
    EXPECT_TRUE(flush_rc == 0 || flush_rc == -EIO) << flush_rc;
    EXPECT_TRUE(detach_rc == 0 || detach_rc == -EIO) << detach_rc;
    if (c.phase != Phase::Checkpoint) {
        ASSERT_NO_FATAL_FAILURE(expect_data("before the detach"));
        ASSERT_EQ(detach(), 0);
    }
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_data("after a detach and attach"));
    // Writes go on, and after a cut the rebuild finds them all.
    ASSERT_EQ(put(3 * block_sectors(), 128, 4), 0);
    ASSERT_EQ(flush(), 0);
    cut_at(1ull << 40); // never reached: the reopen takes the power away
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_data("after a cut"));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The card fails the program alike whatever the file system said (the
// card-model tests take each errno at each call): one per phase here.
const Case kCases[] = {
    {Phase::HostWrites, ENOSPC, "HostWritesDiskFull"},
    {Phase::GroomCopy, EIO, "GroomCopyIoError"},
    {Phase::Checkpoint, EROFS, "CheckpointReadOnly"},
};

INSTANTIATE_TEST_SUITE_P(Faults, MediaFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
