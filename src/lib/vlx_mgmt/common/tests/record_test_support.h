// Small readers for handle and manager tests: the keys a change signal
// names, and the lines a captured logger wrote at one level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_testing/capture_appender.h"

namespace mgmt_test {

// The keys set in `set`, ascending, as the 16-bit keys the records use.
inline std::vector<std::uint16_t> keys_of(const vlx::attribute_bitset& set) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t k = 1; k < 2112; ++k) {
    if (set.has_attribute(static_cast<unsigned short>(k))) out.push_back(static_cast<std::uint16_t>(k));
  }
  return out;
}

// The messages `capture` caught at `level` (log4cxx's integer), in order.
inline std::vector<std::string> logged_at(const vlx_testing::capture_appender& capture, int level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.first == level) out.push_back(r.second);
  }
  return out;
}

}  // namespace mgmt_test
