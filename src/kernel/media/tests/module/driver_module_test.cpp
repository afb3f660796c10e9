// The whole driver module in the simulated host with card models on the
// bus: load probes them, unload removes them, and a reload probes again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card/mid_gen.h"
#include "card/pci_card.h"
#include "platform/vlx_module.h"
#include "platform/vlx_params.h"
#include "vmk/pci.h"
#include "vmk/sim.h"

namespace {

class DriverModule : public ::testing::Test {
 protected:
  void SetUp() override {
    vmk_sim_host_stop();
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    cfg.clock_mode = VMK_SIM_CLOCK_MANUAL;
    ASSERT_EQ(vmk_sim_host_start(&cfg), VMK_OK);
    vmk_sim_pci_reset();
    vlx_module_params_reset();
  }
  void TearDown() override {
    if (loaded_) unload();
    cards_.clear();
    vmk_sim_pci_reset();
    vmk_sim_host_stop();
  }
  int load(std::vector<const char *> params = {}) {
    int result = -999;
    VMK_ReturnStatus st = vmk_sim_module_load(&vlx_module_info, params.size(), params.data(), &result);
    loaded_ = st == VMK_OK;
    return st == VMK_OK ? 0 : result;
  }
  void unload() {
    int result = -999;
    loaded_ = false;
    EXPECT_EQ(vmk_sim_module_unload(&vlx_module_info, &result), VMK_OK);
  }
  int plug_card(uint8_t bus, const std::string &product) {
    cards_.push_back(std::make_unique<card::PciCard>(card::CardConfig{}));
    card::PciCard &c = *cards_.back();
    card::mid::CardDescription d;
    d.product_name = product;
    auto img = card::mid::encode(card::mid::describe(d));
    auto e = c.model().board().add_eeprom(0xA0);
    std::copy(img.begin(), img.end(), e->bytes().begin());
    card::PciSlot slot;
    slot.bus = bus;
    return c.plug(slot);
  }
  static int count(const std::string &text) {
    int n = 0;
    for (size_t i = vmk_sim_log_find(text.c_str(), 0); i != size_t(-1); i = vmk_sim_log_find(text.c_str(), i + 1))
      ++n;
    return n;
  }
  bool loaded_ = false;
  std::vector<std::unique_ptr<card::PciCard>> cards_;
};

TEST_F(DriverModule, LoadProbesUnloadRemovesReloadProbesAgain) {
  int a = plug_card(5, "Card A");
  int b = plug_card(6, "Card B");
  ASSERT_EQ(load({"exclude_devices=0000:06:00.0"}), 0);
  EXPECT_EQ(vmk_sim_pci_bound(a), 1);
  EXPECT_EQ(vmk_sim_pci_bound(b), 0);
  EXPECT_EQ(count("<6>vlxinf Kelvane driver 3.2.14.1675 brindleton@"), 1);
  EXPECT_EQ(count("<6>vlxinf ignoring device 0000:06:00.0\n"), 1);
  EXPECT_EQ(count("<6>vlxinf Kelvane 0000:05:00.0: Found device vxc0 (Card A 0000:05:00.0) on pipeline 0\n"), 1);
  EXPECT_EQ(count("<6>vlxinf Card A 0000:05:00.0: probed vxc0\n"), 1);
  unload();
  EXPECT_EQ(vmk_sim_pci_bound(a), 0);
  EXPECT_EQ(count("<6>vlxinf Kelvane driver unloaded...\n"), 1);

  vmk_sim_log_clear();
  vlx_module_params_reset();  // a fresh module image has its defaults
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vmk_sim_pci_bound(a), 1);
  EXPECT_EQ(vmk_sim_pci_bound(b), 1);
  // Numbers start again at 0 with the new load, in probe order.
  EXPECT_EQ(count("Found device vxc0 (Card A 0000:05:00.0)"), 1);
  EXPECT_EQ(count("Found device vxc1 (Card B 0000:06:00.0)"), 1);
}

}  // namespace
