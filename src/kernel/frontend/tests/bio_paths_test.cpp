// I/O units over the FTL bench's data device and the real FTL, engine and
// card model: the dispatch by kind, the read path (zero reads, splits at an
// erase block's end, passes), the write path's limits and write modes, trim
// and flush.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "bio_fixture.h"
#include "engine/kelvane_addr.h"
#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_write.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_time.h"

namespace {

class BioPathsTest : public BioBench {
  protected:
    // Whether a read waits on the erase block, looked at under the lock the
    // read path parks its reads under.
    bool read_waits_on(uint16_t eb)
    {
        vlx_leb_state *s = &states_[eb];
        vortel_spin_lock_irqsave(&s->freeze_lock);
        const bool waits = !vlx_list_empty(&s->waiting);
        vortel_spin_unlock_irqrestore(&s->freeze_lock);
        return waits;
    }
};

TEST_F(BioPathsTest, ASeededRandomMixMatchesTheShadowAfterEveryRead)
{
    std::mt19937_64 rng(51);
    constexpr uint64_t kSpan = 12000;
    for (int step = 0; step < 60; step++) {
        SCOPED_TRACE(step);
        const uint64_t n = 1 + rng() % 2048;
        const uint64_t first = rng() % (kSpan - n);
        switch (rng() % 4) {
        case 0:
        case 1:
            ASSERT_EQ(write_shadowed(first, sectors(n, (unsigned)step)), 0);
            break;
        case 2:
            ASSERT_EQ(trim_shadowed(first, n), 0);
            break;
        default:
            break;
        }
        const uint64_t rn = 1 + rng() % 2048;
        ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(rng() % (kSpan - rn), rn));
    }
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(BioPathsTest, UnwrittenAndTrimmedSectorsReadAsZerosWithoutTouchingTheMedia)
{
    ASSERT_EQ(write_shadowed(100, sectors(64, 3)), 0);
    ASSERT_EQ(trim_shadowed(100, 64), 0);
    ASSERT_EQ(flush(), 0);
    struct Case {
        const char *what;
        uint64_t first, count;
    } cases[] = {{"never written", 5000, 300}, {"trimmed", 100, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = bank_commands();
        std::vector<uint8_t> got;
        // The buffer starts as 0xA5: nothing stale may reach the caller.
        ASSERT_EQ(io(KVLX_BIO_READ, c.first, c.count, &got, nullptr, 0xA5), 0);
        EXPECT_EQ(got, std::vector<uint8_t>(c.count * payload_, 0));
        EXPECT_EQ(bank_commands(), before) << "a zero read issued NAND commands";
    }
    // A read mixing both still reads the written part from the media.
    ASSERT_EQ(write_shadowed(200, sectors(8, 4)), 0);
    const uint64_t before = bank_commands();
    ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(190, 30));
    EXPECT_GT(bank_commands(), before);
}

TEST_F(BioPathsTest, AnExtentOverAnEraseBlocksEndIsReadInTwoParts)
{
    // Fill the open erase block up to a few packets before its usable end,
    // then write a run that the append carries over into the next block.
    const uint16_t eb = append_point().eb;
    const uint64_t usable = vlx_log_eb_usable_packets(&log_, eb);
    const uint32_t at = (next_packet() - header_area_) / stride_;
    ASSERT_GT(usable, at + 8u);
    uint64_t filler = usable - at - 5;
    for (uint64_t s = 0; filler > 0; s += 2048) {
        const uint64_t n = std::min<uint64_t>(filler, 2048);
        ASSERT_EQ(write_shadowed(50000 + s, sectors(n, 9)), 0);
        filler -= n;
    }
    ASSERT_EQ(write_shadowed(1000, sectors(20, 10)), 0);
    const uint64_t a0 = mapped_addr(1000), a19 = mapped_addr(1019);
    ASSERT_NE(vlx_paddr_eb(&log_, a0), vlx_paddr_eb(&log_, a19)) << "the run did not cross into the next block";
    ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(995, 30));

