// The groomer's ditching over a cache-format data device of the FTL bench:
// a victim taken as one of the oldest blocks has its clean packets dropped
// instead of copied (they leave the map and their storage unit's usage),
// its dirty ones moved with their state; a packet found dirty when it is to
// be dropped is moved instead; a unit below its reserved minimum keeps its
// clean packets; a failed removal fails the log.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vsu.h"
#include "ftl_device.h"
#include "vmk/sim.h"
#include "ftl_rig_test.h"

namespace {

constexpr uint8_t kClean = 2, kDirty = 7;

class GroomDitchTest : public FtlRigTest<ftlbench::CacheFtlDevice> {
  protected:
    // One bank: erase blocks of half the packets, groomed quickly.
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.banks = 1;
        return c;
    }
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        // Room for a unit's reserved minimum above what the tests write.
        dev().log.info.sector_count = 1ull << 36;
        ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    }
    void TearDown() override
    {
        set_groomer_hook(nullptr);
        g_self = nullptr;
        vlx_vsu_table_destroy(&dev());
        FtlRigTest::TearDown();
    }
    void client_down() override
    {
        vlx_vsu_table_destroy(&dev());
        CacheFtlDevice::client_down();
    }

    // The unit of sectors [0, length) with its reserved minimum.
    vlx_vsu *make_unit(uint64_t length, uint64_t minimum)
    {
        split_ = length;
        vlx_vsu_create_req req{};
        std::memcpy(req.type, vlx_vsu_type_2, 16);
        req.uuid[0] = 1;
        req.length = length;
        req.phys_min = minimum;
        req.phys_max = 1ull << 30;
        vlx_vsu *u = nullptr;
        EXPECT_EQ(vlx_vsu_create(&dev(), &req, &u), 0);
        EXPECT_EQ(u != nullptr ? u->base : 1u, 0u);
        return u;
    }
    // A sector halfway through the victim, inside one of its runs of 64.
    uint64_t inside_a_run() { return ((vlx_log_eb_packets(&log_, first_eb_) / 2) & ~63ull) + 40; }
    static uint64_t usage(vlx_vsu *u)
    {
        uint64_t n = ~0ull;
        vlx_vsu_get_usage(u, &n, nullptr, nullptr);
        return n;
    }

    // The first erase block filled and closed, sectors [0, n) in runs of
    // 64, the runs from `dirty_from` to `dirty_to` written dirty, the rest
    // clean; each sector's data remembered. A write does not cross the end
    // of a unit (split_): its two pieces land one after the other.
    void fill_victim(uint64_t dirty_from, uint64_t dirty_to, unsigned seed)
    {
        const uint64_t n = vlx_log_eb_packets(&log_, first_eb_) + 64;
        for (uint64_t s = 0; s < n;) {
            uint64_t k = std::min<uint64_t>(64 - s % 64, n - s);
            if (s < split_ && split_ < s + k)
                k = split_ - s;
            write_flags_ = s >= dirty_from && s < dirty_to ? KVLX_BIO_F_CACHE_DIRTY : 0;
            const auto data = sectors(k, seed + (unsigned)s);
            ASSERT_EQ(write(s, data), 0) << "sector " << s;
            for (uint64_t i = 0; i < k; i++)
                shadow_[s + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
            s += k;
        }
        write_flags_ = KVLX_BIO_F_CACHE_DIRTY;
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&groomer()->eb) == VLX_NO_EB; }));
        victim_ = first_eb_;
        ASSERT_NE(append_point().eb, victim_);
        for (const auto &[sector, bytes] : shadow_) {
            const uint64_t a = mapped_addr(sector);
            if (a != 0 && vlx_paddr_eb(&log_, a) == victim_)
                in_victim_.insert(sector);
        }
        ASSERT_FALSE(in_victim_.empty());
    }
    // The cache state of the packet a sector maps to.
    uint8_t state_of(uint64_t sector)
    {
        const uint64_t a = mapped_addr(sector);
        uint8_t v = 0xFF;
        EXPECT_EQ(vlx_cstate_read(&log_, vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a), 1, &v), 0);
        return v;
    }
    // The sector's packet turned to `state` where it lies, the counters
    // with it.
    void set_state(uint64_t sector, uint8_t state)
    {
        const uint64_t a = mapped_addr(sector);
        const uint16_t eb = vlx_paddr_eb(&log_, a);
        const uint32_t packet = vlx_paddr_packet(&log_, a);
        vlx_mblk *b = nullptr;
        ASSERT_EQ(vlx_cstate_get_block(&b, &log_, eb, packet / VLX_CSTATE_PER_BLOCK, 0), 0);
        uint8_t *st = static_cast<uint8_t *>(vlx_mblk_data(b));
        const uint32_t pos = packet % VLX_CSTATE_PER_BLOCK;
        vlx_leb_state *s = &states_[eb];
        vortel_spin_lock_irqsave(&s->bitmap_lock);
        const uint8_t old = vlx_cstate_get(st, pos);
        uint8_t &byte = st[pos / 2];
        byte = (pos & 1) != 0 ? (uint8_t)((byte & 0x0F) | (state << 4)) : (uint8_t)((byte & 0xF0) | state);
        vlx_mblk_mark_dirty(b);
        s->cache_age[old]--;
        s->cache_age[state]++;
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        vortel_spin_lock_irqsave(&log_.counter_lock);
        log_.cache_age_total[old]--;
        log_.cache_age_total[state]++;
        vortel_spin_unlock_irqrestore(&log_.counter_lock);
        vlx_mblk_put(&log_.mblk, b);
    }

    // The victim queued as one of the oldest blocks and groomed to its end.
    void groom_as_oldest()
    {
        ASSERT_EQ(vlx_gc_queue_groom(&log_, victim_, VLX_GROOM_REASON_OLDEST), 0);
        vlx_gc_kick_groomer(log_.gc);
    }
    bool reclaimed()
    {
        soon([&] {
            return log_failures() != 0 ||
                   (func(victim_) == VLX_LEB_FUNC_ERASED && KVLX_LOAD(&groomer()->eb) == VLX_NO_EB);
        });
        EXPECT_EQ(log_failures(), 0);
        return func(victim_) == VLX_LEB_FUNC_ERASED && KVLX_LOAD(&groomer()->eb) == VLX_NO_EB;
    }
    // Grooming a whole block takes a while under the sanitizers.
    template <typename P> static bool soon(P pred)
    {
        for (int i = 0; i < 120000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }
    vlx_groomer *groomer() { return log_.gc->groomers[0]; }

    // Runs `f` once, on the groomer's thread, at the first hook `point` of
    // the victim: before the first batch is built (its first runs are read
    // and classified), or before the first clean packets are dropped.
    void at_first(int point, std::function<void()> f)
    {
        g_self = this;
        hook_point_ = point;
        on_hook_ = std::move(f);
        set_groomer_hook([](vlx_groomer *g, int at) {
            GroomDitchTest *t = g_self;
            if (t == nullptr || at != t->hook_point_ || g->eb != t->victim_ || !t->on_hook_)
                return;
            std::function<void()> f = std::move(t->on_hook_);
            t->on_hook_ = nullptr;
            f();
        });
    }

    // What the groomer left: the sectors in `dropped` unmapped and reading
    // zeros, every other sector reading its data from outside the victim.
    void expect_after(const std::set<uint64_t> &dropped)
    {
        const std::vector<uint8_t> zeros(payload_, 0);
        for (const auto &[sector, bytes] : shadow_) {
            std::vector<uint8_t> got;
            ASSERT_EQ(read(sector, 1, &got), 0) << sector;
            if (dropped.count(sector) != 0) {
                ASSERT_EQ(mapped_addr(sector), 0u) << "sector " << sector << " dropped";
                ASSERT_EQ(got, zeros) << "sector " << sector;
                continue;
            }
            ASSERT_NE(mapped_addr(sector), 0u) << "sector " << sector;
            ASSERT_NE(vlx_paddr_eb(&log_, mapped_addr(sector)), victim_) << "sector " << sector;
            ASSERT_EQ(got, bytes) << "sector " << sector;
        }
    }

    static GroomDitchTest *g_self;
    std::function<void()> on_hook_;
    int hook_point_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
    std::set<uint64_t> in_victim_;
    uint16_t victim_ = VLX_NO_EB;
    uint64_t split_ = ~0ull;
};
GroomDitchTest *GroomDitchTest::g_self = nullptr;

