// The back half bound to a real channel with the engine's own front half
// (pool, submission, validation, channel failure) and its worker thread;
// only the card is fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "standins/media.h"
#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/vlx_params.h"
#include "vmk/mem.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"
#include "request_memory.h"

namespace {

std::atomic<int> g_packetized{0};
std::atomic<bool> g_card_finishes{true};
std::atomic<int> g_dma_stops{0};
vortel_channel *g_ch = nullptr;

// The fake card works as a card does: the packetizer writes the request's
// command words into the command ring, and the card runs them when the
// doorbell announces them (after the issue pass has put the request in its
// ring), then reports the streams done and raises its interrupt. It never
// finishes a request inside the packetizer call.
std::atomic<int> g_doorbells{0};
std::atomic<int> g_finished_in_packetize{0};

bool all_done(const kelvane_backhalf *bh)
{
    for (uint32_t k = 0; k < KELVANE_STREAM_COUNT; k++)
        if (bh->hw_done[k] != bh->hw_issued[k])
            return false;
    return true;
}

void card_packetize(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    uint32_t s = KELVANE_STREAM_BANK0 + r->bank % KELVANE_MAX_BANKS;
    r->stream_seq[s][1] = ++bh->hw_issued[s];
    r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = ++bh->hw_issued[KELVANE_STREAM_PKT_CMD];
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_PKT_CMD, 1u << 28);
    if (all_done(bh))
        g_finished_in_packetize++;
    g_packetized++;
}

void card_doorbell(vortel_channel *ch, uint32_t bytes)
{
    g_doorbells++;
    if (!g_card_finishes || bytes == 0)
        return;
    kelvane_backhalf *bh = kelvane_bh(ch);
    for (uint32_t k = 0; k < KELVANE_STREAM_COUNT; k++)
        bh->hw_done[k] = bh->hw_issued[k];
    // The interrupt: completions pending, the worker woken.
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, &ch->flags);
    kelvane_worker_wake(ch);
}

class PipelineTest : public VmkHostTest {
  protected:
    int clock_mode() const override { return VMK_SIM_CLOCK_REAL; }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(memory_.start(256u << 20, 32));
        kelvane_set_media_ops(&kelvane_standin_media_ops);
        g_packetized = 0;
        g_doorbells = 0;
        g_finished_in_packetize = 0;
        g_card_finishes = true;
        g_dma_stops = 0;

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        g_ch = ch;
        kelvane_channel_geometry &g = ch->geometry;
        g.num_erase_blocks = 64;
        g.planes = 1;
        g.banks = 2;
        g.data_pads = 4;
        g.total_pads = 4;
        g.page_slots = 16;
        g.ecc_align_unit = 8;
        g.max_transfer = 1u << 20;
        g.ecc_chunk_size = 512;
        g.ecc_chunk_size_raw = 544;
        ch->bus_name = "vxc3";
        ch->node = -1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, 4096));
        kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);

        kelvane_bh_front_ops(&ops_);
        ops_.packetize = card_packetize;
        ops_.doorbell = card_doorbell;
        ops_.dma_stop = [](vortel_channel *) { g_dma_stops++; };
        ASSERT_EQ(kelvane_bh_bind(&bh_, ch, &ops_), 0);
        ASSERT_EQ(kelvane_worker_start(ch), 0);
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        kelvane_worker_stop(ch);
        kelvane_bh_unbind(&bh_);
        RequestMemory::channel_down(ch);
        ch_.reset();
        g_ch = nullptr;
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        VmkHostTest::TearDown();
    }

    template <typename P>
    static bool wait_for(P pred)
    {
        for (int i = 0; i < 3000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }

    vortel_channel *ch = nullptr;
    std::unique_ptr<vortel_channel> ch_;
    kelvane_bh_ops ops_{};
    kelvane_backhalf bh_{};
    RequestMemory memory_;
};

TEST_F(PipelineTest, SynchronousErasesCompleteThroughTheWorker)
{
    const uint32_t free_before = ch->pool.free_count;
    for (uint16_t eb = 1; eb <= 5; eb++)
        EXPECT_EQ(0, kelvane_erase_sync(ch, eb, nullptr, 0)) << eb;
    EXPECT_EQ(5, g_packetized.load());
    EXPECT_GE(g_doorbells.load(), 5) << "each request reached the card through the doorbell";
    EXPECT_EQ(0, g_finished_in_packetize.load());
    EXPECT_EQ(free_before, ch->pool.free_count) << "every request went back to the pool";
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        EXPECT_EQ(ch->res.limit[k], ch->res.available[k] + ch->res.returned[k]) << kelvane_resource_name(k);
    EXPECT_EQ(5u, bh_.type_stats[KELVANE_REQ_ERASE][KELVANE_TS_COMPLETIONS]);
}

TEST_F(PipelineTest, InvalidRequestFailsWithoutReachingTheCard)
{
    EXPECT_EQ(-22, kelvane_erase_sync(ch, 200, nullptr, 0)); // not in the map
    EXPECT_EQ(0, g_packetized.load());
}

TEST_F(PipelineTest, ChannelFailingWhileACallerWaitsEndsTheWaitWithMinusFive)
{
    g_card_finishes = false;
    std::atomic<int> result{1};
    std::thread caller([&] { result = kelvane_erase_sync(ch, 4, nullptr, 0); });
    EXPECT_TRUE(wait_for([] { return g_packetized.load() == 1; }));
    EXPECT_EQ(1, result.load()) << "the card has not finished";
    kelvane_channel_fail(ch, 0);
    EXPECT_TRUE(wait_for([&] { return result.load() != 1; }));
    caller.join();
    EXPECT_EQ(-5, result.load());
    EXPECT_GE(g_dma_stops.load(), 1);
    EXPECT_NE((size_t)-1, vmk_sim_log_find("<6>vlxinf vxc3: failed 1 requests from bad state\n", 0));
    EXPECT_EQ(-12, kelvane_erase_sync(ch, 4, nullptr, 0)) << "a bad channel hands out no requests";
}

} // namespace