    // A mapping whose rest does not fit the next erase block is refused:
    // that block is made short (its cached capacity a 64th).
    const uint16_t eb2 = vlx_paddr_eb(&log_, a19);
    const uint32_t capacity = kelvane_eb_capacity(ch, eb2);
    ch->eb_info[eb2].capacity = capacity / 64;
    const uint64_t next_usable = vlx_log_eb_usable_packets(&log_, eb2);
    const uint64_t len = 5 + next_usable + 1;
    ASSERT_LE(len, VLX_MAX_IO_SECTORS) << "one unit cannot hold the extent";
    ch->eb_info[eb2].capacity = capacity;
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map(), 300000, len, a0, &net, nullptr), 0);
    ch->eb_info[eb2].capacity = capacity / 64;
    std::vector<uint8_t> got;
    EXPECT_EQ(io(KVLX_BIO_READ, 300000, len, &got), -EINVAL);
    ch->eb_info[eb2].capacity = capacity;
}

TEST_F(BioPathsTest, LimitsAndRefusals)
{
    std::vector<uint8_t> data = sectors(2049, 1);
    // 2048 sectors are one request; 2049 are refused with their line.
    std::vector<uint8_t> ok(data.begin(), data.begin() + 2048 * payload_);
    EXPECT_EQ(io(KVLX_BIO_WRITE, 0, 2048, &ok), 0);
    vmk_sim_log_clear();
    EXPECT_EQ(io(KVLX_BIO_WRITE, 0, 2049, &data), -EINVAL);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: Invalid request size: 2049\n", 0), (size_t)-1);

    // The index interval bounds a request: 512-byte sectors over an interval
    // of 1024 packets allow 1024 sectors per request.
    ch->eb_index_interval = 1024;
    std::vector<uint8_t> big = sectors(1025, 2);
    EXPECT_EQ(io(KVLX_BIO_WRITE, 0, 1025, &big), -E2BIG);
    std::vector<uint8_t> got;
    EXPECT_EQ(io(KVLX_BIO_READ, 0, 1025, &got), -EINVAL) << "a mapped extent above the bound";
    EXPECT_EQ(io(KVLX_BIO_READ, 100000, 1025, &got), -E2BIG) << "an unmapped gap above the bound";
    ch->eb_index_interval = 0;

    // A read-only device refuses writes before anything is reserved.
    const int64_t reserved = log_.free_packets;
    ASSERT_EQ(vlx_set_write_mode(&dev(), VLX_WRITE_MODE_READONLY, 1), 0);
    std::vector<uint8_t> one = sectors(1, 3);
    EXPECT_EQ(io(KVLX_BIO_WRITE, 7, 1, &one), -EROFS);
    EXPECT_EQ((int64_t)log_.free_packets, reserved);
    EXPECT_EQ(dev().writes_issued, 1u) << "only the first write was issued";
    ASSERT_EQ(vlx_set_write_mode(&dev(), VLX_WRITE_MODE_NORMAL, 0), 0);

    // Zero-length units complete with 0 while the submission says -EIO; a
    // flush carries no data.
    for (uint8_t kind : {KVLX_BIO_READ, KVLX_BIO_WRITE, KVLX_BIO_DISCARD}) {
        SCOPED_TRACE((int)kind);
        int submit = 0;
        EXPECT_EQ(io(kind, 10, 0, nullptr, &submit), 0);
        EXPECT_EQ(submit, -EIO);
    }
    int submit = -1;
    EXPECT_EQ(io(KVLX_BIO_FLUSH, 0, 0, nullptr, &submit), 0);
    EXPECT_EQ(submit, 0);
    // Kinds the dispatcher does not know.
    for (uint8_t kind : {(uint8_t)0, (uint8_t)5}) {
        for (uint64_t n : {0ull, 4ull}) {
            SCOPED_TRACE(testing::Message() << (int)kind << " size " << n);
            vmk_sim_log_clear();
            EXPECT_EQ(io(kind, 10, n, nullptr, &submit), -EINVAL);
            EXPECT_EQ(submit, -EINVAL);
            EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: Unknown bio\n", 0), (size_t)-1);
            EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: bio - cmd: ", 0), (size_t)-1);
        }
    }
}

