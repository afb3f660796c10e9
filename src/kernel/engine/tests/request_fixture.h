// A channel with its state, queues, resources and request pool over a
// simulated host, a stand-in LEB map (every block good) and the stand-in
// back half of the engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_request.h"
#include "standins/media.h"
#include "standin_backhalf.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "vmk/mem.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"
#include "request_memory.h"

// Geometry of the test channel: 2 banks of 4096-byte pages, 16 page slots,
// so a block holds 8 rows of 8192 data bytes (65536 bytes).
inline constexpr uint32_t kPageBytes = 4096;
inline constexpr uint32_t kBanks = 2;
inline constexpr uint32_t kBlockBytes = 65536;
inline constexpr uint32_t kPayload = 512;
inline constexpr uint32_t kStride = 520;

class RequestTest : public VmkHostTest {
  protected:
    virtual int pool_size() const { return 64; }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(memory_.start(512u << 20, pool_size()));
        standin_engine_reset();
        standin_backhalf_reset();
        kelvane_set_media_ops(&kelvane_standin_media_ops);

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        g.num_erase_blocks = 64;
        g.planes = 1;
        g.banks = kBanks;
        g.data_pads = 4;
        g.total_pads = 4;
        g.page_slots = 16;
        g.ecc_align_unit = 8;
        g.max_transfer = 2u << 20;
        g.row_min_data_bytes = kBanks * kPageBytes;
        g.eb_min_data_bytes = kBlockBytes;
        g.ecc_chunk_size = 512;
        g.ecc_chunk_size_raw = 544;
        ch->format_geometry = kelvane_format_geometry{0, 0, kPayload, kStride};
        ch->bus_name = "vxc7";
        ch->node = -1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, kPageBytes));
        packet_format_[8] = kPayload & 0xFF;
        packet_format_[9] = kPayload >> 8;
        packet_format_[12] = kStride & 0xFF;
        packet_format_[13] = kStride >> 8;
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        RequestMemory::channel_down(ch);
        ch_.reset();
        for (auto &b : buffers_)
            kvlx_vfree(b.first, b.second);
        buffers_.clear();
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        standin_engine_reset();
        standin_backhalf_reset();
        VmkHostTest::TearDown();
    }

    // Machine memory the request lists can map.
    uint8_t *buffer(size_t bytes)
    {
        auto *p = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
        EXPECT_NE(p, nullptr);
        buffers_.emplace_back(p, bytes);
        return p;
    }

    static size_t log_count(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    static bool logged(const std::string &text) { return log_count(text) > 0; }

    // A lone request straight from the pool (no waiting).
    kelvane_request *alloc()
    {
        vortel_ioctx *io = vortel_request_alloc(ch, 0);
        EXPECT_NE(io, nullptr);
        return io != nullptr ? io->request : nullptr;
    }

    vortel_channel *ch = nullptr;
    uint8_t packet_format_[16] = {};

  private:
    std::unique_ptr<vortel_channel> ch_;
    RequestMemory memory_;
    std::vector<std::pair<uint8_t *, size_t>> buffers_;
};
