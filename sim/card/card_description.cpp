// The cards the tests and the host describe (hw_contract.h D1, D2, D6).
#include "card/card_description.h"

namespace card {

ChipDescription CardDescription::chip_at(unsigned bank, unsigned pad) const {
  ChipDescription c = chip;
  // An entry for this position replaces the common chip as a whole; nothing is merged.
  if (auto it = chips.find({bank, pad}); it != chips.end()) c = it->second;
  // Absence wins over either description: absent_banks 0x4 empties bank 2 on every pad. The checks
  // against 32 keep the shifts in range, and positions outside the geometry count as empty.
  if ((bank < 32 && (absent_banks >> bank & 1u)) || (pad < 32 && (absent_pads >> pad & 1u)) ||
      bank >= geometry.banks || pad >= geometry.pads)
    c.fitted = false;
  return c;
}

uint32_t CardDescription::capabilities() const {
  // The pad count fills bits 4 to 11, so 25 pads give 0x190; scrambling takes bits 30 and 31.
  return (total_pads & 0xFF) << 4 | (equalisation ? hw::conf::kCapEqualisation : 0) |
         (rber ? hw::conf::kCapRber : 0) | (scrambling & 3) << 30;
}

uint32_t CardDescription::bus_status() const {
  return (power_good ? hw::conf::kPowerGood : 0) | (pgood_r1 ? hw::conf::kPgoodR1 : 0) |
         (dcm_lock ? hw::conf::kDcmLock : 0);
}

CardDescription CardDescription::golden() { return CardDescription{}; }

CardDescription CardDescription::with_pads(uint32_t pads) {
  CardDescription d;
  d.name = std::to_string(pads) + " pads";
  d.geometry.pads = pads;
  d.total_pads = pads;
  // 25 pads carry 24 of data; other counts use every pad for data.
  d.data_pads = pads == 25 ? 24 : pads;
  return d;
}

CardDescription CardDescription::eight_by_eight(bool four_banks) {
  CardDescription d;
  d.name = four_banks ? "4-bank module on 8x8" : "8x8";
  d.geometry.banks = 8;
  d.hw_banks = 8;
  d.banks_per_position = 8;
  d.four_bank_module = four_banks;
  return d;
}

CardDescription CardDescription::type3() {
  CardDescription d;
  d.name = "type 3";
  d.firmware_type = 3;
  return d;
}

}  // namespace card