TEST_F(BioPathsTest, OnAFailedLogReadsGoOnAndEveryOtherKindEndsWithAnIoError)
{
    ASSERT_EQ(write_shadowed(0, sectors(4, 1)), 0);
    vlx_log_fail(&log_, 7, 0, 0);
    for (uint8_t kind : {KVLX_BIO_WRITE, KVLX_BIO_DISCARD, KVLX_BIO_FLUSH}) {
        SCOPED_TRACE((int)kind);
        std::vector<uint8_t> buf = sectors(4, 2);
        int submit = 0;
        EXPECT_EQ(io(kind, 0, kind == KVLX_BIO_FLUSH ? 0 : 4, &buf, &submit), -EIO);
        EXPECT_EQ(submit, -EIO);
    }
    // What the log holds reads back, the refused write and trim did not
    // change it.
    std::vector<uint8_t> got;
    int submit = 1;
    EXPECT_EQ(io(KVLX_BIO_READ, 0, 4, &got, &submit), 0);
    EXPECT_EQ(submit, 0);
    EXPECT_EQ(got, expected(0, 4));
}

TEST_F(BioPathsTest, ReducedWritesAreSpacedOnTheManualClock)
{
    const int mode = vmk_sim_clock_mode();
    vmk_sim_clock_set_mode(VMK_SIM_CLOCK_MANUAL, 1.0);
    ASSERT_EQ(vlx_set_write_mode(&dev(), VLX_WRITE_MODE_REDUCED, 1), 0);
    std::vector<uint8_t> one = sectors(1, 5);
    int submit = 0;
    // The device's clock counts in ticks of 10 ms: start at a tick's start.
    vmk_sim_clock_advance_us(10000 - vortel_getmicrotime() % 10000);
    EXPECT_EQ(io(KVLX_BIO_WRITE, 1, 1, &one, &submit, 0, KVLX_BIO_F_NOSLEEP), 0);
    vmk_sim_clock_advance_us(500);
    EXPECT_EQ(io(KVLX_BIO_WRITE, 2, 1, &one, &submit, 0, KVLX_BIO_F_NOSLEEP), -EBUSY);
    EXPECT_EQ(submit, -EBUSY);
    vmk_sim_clock_advance_us(10000);
    EXPECT_EQ(io(KVLX_BIO_WRITE, 2, 1, &one, &submit, 0, KVLX_BIO_F_NOSLEEP), 0) << "a tick later it is admitted";

    // A write that may sleep waits at least one millisecond of the host's
    // clock, which moves only here.
    std::atomic<int> result{1};
    std::thread t([&] { result = io(KVLX_BIO_WRITE, 3, 1, &one); });
    uint64_t advanced = 0;
    for (int i = 0; i < 1000000 && result.load() == 1; i++) {
        vmk_sim_clock_advance_us(100);
        advanced += 100;
        std::this_thread::yield();
    }
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_GE(advanced, 1000u);
    vmk_sim_clock_set_mode(mode, 1.0);
    vmk_sim_log_clear();
    ASSERT_EQ(vlx_set_write_mode(&dev(), VLX_WRITE_MODE_NORMAL, 0), 0);
    EXPECT_NE(vmk_sim_log_find("<6>vlxinf vlxnbm0: exiting reduced write mode.\n", 0), (size_t)-1);
}

