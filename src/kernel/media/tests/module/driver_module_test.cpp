// The whole driver module in the simulated host with card models on the
// bus: load probes them, unload removes them, and a reload probes again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card/mid_gen.h"
#include "card/pci_card.h"
#include "module/vlx_module.h"
#include "platform/vlx_params.h"
#include "vmk/pci.h"
#include "vmk/sim.h"

#include "media/tests/card_eeprom.h"
#include "module/tests/driver_fixture.h"

namespace {

// The stand-in fixture's host, loader and card list serve the real module too.
class DriverModule : public DriverTest {
 protected:
  int plug_card(uint8_t bus, const std::string &product) {
    cards_.push_back(std::make_unique<card::PciCard>(card::CardConfig{}));
    card::PciCard &c = *cards_.back();
    card::mid::CardDescription d;
    d.product_name = product;
    mediatest::add_mid_eeprom(c, d);
    card::PciSlot slot;
    slot.bus = bus;
    return c.plug(slot);
  }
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
