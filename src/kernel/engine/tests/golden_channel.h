// One channel of the golden card (4 banks of 8 pads, 7 data pads and a
// parity pad per bank, pages of 8640 bytes per pad, code 7675/7168) over the
// card model with its described NAND array, brought up by hand as
// card_channel.h does, with the request engine's own back half and its own
// packetizer. The chip-error tests put a test "hardware" function in front
// of the packetizer (see there); nothing else here does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "engine/kelvane_media_ops.h"
#include "request_fixture.h"
#include "vlx_testing/temp_dir.h"

class GoldenChannelTest : public VmkHostTest {
  public:
    static constexpr uint32_t kChunk = 896, kRawChunk = 960;

  protected:
    // Changes to the golden shape a fixture makes before the channel is up.
    virtual void shape(kelvane_channel_geometry &g) const { (void)g; }
    virtual card::CardConfig card_config() const { return {}; }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        vmk_sim_pci_reset();
        ASSERT_NO_FATAL_FAILURE(memory_.start(512u << 20, 32));
        counting_media::reset();
        reqtest::g_hw = nullptr;
        reqtest::g_issued = 0;
        kelvane_set_media_ops(counting_media::ops());
        nand_ = std::make_unique<card::NandModel>(card::HardwareDescription::golden(), dir_.str() + "/media");
        const card::NandGeometry &geo = nand_->geometry();

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        card_channel_geometry(g, geo, kChunk, kRawChunk);
        g.ecc_correctable = 39;
        g.ecc_expected_bits = 8;
        shape(g);
        ch->bank_shift = 2;
        ch->bus_name = "vxc5";
        ch->node = -1;
        // What channel configuration finds on the golden card.
        ch->hw_banks = 4;
        ch->fw_type2 = 1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, 0));
        ASSERT_NO_FATAL_FAILURE(card_.up(ch, card_config(), nand_.get()));
        card_.bh().enum_check = 1; // pipeline start arms the enumeration check
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        card_.down();
        if (ch != nullptr)
            RequestMemory::channel_down(ch);
        ch_.reset();
        nand_.reset();
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        counting_media::reset();
        reqtest::g_hw = nullptr;
        vmk_sim_pci_reset();
        VmkHostTest::TearDown();
    }

  public:
    kelvane_backhalf &bh() { return card_.bh(); }
    card::CardModel &model() { return card_.model(); }

    static bool logged(const std::string &text)
    {
        for (auto &l : log_lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    vortel_channel *ch = nullptr;

  protected:
    CardChannel card_;
    std::unique_ptr<card::NandModel> nand_;

  private:
    vlx_testing::temp_dir dir_{"vlx_golden_"};
    RequestMemory memory_;
    std::unique_ptr<vortel_channel> ch_;
};
