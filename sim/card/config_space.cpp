// Configuration space: identity, capabilities, writable and
// write-one-to-clear bits, the interrupt flavour.
#include "card_internal.h"

#include <algorithm>
#include <cstring>

namespace card {

void CardModel::build_config() {
  std::memset(cfgspace_, 0, sizeof cfgspace_);
  std::memset(cfg_rw_, 0, sizeof cfg_rw_);
  std::memset(cfg_rw1c_, 0, sizeof cfg_rw1c_);
  auto put = [this](uint32_t off, unsigned size, uint32_t v) {
    for (unsigned i = 0; i < size; ++i) cfgspace_[off + i] = uint8_t(v >> (8 * i));
  };
  auto rw = [this](uint32_t off, unsigned size, uint32_t mask) {
    for (unsigned i = 0; i < size; ++i) cfg_rw_[off + i] = uint8_t(mask >> (8 * i));
  };
  auto rw1c = [this](uint32_t off, unsigned size, uint32_t mask) {
    for (unsigned i = 0; i < size; ++i) cfg_rw1c_[off + i] = uint8_t(mask >> (8 * i));
  };
  put(0x00, 2, hw::kVendorId);
  put(0x02, 2, cfg_.device_id);
  rw(hw::cfg::kCommand, 2, 0x0547);  // io, memory, master, parity, SERR, interrupt disable
  put(hw::cfg::kStatus, 2, hw::cfg::kStatusCapList);
  put(0x08, 1, cfg_.revision_id);
  put(0x09, 3, hw::kClassCode);
  rw(0x0C, 2, 0xFFFF);  // cache line size, latency timer
  const uint32_t bar_reg = hw::cfg::kBar0 + 4 * uint32_t(cfg_.bar);
  rw(bar_reg, 4, uint32_t(~(hw::kBarSize - 1)) & 0xFFFFFFF0u);
  // The expansion-ROM BAR: address bits above the option-ROM area's size
  // and the enable bit, so that sizing it gives the area's size.
  rw(hw::cfg::kExpansionRom, 4, (uint32_t(~(hw::kOptromAreaBytes - 1)) & 0xFFFFF800u) | 1u);
  put(0x2C, 2, cfg_.subsystem_vendor);
  put(0x2E, 2, cfg_.subsystem_device);
  put(hw::cfg::kCapPtr, 1, hw::cfg::kMsiCap);
  rw(0x3C, 1, 0xFF);
  put(0x3D, 1, 1);

  const uint32_t m = hw::cfg::kMsiCap;
  put(m, 1, 0x05);
  put(m + 1, 1, hw::cfg::kPcieCap);
  put(m + 2, 2, 0x0080);  // 64-bit address capable, one vector
  rw(m + 2, 2, 0x0001);
  rw(m + 4, 4, 0xFFFFFFFC);
  rw(m + 8, 4, 0xFFFFFFFF);
  rw(m + 12, 2, 0xFFFF);

  const uint32_t e = hw::cfg::kPcieCap;
  put(e, 1, 0x10);
  put(e + 1, 1, 0x00);
  put(e + 2, 2, 0x0002);                       // version 2, endpoint
  put(e + 4, 4, (25u << 18) | 0x8000u | 0x1u);  // 25 W captured slot power, 256-byte payload
  rw(e + 8, 2, 0x7FFF);
  rw1c(e + 10, 2, 0x000F);
  put(e + 12, 4, uint32_t(cfg_.max_link_speed & 0xF) | (uint32_t(cfg_.max_link_width & 0x3F) << 4));
  rw(e + 16, 2, 0x0FFF);
  put(e + 18, 2, uint32_t(cfg_.link_speed & 0xF) | (uint32_t(cfg_.link_width & 0x3F) << 4) | 0x1000u);
}

uint32_t CardModel::cfg_get(uint32_t off, unsigned size) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= uint32_t(cfgspace_[off + i]) << (8 * i);
  return v;
}

void CardModel::cfg_put(uint32_t off, unsigned size, uint32_t v) {
  for (unsigned i = 0; i < size; ++i) cfgspace_[off + i] = uint8_t(v >> (8 * i));
}

void CardModel::refresh_status() {
  bool outstanding = false;
  for (auto &p : pipes_) outstanding |= p->fired && (p->produced > p->acked || !p->waiting.empty());
  uint16_t st = uint16_t(cfg_get(hw::cfg::kStatus, 2));
  st = outstanding ? uint16_t(st | hw::cfg::kStatusInterrupt) : uint16_t(st & ~hw::cfg::kStatusInterrupt);
  cfg_put(hw::cfg::kStatus, 2, st);
}

InterruptSignal CardModel::signal_locked() const {
  InterruptSignal s;
  const uint32_t m = hw::cfg::kMsiCap;
  s.msi = (cfg_get(m + 2, 2) & 1) != 0;
  s.msi_address = uint64_t(cfg_get(m + 4, 4)) | (uint64_t(cfg_get(m + 8, 4)) << 32);
  s.msi_data = cfg_get(m + 12, 2);
  s.intx_disabled = (cfg_get(hw::cfg::kCommand, 2) & hw::cfg::kCmdIntxDisable) != 0;
  return s;
}

uint32_t CardModel::config_read(uint32_t offset, unsigned size) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> g = cpu.lock();
  if ((size != 1 && size != 2 && size != 4) || offset % size || offset + size > sizeof cfgspace_)
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  if (gone()) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  return cfg_get(offset, size);
}

void CardModel::config_write(uint32_t offset, unsigned size, uint32_t value) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> g = cpu.lock();
  if ((size != 1 && size != 2 && size != 4) || offset % size || offset + size > sizeof cfgspace_) return;
  if (gone()) return;
  for (unsigned i = 0; i < size; ++i) {
    const uint8_t v = uint8_t(value >> (8 * i));
    uint8_t b = cfgspace_[offset + i];
    b = uint8_t((b & ~cfg_rw_[offset + i]) | (v & cfg_rw_[offset + i]));
    b = uint8_t(b & ~(v & cfg_rw1c_[offset + i]));
    cfgspace_[offset + i] = b;
  }
  // A change of interrupt flavour applies to the next interrupt raised;
  // nothing fires from here.
}

void CardModel::set_pcie_device_status(uint16_t error_bits) {
  std::lock_guard<std::mutex> g(mu_);
  const uint32_t off = hw::cfg::kPcieCap + 10;
  cfg_put(off, 2, cfg_get(off, 2) | (error_bits & 0xF));
}

void CardModel::set_config_dword(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (offset % 4 == 0 && offset + 4 <= sizeof cfgspace_) cfg_put(offset, 4, value);
}

}  // namespace card
