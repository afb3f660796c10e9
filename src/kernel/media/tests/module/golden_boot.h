// A golden card with its NAND in a media file, brought up by loading the
// driver module: boot() plugs the card over the media file and loads the
// module, shut_down() unloads and unplugs keeping the file, so the next
// boot() is the same card after a host restart.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/tests/card_eeprom.h"
#include "standins/tests/driver_fixture.h"
#include "vlx_testing/temp_dir.h"

class GoldenBoot : public DriverTest {
 protected:
  void TearDown() override {
    if (loaded_) unload();
    pci_.reset();
    nand_.reset();
    DriverTest::TearDown();
  }

  std::string media_path() const { return dir_.str() + "/card0.nand"; }

  // The channel of the card's first pipeline, RUNNING, or a fatal failure.
  void boot() {
    nand_ = std::make_unique<card::NandModel>(card::HardwareDescription::golden(), media_path());
    pci_ = std::make_unique<card::PciCard>(card::CardConfig{}, nand_.get());
    card::mid::CardDescription desc;
    desc.board_serial = "100002";
    mediatest::add_mid_eeprom(*pci_, desc);
    card::PciSlot slot;
    slot.bus = 6;
    ASSERT_GE(pci_->plug(slot), 0);
    vmk_sim_log_clear();
    // A request pool the simulated host's module heap holds.
    ASSERT_EQ(load({"max_requests=64"}), 0);
    dev_ = vortel_nand_get_first();
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(dev_->minimal_mode, 0u);
    ch = &dev_->channel;
    ASSERT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    ASSERT_NE(ch->ebmap, nullptr);
    // The bring-up's own NAND operations (the priming write programs the
    // last erase block with every pad group off) are not the test's.
    ops_at_boot_ = array_ops();
  }

  // Page programs plus erase-block erases that reached the card's array
  // since the card was plugged (the array counts an erase once in every
  // bank).
  uint64_t array_ops() const {
    uint64_t n = 0;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
      n += nand_->program_count(0, eb) + nand_->erase_count(0, eb) / ch->geometry.banks;
    return n;
  }

  uint64_t ops_at_boot_ = 0;

  void shut_down() {
    unload();
    pci_->unplug();
    pci_.reset();
    nand_.reset();
    ch = nullptr;
    dev_ = nullptr;
  }

  vlx_testing::temp_dir dir_{"vlx_golden_map_"};
  std::unique_ptr<card::NandModel> nand_;
  std::unique_ptr<card::PciCard> pci_;
  vortel_nand_device *dev_ = nullptr;
  vortel_channel *ch = nullptr;
};
