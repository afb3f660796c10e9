/*
 * Puts a CardModel on the simulated PCI bus. Config and BAR accesses from the bus pass straight
 * into model_, and the model calls back through the same object for DMA, time, interrupts and
 * logging. plug() describes the function to the bus, which calls attached() to hand over the
 * function number; fn_ then serves unplug() and raise_interrupt(). The log has its own mutex, so
 * writing a line takes no other lock here.
 */
#include "card/pci_card.h"

#include <cstring>

#include "vmk/dma.h"

namespace card {

namespace {
constexpr size_t kLogKeep = 4096;
}

PciCard::PciCard(const CardConfig &cfg, NandArray *nand) : model_(cfg, *this, nand) {
  flags_.owner = "card";
  flags_.names = CardModel::kFlagNames;
  flags_.read = [](void *ctx, unsigned i) { return static_cast<CardModel *>(ctx)->flag_count(i); };
  flags_.ctx = &model_;
  flags_id_ = vmk_sim_flags_register(&flags_);
}

PciCard::~PciCard() {
  // The flag table's ctx points into model_, so both registrations must end here, before the
  // members are destroyed.
  unplug();
  vmk_sim_flags_unregister(flags_id_);
}

int PciCard::plug(const PciSlot &slot) {
  // Plugging twice is harmless: the second call ignores the slot and returns the existing number.
  if (plugged_) return fn_;
  vmk_sim_pci_function_desc d;
  const CardConfig &c = model_.config();
  d.vendor = hw::kVendorId;
  d.device = c.device_id;
  d.subsystem_vendor = c.subsystem_vendor;
  d.subsystem_device = c.subsystem_device;
  d.domain = slot.domain;
  d.bus = slot.bus;
  d.device_number = slot.device;
  d.function = slot.function;
  d.irq_line = slot.irq_line;
  d.bridge = slot.bridge;
  d.bar_size[model_.bar_index()] = model_.bar_size();
  // attached() runs inside the call, before any driver probes the card.
  plugged_ = true;
  const int fn = vmk_sim_pci_add(d, this);
  if (fn < 0) {
    plugged_ = false;
    return -1;
  }
  return fn;
}

void PciCard::unplug() {
  if (!plugged_) return;
  vmk_sim_pci_remove(fn_);
  plugged_ = false;
}

void PciCard::attached(int fn) {
  fn_ = fn;
  // The bus wrote the BAR address and the interrupt line into its copy of
  // configuration space; the card's own configuration space takes them over.
  const uint8_t *c = config_bytes();
  // Each BAR register is 4 bytes wide, so index 2 lies 8 bytes past kBar0. The low four bits of a
  // memory BAR are type flags, not address, and are masked off.
  const uint32_t bar_reg = hw::cfg::kBar0 + 4 * uint32_t(model_.bar_index());
  uint32_t bar;
  std::memcpy(&bar, c + bar_reg, 4);
  model_.set_config_dword(bar_reg, bar & ~0xFu);
  model_.config_write(0x3C, 1, c[0x3C]);
}

void PciCard::detached() {}

uint32_t PciCard::config_read(uint32_t offset, unsigned size) { return model_.config_read(offset, size); }

void PciCard::config_write(uint32_t offset, unsigned size, uint32_t value) {
  model_.config_write(offset, size, value);
}

uint64_t PciCard::bar_read(int bar, uint64_t offset, unsigned size) {
  // A BAR the card does not have reads as all ones at the access width, and writes to it vanish.
  if (bar != model_.bar_index()) return size == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
  return size == 8 ? model_.mmio_read64(offset) : model_.mmio_read32(offset);
}

void PciCard::bar_write(int bar, uint64_t offset, unsigned size, uint64_t value) {
  if (bar != model_.bar_index()) return;
  if (size == 8) model_.mmio_write64(offset, value);
  else model_.mmio_write32(offset, uint32_t(value));
}

bool PciCard::dma_read(uint64_t bus, void *dst, size_t len) { return vmk_sim_dma_read(bus, dst, len) == 0; }

bool PciCard::dma_write(uint64_t bus, const void *src, size_t len) {
  return vmk_sim_dma_write(bus, src, len) == 0;
}

uint64_t PciCard::now_ns() { return vmk_sim_clock_now_ns(); }

void PciCard::raise_interrupt(const InterruptSignal &) {
  // The bus owns the MSI state the driver set up; it picks the flavour.
  if (fn_ >= 0) vmk_sim_pci_raise_interrupt(fn_);
}

void PciCard::log(const std::string &line) {
  std::lock_guard<std::mutex> g(log_mu_);
  log_.push_back(line);
  while (log_.size() > kLogKeep) log_.pop_front();
}

std::vector<std::string> PciCard::log_lines() {
  std::lock_guard<std::mutex> g(log_mu_);
  return {log_.begin(), log_.end()};
}

}  // namespace card
