// A host write of a sector racing with the groomer's move of the sector's
// old copy, one interleaving per test (placed with held completions and the
// groomer's seam points): the host's data wins in memory, after a clean
// detach and attach, and after a power cut and the rebuild's scan, which
// keeps the newest copy in the log; the validity invariant holds throughout.
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "ftl_device.h"
#include "ftl_rig_test.h"

namespace {

class GroomRaceTest;
GroomRaceTest *g_test = nullptr;

class GroomRaceTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // One bank: erase blocks of half the packets, so that a
    // whole block is written and groomed quickly.
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.banks = 1;
        return c;
    }
    static constexpr uint64_t kHost = 1000; // first sector of the host's write
    static constexpr uint64_t kHostLen = 8;

    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        g_test = this;
        n_ = vlx_log_eb_packets(&log_, first_eb_) + 64;
        ASSERT_NO_FATAL_FAILURE(put(0, n_, 1));
        ASSERT_EQ(flush(), 0);
        victim_ = first_eb_;
        ASSERT_NE(append_point().eb, victim_);
        host_ = sectors(kHostLen, 99);
    }
    void TearDown() override
    {
        set_groomer_hook(nullptr);
        g_test = nullptr;
        FtlRigTest::TearDown();
    }

    static void hook(vlx_groomer *g, int point)
    {
        if (g_test != nullptr && g_test->on_hook)
            g_test->on_hook(g, point);
    }

    void put(uint64_t first, uint64_t n, unsigned seed)
    {
        for (uint64_t s = first; s < first + n; s += 64) {
            const uint64_t k = std::min<uint64_t>(64, first + n - s);
            const auto data = sectors(k, seed + (unsigned)s);
            ASSERT_EQ(write(s, data), 0) << "sector " << s;
            remember(s, data);
        }
    }
    void remember(uint64_t first, const std::vector<uint8_t> &data)
    {
        for (uint64_t i = 0; i < data.size() / payload_; i++)
            shadow_[first + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
    }
    void expect_data(const char *when)
    {
        SCOPED_TRACE(when);
        std::vector<uint8_t> got;
        ASSERT_EQ(read(0, n_, &got), 0);
        for (uint64_t s = 0; s < n_; s++)
            ASSERT_EQ(0, std::memcmp(&got[s * payload_], shadow_[s].data(), payload_)) << "sector " << s;
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
    template <typename P> static bool soon(P pred)
    {
        for (int i = 0; i < 120000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }
    bool reclaimed(uint16_t eb)
    {
        return soon([&] {
            vlx_groomer *g = log_.gc != nullptr ? log_.gc->groomers[0] : nullptr;
            return func(eb) == VLX_LEB_FUNC_ERASED && g != nullptr && KVLX_LOAD(&g->eb) == VLX_NO_EB;
        });
    }
    // The slot of the ring holding the victim's packet of a sector, or -1.
    int32_t slot_of(vlx_groomer *g, uint64_t sector)
    {
        for (uint32_t i = g->next_write_slot; i != g->first_free_slot; i = (i + 1) % g->slots)
            if (g->slot[i].key == sector && g->slot[i].opcode == 0x90)
                return (int32_t)i;
        return -1;
    }

    // The host's data in memory, after a clean detach and attach, and after
    // a cut and the rebuild.
    void expect_host_wins()
    {
        remember(kHost, host_);
        ASSERT_NO_FATAL_FAILURE(expect_data("in memory"));
        ASSERT_EQ(detach(0), 0);
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(attach(0), 0);
        ASSERT_NO_FATAL_FAILURE(expect_data("after a clean detach and attach"));
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
        detach_gc();
        cut_at(1ull << 40); // the reopen takes the power away
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(attach(VLX_REBUILD_FORCE_RESCAN), 0);
        ASSERT_NO_FATAL_FAILURE(expect_data("after the rebuild's scan"));
    }

    std::function<void(vlx_groomer *, int)> on_hook;
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
    std::vector<uint8_t> host_;
    uint64_t n_ = 0;
    uint16_t victim_ = 0;
};

TEST_F(GroomRaceTest, AHostWriteInFlightWhileTheBatchIsBuiltCutsTheRun)
{
    // Submitted as the groomer starts building the batch, its completion
    // held until the batch is queued.
    std::atomic<Write *> w{nullptr};
    on_hook = [&](vlx_groomer *g, int point) {
        if (point != VLX_GRM_HOOK_BUILD || w.load() != nullptr || slot_of(g, kHost) < 0)
            return;
        hold_next_appends(1);
        int rc = 0;
        w = submit_write(kHost, host_, &rc);
        EXPECT_EQ(rc, 0);
    };
    set_groomer_hook(hook);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, victim_), 0);
    ASSERT_TRUE(soon([&] {
        vlx_groomer *g = log_.gc->groomers[0];
        vortel_spin_lock_irqsave(&g->lock);
        const uint64_t issued = g->writes_issued;
        vortel_spin_unlock_irqrestore(&g->lock);
        return w.load() != nullptr && held_requests() == 1 && issued > 0;
    }));
    release_held_requests();
    ASSERT_EQ(wait_write(w.load()), 0);
    ASSERT_TRUE(reclaimed(victim_));
    set_groomer_hook(nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_host_wins());
}

