// A probed card built from a hardware description, with the channel's words
// set as configuration sets them before NAND identification.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "frontend/vlx_dev.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_nand.h"
#include "probe_fixture.h"
#include "vlx_testing/temp_dir.h"

namespace mediatest {

using card::HardwareDescription;

struct DescribedCard : ProbeTest {
  vlx_testing::temp_dir tmp{"vlx_nandid_"};
  std::unique_ptr<card::NandModel> nand;
  card::PciCard *card = nullptr;
  vortel_channel *ch = nullptr;
  kelvane_nand_cfg *c = nullptr;

  void start(const HardwareDescription &d, card::CardConfig cfg = {}) {
    nand = std::make_unique<card::NandModel>(d, (tmp / "media").string());
    cfg.log_limit = 1u << 18;
    cards_.push_back(std::make_unique<card::PciCard>(cfg, nand.get()));
    card = cards_.back().get();
    ASSERT_GE(plug(*card), 0);
    vortel_nand_device *dev = vortel_nand_get_first();
    ASSERT_NE(dev, nullptr);
    if (HasFatalFailure()) return;
    ch = &dev->channel;
    c = kelvane_nand_cfg_of(ch);
    // What configuration gives identification before it runs.
    ch->geometry.banks_per_module = d.banks_per_position;
    ch->geometry.pads_in_use = d.total_pads;
    c->mode_selector = -1;
    c->two_plane_request = 2;
    c->sector_overhead = d.sector_overhead;
    c->eq_available = 1;
    vmk_sim_log_clear();
  }
  void TearDown() override {
    kelvane_turbo_boost = -1;
    kelvane_two_plane_switch = 1;
    ProbeTest::TearDown();
  }
  uint32_t reg(uint32_t r) { return kelvane_csr_read(&kelvane_channel_device(ch)->csr, r); }
  uint8_t feature(unsigned bank, uint8_t addr) { return nand->chip_feature(0, bank, 0, addr)[0]; }
  int identify(std::initializer_list<uint8_t> bytes) {
    uint8_t id[5];
    std::copy(bytes.begin(), bytes.end(), id);
    kelvane_nand_timing_defaults(ch);
    return kelvane_nand_identify(ch, id);
  }
  static std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto &l : log_lines())
      if (l.rfind("<3>", 0) == 0) out.push_back(l);
    return out;
  }
};

}  // namespace mediatest
