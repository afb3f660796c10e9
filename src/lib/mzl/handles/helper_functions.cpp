/*
 * Pure conversions without shared state, so the calls may come in any order. Several lookups
 * return a bool and write their result through a pointer; on false that output is left as it was.
 * The version comparison serves both version_record::compare and direct callers.
 */
#include "mzl/handles/helper_functions.h"

#include <cstdio>
#include <ios>

namespace mzl {

int version_record::compare(const version_record &other, bool low_30_bits) const {
  return helper_functions::compare_versions(*this, other, low_30_bits);
}

bool helper_functions::pcie_gen_index(uint32_t speed_code, uint32_t *index) {
  // Codes 1 to 3 become indexes 0 to 2, the form pcie_bandwidth_mb takes.
  if (speed_code < 1 || speed_code > 3) return false;
  *index = speed_code - 1;
  return true;
}

float helper_functions::pcie_bandwidth_mb(uint32_t gen_index, uint8_t lanes) {
  // The rate is per lane: index 1 with 8 lanes gives 0.5 * 8 * 1000 = 4000. An unknown index gives
  // 0.
  float rate = gen_index == 0 ? 0.25f : gen_index == 1 ? 0.5f : gen_index == 2 ? 0.9846154f : 0.0f;
  return rate * float(lanes) * 1000.0f;
}

int helper_functions::compare_range(float value, float low, float high) {
  // Returns 0 below the range, 1 inside and 2 above; low itself is inside, high is not. The
  // negated tests send a NaN to 2.
  if (!(value < high)) return 2;
  return !(value < low) ? 1 : 0;
}

int helper_functions::flag_bit(uint32_t flags, int position) {
  // Positions count from 1, so position 3 reads bit 2.
  if (position < 1 || position > 4) return 0;
  return int((flags >> (position - 1)) & 1u);
}

double helper_functions::milli_to_unit(uint32_t thousandths) { return thousandths / 1000.0; }

bool helper_functions::board_kind_of(uint32_t raw, uint32_t *kind) {
  if (raw < 1 || raw > 16) return false;
  *kind = raw - 1;
  return true;
}

bool helper_functions::modules_per_board(uint32_t kind, uint16_t *count) {
  switch (kind) {
    case 0: case 10: case 11: case 14: *count = 1; return true;
    case 1: case 2: case 13: *count = 2; return true;
    case 3: case 4: *count = 8; return true;
    case 5: case 6: case 7: case 8: case 9: case 12: case 15: return false;
    // True without a write, so the caller must set the count beforehand.
    default: return true;  // newer kinds: the caller's count stands
  }
}

int helper_functions::compare_versions(const version_record &a, const version_record &b,
                                       bool low_30_bits) {
  // An unknown version ranks as older. Since b is tested first, two unknown ones give -1, not 0.
  if (b.kind == -1) return -1;
  if (a.kind == -1) return 1;
  if (a.kind == 2 || b.kind == 2) {
    // With the mask, builds 0x40000005 and 5 compare as equal.
    uint32_t mask = low_30_bits ? 0x3fffffffu : 0xffffffffu;
    int32_t x = int32_t(a.build & mask), y = int32_t(b.build & mask);
    return x > y ? -1 : x == y ? 0 : 1;
  }
  const uint32_t av[] = {a.major, a.minor, a.micro, a.build};
  const uint32_t bv[] = {b.major, b.minor, b.micro, b.build};
  for (int i = 0; i < 4; ++i) {
    if (av[i] != bv[i]) return bv[i] > av[i] ? 1 : -1;
  }
  return 0;
}

bool helper_functions::location_text(uint32_t adapter_type, uint16_t port, std::string *out) {
  switch (adapter_type) {
    case 1: case 11: case 12: case 15:
      *out = std::to_string(port) + " Center";
      return true;
    case 2: case 3: case 14:
      *out = port == 0 ? "0 Upper" : port == 1 ? "1 Lower" : "Unknown";
      return true;
    // Ports 0 to 3 are lower and the rest restart at 0: port 5 reads "1 Upper".
    case 4: case 5:
      *out = port < 4 ? std::to_string(port) + " Lower" : std::to_string(port - 4) + " Upper";
      return true;
    case 0: case 6: case 7: case 8: case 9: case 10: case 13: case 16:
      return false;
    default:
      out->clear();
      return true;
  }
}

std::string helper_functions::pci_address_text(uint8_t bus, uint8_t device, uint8_t function) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
  return buf;
}

// The hex mode stays on the stream until it is changed back.
std::ostream &helper_functions::set_hex(std::ostream &os) { return os << std::hex; }

}  // namespace mzl
