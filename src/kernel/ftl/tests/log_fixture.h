// A channel without a card, enough for everything of the log that makes no
// request: geometry, per-erase-block records, the stand-in LEB map (every
// erase block good, pages of 4096 data bytes), and a log over it.
//
// Sample channel: 16 erase blocks of 20 pages of 4096 bytes (81 920 bytes),
// prefix 512, sector 512: header area 17 408, trailer 10 400, packet 520, so
// 104 packets per erase block and a stride of 105.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/kelvane_media_ops.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_nv.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_mem.h"
#include "platform/vlx_params.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_vbm.h"
#include "media/kelvane_media_ops.h"
#include "mblk_fixture.h"
#include "vmk/mem.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

// The data device's write-mode requests as they reach the front end through
// the log's client record: counted, then applied.
inline int g_write_mode_calls = 0;
inline int counted_write_mode(vlx_device *dev, int mode, int reason)
{
    g_write_mode_calls++;
    return vlx_set_write_mode(dev, mode, reason);
}
inline const vlx_log_client_ops kWriteModeClient = {nullptr, nullptr, nullptr, nullptr, counted_write_mode};

class LogTest : public VmkHostTest {
  protected:
    static constexpr uint16_t kEbs = 16;
    static constexpr uint32_t kPages = 20;
    static constexpr uint32_t kPacketsPerEb = 104;

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(mblk_memory_up(&heap_, 256u << 20));
        vlx_module_params_reset();
        g_write_mode_calls = 0;
        kelvane_set_media_ops(&kelvane_media_layer_ops);

