// The back half bound to a real channel with the engine's own front half
// (pool, submission, validation, channel failure), its worker thread and
// its interrupt path, over a card model. Only the packetizer is a stand-in:
// it emits the erase's NAND commands, which the card runs when the doorbell
// announces them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "card_channel.h"
#include "packetize_seam.h"
#include "media/kelvane_media_ops.h"
#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_nand_cmd.h"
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
    if (r->type == KELVANE_REQ_ERASE)
        kelvane_check_erase_resources(ch, r, r->addr_eb);
    if (all_done(kelvane_bh(ch)))
        g_finished_in_packetize++;
    g_packetized++;
}

class PipelineTest : public VmkHostTest {
  protected:
    int clock_mode() const override { return VMK_SIM_CLOCK_REAL; }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        vmk_sim_pci_reset();
        ASSERT_NO_FATAL_FAILURE(memory_.start(256u << 20, 32));
        kelvane_set_media_ops(&kelvane_media_layer_ops);
        g_packetized = 0;
        g_finished_in_packetize = 0;

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        g.num_erase_blocks = 64;
        g.planes = 1;
        g.banks = 2;
        g.data_pads = 4;
        g.total_pads = 4;
        g.module_width_pads = 8;
        g.page_slots = 16;
        g.ecc_align_unit = 8;
        g.max_transfer = 1u << 20;
        g.ecc_chunk_size = 512;
        g.ecc_chunk_size_raw = 544;
        ch->bus_name = "vxc3";
        ch->node = -1;
        ch->bank_shift = 1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, 4096));

        kelvane_packetize_hook = card_packetize;
        ASSERT_NO_FATAL_FAILURE(card_.up(ch));
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        card_.down();
        kelvane_packetize_hook = nullptr;
        if (ch != nullptr)
            RequestMemory::channel_down(ch);
        ch_.reset();
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        vmk_sim_pci_reset();
        VmkHostTest::TearDown();
    }

    template <typename P>
    static bool wait_for(P pred)
    {
        for (int i = 0; i < 30000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }

    // Doorbell writes the card took from the window.
    size_t doorbells()
    {
        size_t n = 0;
        const uint64_t off = card::CardModel::block_offset(0, card::CardModel::Block::Dma, KELVANE_REG_CMD_DOORBELL);
        for (auto &w : card_.model().register_writes())
            n += w.source == card::WriteSource::Window && w.offset == off;
        return n;
    }

    // Erases of blocks first .. first + n - 1 queued under an issue hold and
    // released together: the worker issues them in one pass, as a block
    // layer's plug has it do.
    std::vector<vortel_ioctx *> held_erases(uint16_t first, uint16_t n)
    {
        std::vector<vortel_ioctx *> io;
        kelvane_issue_hold(ch);
        for (uint16_t eb = first; eb < first + n; eb++) {
            vortel_ioctx *x = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
            kelvane_request *r = x->request;
            r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
            r->type = KELVANE_REQ_ERASE;
            vortel_request_set_address(r, kelvane_chan_addr(0, eb, 0));
            r->size = 0;
            vortel_request_enqueue(r);
            io.push_back(x);
        }
        kelvane_issue_release(ch);
        return io;
    }

    // Index in the card's window-write log of the last write of `value` to
    // the event-hold register, or -1.
    long last_hold_write(uint32_t value)
    {
        const uint64_t off = card::CardModel::block_offset(0, card::CardModel::Block::Intr, KELVANE_REG_EVT_HOLD);
        long at = -1, i = 0;
        for (auto &w : card_.model().register_writes()) {
            if (w.source == card::WriteSource::Window && w.offset == off && w.value == value)
                at = i;
            i++;
        }
        return at;
    }

    vortel_channel *ch = nullptr;
    std::unique_ptr<vortel_channel> ch_;
    CardChannel card_;
    RequestMemory memory_;
};

