// A log over the whole engine and a card model: the channel of the engine's
// round-trip tests (4 banks of 7 data pads and a parity pad, 896-byte
// chunks, 4 page rows, 903 168 data bytes per erase block) with the log's
// hook table installed by vlx_log_init, so the real packetizer asks the log
// for each new erase block and writes the header it builds. Nothing stands
// between the log's requests and the card.
//
// Log geometry: prefix 896, sector 512: header area 17 920, trailer 10 400,
// packets of 520 bytes. Metadata packets are 4096 + 8 bytes, eight strides.
#pragma once

#include <chrono>
#include <thread>

#include "engine/tests/engine_card.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_paddr.h"
#include "platform/vlx_params.h"
#include "standins/ftl_device.h"
#include "standins/ftl_gc.h"
#include "standins/ftl_inflight.h"
#include "standins/ftl_resubmit.h"
#include "standins/ftl_vbm.h"
#include "standins/ftl_vmap.h"

class LogEngineTest : public enginecard::EngineCardTest {
  protected:
    static constexpr uint32_t kHeaderArea = 17920;
    static constexpr uint32_t kMetaMedia = 8 * enginecard::kStride;

    void SetUp() override
    {
        EngineCardTest::SetUp();
        if (HasFatalFailure())
            return;
        saved_md_limit_ = max_md_blocks_per_device;
        ASSERT_EQ(vlx_mblk_objects_init(), 0);
        objects_ready_ = true;
        vlx_vmap_standin_reset();
        vlx_vbm_standin_reset();
        vlx_gc_standin_reset();
        vlx_inflight_standin_reset();
        vlx_resubmit_standin_reset();
        standin_nv_reset();
        ch->geometry.eb_data_bytes = enginecard::kBlockData;
        ch->geometry.row_data_bytes = enginecard::kPageData;
        ch->mac_rng[0] = 0x1234;
        ch->mac_rng[1] = 0x5678;
        ASSERT_EQ(vlx_leb_states_alloc(ch, &states_), 0);
        vlx_device_standin_init(&dev_, "vlxnbm0", VLX_DEVICE_RUNNING);
        device_ready_ = true;
        info_.index_type = 2;
        info_.log_id = 1;
        info_.generation = 7;
        for (int i = 0; i < 16; i++)
            info_.uuid[i] = (uint8_t)(0xA0 + i);
        info_.sector_size = 512;
        info_.sector_count = 1000;
        info_.pps_sectors = 32;
        configure();
        ASSERT_EQ(vlx_log_init(&log_, "data", ch, states_, &info_, &dev_), 0);
        log_ready_ = true;
        pool_free_ = requests_free();
        ASSERT_EQ(log_.data_geom.header_area, kHeaderArea);
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        if (log_ready_)
            vlx_log_teardown(&log_);
        EXPECT_EQ(ch == nullptr ? nullptr : ch->client_ops, nullptr) << "teardown clears the channel's hooks";
        if (states_ != nullptr)
            vlx_leb_states_free(ch, states_);
        if (device_ready_)
            vlx_device_standin_destroy(&dev_);
        if (objects_ready_)
            vlx_mblk_objects_cleanup();
        max_md_blocks_per_device = saved_md_limit_;
        EngineCardTest::TearDown();
    }

    // Settings before vlx_log_init.
    virtual void configure() {}

    // Erased erase blocks join the pool with the erase counts given.
    void add_erased(uint16_t eb, uint32_t erase_count)
    {
        ch->eb_info[eb].erase_count = erase_count;
        vlx_leb_set_func(&states_[eb], VLX_LEB_FUNC_ERASED);
        vlx_free_pool_add(&log_, eb);
    }

    // Raw bytes of the media, read through the engine.
    std::vector<uint8_t> media(uint16_t eb, uint32_t offset, uint32_t bytes)
    {
        enginecard::Result r = read(eb, offset, bytes);
        EXPECT_EQ(0, r.status) << "read of " << eb << ":" << offset;
        return r.data;
    }

    // Waits (at most five real seconds) until pred holds: asynchronous
    // completions come from the worker.
    template <typename P> static bool eventually(P pred)
    {
        for (int i = 0; i < 5000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }

    // Where the next packet of the open erase block goes: the append point
    // moved up to the packet stride.
    uint32_t next_packet()
    {
        const uint32_t off = append_point().offset;
        const uint32_t rem = off > kHeaderArea ? (off - kHeaderArea) % enginecard::kStride : 0;
        return rem != 0 ? off + enginecard::kStride - rem : off;
    }

    // Requests back in the channel's pool.
    uint32_t requests_free()
    {
        vortel_spin_lock_irqsave(&ch->pool.lock);
        uint32_t n = ch->pool.free_count;
        vortel_spin_unlock_irqrestore(&ch->pool.lock);
        return n;
    }

    int32_t func(uint16_t eb) { return states_[eb].func.state; }

    int saved_md_limit_ = 0;
    uint32_t pool_free_ = 0;
    bool objects_ready_ = false, device_ready_ = false, log_ready_ = false;
    vlx_leb_state *states_ = nullptr;
    vlx_device dev_{};
    vlx_log_info info_{};
    vlx_log log_{};
};