TEST_F(BioPathsTest, AReadMakesProgressPassByPassWithAnEmptyPool)
{
    // Alternate written and unwritten runs: many extents, each its own
    // request; with no spare request in the pool every pass carries one.
    for (uint64_t s = 0; s < 40; s += 4)
        ASSERT_EQ(write_shadowed(s, sectors(2, (unsigned)s)), 0);
    std::vector<vortel_ioctx *> held;
    Unit u = make(KVLX_BIO_READ, 0, 40, nullptr, 0xA5);
    fill_pool_reserve(&held, 0);
    ASSERT_EQ(requests_free(), 0u);
    ASSERT_EQ(kvlx_bio_submit(u.bio), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(finish(u, &got), 0);
    EXPECT_TRUE(got == expected(0, 40));
    for (vortel_ioctx *io : held)
        vortel_request_free(io->request);
}

TEST_F(BioPathsTest, AReadWaitsOnAFrozenEraseBlockAndResumesWhenItThaws)
{
    ASSERT_EQ(write_shadowed(10, sectors(8, 1)), 0);
    const uint16_t eb = vlx_paddr_eb(&log_, mapped_addr(10));
    KVLX_STORE(&states_[eb].frozen, (uint8_t)1);
    Unit u = make(KVLX_BIO_READ, 0, 30, nullptr, 0xA5);
    ASSERT_EQ(kvlx_bio_submit(u.bio), 0);
    // The unmapped head [0, 10) went in the first pass; the frozen block
    // holds the rest. The second pass parks in the first one's completion,
    // on the worker; the release below resumes it on this thread at once,
    // while the worker may still be finishing that completion.
    ASSERT_TRUE(eventually([&] { return read_waits_on(eb); }));
    EXPECT_FALSE(vortel_request_is_done(u.bio->req->ioctx));
    EXPECT_EQ(kvlx_atomic_read(&states_[eb].readers), 0) << "a waiting read holds no reader";
    KVLX_STORE(&states_[eb].frozen, (uint8_t)0);
    vlx_leb_release_eb(&log_, eb);
    std::vector<uint8_t> got;
    ASSERT_EQ(finish(u, &got), 0);
    EXPECT_TRUE(got == expected(0, 30));
    EXPECT_EQ(kvlx_atomic_read(&states_[eb].readers), 0);
    EXPECT_EQ(dev().reads_in_flight, 0u);

    // Released with an error, the waiting read ends with it.
    KVLX_STORE(&states_[eb].frozen, (uint8_t)1);
    u = make(KVLX_BIO_READ, 10, 8);
    ASSERT_EQ(kvlx_bio_submit(u.bio), 0);
    ASSERT_TRUE(eventually([&] { return read_waits_on(eb); }));
    vlx_leb_release_waiters(&states_[eb], -EIO);
    EXPECT_EQ(finish(u), -EIO);
    KVLX_STORE(&states_[eb].frozen, (uint8_t)0);
}

TEST_F(BioPathsTest, AFlushCompletesAfterTheWritesQueuedBeforeIt)
{
    int rc = 0;
    hold_next_appends(1);
    Write *w = submit_write(500, sectors(4, 1), &rc);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(eventually([&] { return held_requests() == 1; }));
    Unit f = make(KVLX_BIO_FLUSH, 0, 0);
    ASSERT_EQ(kvlx_bio_submit(f.bio), 0);
    EXPECT_FALSE(vortel_request_is_done(f.bio->req->ioctx)) << "the flush passed a held write";
    EXPECT_FALSE(w->done.load());
    release_held_requests();
    EXPECT_EQ(finish(f), 0);
    EXPECT_TRUE(w->done.load()) << "the flush completed before the write queued ahead of it";
    EXPECT_EQ(wait_write(w), 0);
}

TEST_F(BioPathsTest, ACacheReadWithTheFillFlagAndNoFillOperationFails)
{
    pose_cache_format(true);
    std::vector<uint8_t> got;
    EXPECT_EQ(io(KVLX_BIO_READ, 9000, 8, &got, nullptr, 0, KVLX_BIO_F_CACHE_READ), -ENXIO);
    // With a fill operation registered, the gap goes to it.
    static std::atomic<uint64_t> filled{0};
    filled = 0;
    vlx_cache_client_table.fill_range = [](void *, uint64_t, uint64_t count) {
        filled += count;
        return 0;
    };
    EXPECT_EQ(io(KVLX_BIO_READ, 9000, 8, &got, nullptr, 0, KVLX_BIO_F_CACHE_READ), 0);
    EXPECT_EQ(filled.load(), 8u);
    vlx_cache_client_table = vlx_cache_client_ops{};
    pose_cache_format(false);
}

TEST_F(BioPathsTest, CompletionFailuresFailTheLogLaterWritesGetAnIoErrorAndReadsGoOn)
{
    // The write's completion cannot record its packets: no validity map.
    ASSERT_EQ(write_shadowed(0, sectors(4, 1)), 0);
    vlx_ra_bitmap *vmap = log_.vmap;
    log_.vmap = nullptr;
    std::vector<uint8_t> d = sectors(4, 2);
    EXPECT_NE(io(KVLX_BIO_WRITE, 40, 4, &d), 0);
    EXPECT_EQ(log_failures(), 1);
    EXPECT_EQ(last_log_failure_code(), VLX_LOG_FAIL_METADATA);
    log_.vmap = vmap;
    std::vector<uint8_t> got;
    EXPECT_EQ(io(KVLX_BIO_READ, 0, 4, &got), 0);
    EXPECT_EQ(got, expected(0, 4));
    EXPECT_EQ(io(KVLX_BIO_WRITE, 80, 4, &d), -EIO);
    EXPECT_EQ(io(KVLX_BIO_FLUSH, 0, 0), -EIO);
}

TEST_F(BioPathsTest, TrimOfAnUnmappedRangeWritesNoNoteAndATrimOfAReadOnlyDeviceIsRefused)
{
    log_.info.persistent_trim = 1;
    // A flush programs the open page: start from a flushed log, so that only
    // a note could move the append position.
    ASSERT_EQ(flush(), 0);
    const uint32_t at = next_packet();
    EXPECT_EQ(trim(7000, 100), 0);
    ASSERT_EQ(flush(), 0);
    EXPECT_EQ(next_packet(), at) << "a note was appended for nothing";
    ASSERT_EQ(write_shadowed(7000, sectors(10, 1)), 0);
    ASSERT_EQ(trim_shadowed(7000, 100), 0);
    ASSERT_EQ(flush(), 0);
    EXPECT_GT(next_packet(), at);
    ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(6990, 130));
    kvlx_set_bit(VLX_DEV_F_READ_ONLY, &dev().flags);
    EXPECT_EQ(trim(0, 10), -EROFS);
    kvlx_clear_bit(VLX_DEV_F_READ_ONLY, &dev().flags);
    log_.info.persistent_trim = 0;
}