// Clean packets leave the map and their unit's usage; dirty ones are
// copied and stay dirty where they land. The unit ends inside a run of
// clean sectors: the piece past it (no unit) is dropped too, and the
// accounting goes to the unit only for its own sectors.
TEST_F(GroomDitchTest, CleanPacketsOfAnOldestVictimAreDroppedAndDirtyOnesMoveWithTheirState)
{
    const uint64_t unit_end = inside_a_run();
    vlx_vsu *unit = make_unit(unit_end, 0);
    ASSERT_NE(unit, nullptr);
    ASSERT_NO_FATAL_FAILURE(fill_victim(256, 512, 1));
    std::set<uint64_t> dropped, dirty;
    for (uint64_t s : in_victim_)
        (s >= 256 && s < 512 ? dirty : dropped).insert(s);
    ASSERT_EQ(dirty.size(), 256u);
    ASSERT_GT(*dropped.rbegin(), unit_end) << "the premise: clean sectors past the unit";
    for (uint64_t s : dirty)
        ASSERT_EQ(state_of(s), kDirty);
    const uint64_t in_unit = (uint64_t)std::count_if(dropped.begin(), dropped.end(), [&](uint64_t s) {
        return s < unit_end;
    });
    const uint64_t used = usage(unit);
    ASSERT_EQ(used, unit_end);
    const uint32_t valid = states_[victim_].valid;
    const uint64_t copied = log_.copied_bytes;

    ASSERT_NO_FATAL_FAILURE(groom_as_oldest());
    ASSERT_TRUE(reclaimed()) << "valid left " << states_[victim_].valid;
    EXPECT_EQ(log_failures(), 0);
    EXPECT_EQ(log_.copied_bytes - copied, (uint64_t)(valid - dropped.size()) * payload_)
        << "only what was not dropped is copied";
    EXPECT_EQ(log_.release_stats->ditch[kClean], dropped.size());
    EXPECT_EQ(usage(unit), used - in_unit) << "the unit's usage drops by its sectors removed";
    uint64_t discarded = 0;
    ASSERT_EQ(vlx_vsu_get_discarded(unit, &discarded), 0);
    EXPECT_EQ(discarded, in_unit);
    ASSERT_NO_FATAL_FAILURE(expect_after(dropped));
    for (uint64_t s : dirty)
        ASSERT_EQ(state_of(s), kDirty) << "sector " << s << " keeps its state where it moved";
    EXPECT_EQ(vlx_destager_dirty_count(&log_), 256u);
    check_device();
}

