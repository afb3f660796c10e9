// The NBD export's bridge called directly: the simulated host with one
// card in this process, formatted and attached through the control
// requests, and its disk read, written, trimmed and mapped through the
// simulated mid-layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "card/media_store.h"
#include "host_devices.h"
#include "vlx_nbd_bridge.h"
#include "vmk/miscdev.h"
#include "vortel_ioctl.h"

namespace {

TEST(NbdBridgeConfig, KeysAreCheckedAndUnmapIsOnUnlessGiven)
{
    struct Case {
        const char *key, *value;
        bool ok;
    };
    const Case cases[] = {
        {"cards", "2", true},          {"cards", "0", false},         {"cards", "17", false},
        {"cards", "x", false},         {"media", "", false},          {"clock", "real", true},
        {"clock", "fast=50", true},    {"clock", "fast=0", false},    {"clock", "manual", false},
        {"format", "never", true},     {"format", "sometimes", false}, {"param", "use_workqueue=2", true},
        {"param", "=1", false},        {"param", "novalue", false},   {"powercut_flush", "0", true},
        {"powercut_flush", "2", false}, {"bogus", "1", false},     {"dev-dir", "/tmp", true},
        {"dev-dir", "", false},        {"log", "/tmp/x.log", true},   {"log", "", false},
    };
    for (const Case &c : cases) {
        vlx_nbd::Config cfg;
        std::string why;
        EXPECT_EQ(vlx_nbd::config_key(&cfg, c.key, c.value, &why) == 0, c.ok) << c.key << "=" << c.value;
        EXPECT_EQ(why.empty(), c.ok) << c.key << "=" << c.value;
    }
    vlx_nbd::Config cfg;
    std::string why;
    ASSERT_EQ(vlx_nbd::config_key(&cfg, "clock", "fast=8", &why), 0);
    EXPECT_EQ(cfg.clock_speed, 8.0);
    ASSERT_EQ(vlx_nbd::config_complete(&cfg, &why), 0) << why;
    EXPECT_EQ(cfg.params, (std::vector<std::string>{"enable_unmap=1", "auto_attach=0"}));
    // Without media the driver's log is a file of this process in TMPDIR; a
    // log= given is kept.
    const char *tmp = std::getenv("TMPDIR");
    EXPECT_EQ(cfg.log, std::string(tmp && *tmp ? tmp : "/tmp") + "/vlx-nbd-" + std::to_string(getpid()) + ".log");
    vlx_nbd::Config given;
    ASSERT_EQ(vlx_nbd::config_key(&given, "log", "/var/tmp/driver.log", &why), 0);
    ASSERT_EQ(vlx_nbd::config_complete(&given, &why), 0);
    EXPECT_EQ(given.log, "/var/tmp/driver.log");
    vlx_nbd::Config off;
    ASSERT_EQ(vlx_nbd::config_key(&off, "param", "enable_unmap=0", &why), 0);
    ASSERT_EQ(vlx_nbd::config_key(&off, "param", "auto_attach=1", &why), 0);
    ASSERT_EQ(vlx_nbd::config_complete(&off, &why), 0);
    EXPECT_EQ(off.params, (std::vector<std::string>{"enable_unmap=0", "auto_attach=1"}));
    vlx_nbd::Config missing;
    ASSERT_EQ(vlx_nbd::config_key(&missing, "media", "/nonexistent/vlx-nbd", &why), 0);
    EXPECT_NE(vlx_nbd::config_complete(&missing, &why), 0);
    EXPECT_NE(why.find("/nonexistent/vlx-nbd"), std::string::npos) << why;
}

// Whether another open file description of `path` cannot take its lock.
bool locked_by_another(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return refused;
}

class NbdBridge : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Under TMPDIR, as every other test's cards: a parallel run keeps
        // its cards on the disk it was given room on.
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlxnbdXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        vlx_nbd::set_sinks([this](const std::string &m) { errors_.push_back(m); }, [](const std::string &) {});
        // The real clock: the card model under load is slower than a fast
        // clock's time limits for a request.
        std::string why;
        cfg_.media = dir_;
        ASSERT_EQ(vlx_nbd::config_complete(&cfg_, &why), 0) << why;
    }
    void TearDown() override
    {
        // stop() fails, with a line, when the card model or the host
        // flagged a driver fault (DMA outside the live mappings, a queue
        // overflow, ...) while the test ran, even if the data came out right.
        const int stopped = vlx_nbd::stop();
        std::string flagged;
        for (const std::string &e : errors_)
            if (e.find("driver fault flagged") != std::string::npos)
                flagged += e + "\n";
        EXPECT_EQ(stopped, 0) << (flagged.empty() ? last_error() : flagged);
        vlx_nbd::set_sinks([](const std::string &) {}, [](const std::string &) {});
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void up()
    {
        ASSERT_EQ(vlx_nbd::start(cfg_), 0) << last_error();
        disk_ = vlx_nbd::open("");
        ASSERT_NE(disk_, nullptr);
    }
    std::string last_error() const { return errors_.empty() ? "" : errors_.back(); }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = uint8_t(seed + i * 7 + (i >> 9));
        return v;
    }
    std::string dir_;
    // The bridge's own cases start many hosts: pre-faulting is the NBD
    // cases' (the plugin keeps the default).
    vlx_nbd::Config cfg_ = [] {
        vlx_nbd::Config c;
        c.prefault_media = false;
        return c;
    }();
    std::vector<std::string> errors_;
    vlx_nbd::Disk *disk_ = nullptr;
};