        ch_ = vortel_channel{};
        ch_.bus_name = "vxc0";
        ch_.geometry.num_erase_blocks = kEbs;
        ch_.geometry.banks = 1;
        ch_.geometry.planes = 1;
        ch_.geometry.data_pads = 8;
        ch_.geometry.total_pads = 8;
        ch_.geometry.page_slots = kPages;
        ch_.geometry.ecc_chunk_size = 512;
        ch_.geometry.ecc_chunk_size_raw = 560;
        ch_.geometry.eb_data_bytes = kPages * 4096;
        ch_.geometry.row_data_bytes = 4096;
        ch_.mac_rng[0] = 0x1234;
        ch_.mac_rng[1] = 0x5678;
        configure_channel(&ch_);
        ASSERT_EQ(kelvane_channel_init(&ch_), 0);
        channel_ready_ = true;
        ASSERT_EQ(vlx_ebmap_create_uniform(&ch_, 4096, 4480), 0);
        // A history to stamp into the headers the log writes.
        ASSERT_EQ(kelvane_nv_create(&ch_, nullptr, 0), 0);
        ASSERT_EQ(vlx_leb_states_alloc(&ch_, &states_), 0);
        vlx_device_init(&dev_, "vlxnbm0", 0, VLX_DEV_RUNNING);
        info_ = vlx_log_info{};
        info_.index_type = 2;
        info_.log_id = 1;
        info_.generation = 7;
        for (int i = 0; i < 16; i++)
            info_.uuid[i] = (uint8_t)(i + 1);
        info_.sector_size = 512;
        info_.sector_count = 1000;
        info_.pps_sectors = 32;
        configure_info(&info_);
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        if (log_ready_)
            vlx_log_teardown(&log_);
        if (states_ != nullptr)
            vlx_leb_states_free(&ch_, states_);
        vlx_device_destroy(&dev_);
        vlx_ebmap_destroy(&ch_);
        kelvane_nv_destroy(&ch_);
        if (channel_ready_)
            kelvane_channel_free(&ch_);
        kelvane_set_media_ops(nullptr);
        vlx_module_params_reset();
        mblk_memory_down(heap_);
        VmkHostTest::TearDown();
    }

    virtual void configure_channel(vortel_channel *ch) { (void)ch; }
    virtual void configure_info(vlx_log_info *info) { (void)info; }

    int init_log(vlx_device *dev)
    {
        int rc = vlx_log_init(&log_, "data", &ch_, states_, &info_, dev);
        log_ready_ = rc == 0;
        // As a data device installs it: the log's write-mode requests reach
        // the device.
        if (rc == 0)
            vlx_log_set_ops(&log_, &kWriteModeClient);
        return rc;
    }
    void init_log() { ASSERT_EQ(init_log(&dev_), 0); }
    // The log's garbage collector, initialised and moved to `state` without
    // its threads (the log's teardown ends it).
    void gc_up(int32_t state)
    {
        ASSERT_EQ(vlx_gc_alloc(&log_), 0);
        ASSERT_EQ(vlx_gc_init(&log_, 0), 0);
        vlx_transition_state(&log_.gc->state, state, 0);
    }

    // Puts erase blocks into the log as the format and relink leave them:
    // a chain (CLOSED, sequence numbers as given) and erased pool members.
    void link_chain(std::initializer_list<std::pair<uint16_t, uint64_t>> members)
    {
        uint16_t prev = VLX_NO_EB;
        for (auto [eb, seq] : members) {
            vlx_leb_set_func(&states_[eb], VLX_LEB_FUNC_CLOSED);
            vlx_leb_set_proc(&states_[eb], VLX_LEB_PROC_NORMAL);
            states_[eb].seq = seq;
            states_[eb].prev = prev;
            states_[eb].next = VLX_NO_EB;
            if (prev == VLX_NO_EB)
                log_.head = eb;
            else
                states_[prev].next = eb;
            log_.tail = eb;
            log_.chain_count++;
            log_.chain_packets += vlx_log_eb_packets(&log_, eb);
            prev = eb;
        }
    }
    void add_erased(uint16_t eb, uint32_t erase_count)
    {
        ch_.eb_info[eb].erase_count = erase_count;
        vlx_leb_set_func(&states_[eb], VLX_LEB_FUNC_ERASED);
        vlx_free_pool_add(&log_, eb);
    }
    // Slot 1 as the packetizer calls it.
    int allocate(uint16_t *eb, std::vector<uint8_t> *header = nullptr, uint32_t *len = nullptr)
    {
        std::vector<uint8_t> local(24576, 0);
        std::vector<uint8_t> &buf = header != nullptr ? *header : local;
        buf.assign(24576, 0);
        uint32_t n = 0;
        int rc = ch_.client_ops->next_eb_header(&ch_, eb, buf.data(), &n);
        if (len != nullptr)
            *len = n;
        return rc;
    }
    int32_t func(uint16_t eb) { return states_[eb].func.state; }

    // Takes erase block eb's first validity leaf out of the block cache (and
    // out of the validity map, which then skips it), as if the cache had
    // lost it; restore_vmap_leaf() puts a fresh zeroed leaf back.
    void evict_vmap_leaf(uint16_t eb)
    {
        const uint64_t leaf = (uint64_t)eb * vlx_vmap_leaves_per_eb(&log_);
        void **mid = static_cast<void **>(log_.vmap->root[leaf >> 9]);
        vlx_mblk *b = nullptr;
        ASSERT_EQ(vlx_mblk_get(&b, &log_.mblk, VLX_VMAP_BLOCK_BASE + leaf, VLX_MBLK_LOOKUP), 0);
        void *data = mid[leaf & 0x1FF];
        vlx_mblk_data_put(&log_.mblk, b, &data);
        vlx_mblk_put(&log_.mblk, b);
        vlx_mblk_put(&log_.mblk, b);
        ASSERT_EQ(vlx_mblk_release(&log_.mblk, b), 0);
        mid[leaf & 0x1FF] = nullptr;
    }
    void restore_vmap_leaf(uint16_t eb)
    {
        const uint64_t leaf = (uint64_t)eb * vlx_vmap_leaves_per_eb(&log_);
        void **mid = static_cast<void **>(log_.vmap->root[leaf >> 9]);
        vlx_mblk *b = nullptr;
        ASSERT_EQ(vlx_mblk_get(&b, &log_.mblk, VLX_VMAP_BLOCK_BASE + leaf, VLX_MBLK_CREATE), 0);
        std::memset(vlx_mblk_data(b), 0, VLX_MBLK_SIZE);
        mid[leaf & 0x1FF] = vlx_mblk_data_get(b);
    }
    int32_t proc(uint16_t eb) { return states_[eb].proc.state; }

    static size_t logged(const char *text)
    {
        size_t n = 0;
        for (size_t i = vmk_sim_log_find(text, 0); i != (size_t)-1; i = vmk_sim_log_find(text, i + 1))
            ++n;
        return n;
    }

    vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
    vortel_channel ch_{};
    bool channel_ready_ = false;
    vlx_leb_state *states_ = nullptr;
    vlx_device dev_{};
    vlx_log_info info_{};
    // The log lives inside its data device.
    vlx_log &log_ = dev_.log;
    bool log_ready_ = false;
};
