// Atomic vectors over the FTL bench's data device and the real FTL, engine
// and card model: the checks that refuse a whole vector with nothing
// written, a vector that lands whole, completion failures that fail the
// log, and a power cut at every card operation of a vector's run, after
// which the re-attach shows all of it or none.
#include <errno.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bio_fixture.h"
#include "engine/vlx_submit.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_write.h"
#include "vmk/sim.h"

namespace {

// Host buffers for the vectors' write entries, freed with the fixture.
class Buffers {
  public:
    // Before the module's heap goes, in the fixture's teardown.
    void clear()
    {
        for (auto &b : bufs_)
            kvlx_vfree(b.first, b.second);
        bufs_.clear();
    }
    uint8_t *make(const std::vector<uint8_t> &data, uint32_t extra = 0)
    {
        const uint32_t n = (uint32_t)data.size() + extra;
        auto *p = static_cast<uint8_t *>(kvlx_vmalloc(n != 0 ? n : 1));
        std::memset(p, 0, n);
        std::memcpy(p + extra, data.data(), data.size());
        bufs_.push_back({p, n != 0 ? n : 1});
        return p;
    }

  private:
    std::vector<std::pair<uint8_t *, uint32_t>> bufs_;
};

vlx_atomic_entry write_entry(const void *buf, uint32_t bytes, uint64_t first)
{
    return vlx_atomic_entry{reinterpret_cast<uint64_t>(buf), bytes, VLX_ATOMIC_WRITE, first};
}
vlx_atomic_entry trim_entry(uint32_t bytes, uint64_t first) { return vlx_atomic_entry{0, bytes, VLX_ATOMIC_TRIM, first}; }

class AtomicVectorTest : public BioBench {
  protected:
    void SetUp() override
    {
        BioBench::SetUp();
        if (HasFatalFailure())
            return;
        log_.info.atomic_writes = 1;
        ASSERT_EQ(vlx_atomic_pool_init(&dev()), 0);
    }
    void TearDown() override
    {
        bufs_.clear();
        log_.info.persistent_trim = 0;
        log_.info.atomic_writes = 0;
        BioBench::TearDown();
    }
    int atomic(const std::vector<vlx_atomic_entry> &v, uint32_t *bytes = nullptr, uint32_t flags = 0,
               uint32_t count = ~0u)
    {
        return vlx_atomic_write(&dev(), v.data(), count != ~0u ? count : (uint32_t)v.size(), bytes, flags);
    }
    Buffers bufs_;
};

// Every check refuses the whole vector: its good entries (a write and, with
// persistent trim, a trim over written sectors) before the bad one leave
// nothing on the log and nothing in the map.
TEST_F(AtomicVectorTest, EveryCheckRefusesTheWholeVectorWithNothingVisible)
{
    const uint32_t ss = payload_;
    const uint64_t cap = vlx_dev_capacity(&dev());
    ASSERT_EQ(write_shadowed(100, sectors(16, 1)), 0);
    ASSERT_EQ(write_shadowed(1000, sectors(16, 2)), 0);
    ASSERT_EQ(flush(), 0);
    uint8_t *good = bufs_.make(sectors(8, 3));
    uint8_t *big = bufs_.make(std::vector<uint8_t>(VLX_ATOMIC_MAX_WRITE_BYTES + ss, 0x5C));

    struct Case {
        const char *name;
        bool ptrim;
        int want;
        std::function<std::vector<vlx_atomic_entry>()> vec;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"33 entries", false, -EINVAL,
         [&] { return std::vector<vlx_atomic_entry>(33, write_entry(good, ss, 1000)); }, nullptr},
        {"address not a multiple of 8", false, -EINVAL,
         [&] { return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), write_entry(good + 4, ss, 1100)}; },
         nullptr},
        {"trim without persistent trim", false, VLX_ATOMIC_UNSUPPORTED,
         [&] { return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), trim_entry(8 * ss, 100)}; },
         nullptr},
        {"flags 0", true, -EINVAL,
         [&] {
             vlx_atomic_entry e = write_entry(good, ss, 1100);
             e.flags = 0;
             return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), trim_entry(8 * ss, 100), e};
         },
         nullptr},
        {"flags 3", true, -EINVAL,
         [&] {
             vlx_atomic_entry e = write_entry(good, ss, 1100);
             e.flags = 3;
             return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), trim_entry(8 * ss, 100), e};
         },
         nullptr},
        {"length 0", true, -EINVAL,
         [&] { return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), trim_entry(0, 100)}; }, nullptr},
        {"length not a sector multiple", false, -EINVAL,
         [&] { return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), write_entry(good, ss + 8, 1100)}; },
         nullptr},
        {"beyond the capacity", true, -EINVAL,
         [&] { return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), trim_entry(2 * ss, cap - 1)}; },
         nullptr},
        {"wrapping", false, -EINVAL,
         [&] { return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000), write_entry(good, 2 * ss, ~0ull)}; },
         nullptr},
        {"write above 128 KiB", false, -EINVAL,
         [&] {
             return std::vector<vlx_atomic_entry>{write_entry(good, 8 * ss, 1000),
                                                  write_entry(big, VLX_ATOMIC_MAX_WRITE_BYTES + ss, 2000)};
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.info.persistent_trim = c.ptrim ? 1 : 0;
        const uint32_t at = next_packet();
        const uint64_t reserved = dev().sectors_in_flight;
        uint32_t bytes = 77;
        vmk_sim_log_clear();
        EXPECT_EQ(atomic(c.vec(), &bytes), c.want);
        EXPECT_EQ(bytes, 0u);
        ASSERT_EQ(flush(), 0);
        EXPECT_EQ(next_packet(), at) << "something was appended";
        EXPECT_EQ(dev().sectors_in_flight, reserved) << "space stayed reserved";
        ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(100, 16));
        ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(1000, 16));
        EXPECT_EQ(mapped_addr(1100), 0u);
        EXPECT_EQ(dev().atomic_pool->free_count, VLX_ATOMIC_POOL_CONTEXTS) << "the context went back";
    }
    log_.info.persistent_trim = 0;
    check_device();
}