// Between the read of a packet's state and the removal of its mapping the
// sector turns dirty: where it lies, or by a host write of new data that
// was in flight when the run was built and completes just before the
// removal. The removal looks again under the map's lock: the dirty data
// stays, moved by the groomer or as the host wrote it; the clean packets
// around go.
struct DirtyCase {
    const char *name;
    bool host_write;
};
class GroomDitchRecheck : public GroomDitchTest, public ::testing::WithParamInterface<DirtyCase> {};

TEST_P(GroomDitchRecheck, APacketFoundDirtyWhenItIsToBeDroppedIsKept)
{
    const bool host_write = GetParam().host_write;
    ASSERT_NO_FATAL_FAILURE(fill_victim(~0ull, ~0ull, 2));
    const uint64_t target = *in_victim_.begin() + 1;
    ASSERT_EQ(state_of(target), kClean);
    const auto again = sectors(1, 99);
    // The host's write is submitted once the victim's first runs are
    // classified, held by the card until the groomer is about to drop them.
    Write *w = nullptr;
    if (host_write) {
        at_first(VLX_GRM_HOOK_BUILD, [&] {
            // The card holds the next command it completes: the groomer's
            // reads still out complete first (it launches none meanwhile).
            ASSERT_TRUE(eventually([&] {
                vlx_groomer *g = groomer();
                vortel_spin_lock_irqsave(&g->lock);
                const bool idle = vlx_list_empty(&g->reads);
                vortel_spin_unlock_irqrestore(&g->lock);
                return idle;
            }));
            hold_next_appends(1);
            int rc = 0;
            w = submit_write(target, again, &rc);
            ASSERT_NE(w, nullptr) << rc;
            ASSERT_TRUE(eventually([&] { return held_requests() == 1; }));
            shadow_[target] = again;
            at_first(VLX_GRM_HOOK_DITCH, [&] {
                EXPECT_EQ(vlx_paddr_eb(&log_, mapped_addr(target)), victim_) << "the premise: the write is held";
                release_held_requests();
                EXPECT_EQ(wait_write(w), 0);
                EXPECT_NE(vlx_paddr_eb(&log_, mapped_addr(target)), victim_) << "the premise: the write is in";
                EXPECT_EQ(groomer()->slot[groomer()->next_write_slot].key, *in_victim_.begin())
                    << "the premise: the run to drop starts before the target";
            });
        });
    } else {
        at_first(VLX_GRM_HOOK_DITCH, [&] { set_state(target, kDirty); });
    }
    ASSERT_NO_FATAL_FAILURE(groom_as_oldest());
    ASSERT_TRUE(reclaimed()) << "valid left " << states_[victim_].valid;
    EXPECT_TRUE(on_hook_ == nullptr) << "the hook ran";
    std::set<uint64_t> dropped = in_victim_;
    dropped.erase(target);
    ASSERT_NO_FATAL_FAILURE(expect_after(dropped));
    EXPECT_EQ(state_of(target), kDirty);
    EXPECT_EQ(log_.release_stats->ditch[kClean], dropped.size());
    check_device();
}

