// The card model and the driver compute the manufacturing-information CRC
// each with its own code; both must agree with the standard check value and
// with each other on arbitrary data.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "card/mid_gen.h"
#include "platform/kvlx_util.h"

namespace {

TEST(CrcCrossCheck, BothMatchTheCheckValueAndEachOther) {
  const char *check = "123456789";
  EXPECT_EQ(card::mid::crc16(reinterpret_cast<const uint8_t *>(check), 9), 0x29B1);
  EXPECT_EQ(vlx_crc16_ccitt(check, 9), 0x29B1);
  std::mt19937 rng(0xC0C0);
  for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(31), size_t(256), size_t(1021), size_t(4096)}) {
    std::vector<uint8_t> data(len);
    for (auto &b : data) b = uint8_t(rng());
    EXPECT_EQ(card::mid::crc16(data.data(), data.size()), vlx_crc16_ccitt(data.data(), uint16_t(len))) << len;
  }
}

}  // namespace
