// Unit factors of sizes and times.
#pragma once

#include <cstdint>

namespace vlx {

inline constexpr std::uint64_t BYTES_PER_DECIMAL_KB = 1000;
inline constexpr std::uint64_t BYTES_PER_DECIMAL_MB = 1000000;
inline constexpr std::uint64_t BYTES_PER_DECIMAL_GB = 1000000000;
inline constexpr std::uint64_t BYTES_PER_DECIMAL_TB = 1000000000000;
inline constexpr std::uint64_t DECIMAL_GB_PER_DECIMAL_TB = 1000;
inline constexpr std::uint64_t DECIMAL_MB_PER_DECIMAL_TB = 1000000;
inline constexpr std::uint64_t BYTES_PER_BINARY_KB = 1024;
inline constexpr std::uint64_t BYTES_PER_BINARY_MB = 1048576;
inline constexpr std::uint32_t MILLISEC_PER_SEC = 1000;

}  // namespace vlx