TEST_F(BioPathsTest, TheTrimRequestWaitsOrNotAndChecksItsRange)
{
    ASSERT_EQ(write_shadowed(10, sectors(10, 1)), 0);
    struct Rec {
        uint64_t first, count;
        uint8_t wait;
        uint8_t pad[7];
    };
    const uint64_t cap = vlx_dev_capacity(&dev());
    struct Case {
        uint64_t first, count;
        int rc;
    } refused[] = {
        {~0ull - 5, 10, -EINVAL},                     // wraps
        {cap - 5, 10, -EINVAL},                       // past the exported sectors
        {cap - 5, 6, -EINVAL},                        // one sector past them
        {cap, 1, -EINVAL},                            // the first sector past them
        {VLX_SYSTEM_SECTOR_BASE, 1, -EINVAL},         // the system key space
        {0, ~0ull / 256, -EINVAL},                    // no byte count fits
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        Rec r{c.first, c.count, 1, {}};
        const uint64_t trims = dev().trims_submitted;
        EXPECT_EQ(vlx_trim_ioctl(&dev(), &r), c.rc);
        EXPECT_EQ(dev().trims_submitted, trims) << "nothing submitted";
    }
    Rec last{cap - 5, 5, 1, {}};
    EXPECT_EQ(vlx_trim_ioctl(&dev(), &last), 0) << "a trim up to the last sector";
    Rec wait{10, 5, 1, {}};
    EXPECT_EQ(vlx_trim_ioctl(&dev(), &wait), 0);
    EXPECT_EQ(mapped_addr(12), 0u) << "the waiting trim was done on return";
    Rec nowait{15, 5, 0, {}};
    EXPECT_EQ(vlx_trim_ioctl(&dev(), &nowait), 0);
    EXPECT_TRUE(eventually([&] { return mapped_addr(17) == 0; }));
    EXPECT_TRUE(eventually([&] { return dev().trims_submitted == 3; }));
    kvlx_set_bit(VLX_DEV_F_READ_ONLY, &dev().flags);
    EXPECT_EQ(vlx_trim_ioctl(&dev(), &wait), -EROFS);
    kvlx_clear_bit(VLX_DEV_F_READ_ONLY, &dev().flags);
    vlx_transition_state(&dev().state, VLX_DEV_UNRECOVERABLE_ERROR, 0);
    EXPECT_EQ(vlx_trim_ioctl(&dev(), &wait), -EIO);
    vlx_transition_state(&dev().state, VLX_DEV_RUNNING, 0);
}

} // namespace

