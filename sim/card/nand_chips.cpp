// The NAND chips behind the direct NAND bus, the bank reset and the
// configuration registers a card description sets (hw_contract.h D1-D6).
#include <algorithm>

#include "card/nand_model.h"

namespace card {

namespace {

// bus_cycle accepts bytes for other feature addresses but drops them, so those addresses read back
// as zeros.
bool kept_feature(uint8_t a) {
  return std::find(std::begin(hw::dbus::kKeptFeatures), std::end(hw::dbus::kKeptFeatures), a) !=
         std::end(hw::dbus::kKeptFeatures);
}

}  // namespace

// Only a reset can hang, and only on a bank whose bit is set: with a mask of 0x5, resets of banks
// 0 and 2 do not complete. The test against 32 keeps the shift defined.
bool NandModel::command_completes(unsigned pi, unsigned bank, uint32_t word) {
  std::lock_guard<std::mutex> lk(mu_);
  return !((word & hw::nand::kOpMask) == hw::nand::kOpReset && bank < 32 && (desc_.never_complete_banks >> bank & 1u));
}

void NandModel::set_never_complete(uint32_t banks) {
  std::lock_guard<std::mutex> lk(mu_);
  desc_.never_complete_banks = banks;
}

// A feature that was not set gives the same four zeros as coordinates out of range. The lookup
// uses find so that asking adds no entry.
std::array<uint8_t, 4> NandModel::chip_feature(unsigned pi, unsigned bank, unsigned pad, uint8_t address) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= bus_.size() || bank >= g_.banks || pad >= g_.pads) return {};
  // Chips lie bank after bank in one flat array: with 4 pads per bank, bank 2 pad 1 is entry 9.
  const ChipState &s = bus_[pi].chips[size_t(bank) * g_.pads + pad];
  auto it = s.features.find(address);
  return it == s.features.end() ? std::array<uint8_t, 4>{} : it->second;
}

// Power-up registers: the ECC engine (K1) and, for a described card, its
// configuration registers (D2).
void NandModel::power_on(unsigned pi, std::vector<std::pair<uint32_t, uint32_t>> &regs) {
  const hw::BchCode &d = code_.def();
  // Finds the smallest m for which 2^m - 1 reaches the code length: a length of 1000 gives 10, and
  // 1024 gives 11.
  uint32_t m = 1;
  while (((1u << m) - 1) < d.n) ++m;
  // The correction limit cannot exceed what the code itself can correct.
  const uint32_t H = std::min(g_.hw_correction, d.t);
  regs.push_back({hw::ecc::kEventMode, std::min(g_.expected_bits, H) << 16});
  regs.push_back({hw::ecc::kCodeLength, d.n << 16 | d.k});
  regs.push_back({hw::ecc::kCorrection, H << 16 | d.t});
  regs.push_back({hw::ecc::kField, 1u << m});
  std::lock_guard<std::mutex> lk(mu_);
  // This must equal the kCorrection register above, because check_chunks takes the limit from the
  // upper half and tests the lower half for zero.
  if (pi < chans_.size()) chans_[pi].correction = H << 16 | d.t;
  // Every array powers up with its pad groups on.
  regs.push_back({hw::conf::kPadGroupEnable, 0xFFFFFFFFu});
  if (!describes_registers_) return;
  const HardwareDescription &c = desc_;
  regs.push_back({hw::ctl::kFirmwareType, c.firmware_type & 0x7F});
  regs.push_back({hw::conf::kCapabilities, c.capabilities()});
  regs.push_back({hw::conf::kDataPads, c.data_pads});
  // The mask keeps a large banks_per_position from spilling into the bank count in the upper half.
  regs.push_back({hw::conf::kBankCounts, c.hw_banks << 16 | (c.banks_per_position & 0xFFFF)});
  regs.push_back({hw::ctl::kNandBusStatus0, c.bus_status()});
  regs.push_back({hw::ctl::kSysmonCapacitor, c.supply});
  regs.push_back({hw::conf::kSectorOverhead, c.sector_overhead});
  regs.push_back({hw::ctl::kPlatformVersion, c.platform_version});
  regs.push_back({hw::conf::kFwOption, c.fw_option & 1u});
  regs.push_back({hw::conf::kBusClock, c.bus_clock_hz});
  regs.push_back({hw::conf::kBusWait, c.bus_wait});
}

