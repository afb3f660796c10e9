// The cards the tests and the host describe (hw_contract.h D1, D2, D6).
#include "card/hardware_description.h"

namespace card {

// The result is a copy. An entry in chips replaces the default chip whole, and the absence checks
// come last, so they override an entry that says fitted.
ChipDescription HardwareDescription::chip_at(unsigned bank, unsigned pad) const {
  ChipDescription c = chip;
  if (auto it = chips.find({bank, pad}); it != chips.end()) c = it->second;
  // The < 32 tests keep the shift counts in range; a higher bank or pad has no mask bit and is
  // judged by the geometry alone.
  if ((bank < 32 && (absent_banks >> bank & 1u)) || (pad < 32 && (absent_pads >> pad & 1u)) ||
      bank >= geometry.banks || pad >= geometry.pads)
    c.fitted = false;
  return c;
}

uint32_t HardwareDescription::capabilities() const {
  // The pad count is cut to 8 bits and sits in bits 4-11: 25 pads give 0x190. Scrambling keeps two
  // bits, at 30-31.
  return (total_pads & 0xFF) << 4 | (equalisation ? hw::conf::kCapEqualisation : 0) |
         (rber ? hw::conf::kCapRber : 0) | (scrambling & 3) << 30;
}

uint32_t HardwareDescription::bus_status() const {
  return (power_good ? hw::conf::kPowerGood : 0) | (pgood_r1 ? hw::conf::kPgoodR1 : 0) |
         (dcm_lock ? hw::conf::kDcmLock : 0);
}

HardwareDescription HardwareDescription::golden() { return HardwareDescription{}; }

HardwareDescription HardwareDescription::with_pads(uint32_t pads) {
  HardwareDescription d;
  d.name = std::to_string(pads) + " pads";
  d.geometry.pads = pads;
  d.total_pads = pads;
  // Only a count of 25 leaves one pad out of the data pads; 24 pads are all data.
  d.data_pads = pads == 25 ? 24 : pads;
  return d;
}

HardwareDescription HardwareDescription::eight_by_eight(bool four_banks) {
  HardwareDescription d;
  d.name = four_banks ? "4-bank module on 8x8" : "8x8";
  d.geometry.banks = 8;
  d.hw_banks = 8;
  d.banks_per_position = 8;
  // The bank counts above stay 8 either way; only this flag and the name differ.
  d.four_bank_module = four_banks;
  return d;
}

HardwareDescription HardwareDescription::type3() {
  HardwareDescription d;
  d.name = "type 3";
  d.firmware_type = 3;
  return d;
}

HardwareDescription HardwareDescription::dual(uint32_t pads) {
  HardwareDescription d = with_pads(pads);
  // Replaces the name with_pads() set; its pad counts are kept.
  d.name = "two pipelines of " + std::to_string(pads) + " pads";
  d.geometry.pipelines = 2;
  d.firmware_type = 3;
  return d;
}

}  // namespace card