TEST_F(NbdBridge, ABlankCardIsFormattedAttachedAndExportedByItsDeviceName)
{
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_EQ(vlx_nbd::exports(), std::vector<std::string>{"vlxnbm0"});
    EXPECT_EQ(vlx_nbd::open("vlxnbm0"), disk_);
    errno = 0;
    EXPECT_EQ(vlx_nbd::open("vlxnbm7"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const vlx_nbd::Info &i = vlx_nbd::info(disk_);
    EXPECT_EQ(i.block_size, 512u);
    EXPECT_GT(i.blocks, 0u);
    EXPECT_TRUE(i.thin) << "persistent trim with enable_unmap=1";
    EXPECT_FALSE(i.write_protected);
    EXPECT_FALSE(i.write_cache) << "the card's power-cut flush keeps acknowledged writes";
    EXPECT_GT(i.max_blocks, 0u);
    vlx_nbd::close(disk_);
}

TEST_F(NbdBridge, ReadsWritesTrimsAndExtentsThroughTheDisk)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const vlx_nbd::Info &inf = vlx_nbd::info(disk_);
    // Larger than one command: the request goes as pieces in flight together.
    const uint32_t big = (inf.max_blocks * 2 + 3) * inf.block_size;
    const std::vector<uint8_t> data = pattern(big, 3);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, data.data(), big, 4096), 0);
    std::vector<uint8_t> back(big, 0xEE);
    ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), big, 4096), 0);
    EXPECT_TRUE(back == data);

    // A trim reads zeros and maps as a hole between data.
    ASSERT_EQ(vlx_nbd::trim(disk_, 65536, 4096 + 65536), 0);
    std::vector<uint8_t> z(65536, 0xEE);
    ASSERT_EQ(vlx_nbd::pread(disk_, z.data(), 65536, 4096 + 65536), 0);
    EXPECT_TRUE(z == std::vector<uint8_t>(65536, 0));
    std::vector<vlx_nbd::Extent> runs;
    ASSERT_EQ(vlx_nbd::extents(disk_, 4 * 65536, 4096, &runs), 0);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0].offset, 4096u);
    EXPECT_EQ(runs[0].length, 65536u);
    EXPECT_FALSE(runs[0].hole);
    EXPECT_EQ(runs[1].offset, 4096u + 65536u);
    EXPECT_EQ(runs[1].length, 65536u);
    EXPECT_TRUE(runs[1].hole);
    EXPECT_FALSE(runs[2].hole);
    // Unwritten space beyond is a hole; the runs cover what was asked.
    ASSERT_EQ(vlx_nbd::extents(disk_, 65536, 64u << 20, &runs), 0);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].offset, 64u << 20);
    EXPECT_TRUE(runs[0].hole);
    EXPECT_TRUE(vlx_nbd::flush(disk_) == 0);

    // Unaligned or beyond the end: EINVAL with a line, and the disk still serves.
    struct Bad {
        uint32_t count;
        uint64_t offset;
    };
    const uint64_t size = inf.blocks * inf.block_size;
    for (const Bad &b : {Bad{3, 1000}, Bad{512, 100}, Bad{100, 0}, Bad{1024, size - 512}, Bad{512, size}}) {
        std::vector<uint8_t> buf(b.count);
        errors_.clear();
        EXPECT_EQ(vlx_nbd::pread(disk_, buf.data(), b.count, b.offset), EINVAL) << b.count << "@" << b.offset;
        EXPECT_EQ(vlx_nbd::pwrite(disk_, buf.data(), b.count, b.offset), EINVAL) << b.count << "@" << b.offset;
        EXPECT_EQ(vlx_nbd::trim(disk_, b.count, b.offset), EINVAL) << b.count << "@" << b.offset;
        EXPECT_EQ(errors_.size(), 3u);
    }
    ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), 4096, 4096), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, data.begin()));
}

