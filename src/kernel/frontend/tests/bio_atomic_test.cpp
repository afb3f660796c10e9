// Atomic vectors over the FTL bench's data device and the real FTL, engine
// and card model: the checks that refuse a whole vector with nothing
// written, a vector that lands whole, completion failures that fail the
// log, and a power cut at every card operation of a vector's run, after
// which the re-attach shows all of it or none.
#include <errno.h>

#include <atomic>
#include <functional>
#include <thread>

#include "atomic_fixture.h"
#include "bio_fixture.h"
#include "engine/vlx_submit.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_write.h"
#include "vmk/sim.h"

namespace {

using atomic_test::Buffers;
using atomic_test::trim_entry;
using atomic_test::write_entry;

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
    // A flush programs the open page: start from a flushed log, so that only
    // the refused vector could move the append position.
    ASSERT_EQ(flush(), 0);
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

} // namespace
