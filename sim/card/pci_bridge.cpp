// Upstream bridges of the simulated bus.
#include "card/pci_bridge.h"

namespace card {

namespace {
constexpr uint32_t kStatusOffset = PciBridge::kPcieCap + 10;
// Class 0x0604 (PCI-to-PCI bridge), header type 1, capability list.
uint32_t header(uint32_t off, uint16_t vendor, uint16_t device) {
  switch (off) {
    case 0x00: return uint32_t(vendor) | uint32_t(device) << 16;
    case 0x04: return 0x00100000u;  // status: capability list
    case 0x08: return 0x06040000u;
    case 0x0C: return 0x00010000u;
    case 0x34: return PciBridge::kPcieCap;
    case PciBridge::kPcieCap: return 0x00420010u;  // PCI Express, root/downstream port, no next
    default: return 0;
  }
}
}  // namespace

uint32_t PciBridge::config_read(uint32_t offset, unsigned size) {
  uint32_t base = offset & ~3u;
  uint32_t dword = header(base, vendor_, device_);
  if (base == (kStatusOffset & ~3u)) dword = uint32_t(status_) << 16;
  uint32_t shift = (offset & 3) * 8;
  uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
  if (base >= 0x100 || (base > 0x0C && base != 0x34 && base != kPcieCap && base != (kStatusOffset & ~3u)))
    return vmk_sim_pci_model::config_read(offset, size);
  return (dword >> shift) & mask;
}

void PciBridge::config_write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset == kStatusOffset && size == 2) {
    if (value & 0xF) clears_++;
    status_ = uint16_t(status_ & ~(value & 0xF));
    return;
  }
  vmk_sim_pci_model::config_write(offset, size, value);
}

Upstream::Upstream(bool sw, uint8_t first) : with_switch(sw), first_bus(first) {}
Upstream::~Upstream() { unplug(); }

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
    up_fn_ = vmk_sim_pci_add(u, &up);
    vmk_sim_pci_function_desc w = u;
    w.bus = uint8_t(first_bus + 1);
    w.bridge = up_fn_;
    down_fn_ = vmk_sim_pci_add(w, &down);
    slot.bus = uint8_t(first_bus + 2);
    slot.bridge = down_fn_;
  }
  return slot;
}

void Upstream::unplug() {
  for (int *fn : {&down_fn_, &up_fn_, &root_fn_}) {
    if (*fn >= 0) vmk_sim_pci_remove(*fn);
    *fn = -1;
  }
}

}  // namespace card