TEST_F(NbdBridge, DataWrittenBeforeAStopReadsBackAfterTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const std::vector<uint8_t> data = pattern(1 << 20, 9);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, data.data(), (uint32_t)data.size(), 8u << 20), 0);
    ASSERT_EQ(vlx_nbd::stop(), 0);
    // A formatted card is attached, not formatted again.
    cfg_.format_blank = false;
    ASSERT_NO_FATAL_FAILURE(up());
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), (uint32_t)back.size(), 8u << 20), 0);
    EXPECT_TRUE(back == data);
}

// nbdkit calls from many threads at once: every read must get its own
// blocks, never another request's.
TEST_F(NbdBridge, ParallelRequestsFromManyThreadsEachGetTheirOwnBlocks)
{
    ASSERT_NO_FATAL_FAILURE(up());
    constexpr uint32_t kBlock = 4096, kBlocks = 1024;
    std::vector<uint8_t> all(size_t(kBlock) * kBlocks);
    for (uint32_t b = 0; b < kBlocks; b++)
        for (uint32_t i = 0; i < kBlock; i += 4)
            std::memcpy(&all[size_t(b) * kBlock + i], &b, 4);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, all.data(), (uint32_t)all.size(), 0), 0) << last_error();
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t + 1);
            std::vector<uint8_t> buf(kBlock);
            for (int n = 0; n < 300; n++) {
                const uint32_t b = rng() % kBlocks;
                if (n % 3 == 0) {
                    // Rewrites keep the same contents: the block's number.
                    failed += vlx_nbd::pwrite(disk_, &all[size_t(b) * kBlock], kBlock, uint64_t(b) * kBlock) != 0;
                    continue;
                }
                if (vlx_nbd::pread(disk_, buf.data(), kBlock, uint64_t(b) * kBlock) != 0) {
                    failed++;
                    continue;
                }
                wrong += std::memcmp(buf.data(), &all[size_t(b) * kBlock], kBlock) != 0;
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Many large reads in flight together, as nbdcopy sends them (sixteen
// 256 KiB requests over adjacent blocks), over blocks written in order and
// never-written ones: adjacent reads of the written part meet on the
// card's queues and go to the card as one chain of reads.
TEST_F(NbdBridge, ManyLargeReadsInFlightEachGetTheirOwnData)
{
    ASSERT_NO_FATAL_FAILURE(up());
    constexpr uint32_t kReq = 256 * 1024, kWritten = 64, kReqs = 128, kThreads = 16;
    std::vector<uint8_t> all = pattern(size_t(kReq) * kWritten, 11);
    for (uint32_t r = 0; r < kWritten; r++)
        ASSERT_EQ(vlx_nbd::pwrite(disk_, &all[size_t(r) * kReq], kReq, uint64_t(r) * kReq), 0) << last_error();
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(kReq);
            const std::vector<uint8_t> zeros(kReq, 0);
            for (uint32_t r = t; r < kReqs; r += kThreads) {
                std::fill(buf.begin(), buf.end(), 0xEE);
                if (vlx_nbd::pread(disk_, buf.data(), kReq, uint64_t(r) * kReq) != 0) {
                    failed++;
                    continue;
                }
                wrong += std::memcmp(buf.data(), r < kWritten ? &all[size_t(r) * kReq] : zeros.data(), kReq) != 0;
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Writes of the largest size from many threads at once: each takes most of
// the card's write descriptors, so they wait for each other; every one
// completes and reads back.
TEST_F(NbdBridge, ManyLargestWritesInFlightAllLand)
{
    ASSERT_NO_FATAL_FAILURE(up());
    constexpr uint32_t kReq = 1024 * 1024, kThreads = 8, kEach = 2;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (uint32_t k = 0; k < kEach; k++) {
                const std::vector<uint8_t> buf = pattern(kReq, uint8_t(t * kEach + k));
                failed += vlx_nbd::pwrite(disk_, buf.data(), kReq, uint64_t(t * kEach + k) * kReq) != 0;
            }
        });
    for (std::thread &th : threads)
        th.join();
    ASSERT_EQ(failed.load(), 0) << last_error();
    std::vector<uint8_t> back(kReq);
    for (uint32_t r = 0; r < kThreads * kEach; r++) {
        ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), kReq, uint64_t(r) * kReq), 0) << last_error();
        EXPECT_TRUE(back == pattern(kReq, uint8_t(r))) << "request " << r;
    }
}