INSTANTIATE_TEST_SUITE_P(Ditching, GroomDitchRecheck,
                         ::testing::Values(DirtyCase{"TurnedDirtyWhereItLies", false},
                                           DirtyCase{"WrittenAgainDirtyByTheHost", true}),
                         [](const ::testing::TestParamInfo<DirtyCase> &i) { return std::string(i.param.name); });

// A unit below its reserved minimum keeps its clean packets: they are
// copied; sectors past it, in no unit, are dropped.
TEST_F(GroomDitchTest, AUnitBelowItsReservedMinimumKeepsItsCleanPackets)
{
    const uint64_t unit_end = inside_a_run();
    vlx_vsu *unit = make_unit(unit_end, 1ull << 20);
    ASSERT_NE(unit, nullptr);
    ASSERT_NO_FATAL_FAILURE(fill_victim(~0ull, ~0ull, 3));
    ASSERT_FALSE(vlx_vsu_reserve_reached(&dev(), 0));
    std::set<uint64_t> dropped;
    for (uint64_t s : in_victim_)
        if (s >= unit_end)
            dropped.insert(s);
    ASSERT_FALSE(dropped.empty());
    const uint32_t valid = states_[victim_].valid;
    const uint64_t copied = log_.copied_bytes;

    ASSERT_NO_FATAL_FAILURE(groom_as_oldest());
    ASSERT_TRUE(reclaimed()) << "valid left " << states_[victim_].valid;
    EXPECT_EQ(log_failures(), 0);
    EXPECT_EQ(log_.copied_bytes - copied, (uint64_t)(valid - dropped.size()) * payload_);
    EXPECT_EQ(usage(unit), unit_end) << "nothing of the unit removed";
    ASSERT_NO_FATAL_FAILURE(expect_after(dropped));
    for (uint64_t s = 0; s < unit_end; s++)
        ASSERT_EQ(state_of(s), kClean) << "sector " << s << " moved clean";
    check_device();
}

// A removal that fails (the victim's cache states are gone when the map is
// to be changed) fails the log with the metadata code and its line, and
// the writing ends: nothing of the victim leaves the map.
TEST_F(GroomDitchTest, AFailedRemovalFailsTheLog)
{
    ASSERT_NO_FATAL_FAILURE(fill_victim(~0ull, ~0ull, 4));
    at_first(VLX_GRM_HOOK_BUILD, [&] {
        for (uint32_t c = 0; c < vlx_cstate_chunks_per_eb(&log_); c++)
            EXPECT_EQ(vlx_mblk_release_number(&log_.mblk, vlx_cstate_block_number(&log_, victim_, c)), 0);
    });
    ASSERT_NO_FATAL_FAILURE(groom_as_oldest());
    ASSERT_TRUE(eventually([&] { return log_failures() == 1; }));
    EXPECT_EQ(last_log_failure_code(), 7);
    const std::string prefix = std::string("<3>vlxerr ") + vortel_channel_bus_name(ch) +
                               ": Groomer failed to ditch sectors for range start ";
    EXPECT_EQ(logged("Groomer failed to ditch sectors"), 1u);
    const size_t at = vmk_sim_log_find(prefix.c_str(), 0);
    ASSERT_NE(at, (size_t)-1);
    char line[512];
    vmk_sim_log_get(at, line, sizeof(line));
    unsigned long start = 1, len = 0;
    int rc = 0;
    ASSERT_EQ(std::sscanf(line + prefix.size(), "%lu len %lu (%d)", &start, &len, &rc), 3) << line;
    EXPECT_EQ(start, *in_victim_.begin());
    EXPECT_GT(len, 0u);
    EXPECT_EQ(rc, -ENOENT);
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&groomer()->eb) == VLX_NO_EB; }));
    for (uint64_t s : in_victim_)
        ASSERT_EQ(vlx_paddr_eb(&log_, mapped_addr(s)), victim_) << "sector " << s;
    EXPECT_EQ(log_.release_stats->ditch[kClean], 0u);
}

} // namespace
