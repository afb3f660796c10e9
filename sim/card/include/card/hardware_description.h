// Cards described by data: the shape of the NAND arrays, the
// configuration registers the driver reads, and the NAND chips of each bank
// and pad (hw_contract.h N1, D1-D7).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "card/hw_contract.h"

namespace card {

// The shape of the arrays; the default is the golden card's (N1).
struct NandGeometry {
  unsigned pipelines = 1;  // one array per pipeline
  unsigned banks = 4;
  unsigned planes = 1;     // 1 or 2
  unsigned pads = 8;       // pads per bank and plane
  uint32_t blocks = 64;    // erase blocks per chip
  uint32_t pages = 128;    // pages per erase block
  uint32_t pad_page_bytes = 8192 + 448;
  unsigned code = hw::kDefaultBchCode;  // index into hw::kBchCodes
  unsigned page_address_bits = 0;       // 0: the fewest bits that hold `pages`
  uint32_t hw_correction = hw::ecc::kDefaultHwCorrection;  // H of the ECC engine (K1)
  uint32_t expected_bits = hw::ecc::kDefaultExpectedBits;

  unsigned page_bits() const;
  uint64_t media_bytes() const;
  // Byte offset in the media file of one pad page (M2).
  uint64_t offset(unsigned pipeline, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                  uint32_t page) const;
};

using NandId = std::array<uint8_t, 8>;
inline constexpr NandId kGoldenId = {0x2c, 0x68, 0x00, 0x27, 0xa9, 0x00, 0x00, 0x00};

// One NAND chip (a bank's pad) as fitted.
struct ChipDescription {
  bool fitted = true;
  bool fails_reset = false;  // reports a failure of the bank reset
  bool write_protected = false;
  NandId id = kGoldenId;
};

struct HardwareDescription {
  std::string name = "golden";
  NandGeometry geometry;  // banks and pads of the array (fitted or not)
  // Configuration registers (D2).
  uint32_t firmware_type = 2;
  uint32_t total_pads = 8;  // 0x1204 bits 4-11
  uint32_t data_pads = 8;   // 0xD4
  uint32_t hw_banks = 4, banks_per_position = 4;  // 0xD8
  bool equalisation = false, rber = true;
  uint32_t scrambling = 0;  // 0x1204 bits 30-31
  bool power_good = true, pgood_r1 = true, dcm_lock = true;
  uint32_t supply = 0x5E00;          // 0x550
  uint32_t sector_overhead = 64;     // 0x1524
  uint32_t platform_version = 1;     // 0x1224
  uint32_t fw_option = 0;            // 0x1238 bit 0
  uint32_t bus_clock_hz = 0;         // 0x1234
  uint32_t bus_wait = 0x100;         // 0xA4
  // Chips: every bank and pad of the array holds `chip` unless listed.
  ChipDescription chip;
  std::map<std::pair<unsigned, unsigned>, ChipDescription> chips;  // (bank, pad)
  uint32_t absent_banks = 0;  // bit b: bank b has no chips
  uint32_t absent_pads = 0;   // bit p: pad p has no chip in any bank
  // A module of 4 banks on an 8 by 8 controller (D6).
  bool four_bank_module = false;
  // Knobs.
  uint32_t never_complete_banks = 0;  // bit b: bank b's reset never completes

  ChipDescription chip_at(unsigned bank, unsigned pad) const;
  uint32_t capabilities() const;
  uint32_t bus_status() const;  // 0x73C

  // The golden card.
  static HardwareDescription golden();
  // The golden card with `pads` pads per bank (8, 12, 16, 24, 25 or 30):
  // all reported as data pads, except 25 = 24 data pads and one parity.
  static HardwareDescription with_pads(uint32_t pads);
  // 8 banks on an 8 by 8 controller; with `four_banks` the module holds 4.
  static HardwareDescription eight_by_eight(bool four_banks);
  // Firmware type 3 (the card then has its clock port, CardModel).
  static HardwareDescription type3();
  // Two pipelines (virtual controllers) of type 3 with `pads` pads each (8
  // or 12); the card's CardConfig must have two pipelines as well.
  static HardwareDescription dual(uint32_t pads);
};

}  // namespace card