// A control request to card 0's module, as a tool sends it: the result.
long control(unsigned cmd, int32_t word)
{
    vmk_sim_file *f = nullptr;
    if (vmk_sim_dev_open("vxc0", &f) != 0)
        return -ENODEV;
    const long rc = vmk_sim_dev_ioctl(f, cmd, reinterpret_cast<unsigned long>(&word));
    vmk_sim_dev_close(f);
    return rc;
}

// The module detached under the export while no client has it open: the
// detach removes the disk's SCSI host, and the next opens (by name and the
// default) are refused with ENXIO and a line naming the module, touching
// nothing of the removed host (the disk holds it); attached again, the
// same export serves the module's data again without a restart. Twice, so
// that the second round meets the host the first attach made.
TEST_F(NbdBridge, ADetachedModuleIsRefusedAndServedAgainOnceAttached)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const uint64_t blocks = vlx_nbd::info(disk_).blocks;
    const std::vector<uint8_t> data = pattern(1 << 20, 21);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, data.data(), (uint32_t)data.size(), 1u << 20), 0);
    vlx_nbd::close(disk_);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(control(VORTEL_IOCTL_DETACH, 0), 0) << "no client holds the disk";
        for (const char *name : {"vlxnbm0", ""}) {
            errors_.clear();
            errno = 0;
            EXPECT_EQ(vlx_nbd::open(name), nullptr) << name;
            EXPECT_EQ(errno, ENXIO) << name;
            EXPECT_EQ(last_error(),
                      "vlxnbm0: the module vxc0 is detached; the export is served again once it is attached");
        }
        EXPECT_EQ(vlx_nbd::exports(), std::vector<std::string>{"vlxnbm0"}) << "the export keeps its name";
        ASSERT_EQ(control(VORTEL_IOCTL_ATTACH, 1), 0);
        vlx_nbd::Disk *d = vlx_nbd::open("vlxnbm0");
        ASSERT_NE(d, nullptr) << last_error();
        EXPECT_EQ(vlx_nbd::info(d).blocks, blocks);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(vlx_nbd::pread(d, back.data(), (uint32_t)back.size(), 1u << 20), 0) << last_error();
        EXPECT_TRUE(back == data);
        // While a client has it open the detach is refused.
        EXPECT_EQ(control(VORTEL_IOCTL_DETACH, 0), -EBUSY);
        vlx_nbd::close(d);
    }
    // The fixture's stop finds the disk closed.
    disk_ = nullptr;
}

// A forced detach removes the disk's host under an open client: the
// client's requests fail with EIO and touch nothing of the removed host;
// once it closes, the module attached again is served to the next client.
TEST_F(NbdBridge, AHostRemovedUnderAnOpenClientFailsItsRequests)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const std::vector<uint8_t> data = pattern(65536, 33);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, data.data(), (uint32_t)data.size(), 0), 0);
    constexpr int32_t kForce = 0x2;
    ASSERT_EQ(control(VORTEL_IOCTL_DETACH, kForce), 0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(vlx_nbd::pread(disk_, back.data(), (uint32_t)back.size(), 0), EIO);
    EXPECT_EQ(vlx_nbd::pwrite(disk_, data.data(), (uint32_t)data.size(), 0), EIO);
    vlx_nbd::close(disk_);
    disk_ = nullptr;
    ASSERT_EQ(control(VORTEL_IOCTL_ATTACH, 1), 0);
    vlx_nbd::Disk *d = vlx_nbd::open("vlxnbm0");
    ASSERT_NE(d, nullptr) << last_error();
    ASSERT_EQ(vlx_nbd::pread(d, back.data(), (uint32_t)back.size(), 0), 0) << last_error();
    EXPECT_TRUE(back == data);
    vlx_nbd::close(d);
}

