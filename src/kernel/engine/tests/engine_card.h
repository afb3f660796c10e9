// A channel of the golden card's shape (4 banks of 7 data pads and a parity
// pad, code 7675/7168: 896-byte chunks in 960 raw bytes), here with 4 pages
// per erase block so that blocks fill quickly, brought up over a card model
// with its NAND array and run by the whole engine: submission, validation,
// the issue pass with the real packetizer, the card, the interrupt path and
// completion. A small client picks the next erase block in its slot 1 and
// writes a header there. Requests are submitted and waited for as the
// synchronous builders do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "card/nand_model.h"
#include "card_channel.h"
#include "channel_requests.h"
#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_vmalloc.h"
#include "request_memory.h"
#include "media/kelvane_media_ops.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace enginecard {

inline constexpr uint32_t kChunk = 896, kRawChunk = 960;
inline constexpr uint32_t kPageData = 63 * kChunk; // a bank's page: 63 whole chunks over 7 data pads
inline constexpr uint32_t kPages = 4;               // page rows per erase block
inline constexpr uint32_t kBanks = 4;
inline constexpr uint32_t kSlots = kPages * kBanks;
inline constexpr uint32_t kBlockData = kSlots * kPageData;
inline constexpr uint32_t kHeader = 1024;
inline constexpr uint32_t kPayload = 512, kStride = 520;
inline constexpr uint32_t kFooter = 18200;
inline constexpr uint32_t kFooterOffset = (kBlockData - kFooter) / 8 * 8;

inline uint16_t g_next_eb = 1;
inline int g_header_rc = 0;

inline uint8_t header_byte(uint16_t eb, uint32_t i) { return (uint8_t)(eb * 7 + i * 13 + 1); }

inline int next_eb_header(vortel_channel *, uint16_t *eb, void *header, uint32_t *len)
{
    if (g_header_rc != 0)
        return g_header_rc;
    *eb = g_next_eb++;
    auto *h = static_cast<uint8_t *>(header);
    for (uint32_t i = 0; i < kHeader; i++)
        h[i] = header_byte(*eb, i);
    *len = kHeader;
    return 0;
}

class EngineCardTest : public VmkHostTest, public ChannelRequests {
  protected:
    virtual card::CardConfig card_config() const { return {}; }
    // IOC records: slot size (0 none) and mode.
    virtual uint32_t ioc_slot_bytes() const { return 0; }
    virtual uint32_t ioc_mode() const { return 0; }
    // Power-cut flush: the channel's flag, the filler pattern configuration
    // writes and the card's power-cut detection armed.
    virtual bool powercut_flush() const { return false; }
    // Erase blocks of the card's array (of kPages page rows on kBanks banks).
    virtual uint32_t erase_blocks() const { return 32; }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        vmk_sim_pci_reset();
        ASSERT_NO_FATAL_FAILURE(memory_.start(512u << 20, 64));
        kelvane_set_media_ops(&kelvane_media_layer_ops);
        g_next_eb = 1;
        g_header_rc = 0;
        geo_.pages = kPages;
        geo_.blocks = erase_blocks();
        ASSERT_NO_FATAL_FAILURE(bring_up());
    }

    // The card over the media file and the channel over the card, up to an
    // append point with no erase block. Call through ASSERT_NO_FATAL_FAILURE;
    // bring_down() undoes it and leaves the media file as it is, so the
    // channel can come up again over the same media.
    void bring_up()
    {
        nand_ = std::make_unique<card::NandModel>(geo_, media_path());

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        card_channel_geometry(g, geo_, kChunk, kRawChunk);
        g.planes = 1;
        g.page_slots = kSlots;
        g.row_min_data_bytes = kPageData;
        g.eb_min_data_bytes = kBlockData;
        ch->bank_shift = 2;
        ch->bus_name = "vxc6";
        ch->node = -1;
        ch->format_geometry = kelvane_format_geometry{kHeader, 0, kPayload, kStride};
        ch->footer_slot_bytes = kFooter;
        ch->ioc_slot_bytes = ioc_slot_bytes();
        ch->powercut_flush = powercut_flush() ? 1 : 0;
        fmt_[8] = kPayload & 0xFF;
        fmt_[9] = kPayload >> 8;
        fmt_[12] = kStride & 0xFF;
        fmt_[13] = kStride >> 8;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, 0));
        client_.next_eb_header = next_eb_header;
        KVLX_STORE_RELEASE(&ch->client_ops, (const vlx_channel_client_ops *)&client_);
        ASSERT_NO_FATAL_FAILURE(card_.up(ch, card_config(), nand_.get()));
        ASSERT_EQ(kelvane_packetizer_init(ch), 0);
        bh().pkt.ioc_mode = ioc_mode();
        card_.write_control(KELVANE_REG_ECC_MODE, 4);
        card_.write_control(card::hw::ecc::kHwEnable, 1);
        ASSERT_EQ(kelvane_configure_nand_controller(ch), 0);
        if (powercut_flush()) {
            card_.write_control(0x328, 0xF3F3F3F3u);
            card_.write_control(0x32C, 0xF3F3F3F3u);
            kelvane_powercut_detect_enable(ch);
        }
        ASSERT_EQ(kBlockData, kelvane_eb_capacity(ch, 1)) << "the block shape the tests assume";
        uint64_t out = 0;
        ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
        vmk_sim_log_clear();
    }

    void bring_down()
    {
        card_.down();
        if (ch != nullptr)
            RequestMemory::channel_down(ch);
        ch_.reset();
        ch = nullptr;
        release_buffers();
        nand_.reset();
    }

    std::string media_path() const { return dir_.str() + "/media"; }

    void TearDown() override
    {
        bring_down();
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        vmk_sim_pci_reset();
        VmkHostTest::TearDown();
    }

    kelvane_backhalf &bh() { return card_.bh(); }

    // Masked read of the page that starts at `offset`: mask over packets
    // of kStride bytes.
    Result masked_read(uint16_t eb, uint32_t offset, const uint32_t mask[32], uint32_t host_bytes)
    {
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        r->type = KELVANE_REQ_MASKED_READ;
        r->op = KELVANE_OP_RAW;
        vortel_request_set_address(r, kelvane_chan_addr(offset, eb, 0));
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        std::memcpy(mask_, mask, sizeof(mask_));
        r->packet_mask = mask_;
        const uint32_t bytes = host_bytes != 0 ? host_bytes : 8;
        r->size = bytes;
        uint8_t *b = buffer(bytes);
        std::memset(b, 0x5A, bytes);
        EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, bytes));
        return run(io, b, host_bytes);
    }

    kelvane_eb_addr append_point() { return kelvane_eb_addr_unpack(bh().append_pos); }

    // The page layout of bank `bank`: 7 data pads and pad 7 for parity.
    static card::PlaneLayout layout() { return card::PlaneLayout{63 * kRawChunk, 0x7F, 7}; }
    // Bank and row of a data offset of an erase block.
    static void locate(uint32_t offset, uint32_t *bank, uint32_t *row, uint32_t *in_page)
    {
        const uint32_t slot = offset / kPageData;
        *bank = slot % kBanks;
        *row = slot / kBanks;
        *in_page = offset % kPageData;
    }

    vlx_testing::temp_dir dir_{"vlx_engcard_"};
    card::NandGeometry geo_;
    std::unique_ptr<card::NandModel> nand_;
    std::unique_ptr<vortel_channel> ch_;
    vlx_channel_client_ops client_{};
    CardChannel card_;
    RequestMemory memory_;
    uint32_t mask_[32] = {};
};

} // namespace enginecard