// A vector needing more than one erase block's data capacity is refused,
// so that the note discarding it cut short names at most two erase blocks.
// This card's erase blocks hold more than 32 entries of 128 KiB: the
// format's end reserve is raised for the call until they do not, and the
// same vector is accepted once it is restored.
TEST_F(AtomicVectorTest, AVectorOfMoreThanAnEraseBlocksCapacityIsRefused)
{
    const uint32_t ss = payload_;
    const uint32_t per_write = VLX_ATOMIC_MAX_WRITE_BYTES / ss;
    const uint64_t packets = (uint64_t)VLX_ATOMIC_MAX_ENTRIES * per_write;
    uint8_t *big = bufs_.make(std::vector<uint8_t>(VLX_ATOMIC_MAX_WRITE_BYTES, 0x5C));
    std::vector<vlx_atomic_entry> v;
    for (uint32_t i = 0; i < VLX_ATOMIC_MAX_ENTRIES; i++)
        v.push_back(write_entry(big, VLX_ATOMIC_MAX_WRITE_BYTES, 4000 + (uint64_t)i * per_write));
    kelvane_format_geometry &fg = ch->format_geometry;
    const uint32_t saved = fg.end_reserve;
    const uint16_t eb = log_.tail;
    ASSERT_GE(vlx_log_eb_usable_packets(&log_, eb), packets);
    while (vlx_log_eb_usable_packets(&log_, eb) >= packets)
        fg.end_reserve += fg.packet_stride;
    const uint32_t at = next_packet();
    uint32_t bytes = 1;
    const int rc = atomic(v, &bytes);
    fg.end_reserve = saved;
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(flush(), 0);
    EXPECT_EQ(next_packet(), at);
    EXPECT_EQ(mapped_addr(4000), 0u);
    ASSERT_EQ(atomic(v, &bytes), 0);
    EXPECT_EQ(bytes, VLX_ATOMIC_MAX_ENTRIES * VLX_ATOMIC_MAX_WRITE_BYTES);
    std::vector<uint8_t> got;
    ASSERT_EQ(io(KVLX_BIO_READ, 4000 + 31ull * per_write, 8, &got), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(8 * ss, 0x5C));
    check_device();
}

