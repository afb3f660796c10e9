// The equalisation records of the manufacturing information's NAND
// section (hw_contract.h Q3): retention (blob item 7) and endurance (item
// 8), with their packed numbers, for cards and tests described by data.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace card::eq {

// m x 10^(e - 2): e a 5-bit signed exponent, m an 11-bit signed mantissa.
using Number = std::pair<int, int>;  // {m, e}
std::vector<uint8_t> pack(Number n);

// Type 21 with eight numbers, or 23 with nine.
std::vector<uint8_t> retention(uint8_t type, uint8_t model, uint8_t step, uint8_t divisor, uint16_t lowest_erase_count,
                               const std::vector<Number> &numbers);
// Type 27 with thirteen numbers.
std::vector<uint8_t> endurance(uint8_t model, uint16_t strength, uint16_t target, const std::vector<Number> &numbers);

}  // namespace card::eq
