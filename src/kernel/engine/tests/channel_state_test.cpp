// Channel state set-up and release, buffer mapping and the append fill plan.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_client_ops.h"
#include "request_fixture.h"

namespace {

class ChannelStateTest : public RequestTest {
  protected:
    // Waits here count the sleeping tasks: no worker may sleep beside them.
    bool with_card() const override { return false; }
};

TEST_F(ChannelStateTest, InitSetsStatesAndTheEraseBlockTable)
{
    vortel_channel fresh{};
    fresh.geometry = ch->geometry;
    fresh.bus_name = "vxc9";
    fresh.node = -1;
    uint64_t now = kvlx_get_seconds();
    ASSERT_EQ(kelvane_channel_init(&fresh), 0);
    EXPECT_EQ(fresh.chan_state.state, VORTEL_CHANNEL_INITIALIZING);
    EXPECT_EQ(fresh.client_state.state, VLX_CLIENT_DETACHED);
    ASSERT_NE(fresh.scratch, nullptr);
    EXPECT_EQ(fresh.scratch_len, VORTEL_SCRATCH_BYTES);
    ASSERT_NE(fresh.scratch_sgl, nullptr);
    EXPECT_EQ(fresh.scratch_sgl->max_vecs, 258u);
    ASSERT_NE(fresh.eb_info, nullptr);
    for (uint32_t e = 0; e < fresh.geometry.num_erase_blocks; e++) {
        EXPECT_EQ(fresh.eb_info[e].last_seen, now - 3600);
        EXPECT_EQ(fresh.eb_info[e].flags, 0u);
        EXPECT_EQ(fresh.eb_info[e].capacity, 0u);
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            EXPECT_EQ(fresh.eb_info[e].pad_subst[b], 0xFFFFFFFFu);
    }
    kelvane_channel_free(&fresh);
    EXPECT_EQ(fresh.eb_info, nullptr);
    EXPECT_EQ(fresh.scratch, nullptr);
    EXPECT_EQ(fresh.scratch_sgl, nullptr);
    EXPECT_EQ(fresh.client_state.state, VLX_CLIENT_STOPPED);
    // A second release does nothing.
    kelvane_channel_free(&fresh);
}

// Whether releasing a channel whose client state is `client_state` wakes a
// task waiting on the client state.
bool free_wakes_client_waiter(vortel_channel *like, int32_t client_state)
{
    vortel_channel fresh{};
    fresh.geometry = like->geometry;
    fresh.bus_name = "vxc9";
    fresh.node = -1;
    EXPECT_EQ(kelvane_channel_init(&fresh), 0);
    fresh.client_state.state = client_state;
    std::atomic<int> woken{-1};
    std::thread waiter([&] {
        vortel_spin_lock_irqsave(&fresh.client_state.lock);
        int r = vortel_condvar_timedwait(&fresh.client_state.waiters, &fresh.client_state.lock, 1000000);
        vortel_spin_unlock_irqrestore(&fresh.client_state.lock);
        woken = r;
    });
    EXPECT_EQ(vmk_sim_wait_sleepers(1, 30000), 1);
    // A broadcast wakes the sleeping waiter in the call (the host counts the
    // wake there); the waiter itself may run much later on a loaded machine.
    const uint64_t wakes = vmk_sim_host_wakeups();
    kelvane_channel_free(&fresh);
    if (vmk_sim_host_wakeups() > wakes)
        for (int i = 0; i < 30000 && woken.load() < 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool early = woken.load() == 1;
    // The clock is driven by hand: let the wait run out.
    while (woken.load() < 0) {
        vmk_sim_clock_advance_ms(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(fresh.client_state.state, VLX_CLIENT_STOPPED);
    return early;
}

TEST_F(ChannelStateTest, FreeingAStoppedClientDoesNotBroadcastAgain)
{
    EXPECT_TRUE(free_wakes_client_waiter(ch, VLX_CLIENT_DETACHED)) << "stopping the client wakes its waiters";
    EXPECT_FALSE(free_wakes_client_waiter(ch, VLX_CLIENT_STOPPED)) << "an already stopped client is not announced again";
}

TEST_F(ChannelStateTest, MappingABufferNeedsOneVectorPerPageTouched)
{
    uint8_t *raw = buffer(3 * 4096);
    uint8_t *page = reinterpret_cast<uint8_t *>(((uintptr_t)raw + 4095) & ~(uintptr_t)4095);
    struct {
        uint32_t start, length, vectors;
    } cases[] = {{0, 4096, 1}, {2048, 4096, 2}, {4095, 2, 2}, {100, 200, 1}};
    for (auto &c : cases) {
        kvlx_sgl *slot = nullptr;
        ASSERT_EQ(vortel_sgl_map_buffer(ch, &slot, page + c.start, c.length), 0);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->max_vecs, c.vectors) << c.start;
        EXPECT_EQ(slot->num_vecs, c.vectors) << c.start;
        EXPECT_EQ(kvlx_sgl_size(slot), c.length);
        // Mapping into a list that exists adds to it.
        if (c.vectors == 1 && c.start == 0) {
            EXPECT_NE(vortel_sgl_map_buffer(ch, &slot, page, 4096), 0) << "the list is full";
            EXPECT_NE(slot, nullptr);
        }
        EXPECT_EQ(vortel_sgl_release(&slot, 0), 0);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(kvlx_sgl_size(slot), 0u);
        EXPECT_EQ(vortel_sgl_release(&slot, 1), 0);
        EXPECT_EQ(slot, nullptr);
    }
}

int g_hook_calls;
int g_hook_rc;
int next_block(vortel_channel *, uint16_t *eb, uint32_t *offset)
{
    g_hook_calls++;
    if (g_hook_rc != 0)
        return g_hook_rc;
    *eb = (uint16_t)(*eb + 1);
    *offset = 0;
    return 0;
}

TEST_F(ChannelStateTest, FillPlanMovesToTheNextBlockWhenFull)
{
    // 65536 bytes hold 126 strides of 520 bytes (65520).
    uint32_t offset = 0;
    uint16_t eb = 3;
    EXPECT_EQ(kelvane_eb_fill_plan(ch, packet_format_, &offset, &eb, 10), 0);
    EXPECT_EQ(offset, 5200u);
    EXPECT_EQ(eb, 3);

    // No hook: the block is full.
    offset = 65000;
    EXPECT_EQ(kelvane_eb_fill_plan(ch, packet_format_, &offset, &eb, 5), -25);

    static const vlx_channel_client_ops ops = {next_block, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr};
    KVLX_STORE_RELEASE(&ch->client_ops, (const vlx_channel_client_ops *)&ops);
    g_hook_calls = 0;
    g_hook_rc = 0;
    offset = 65000; // one packet still fits here
    EXPECT_EQ(kelvane_eb_fill_plan(ch, packet_format_, &offset, &eb, 5), 0);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(eb, 4);
    EXPECT_EQ(offset, 4 * kStride);

    g_hook_rc = -5;
    offset = 65520;
    EXPECT_EQ(kelvane_eb_fill_plan(ch, packet_format_, &offset, &eb, 1), -5);

    // Reserved space at both ends of a block.
    g_hook_rc = 0;
    ch->format_geometry.data_start = 1000;
    ch->format_geometry.end_reserve = 600;
    offset = 1000;
    eb = 8;
    // (65536 - 1600) / 520 = 122 strides fit.
    EXPECT_EQ(kelvane_eb_fill_plan(ch, packet_format_, &offset, &eb, 121), 0);
    EXPECT_EQ(eb, 8);
    offset = 1000;
    EXPECT_EQ(kelvane_eb_fill_plan(ch, packet_format_, &offset, &eb, 122), 0);
    EXPECT_EQ(eb, 9) << "an exact fit moves on";
    KVLX_STORE_RELEASE(&ch->client_ops, (const vlx_channel_client_ops *)nullptr);

    // A packet layout without media bytes is refused.
    uint8_t empty[16] = {};
    EXPECT_EQ(kelvane_eb_fill_plan(ch, empty, &offset, &eb, 1), -22);
}

TEST_F(ChannelStateTest, RequestDmaMapRecordsTheMap)
{
    uint8_t *buf = buffer(8192);
    kelvane_request *r = alloc();
    ASSERT_EQ(kvlx_sgl_map_bytes(r->sgl, buf, 4096), 0);
    EXPECT_EQ(vortel_request_dma_map(r, KVLX_DMA_TO_DEVICE), 0);
    EXPECT_EQ(r->mapped, r->dma_map);
    EXPECT_NE(r->sgl->vecs[0].bus_addr, 0u);
    EXPECT_EQ(vortel_request_dma_unmap(r), 0);
    EXPECT_EQ(r->mapped, nullptr);
    vortel_request_free(r);
}

} // namespace