namespace {

class BioInFlightTest : public BioBench {
  protected:
    // Nothing waiting for the worker, no issue pass due and the worker
    // asleep: what completes without the card has completed (reads the
    // card's queues have no room for stay queued).
    bool engine_quiet()
    {
        return eventually([&] {
            return !kvlx_test_bit(VORTEL_CF_COMPLETION_PENDING, &ch->flags) &&
                   !kvlx_test_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags) &&
                   !kvlx_test_bit(VORTEL_CF_WORKER_AWAKE, &ch->flags);
        });
    }
};

// Reads of adjacent runs that wait together are issued as one chain of
// reads on the card. Each must complete only once the card has moved its
// data: with the card's command ring held, none may complete, and once
// the card runs every one holds its own sectors.
TEST_F(BioInFlightTest, AdjacentReadsIssuedAsOneChainCompleteOnlyAfterTheCardMovedTheirData)
{
    constexpr uint64_t kRun = 64, kRuns = 8;
    for (uint64_t r = 0; r < kRuns; r++)
        ASSERT_EQ(write_shadowed(r * kRun, sectors(kRun, 40 + (unsigned)r)), 0);
    ASSERT_EQ(flush(), 0);
    const uint64_t merges = bh().merges;
    model().set_step_mode(true);
    // While this thread holds the issue lock the reads wait on their queues
    // and meet there.
    std::vector<Unit> units;
    vortel_spin_lock_irqsave(&ch->queues.issue_lock);
    for (uint64_t r = 0; r < kRuns; r++) {
        units.push_back(make(KVLX_BIO_READ, r * kRun, kRun, nullptr, 0xA5));
        EXPECT_EQ(kvlx_bio_submit(units.back().bio), 0);
    }
    vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
    kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags);
    kelvane_worker_wake(ch);
    ASSERT_TRUE(engine_quiet());
    EXPECT_GT(bh().merges, merges) << "the reads were not issued as a chain";
    for (uint64_t r = 0; r < kRuns; r++)
        EXPECT_FALSE(vortel_request_is_done(units[r].bio->req->ioctx)) << "read " << r << " completed before the card ran";
    model().set_step_mode(false);
    for (uint64_t r = 0; r < kRuns; r++) {
        std::vector<uint8_t> got;
        EXPECT_EQ(finish(units[r], &got), 0) << "read " << r;
        EXPECT_TRUE(got == expected(r * kRun, kRun)) << "read " << r << " did not get its own sectors";
    }
}

// Writes of the largest size each take most of the card's write
// descriptors, so the next one cannot be issued before the one ahead of it
// completes. Waiting together, they must still all complete: the one
// issued first cannot leave its completion report to the write behind it.
TEST_F(BioInFlightTest, LargestWritesWaitingTogetherAllComplete)
{
    constexpr uint64_t kWrites = 4;
    std::vector<Write *> ws;
    vortel_spin_lock_irqsave(&ch->queues.issue_lock);
    for (uint64_t k = 0; k < kWrites; k++) {
        int rc = 0;
        Write *w = submit_write(k * VLX_MAX_IO_SECTORS, sectors(VLX_MAX_IO_SECTORS, 60 + (unsigned)k), &rc);
        EXPECT_NE(w, nullptr) << rc;
        if (w != nullptr)
            ws.push_back(w);
    }
    vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
    kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags);
    kelvane_worker_wake(ch);
    const bool all = eventually([&] {
        return std::all_of(ws.begin(), ws.end(), [](Write *w) { return w->done.load(); });
    });
    EXPECT_TRUE(all) << "a write never completed";
    if (!all)
        kelvane_channel_fail(ch, 1); // ends them, so that the bench can come down
    for (Write *w : ws) {
        const int rc = wait_write(w);
        EXPECT_TRUE(!all || rc == 0) << rc;
    }
    ASSERT_TRUE(all);
    ASSERT_EQ(ws.size(), kWrites);
    for (uint64_t k = 0; k < kWrites; k++) {
        shadow_range(k * VLX_MAX_IO_SECTORS, sectors(VLX_MAX_IO_SECTORS, 60 + (unsigned)k));
        ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(k * VLX_MAX_IO_SECTORS, VLX_MAX_IO_SECTORS));
    }
}

} // namespace