// Bank reset through the ring (D5, D6): the pads that are absent or fail
// their reset are named in a failure record before the completion.
void NandModel::bank_reset(unsigned pi, unsigned bank, NandPort &port) {
  if (pi < chans_.size() && bank < hw::kBanks)
    for (auto &row : chans_[pi].eq_levels[bank]) std::fill(std::begin(row), std::end(row), int8_t(0));
  if (pi < chans_.size() && bank < hw::kBanks) {
    chans_[pi].eq_rows_given[bank] = 0;
    chans_[pi].eq_rows_pending[bank] = 0;
  }
  uint32_t absent = 0, failing = 0;
  const bool probe_8x8 = (port.get_register(pi, hw::conf::kBankCtrl) & hw::conf::kBankCtrl8x8) != 0;
  for (unsigned pad = 0; pad < g_.pads; ++pad) {
    const ChipDescription chip = desc_.chip_at(bank, pad);
    bool fitted = chip.fitted;
    // With the 8x8 bit set, even banks reach pads 0 and 1 of each group of four and odd banks
    // reach pads 2 and 3, so bank 1 finds pad 6 but not pad 5. With it clear, only banks 0 to 3
    // answer.
    if (desc_.four_bank_module) {
      if (probe_8x8)
        fitted = fitted && ((bank % 2 == 0) == (pad % 4 < 2));
      else
        fitted = fitted && bank < 4;
    }
    if (!fitted)
      absent |= 1u << pad;
    else if (chip.fails_reset)
      failing |= 1u << pad;
  }
  if (pi < bus_.size())
    for (unsigned pad = 0; pad < g_.pads; ++pad) {
      ChipState &s = bus_[pi].chips[size_t(bank) * g_.pads + pad];
      // Reset drops the latched command and address but leaves the features, so values set over
      // the bus survive it.
      s.cmd = 0;
      s.have_address = false;
      s.index = 0;
    }
  if (!absent && !failing) return;
  // Absent pads are also marked failed, for plane 0 only. post_failure then replaces their status
  // with the absent code.
  const uint32_t failed[2] = {absent | failing, 0};
  post_failure(pi, bank, failed, port, absent);
}

// The byte a chip puts on the bus at a read strobe (D4).
uint8_t NandModel::chip_output(unsigned bank, unsigned pad, ChipState &s) {
  const ChipDescription chip = desc_.chip_at(bank, pad);
  switch (s.cmd) {
    case hw::dbus::kReadStatus:
      return uint8_t(chip.write_protected ? hw::conf::kStatusWriteProtected : hw::conf::kStatusReady);
    case hw::dbus::kReadId:
      // The identification is given for address 0 only. Each strobe moves the index on, and after
      // eight bytes the chip answers 0.
      if (!s.have_address || s.address != 0 || s.index >= 8) return 0;
      return chip.id[s.index++];
    case hw::dbus::kGetFeatures: {
      if (!s.have_address || s.index >= 4) return 0;
      auto it = s.features.find(s.address);
      const uint8_t v = it == s.features.end() ? 0 : it->second[s.index];
      ++s.index;
      return v;
    }
    default: return 0;
  }
}

// One step of the direct NAND bus (D3): strobes act on their rising edge.
void NandModel::bus_cycle(unsigned pi, uint32_t word, NandPort &port) {
  if (pi >= bus_.size()) return;
  BusState &b = bus_[pi];
  // A strobe held high over several words acts once. The last word is stored even while the bus is
  // disabled, so a strobe already high when the bus is enabled does not count as an edge.
  const uint32_t rising = word & ~b.last;
  b.last = word;
  if (!b.enabled) return;
  const unsigned target = word >> 28;
  // The top four bits hold the bank plus one, so 3 selects bank 2 and 0 selects none. For 0 the
  // subtraction below wraps, so chips must be tested before bank is used.
  const bool chips = target >= 1 && target - 1 < g_.banks;
  const unsigned bank = target - 1;
  if (rising & hw::dbus::kWriteStrobe && word & hw::dbus::kDrive && chips) {
    const uint8_t byte = uint8_t(word >> 16);
    for (unsigned pad = 0; pad < g_.pads; ++pad) {
      if (!desc_.chip_at(bank, pad).fitted) continue;
      ChipState &s = b.chips[size_t(bank) * g_.pads + pad];
      if (word & hw::dbus::kCommandLatch) {
        // A reset is kept as no command, after which chip_output answers 0.
        s.cmd = byte == hw::dbus::kReset ? 0 : byte;
        s.have_address = false;
        s.index = 0;
      } else if (word & hw::dbus::kAddressLatch) {
        s.address = byte;
        s.have_address = true;
        s.index = 0;
      } else if (s.cmd == hw::dbus::kSetFeatures && s.have_address && s.index < 4) {
        if (kept_feature(s.address)) s.features[s.address][s.index] = byte;
        // The index moves on even when the byte is dropped, and bytes after the fourth are
        // ignored.
        ++s.index;
      }
    }
  }
  if (rising & hw::dbus::kReadStrobe) {
    uint32_t out[hw::dbus::kDataWords] = {};
    for (unsigned pad = 0; chips && pad < g_.pads && pad < 4 * hw::dbus::kDataWords; ++pad) {
      if (!desc_.chip_at(bank, pad).fitted) continue;
      // Four pads share a word, lowest pad in the low byte: pad 5 lands in bits 8 to 15 of word 1.
      out[pad / 4] |= uint32_t(chip_output(bank, pad, b.chips[size_t(bank) * g_.pads + pad])) << (8 * (pad % 4));
    }
    // The data registers are written even when no bank is selected, so bytes from an earlier
    // strobe do not linger.
    for (unsigned k = 0; k < hw::dbus::kDataWords; ++k) port.set_register(pi, hw::dbus::kData + 4 * k, out[k]);
  }
}

}  // namespace card
