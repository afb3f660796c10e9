// Upstream bridges of the simulated bus.
#include "card/pci_bridge.h"

namespace card {

namespace {
// Simulates the bridges above a card. PciBridge composes its configuration registers from its
// fields at each read and keeps only the error status writable, while Upstream registers a root
// port, optionally followed by a switch's two ports, and reports the bus and parent bridge where
// the card belongs.
constexpr uint32_t kStatusOffset = PciBridge::kPcieCap + 10;
constexpr uint32_t kCapEnd = PciBridge::kPcieCap + 0x18;  // through Slot Capabilities
}  // namespace

// Class 0x0604 (PCI-to-PCI bridge), header type 1, capability list; the
// PCI Express capability as the fields say.
uint32_t PciBridge::config_read(uint32_t offset, unsigned size) {
  // The whole aligned dword is built first and the requested bytes are cut out at the end.
  const uint32_t base = offset & ~3u;
  const uint32_t e = kPcieCap;
  uint32_t dword;
  switch (base) {
    case 0x00: dword = uint32_t(vendor_) | uint32_t(device_) << 16; break;
    case 0x04: dword = 0x00100000u; break;  // status: capability list
    case 0x08: dword = 0x06040000u; break;
    case 0x0C: dword = 0x00010000u; break;
    case 0x34: dword = kPcieCap; break;
    default:
      if (base < e || base >= kCapEnd) return vmk_sim_pci_model::config_read(offset, size);
      switch (base - e) {
        case 0x00:  // id, no next, version 2, port type, slot implemented
          dword = 0x10u | (0x2u | uint32_t(port_type & 0xF) << 4 | (slot_implemented ? 0x100u : 0)) << 16;
          break;
        case 0x04:
          // Value 25 with scale 1 reads as 0x04640000.
          dword = uint32_t(captured_power_value) << 18 | uint32_t(captured_power_scale & 3) << 26;
          break;
        case 0x08: dword = uint32_t(status_) << 16; break;
        case 0x0C: dword = uint32_t(max_link_speed & 0xF) | uint32_t(max_link_width & 0x3F) << 4; break;
        // Link status is the upper half of this dword: speed 3 and width 8 give 0x83 there.
        case 0x10: dword = (uint32_t(link_speed & 0xF) | uint32_t(link_width & 0x3F) << 4) << 16; break;
        case 0x14:
          dword = slot_implemented
                      ? uint32_t(slot_power_value) << 7 | uint32_t(slot_power_scale & 3) << 15
                      : 0;
          break;
        default: dword = 0; break;
      }
  }
  const uint32_t shift = (offset & 3) * 8;
  // Four bytes need their own case because shifting a 32-bit value by 32 is undefined. A two-byte
  // read at 0x0A shifts 0x06040000 by 16 and returns 0x0604.
  const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
  return (dword >> shift) & mask;
}

void PciBridge::config_write(uint32_t offset, unsigned size, uint32_t value) {
  // The low four status bits are cleared by writing ones: 0x5 written with 0x4 leaves 0x1. Writes
  // of another size or offset go to the base model.
  if (offset == kStatusOffset && size == 2) {
    // Counts each write that carries a clear bit, even if that status bit was already zero.
    if (value & 0xF) clears_++;
    status_ = uint16_t(status_ & ~(value & 0xF));
    return;
  }
  vmk_sim_pci_model::config_write(offset, size, value);
}

Upstream::Upstream(bool sw, uint8_t first) : with_switch(sw), first_bus(first) {}
Upstream::~Upstream() { unplug(); }

// Registers from the root downwards, since each function needs its parent's handle. Call unplug()
// before plugging again, because the handles are overwritten.
PciSlot Upstream::plug() {
  vmk_sim_pci_function_desc d;
  d.bus = 0;
  d.device_number = uint8_t(first_bus & 0x1F);
  d.vendor = root.vendor();
  d.device = root.device();
  root_fn_ = vmk_sim_pci_add(d, &root);
  PciSlot slot;
  slot.bus = first_bus;
  slot.bridge = root_fn_;
  if (with_switch) {
    vmk_sim_pci_function_desc u;
    u.bus = first_bus;
    u.vendor = up.vendor();
    u.device = up.device();
    u.bridge = root_fn_;
    up.port_type = 5;
    up.slot_implemented = false;
    down.port_type = 6;
    down.slot_implemented = false;
    up_fn_ = vmk_sim_pci_add(u, &up);
    vmk_sim_pci_function_desc w = u;
    w.bus = uint8_t(first_bus + 1);
    w.bridge = up_fn_;
    down_fn_ = vmk_sim_pci_add(w, &down);
    // With first_bus 4 the switch's upstream port is on bus 4, its downstream port on 5 and the
    // card on 6. Without a switch the card is on bus 4.
    slot.bus = uint8_t(first_bus + 2);
    slot.bridge = down_fn_;
  }
  return slot;
}

void Upstream::unplug() {
  // Children go before their parents. A negative handle means nothing is registered, so the
  // destructor can follow an explicit unplug().
  for (int *fn : {&down_fn_, &up_fn_, &root_fn_}) {
    if (*fn >= 0) vmk_sim_pci_remove(*fn);
    *fn = -1;
  }
}

}  // namespace card
