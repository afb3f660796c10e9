// The PCI functions upstream of a card on the simulated bus: a root port
// and, optionally, a two-level PCIe switch (upstream and downstream port).
// Each bridge has a PCI Express capability whose Device Status error bits
// (0-3) tests raise and software clears by writing ones, and no BARs.
#pragma once

#include <cstdint>

#include "card/pci_card.h"
#include "vmk/pci.h"

namespace card {

class PciBridge final : public vmk_sim_pci_model {
 public:
  static constexpr uint8_t kPcieCap = 0x40;
  PciBridge(uint16_t vendor, uint16_t device) : vendor_(vendor), device_(device) {}
  uint16_t vendor() const { return vendor_; }
  uint16_t device() const { return device_; }
  void raise_device_status(uint16_t bits) { status_ |= uint16_t(bits & 0xF); }
  uint16_t device_status() const { return status_; }
  unsigned status_clears() const { return clears_; }

  // The port's PCI Express registers (U2): port type (4 root port, 5
  // switch upstream, 6 switch downstream), its link and its slot.
  uint8_t port_type = 4;
  uint8_t max_link_speed = 3, max_link_width = 16, link_speed = 3, link_width = 16;
  bool slot_implemented = true;
  uint8_t slot_power_value = 25, slot_power_scale = 0;          // Slot Capabilities
  uint8_t captured_power_value = 0, captured_power_scale = 0;   // Device Capabilities

  uint32_t config_read(uint32_t offset, unsigned size) override;
  void config_write(uint32_t offset, unsigned size, uint32_t value) override;
  uint64_t bar_read(int, uint64_t, unsigned) override { return ~0ull; }
  void bar_write(int, uint64_t, unsigned, uint64_t) override {}

 private:
  uint16_t vendor_, device_;
  uint16_t status_ = 0;
  unsigned clears_ = 0;
};

// Vendor of the root port: not ours, so the driver's upstream walk stops there.
inline constexpr uint16_t kRootPortVendor = 0x7E50;
inline constexpr uint16_t kSwitchVendor = 0x10B5;

// A root port at 0000:00:<first_bus>.0 with the card's bus first_bus below
// it, or with a switch between (upstream port on bus first_bus, downstream
// port on first_bus + 1, card on first_bus + 2). The simulated bus keeps a
// bus number's bridge for the whole process, so each topology of a test
// program takes bus numbers of its own.
class Upstream {
 public:
  explicit Upstream(bool with_switch, uint8_t first_bus = 1);
  ~Upstream();
  // Plugs the bridges; returns the slot a card goes into (bus and bridge).
  PciSlot plug();
  void unplug();
  PciBridge root{kRootPortVendor, 0x0001};
  PciBridge up{kSwitchVendor, 0x8747};
  PciBridge down{kSwitchVendor, 0x8747};
  bool with_switch;
  uint8_t first_bus;

 private:
  int root_fn_ = -1, up_fn_ = -1, down_fn_ = -1;
};

}  // namespace card
