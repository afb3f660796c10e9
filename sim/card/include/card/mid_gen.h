// Writes manufacturing-information records in their sectioned form, so that
// test cards are described by data: sections one after another (tag 2, the
// section id, a 16-bit length of items plus CRC, the items, a CRC-16/CCITT
// of the items), then a 0 terminator, the rest 0xFF. Numbers are
// little-endian. Also makes the broken records tests need.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace card::mid {

using Image = std::array<uint8_t, 1024>;

// CRC-16/CCITT: polynomial 0x1021, initial 0xFFFF, no final xor.
uint16_t crc16(const uint8_t *data, size_t len);

struct Item {
  uint8_t tag = 0;
  std::vector<uint8_t> value;
  static Item u8(uint8_t tag, uint8_t v);
  static Item u16(uint8_t tag, uint16_t v);
  static Item u32(uint8_t tag, uint32_t v);
  static Item str(uint8_t tag, const std::string &s);
  static Item bytes(uint8_t tag, std::vector<uint8_t> b);
};

enum SectionId : uint8_t { kProduct = 1, kBoard = 2, kController = 3, kPower = 4, kNand = 5 };

struct Section {
  uint8_t id = 0;
  std::vector<Item> items;
};

struct Record {
  std::vector<Section> sections;
  bool terminator = true;
};

// Throws std::length_error when the record does not fit in 1024 bytes.
Image encode(const Record &rec);
// Byte offset of each section in the encoded image.
std::vector<size_t> section_offsets(const Record &rec);

// A card described in words; the record has Product, Board, Controller and
// NAND sections (and Power when external_power_override is set).
struct CardDescription {
  std::string product_name = "Kelvane 1.2TB";
  std::string product_name_2 = "KV1200";
  std::string min_driver_version;  // empty: no item
  // The part numbers the library's information readers take from the
  // Product section (items 3, 4, 5 and 9) and the Board section (items 4
  // and 5); the driver passes them over. Empty: no item.
  std::string part_number_sku = "KV1200-F2";
  std::string part_number_pa = "PA-1200_R2";
  std::string part_number_ma = "MA-1200-03";
  std::string oem_part_number_replacement = "RP-1200";
  std::string part_number_ea = "EA-1200-7";
  std::string part_number_legacy = "LG1200";
  std::string board_serial = "100001";
  uint16_t board_class = 2;
  uint32_t pcie_bandwidth_mbps = 2000;
  uint16_t min_fan_rpm = 0;  // 0: no item
  uint32_t capacity_mb = 1200000;
  uint32_t sector_size = 512;
  uint32_t endurance = 17000;
  uint16_t lifespan_days = 1825;
  uint16_t temp_range = 100;
  uint8_t sensor_address = 0;  // 0: no item
  uint32_t max_capacity_mb = 1280000;
  // Controller tags 11 and 12: the erase blocks the driver uses, base and
  // count; the golden card's array has 64.
  uint16_t block_range_base = 0;
  uint16_t block_range_count = 64;
  bool external_power_override = false;
  uint16_t read_disturb_k = 100, refresh_k = 50;
  uint16_t aging_factor = 100;
  std::vector<uint8_t> eq_blob_1;  // empty: no item
  uint8_t nand_module_mask = 0;    // 0: no item
  // Further items, appended to their section.
  std::vector<Item> more_product, more_board, more_controller, more_nand;
  std::vector<uint8_t> omit_sections;  // section ids left out
};
Record describe(const CardDescription &card);

// Broken records.
Image with_bad_crc(const Record &rec, size_t section_index);  // one CRC byte flipped
Record without_section(Record rec, uint8_t id);
Image truncated(const Record &rec, size_t keep);  // bytes from `keep` on read 0xFF

}  // namespace card::mid