TEST_F(PipelineTest, SynchronousErasesCompleteThroughTheWorker)
{
    const uint32_t free_before = ch->pool.free_count;
    for (uint16_t eb = 1; eb <= 5; eb++)
        EXPECT_EQ(0, kelvane_erase_sync(ch, eb, nullptr, 0)) << eb;
    EXPECT_EQ(5, g_packetized.load());
    EXPECT_GE(doorbells(), 5u) << "each request reached the card through the doorbell";
    EXPECT_EQ(0, g_finished_in_packetize.load());
    EXPECT_EQ(free_before, ch->pool.free_count) << "every request went back to the pool";
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        EXPECT_EQ(ch->res.limit[k], ch->res.available[k] + ch->res.returned[k]) << kelvane_resource_name(k);
    EXPECT_EQ(5u, card_.bh().type_stats[KELVANE_REQ_ERASE][KELVANE_TS_COMPLETIONS]);
}

TEST_F(PipelineTest, InvalidRequestFailsWithoutReachingTheCard)
{
    EXPECT_EQ(-22, kelvane_erase_sync(ch, 200, nullptr, 0)); // not in the map
    EXPECT_EQ(0, g_packetized.load());
}

TEST_F(PipelineTest, ChannelFailingWhileACallerWaitsEndsTheWaitWithMinusFive)
{
    card_.model().set_ring_stalled(0, true); // the card takes the commands and never runs them
    std::atomic<int> result{1};
    std::thread caller([&] { result = kelvane_erase_sync(ch, 4, nullptr, 0); });
    EXPECT_TRUE(wait_for([] { return g_packetized.load() == 1; }));
    EXPECT_EQ(1, result.load()) << "the card has not finished";
    kelvane_channel_fail(ch, 0);
    EXPECT_TRUE(wait_for([&] { return result.load() != 1; }));
    caller.join();
    EXPECT_EQ(-5, result.load());
    EXPECT_FALSE(card_.bh().queues_programmed) << "the card's DMA was stopped";
    EXPECT_EQ(0u, card_.model().peek_register(0, card::CardModel::Block::Dma2, KELVANE_REG_ENG_CTRL));
    EXPECT_NE((size_t)-1, vmk_sim_log_find("<6>vlxinf vxc3: failed 1 requests from bad state\n", 0));
    EXPECT_EQ(-5, kelvane_erase_sync(ch, 4, nullptr, 0)) << "a bad channel hands out no requests: an I/O error";
}

// The worker reads the event ring itself after its issue pass, so its pass
// holds the card's interrupt across the doorbell: what the card finishes
// there raises no interrupt (the host's interrupt thread is not woken for
// events the worker takes anyway). The hold ends with the worker's poll in
// every case, so what the card posts later raises the interrupt again: a
// hold left on would leave a batch that finishes after the poll waiting
// for the worker's next timed poll.
TEST_F(PipelineTest, WorkersPassHoldsTheInterruptNoLongerThanItsPoll)
{
    struct {
        const char *name;
        bool stalled;       // the card runs the commands only after the poll
        bool interrupted;   // the batch completes through an interrupt
    } cases[] = {
        {"finished at the doorbell, taken by the worker", false, false},
        {"finished after the poll, delivered by the interrupt", true, true},
    };
    uint16_t eb = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        card_.model().set_ring_stalled(0, c.stalled);
        card_.model().clear_logs();
        vmk_sim_irq_sync();
        const uint64_t irqs = vmk_sim_irq_count();
        const int packetized = g_packetized.load();
        std::vector<vortel_ioctx *> io = held_erases(eb, 4);
        eb += 4;
        if (c.stalled) {
            // The doorbell rang under the hold and the poll has let it go.
            ASSERT_TRUE(wait_for([&] { return g_packetized.load() == packetized + 4; }));
            ASSERT_TRUE(wait_for([&] { return last_hold_write(0) > last_hold_write(1) && last_hold_write(1) >= 0; }));
            card_.model().set_ring_stalled(0, false);
        }
        for (vortel_ioctx *x : io) {
            vortel_request_wait(x);
            EXPECT_EQ(0, x->request->status);
            vortel_request_free(x->request);
        }
        vmk_sim_irq_sync();
        EXPECT_EQ(c.interrupted, vmk_sim_irq_count() > irqs);
        // Armed again: an event the card posts now raises the interrupt.
        const uint64_t before = vmk_sim_irq_count();
        card_.model().inject_event(0, 0x67);
        EXPECT_TRUE(wait_for([&] { return vmk_sim_irq_count() > before; })) << "the interrupt stayed held";
    }
}

} // namespace
