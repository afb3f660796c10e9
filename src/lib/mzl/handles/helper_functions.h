// Stateless helpers that turn raw driver figures into attribute values:
// PCIe link figures, board kinds, version comparison and a few texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace mzl {

// A firmware version. kind: -1 unknown, 0 three numbers, 1 four numbers,
// 2 a single number (held in build).
struct version_record {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t micro = 0;
  uint32_t build = 0;
  int32_t kind = -1;

  // 1 when `other` is newer, -1 when this one is, 0 when equal.
  int compare(const version_record &other, bool low_30_bits) const;
};

class helper_functions {
 public:
  helper_functions() = delete;

  static bool pcie_gen_index(uint32_t speed_code, uint32_t *index);
  static float pcie_bandwidth_mb(uint32_t gen_index, uint8_t lanes);
  static int compare_range(float value, float low, float high);
  static int flag_bit(uint32_t flags, int position);
  static double milli_to_unit(uint32_t thousandths);
  static bool board_kind_of(uint32_t raw, uint32_t *kind);
  static bool modules_per_board(uint32_t kind, uint16_t *count);
  static int compare_versions(const version_record &a, const version_record &b, bool low_30_bits);
  static bool location_text(uint32_t adapter_type, uint16_t port, std::string *out);
  static std::string pci_address_text(uint8_t bus, uint8_t device, uint8_t function);
  static std::ostream &set_hex(std::ostream &os);
};

}  // namespace mzl