TEST_F(GroomRaceTest, AHostWriteCompletingWhileItsSlotIsQueuedMarksTheSlotStale)
{
    std::atomic<int> stale{-1};
    on_hook = [&](vlx_groomer *g, int point) {
        if (point != VLX_GRM_HOOK_BUILD || stale.load() != -1)
            return;
        const int32_t i = slot_of(g, kHost);
        if (i < 0)
            return;
        stale = 0;
        EXPECT_EQ(write(kHost, host_), 0);
        vortel_spin_lock_irqsave(&g->lock);
        stale = g->slot[i].skip != 0 ? 1 : 0;
        vortel_spin_unlock_irqrestore(&g->lock);
    };
    set_groomer_hook(hook);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, victim_), 0);
    ASSERT_TRUE(reclaimed(victim_));
    set_groomer_hook(nullptr);
    EXPECT_EQ(stale.load(), 1) << "the host's completion marked the queued slot stale";
    ASSERT_NO_FATAL_FAILURE(expect_host_wins());
}

TEST_F(GroomRaceTest, AHostWriteSubmittedAfterTheCutLandsAfterTheBatchAndKeepsItsMapping)
{
    std::atomic<Write *> w{nullptr};
    on_hook = [&](vlx_groomer *g, int point) {
        if (point != VLX_GRM_HOOK_QUEUED || w.load() != nullptr || slot_of(g, kHost) >= 0)
            return;
        // The batch carrying the sector's old copy is queued, its issue hold
        // still taken: the host's write queues behind it.
        int rc = 0;
        w = submit_write(kHost, host_, &rc);
        EXPECT_EQ(rc, 0);
    };
    set_groomer_hook(hook);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, victim_), 0);
    ASSERT_TRUE(soon([&] { return w.load() != nullptr; }));
    ASSERT_EQ(wait_write(w.load()), 0);
    ASSERT_TRUE(reclaimed(victim_));
    set_groomer_hook(nullptr);
    // The moved neighbour came with the same batch: the host's copy is the
    // later one in the log, so a scan keeps it.
    const uint64_t host_pos = vlx_packet_addr_position(&log_, mapped_addr(kHost));
    const uint64_t moved_pos = vlx_packet_addr_position(&log_, mapped_addr(kHost - 1));
    EXPECT_GT(host_pos, moved_pos);
    ASSERT_NO_FATAL_FAILURE(expect_host_wins());
}

TEST_F(GroomRaceTest, AHostWriteCompletingAfterTheReadAndBeforeTheSubmissionCutsTheRun)
{
    // The victim's packets are read and classified; the host's write is
    // submitted and completes before the groomer builds and queues its
    // batch, so the batch must leave the sector's old copy behind.
    std::atomic<bool> done{false};
    std::atomic<int> carried{0};
    on_hook = [&](vlx_groomer *g, int point) {
        if (point == VLX_GRM_HOOK_BUILD && !done.load() && slot_of(g, kHost) >= 0) {
            int rc = 0;
            Write *w = submit_write(kHost, host_, &rc);
            EXPECT_NE(w, nullptr);
            if (w != nullptr) {
                EXPECT_EQ(wait_write(w), 0);
            }
            done = true;
            return;
        }
        if (point != VLX_GRM_HOOK_QUEUED)
            return;
        // The worker unlinks completed writes under the groomer's lock.
        vortel_spin_lock_irqsave(&g->lock);
        for (vlx_list_node *l = g->writes.next; l != &g->writes; l = l->next) {
            auto *wc = VLX_CONTAINER_OF(l, vlx_groom_write_ctx, link);
            for (uint32_t i = wc->start; i != wc->end; i = g->slot[i].next_run_copy) {
                const uint64_t k = g->slot[i].key;
                const uint32_t len = vlx_groomer_ring_dist(g, i, g->slot[i].next_run_copy);
                if (!g->slot[i].skip_copy && k < kHost + kHostLen && k + len > kHost)
                    carried++;
            }
        }
        vortel_spin_unlock_irqrestore(&g->lock);
    };
    set_groomer_hook(hook);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, victim_), 0);
    ASSERT_TRUE(soon([&] { return done.load(); }));
    ASSERT_TRUE(reclaimed(victim_));
    set_groomer_hook(nullptr);
    EXPECT_EQ(carried.load(), 0) << "no batch carried the replaced copy";
    ASSERT_NO_FATAL_FAILURE(expect_host_wins());
}

} // namespace
