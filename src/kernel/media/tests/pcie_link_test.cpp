// PCIe link information of a card model and the port above it on the
// simulated bus: the records of the link information and link details
// requests, the upstream port with and without the card's own switch, the
// slot power limit's two sources and a function without the capability.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/pci_bridge.h"
#include "card/pci_card.h"
#include "media/kelvane_pcie_link.h"
#include "platform/kvlx_pci.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace {

// Assembles a little-endian value byte by byte, so the records need no alignment. The top byte is
// widened before its shift because a byte promotes to int, and 0x80 or more shifted by 24 would
// reach the sign bit. Bytes A8 61 00 00 give 0x61A8, the 25000 mW expected below.
uint32_t u32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

class PcieLink : public VmkHostTest {
 protected:
  void SetUp() override {
    VmkHostTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before the bus is touched.
    if (HasFatalFailure()) return;
    vmk_sim_pci_reset();
  }
  void TearDown() override {
    // The card goes before the bridges it is plugged under, the reverse of plug(), and both go
    // before the bus is reset.
    card_.reset();
    up_.reset();
    vmk_sim_pci_reset();
    VmkHostTest::TearDown();
  }
  // A card (speed 2 of 3, 4 of 8 lanes) below a root port, with or without
  // its own switch between.
  pci_dev *plug(bool with_switch, uint8_t first_bus = 1) {
    up_ = std::make_unique<card::Upstream>(with_switch, first_bus);
    card::PciSlot slot = up_->plug();
    card::CardConfig cfg;
    cfg.max_link_speed = 3;
    cfg.max_link_width = 8;
    cfg.link_speed = 2;
    cfg.link_width = 4;
    card_ = std::make_unique<card::PciCard>(cfg);
    int fn = card_->plug(slot);
    // A refused plug gives a null device, so callers assert on the pointer before they use it.
    return fn < 0 ? nullptr : vmk_sim_pci_dev(fn);
  }
  static int count(const std::string &text) {
    int n = 0;
    // Adds one for each line that holds the text, however often it occurs within that line.
    for (auto &l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::unique_ptr<card::Upstream> up_;
  std::unique_ptr<card::PciCard> card_;
};

TEST_F(PcieLink, UpstreamPortIsTheRootPortOrTheOneAboveTheCardsSwitch) {
  // Without a switch the port is on bus 0 and first_bus is its device number, hence 0 and 1. With
  // one, the card hangs below the switch's downstream port on bus 4, but the port wanted is the
  // switch's upstream port at bus 3, device 0.
  struct Case {
    bool with_switch;
    uint8_t first_bus;
    unsigned port_bus, port_dev;
    uint16_t vendor;
  } const cases[] = {
      {false, 1, 0, 1, card::kRootPortVendor},
      {true, 3, 3, 0, card::kSwitchVendor},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.with_switch ? "behind the switch" : "in the root port");
    pci_dev *dev = plug(c.with_switch, c.first_bus);
    ASSERT_NE(dev, nullptr);
    pci_dev *port = kelvane_pcie_upstream_port(dev);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(kvlx_pci_get_bus(port), c.port_bus);
    EXPECT_EQ(kvlx_pci_get_devicenum(port), c.port_dev);
    EXPECT_EQ(kvlx_pci_get_vendor(port), c.vendor);
    // The next plug() replaces up_ first, so the card must already be gone by then or its bridges
    // would vanish above it.
    card_.reset();
    up_.reset();
  }
}

TEST_F(PcieLink, ACardOnARootBusHasNoUpstreamPort) {
  card_ = std::make_unique<card::PciCard>(card::CardConfig{});
  int fn = card_->plug(card::PciSlot{});
  ASSERT_GE(fn, 0);
  pci_dev *dev = vmk_sim_pci_dev(fn);
  EXPECT_EQ(kelvane_pcie_upstream_port(dev), nullptr);
  uint8_t rec[KELVANE_LINK_DETAILS_BYTES];
  // The 0xEE fill tells bytes the read skips from bytes it writes. The found byte is cleared by
  // the caller, as the read is expected to leave it alone when there is no port.
  std::memset(rec, 0xEE, sizeof rec);
  rec[KELVANE_LINK_DETAILS_PORT_FOUND] = 0;
  EXPECT_EQ(kelvane_pcie_read_link_details(dev, rec), 0);
  EXPECT_EQ(rec[KELVANE_LINK_DETAILS_PORT_FOUND], 0) << "no port: the found byte stays clear";
  // Offset 20 is the sixth 32-bit value (5 * 4), the slot power limit in milliwatts.
  EXPECT_EQ(u32(rec + KELVANE_LINK_DETAILS_VALUES + 20), 25000u);
  EXPECT_EQ(rec[KELVANE_LINK_DETAILS_PORT_VALUES], 0xEE) << "the port's values are left alone";
}

TEST_F(PcieLink, DetailsOfTheCardAndItsPort) {
  pci_dev *dev = plug(false, 2);
  ASSERT_NE(dev, nullptr);
  // The port gets 16 lanes against the card's 8, and other error bits, so swapped value blocks
  // could not pass.
  up_->root.max_link_speed = 3;
  up_->root.max_link_width = 16;
  up_->root.link_speed = 2;
  up_->root.link_width = 4;
  up_->root.raise_device_status(0x9);
  card_->model().set_pcie_device_status(0x2);
  uint8_t rec[KELVANE_LINK_DETAILS_BYTES] = {};
  ASSERT_EQ(kelvane_pcie_read_link_details(dev, rec), 0);
  // The card: error bits, maximum and current link, the captured 25 W of
  // its Device Capabilities (no slot of its own).
  const uint32_t want_card[6] = {0x2, 3, 8, 2, 4, 25000};
  for (int i = 0; i < 6; i++) EXPECT_EQ(u32(rec + KELVANE_LINK_DETAILS_VALUES + 4 * i), want_card[i]) << i;
  EXPECT_EQ(rec[KELVANE_LINK_DETAILS_PORT_FOUND], 1);
  // Bytes 0 and 1 are the port's bus and device (plug's first_bus of 2). The vendor and device ids
  // take 32 bits each, so their upper halves must be zero, while the subsystem vendor takes 16.
  const uint8_t *id = rec + KELVANE_LINK_DETAILS_PORT_ID;
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(id[1], 2);
  EXPECT_EQ(id[2], 0);
  EXPECT_EQ(u32(id + 4), card::kRootPortVendor);
  EXPECT_EQ(u32(id + 8), up_->root.device());
  EXPECT_EQ(u16(id + 12), kvlx_pci_get_subsystem_vendor(kelvane_pcie_upstream_port(dev)));
  const uint32_t want_port[6] = {0x9, 3, 16, 2, 4, 25000};
  for (int i = 0; i < 6; i++) EXPECT_EQ(u32(rec + KELVANE_LINK_DETAILS_PORT_VALUES + 4 * i), want_port[i]) << i;
  // Device Status bits are cleared by writing ones to them, so a read that wrote the value back
  // would lose the errors.
  EXPECT_EQ(up_->root.device_status(), 0x9) << "reading clears nothing";
}

// The slot power limit: Slot Capabilities when a slot is implemented, else
// the captured value of Device Capabilities; scales 0-3 give 1000, 100, 10
// and 1 mW per unit.
TEST_F(PcieLink, SlotPowerLimitFromEitherRegister) {
  pci_dev *dev = plug(false, 4);
  ASSERT_NE(dev, nullptr);
  pci_dev *port = kelvane_pcie_upstream_port(dev);
  ASSERT_NE(port, nullptr);
  // Worked through: 250 * 100 = 25000, 150 * 10 = 1500 and 200 * 1 = 200 from the slot, 75 * 1000
  // = 75000 and 10 * 100 = 1000 from the captured value. The first row also carries a captured 75
  // W, and the last two a slot value of 25, which must be ignored.
  struct Case {
    bool slot;
    uint8_t slot_value, slot_scale, captured_value, captured_scale;
    uint32_t mw;
  } const cases[] = {
      {true, 25, 0, 75, 0, 25000}, {true, 250, 1, 0, 0, 25000}, {true, 150, 2, 0, 0, 1500},
      {true, 200, 3, 0, 0, 200},   {false, 25, 0, 75, 0, 75000}, {false, 25, 0, 10, 1, 1000},
  };
  for (const auto &c : cases) {
    // The registers change under a port that stays plugged, so each read has to fetch them afresh.
    up_->root.slot_implemented = c.slot;
    up_->root.slot_power_value = c.slot_value;
    up_->root.slot_power_scale = c.slot_scale;
    up_->root.captured_power_value = c.captured_value;
    up_->root.captured_power_scale = c.captured_scale;
    kelvane_pcie_values v{};
    ASSERT_EQ(kelvane_pcie_read_values(port, &v), 0);
    EXPECT_EQ(v.slot_power_mw, c.mw) << int(c.slot) << " " << int(c.slot_value) << " " << int(c.slot_scale);
  }
}

TEST_F(PcieLink, InfoRecordBehindTheSwitch) {
  pci_dev *dev = plug(true, 6);
  ASSERT_NE(dev, nullptr);
  // Each function gets an error bit of its own, so the port's error field shows which bridge was
  // read.
  up_->up.raise_device_status(0x4);
  up_->root.raise_device_status(0x1);
  card_->model().set_pcie_device_status(0x8);
  uint8_t rec[KELVANE_LINK_INFO_BYTES] = {};
  ASSERT_EQ(kelvane_pcie_read_link_info(dev, rec), 0);
  EXPECT_EQ(u32(rec + KELVANE_LINK_INFO_ERRORS), 0x8u);
  EXPECT_EQ(u32(rec + KELVANE_LINK_INFO_PORT_ERRORS), 0x4u) << "the switch's upstream port, not the root port";
  EXPECT_EQ(rec[KELVANE_LINK_INFO_PORT_FOUND], 1);
}

// A function whose capability list ends without the PCI Express capability,
// or loops: result 1, the record untouched, one line; no device: -1.
TEST_F(PcieLink, WithoutTheCapability) {
  pci_dev *dev = plug(false, 7);
  ASSERT_NE(dev, nullptr);
  // Only the low byte of this dword is the pointer to the first capability; the other three are
  // kept.
  const uint32_t head = card_->model().config_read(0x34, 4) & ~0xFFu;
  // Clears bits 8 to 15, the next pointer of the capability at 0x50, and keeps its id and control
  // bits.
  const uint32_t msi = card_->model().config_read(0x50, 4) & 0xFFFF00FFu;
  // The count printed is what remains of a budget of 2048 steps: an empty list uses none, a list
  // ending after 0x50 uses one and leaves 2047, and a capability pointing to itself uses them all.
  struct Case {
    uint32_t ptr, msi_next;
    const char *line;
  } const cases[] = {
      {0x00, 0x60, "<3>vlxerr 07:00.00: Cannot read PCIe capabilities for device, off 0x00, cnt 2048\n"},
      {0x50, 0x00, "<3>vlxerr 07:00.00: Cannot read PCIe capabilities for device, off 0x00, cnt 2047\n"},
      {0x50, 0x50, "<3>vlxerr 07:00.00: Cannot read PCIe capabilities for device, off 0x50, cnt 0\n"},  // a loop
  };
  for (const auto &c : cases) {
    card_->model().set_config_dword(0x34, head | c.ptr);
    card_->model().set_config_dword(0x50, msi | c.msi_next << 8);
    vmk_sim_log_clear();
    uint8_t rec[KELVANE_LINK_INFO_BYTES] = {};
    EXPECT_EQ(kelvane_pcie_read_link_info(dev, rec), 1);
    EXPECT_EQ(count(c.line), 1) << c.ptr;
    for (uint8_t b : rec) EXPECT_EQ(b, 0);
  }
  uint8_t rec[KELVANE_LINK_DETAILS_BYTES] = {};
  EXPECT_EQ(kelvane_pcie_read_link_info(nullptr, rec), -1);
  EXPECT_EQ(kelvane_pcie_read_link_details(nullptr, rec), -1);
}

}  // namespace