// The card's media file stops taking writes while it is served (its file
// system remounted read-only, through the media store's seam): the write
// the card fails is an I/O error, a flush after it reports the failure
// (on a disk without a write cache too), what the media held before reads
// back, later writes fail with I/O errors and the export goes on.
TEST_F(NbdBridge, AfterAWriteTheMediaFileRefusedFlushesFailAndReadsGoOn)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_FALSE(vlx_nbd::info(disk_).write_cache);
    const std::vector<uint8_t> kept = pattern(65536, 9);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, kept.data(), 65536, 0), 0);
    // Written after it, so that its pages are programmed, not held in the
    // card's buffer (what the buffer held goes with the first failed
    // program; the flush after it says so).
    const std::vector<uint8_t> filler = pattern(4u << 20, 11);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, filler.data(), 4u << 20, 65536), 0);
    ASSERT_EQ(vlx_nbd::flush(disk_), 0) << "nothing lost: the refused command is no failure";
    card::MediaStore *media = vlx_host_card_media(0);
    ASSERT_NE(media, nullptr);
    media->inject_file_errors(card::MediaStore::kFaultWrites, EROFS);
    int failed = 0;
    const std::vector<uint8_t> more = pattern(65536, 10);
    for (uint64_t i = 0; i < 64 && failed == 0; i++)
        failed = vlx_nbd::pwrite(disk_, more.data(), 65536, (16u << 20) + i * 65536);
    EXPECT_EQ(failed, EIO);
    EXPECT_EQ(vlx_nbd::flush(disk_), EIO);
    EXPECT_EQ(vlx_nbd::flush(disk_), EIO) << "every flush after the failure";
    std::vector<uint8_t> back(65536, 0xEE);
    ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), 65536, 0), 0) << last_error();
    EXPECT_TRUE(back == kept);
    EXPECT_EQ(vlx_nbd::pwrite(disk_, more.data(), 65536, 32u << 20), EIO);
    // The export stays up and serves what it holds.
    EXPECT_EQ(vlx_nbd::exports(), std::vector<std::string>{"vlxnbm0"});
    std::fill(back.begin(), back.end(), 0xEE);
    ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), 65536, 0), 0) << last_error();
    EXPECT_TRUE(back == kept);
    media->inject_file_errors(card::MediaStore::kFaultWrites, 0);
    vlx_nbd::close(disk_);
    disk_ = nullptr;
}

TEST_F(NbdBridge, WithoutThePowerCutFlushTheDiskHasAWriteCacheThatFlushes)
{
    cfg_.powercut_flush = false;
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_TRUE(vlx_nbd::info(disk_).write_cache);
    const std::vector<uint8_t> data = pattern(8192, 5);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, data.data(), 8192, 0), 0);
    EXPECT_EQ(vlx_nbd::flush(disk_), 0);
}

TEST_F(NbdBridge, NeverFormattingABlankCardExportsNothing)
{
    cfg_.format_blank = false;
    EXPECT_NE(vlx_nbd::start(cfg_), 0);
    EXPECT_TRUE(vlx_nbd::exports().empty());
    ASSERT_FALSE(errors_.empty());
    // The driver's log is the file beside the media, which the line names.
    EXPECT_EQ(cfg_.log, cfg_.media + "/vlx-nbd.log");
    EXPECT_EQ(errors_.back(),
              "vxc0: attach failed: Invalid argument (-22); the card was not formatted; see the driver log in " +
                  cfg_.log);
    // Nothing was formatted: a start that may format still finds the card blank.
    cfg_.format_blank = true;
    ASSERT_NO_FATAL_FAILURE(up());
}

// The start before the fork: a bad module parameter is reported without a
// host; otherwise the media are locked and the whole start runs and stops
// again, and the next start runs on the same locked files, its data there.
TEST_F(NbdBridge, PrepareChecksTheStartAndKeepsTheMediaLocked)
{
    vlx_nbd::Config bad = cfg_;
    bad.params.push_back("bogus_param=1");
    std::string why;
    EXPECT_NE(vlx_nbd::prepare(bad, &why), 0);
    EXPECT_NE(why.find("unknown parameter 'bogus_param'"), std::string::npos) << why;

    ASSERT_EQ(vlx_nbd::prepare(cfg_, &why), 0) << why << last_error();
    EXPECT_TRUE(vlx_nbd::exports().empty()) << "prepare leaves nothing running";
    // Held across the stop: another lock on the file is refused.
    EXPECT_TRUE(locked_by_another(dir_ + "/card0.nand"));
    ASSERT_NO_FATAL_FAILURE(up());
    const std::vector<uint8_t> data = pattern(65536, 4);
    ASSERT_EQ(vlx_nbd::pwrite(disk_, data.data(), (uint32_t)data.size(), 0), 0);
    ASSERT_EQ(vlx_nbd::stop(), 0);
    EXPECT_FALSE(locked_by_another(dir_ + "/card0.nand"));
    // stop() released the files: a new prepare takes them, and the data is there.
    ASSERT_EQ(vlx_nbd::prepare(cfg_, &why), 0) << why << last_error();
    ASSERT_NO_FATAL_FAILURE(up());
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(vlx_nbd::pread(disk_, back.data(), (uint32_t)back.size(), 0), 0);
    EXPECT_TRUE(back == data);
}

} // namespace
