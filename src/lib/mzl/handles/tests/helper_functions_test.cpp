// Numeric, version and text helpers of the handles.
#include <gtest/gtest.h>

#include <sstream>

#include "mzl/handles/helper_functions.h"

namespace {

using mzl::helper_functions;
using mzl::version_record;

version_record three(uint32_t a, uint32_t b, uint32_t c, uint32_t build = 0) {
  return version_record{a, b, c, build, 0};
}
// The final 2 marks a single-number build, as opposed to the 0 set by three(). The cases with the
// 30-bit flag depend on it.
version_record single(uint32_t build) { return version_record{0, 0, 0, build, 2}; }

TEST(HelperFunctions, VersionComparison) {
  const version_record unknown{};
  // The sign runs opposite to strcmp: 1 means b is newer, so 1.2.3 against 1.2.10 gives 1. An
  // all-zero record is older than a known one, and two of them give -1, not 0. With the flag,
  // 0x40000005 keeps its low 30 bits and equals 5.
  struct {
    version_record a, b;
    bool flag;
    int want;
  } cases[] = {
      {three(1, 2, 3), three(1, 2, 10), false, 1},
      {three(1, 2, 10), three(1, 2, 3), false, -1},
      {unknown, three(1, 0, 0), false, 1},
      {three(1, 0, 0), unknown, false, -1},
      {unknown, unknown, false, -1},
      {three(1, 2, 3, 7), three(1, 2, 3, 7), false, 0},
      {three(1, 2, 3, 7), three(1, 2, 3, 8), false, 1},
      // The 30-bit flag applies to single-number builds only.
      {single(0x40000005), single(5), true, 0},
      {single(0x40000005), single(5), false, -1},
      {three(1, 2, 3, 0x40000005), three(1, 2, 3, 5), true, -1},
      {single(5), three(9, 9, 9, 6), false, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(helper_functions::compare_versions(c.a, c.b, c.flag), c.want);
    EXPECT_EQ(c.a.compare(c.b, c.flag), c.want);
  }
}

TEST(HelperFunctions, PcieFigures) {
  uint32_t idx = 9;
  EXPECT_FALSE(helper_functions::pcie_gen_index(0, &idx));
  EXPECT_FALSE(helper_functions::pcie_gen_index(4, &idx));
  ASSERT_TRUE(helper_functions::pcie_gen_index(3, &idx));
  EXPECT_EQ(idx, 2u);
  // The first argument is the zero-based index from pcie_gen_index, not the generation. Index 1
  // gives 500 per lane, so 4 lanes make 2000; index 3 is out of range and gives 0.
  EXPECT_FLOAT_EQ(helper_functions::pcie_bandwidth_mb(1, 4), 2000.0f);
  EXPECT_EQ(helper_functions::pcie_bandwidth_mb(2, 1), 0.9846154f * 1.0f * 1000.0f);
  EXPECT_EQ(helper_functions::pcie_bandwidth_mb(3, 8), 0.0f);
}

TEST(HelperFunctions, RangesBitsAndBoards) {
  // The range is half open: 0 below the low bound, 1 from the low bound on, 2 from the high bound
  // on.
  EXPECT_EQ(helper_functions::compare_range(5, 5, 10), 1);
  EXPECT_EQ(helper_functions::compare_range(10, 5, 10), 2);
  EXPECT_EQ(helper_functions::compare_range(4.9f, 5, 10), 0);
  // Bits count from 1, so bit 4 is 0x8. Positions 0 and 5 give 0 even when every bit is set.
  EXPECT_EQ(helper_functions::flag_bit(0x8, 4), 1);
  EXPECT_EQ(helper_functions::flag_bit(0x8, 3), 0);
  EXPECT_EQ(helper_functions::flag_bit(0xff, 5), 0);
  EXPECT_EQ(helper_functions::flag_bit(0xff, 0), 0);
  EXPECT_DOUBLE_EQ(helper_functions::milli_to_unit(1500), 1.5);
  uint32_t kind = 99;
  EXPECT_FALSE(helper_functions::board_kind_of(0, &kind));
  EXPECT_FALSE(helper_functions::board_kind_of(17, &kind));
  // Codes 1 to 16 map to kinds 0 to 15.
  EXPECT_TRUE(helper_functions::board_kind_of(16, &kind));
  EXPECT_EQ(kind, 15u);
  uint16_t n = 0;
  EXPECT_TRUE(helper_functions::modules_per_board(3, &n));
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(helper_functions::modules_per_board(13, &n));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(helper_functions::modules_per_board(12, &n));
  n = 77;
  // Board 20 is accepted but leaves the output as it was, so callers must set it beforehand.
  EXPECT_TRUE(helper_functions::modules_per_board(20, &n));
  EXPECT_EQ(n, 77);
}

TEST(HelperFunctions, Texts) {
  struct {
    uint32_t type;
    uint16_t port;
    bool ok;
    const char *text;
  } cases[] = {
      {1, 2, true, "2 Center"}, {14, 0, true, "0 Upper"}, {2, 1, true, "1 Lower"},
      {3, 7, true, "Unknown"},  {4, 3, true, "3 Lower"},  {5, 6, true, "2 Upper"},
      {0, 0, false, ""},        {13, 0, false, ""},       {17, 0, true, ""},
  };
  for (const auto &c : cases) {
    std::string out = "old";
    EXPECT_EQ(helper_functions::location_text(c.type, c.port, &out), c.ok) << c.type;
    // The text is compared only on success; type 17 succeeds with an empty one.
    if (c.ok) {
      EXPECT_EQ(out, c.text) << c.type;
    }
  }
  EXPECT_EQ(helper_functions::pci_address_text(5, 0, 1), "05:00.1");
  EXPECT_EQ(helper_functions::pci_address_text(0xab, 0x1f, 7), "ab:1f.7");
  std::ostringstream os;
  // set_hex returns the stream, so the number can be chained; no 0x prefix is written.
  helper_functions::set_hex(os) << 255;
  EXPECT_EQ(os.str(), "ff");
}

}  // namespace