// Refusals before the vector is looked at, and the in-kernel form's own.
TEST_F(AtomicVectorTest, RefusalsBeforeTheCopyAndOfTheInKernelForm)
{
    const uint32_t ss = payload_;
    uint8_t *good = bufs_.make(sectors(8, 3));
    const std::vector<vlx_atomic_entry> v = {write_entry(good, 8 * ss, 500)};
    uint32_t bytes = 5;
    // The control device's request: its vector pointer is never followed.
    EXPECT_EQ(vlx_atomic_write(&dev(), reinterpret_cast<const void *>(0x10), 1, &bytes,
                               VLX_ATOMIC_F_USER | VLX_ATOMIC_F_CONTROL),
              VLX_ATOMIC_UNSUPPORTED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(atomic(v, &bytes, 0, 0), 0);
    log_.info.atomic_writes = 0;
    EXPECT_EQ(atomic(v, &bytes), VLX_ATOMIC_UNSUPPORTED);
    log_.info.atomic_writes = 1;

    struct KCase {
        const char *name;
        vlx_atomic_kentry e;
        int want;
    };
    const KCase kcases[] = {
        {"flags 0", {reinterpret_cast<uint64_t>(good), 8ull * ss, 500, 0, 0}, -EINVAL},
        {"flags 3", {reinterpret_cast<uint64_t>(good), 8ull * ss, 500, 3, 0}, -EINVAL},
        {"length above 32 bits", {reinterpret_cast<uint64_t>(good), (1ull << 32) + ss, 500, 1, 0}, -EINVAL},
        {"a good write", {reinterpret_cast<uint64_t>(good), 8ull * ss, 500, 1, 0}, 0},
    };
    for (const KCase &c : kcases) {
        SCOPED_TRACE(c.name);
        bytes = 5;
        EXPECT_EQ(kvlx_handle_atomic(&dev(), &c.e, 1, &bytes, 0), c.want);
        EXPECT_EQ(bytes, c.want == 0 ? 8 * ss : 0u);
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(io(KVLX_BIO_READ, 500, 8, &got), 0);
    EXPECT_EQ(got, sectors(8, 3));
}

// Two writes and a trim land whole: the trim over sectors the first write
// covers leaves them unmapped, the output counts the write bytes.
TEST_F(AtomicVectorTest, AVectorOfWritesAndATrimLandsWhole)
{
    log_.info.persistent_trim = 1;
    const uint32_t ss = payload_;
    ASSERT_EQ(write_shadowed(300, sectors(8, 9)), 0);
    const std::vector<uint8_t> a = sectors(16, 4), b = sectors(24, 5);
    uint8_t *pa = bufs_.make(a), *pb = bufs_.make(b, 8); // b from an address 8 bytes into its page
    const std::vector<vlx_atomic_entry> v = {write_entry(pa, 16 * ss, 200), write_entry(pb + 8, 24 * ss, 260),
                                             trim_entry(8 * ss, 204)};
    uint32_t bytes = 0;
    ASSERT_EQ(atomic(v, &bytes), 0);
    EXPECT_EQ(bytes, 40 * ss);
    for (uint64_t i = 0; i < 16; i++)
        if (i < 4 || i >= 12)
            shadow_[200 + i].assign(a.begin() + i * ss, a.begin() + (i + 1) * ss);
    for (uint64_t i = 0; i < 24; i++)
        shadow_[260 + i].assign(b.begin() + i * ss, b.begin() + (i + 1) * ss);
    ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(190, 130));
}

// A vector whose completion cannot record it fails the log; so does a
// trim's. Later I/O gets -EIO.
class AtomicCompletionFailureTest : public AtomicVectorTest {
  protected:
    void fail_completion(bool vector)
    {
        log_.info.persistent_trim = 1;
        ASSERT_EQ(write_shadowed(0, sectors(8, 1)), 0);
        vlx_ra_bitmap *vmap = log_.vmap;
        log_.vmap = nullptr;
        const int before = log_failures();
        if (vector) {
            uint8_t *p = bufs_.make(sectors(8, 2));
            uint32_t bytes = 1;
            EXPECT_NE(atomic({write_entry(p, 8 * payload_, 40), trim_entry(4 * payload_, 0)}, &bytes), 0);
            EXPECT_EQ(bytes, 0u);
        } else {
            EXPECT_NE(trim(0, 4), 0);
        }
        log_.vmap = vmap;
        EXPECT_EQ(log_failures(), before + 1);
        EXPECT_EQ(last_log_failure_code(), VLX_LOG_FAIL_METADATA);
        std::vector<uint8_t> got;
        EXPECT_EQ(io(KVLX_BIO_READ, 0, 4, &got), -EIO);
        std::vector<uint8_t> d = sectors(4, 3);
        EXPECT_EQ(io(KVLX_BIO_WRITE, 80, 4, &d), -EIO);
    }
};

TEST_F(AtomicCompletionFailureTest, AVectorsFailsTheLog) { fail_completion(true); }
TEST_F(AtomicCompletionFailureTest, ATrimsFailsTheLog) { fail_completion(false); }

TEST(AtomicNoteTest, AnyLiveFollowsTheNamedEraseBlocksSequence)
{
    // Pure check of the note's entries against a log's erase-block table.
    vlx_log log{};
    vortel_channel ch{};
    ch.geometry.num_erase_blocks = 4;
    vlx_leb_state states[4]{};
    log.channel = &ch;
    log.states = states;
    states[2].seq = 17;
    states[2].func.state = VLX_LEB_FUNC_CLOSED;
    states[3].seq = 18;
    states[3].func.state = VLX_LEB_FUNC_WRITING;
    uint8_t note[VLX_ATOMIC_NOTE_BYTES] = {};
    vlx_put16(note + 10, 2);
    auto entry = [&](int i, uint64_t seq, uint16_t eb) {
        vlx_put64(note + 16 + 24 * i, seq);
        vlx_put16(note + 16 + 24 * i + 16, eb);
    };
    struct Case {
        const char *name;
        uint64_t seq0, seq1;
        uint16_t eb0, eb1;
        int32_t func3;
        int want;
    };
    const Case cases[] = {
        {"both still there", 17, 18, 2, 3, VLX_LEB_FUNC_WRITING, 1},
        {"only the second", 99, 18, 2, 3, VLX_LEB_FUNC_WRITING, 1},
        {"both reused", 16, 19, 2, 3, VLX_LEB_FUNC_WRITING, 0},
        {"the second erased", 99, 18, 2, 3, VLX_LEB_FUNC_ERASED, 0},
        {"erase block out of range", 17, 18, 9, 9, VLX_LEB_FUNC_WRITING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        entry(0, c.seq0, c.eb0);
        entry(1, c.seq1, c.eb1);
        states[3].func.state = c.func3;
        EXPECT_EQ(vlx_packets_any_live(&log, note), c.want);
    }
}

// A formatted log with persistent trim and atomic writes; a vector of two
// writes and a trim, cut at every card operation of its run.
class AtomicCutTest : public BioBench {
  protected:
    void formatted()
    {
        ftlbench::FormatRequest req;
        req.persistent_trim = 1;
        req.atomic_writes = 1;
        req.sectors = vlx_format_estimate_capacity(ch, 0) / 2;
        ASSERT_EQ(format(req), 0);
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(attach(0), 0);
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
    void TearDown() override
    {
        bufs_.clear();
        BioBench::TearDown();
    }
    static constexpr uint64_t kW1 = 1000, kW2 = 5000, kT = 3000, kN = 16;
    Buffers bufs_;
};

TEST_F(AtomicCutTest, ACutAtEveryOperationLeavesAllOrNoneAndNoneIsDiscardedForGood)
{
    ASSERT_NO_FATAL_FAILURE(formatted());
    const uint64_t before = operations();
    ASSERT_EQ(run(false), 0);
    const uint64_t ops = operations() - before;
    ASSERT_GE(ops, 1u);
    ASSERT_NO_FATAL_FAILURE(cut_and_attach());
    EXPECT_EQ(visible(), 1) << "the flushed vector survives a cut after its run";
    uint32_t discarded = 0;
    for (uint64_t n = 1; n <= ops + 1; n++) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(fresh_media());
        ASSERT_NO_FATAL_FAILURE(formatted());
        cut_at(n);
        run(true);
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(attach(0), 0);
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
        ASSERT_TRUE(quiesce());
        ASSERT_NO_FATAL_FAILURE(cut_and_attach());
        EXPECT_EQ(visible(), first) << "the second attach changed what is visible";
        ASSERT_NO_FATAL_FAILURE(expect_matches_shadow(9000, 8));
    }
    EXPECT_GT(discarded, 0u) << "no cut left a partial vector to discard";
}

} // namespace
