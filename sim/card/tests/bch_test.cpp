// The card's own BCH code: generators from the definitions, the erased
// mask, and syndromes that see exactly the flipped bits.
#include "card/bch.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using card::bch::Code;
namespace hw = card::hw;

TEST(CardBch, EveryCodeBuildsAGeneratorOfDegreeNMinusK) {
  for (const hw::BchCode &d : hw::kBchCodes) {
    Code c(d);
    ASSERT_EQ(c.generator().size(), d.n - d.k + 1) << d.n;
    EXPECT_EQ(c.generator().front(), 1) << d.n;  // g(0) = 1: x does not divide g
    EXPECT_EQ(c.generator().back(), 1) << d.n;
  }
  hw::BchCode not_bch{7675, 7200, 39, 0x201B, 5, hw::BitOrder::Rows};  // n - k does not match t
  EXPECT_THROW(Code{not_bch}, std::invalid_argument);
  hw::BchCode not_primitive{289, 64, 27, 0x201, 7, hw::BitOrder::Bytes};
  EXPECT_THROW(Code{not_primitive}, std::invalid_argument);
}

// Erased chunks read as valid all-ones codewords; zero data carry the mask.
TEST(CardBch, ErasedDataEncodeToAllOnesAndCheckClean) {
  for (const hw::BchCode &d : hw::kBchCodes) {
    Code c(d);
    std::vector<uint8_t> cw(c.codeword_bytes(), 0);
    std::fill(cw.begin(), cw.begin() + c.data_bytes(), 0xFF);
    c.encode(cw);
    EXPECT_EQ(cw, std::vector<uint8_t>(c.codeword_bytes(), 0xFF)) << d.n;
    for (uint16_t s : c.syndromes(cw)) ASSERT_EQ(s, 0) << d.n;
  }
}

// Random data: the codeword has zero syndromes; flipping the bits of chosen
// exponents gives S_a = sum of alpha^(a e), which S_1 alone pins down for one
// error: S_1 = alpha^e.
TEST(CardBch, SyndromesSeeExactlyTheFlippedExponents) {
  std::mt19937 rng(77);
  for (const hw::BchCode &d : hw::kBchCodes) {
    Code c(d);
    std::vector<uint8_t> cw(c.codeword_bytes(), 0);
    for (uint32_t i = 0; i < c.data_bytes(); ++i) cw[i] = uint8_t(rng());
    c.encode(cw);
    for (uint16_t s : c.syndromes(cw)) ASSERT_EQ(s, 0) << d.n;
    const uint32_t e = rng() % d.n;
    auto bad = cw;
    bad[c.bit_of(e) / 8] ^= uint8_t(1u << (c.bit_of(e) % 8));
    const auto s = c.syndromes(bad);
    // alpha^e by repeated doubling in the field.
    uint32_t a = 1;
    for (uint32_t i = 0; i < e; ++i) {
      a <<= 1;
      if (a >> c.m()) a ^= d.field_poly;
    }
    EXPECT_EQ(s[0], a) << d.n << " e " << e;
    const auto packed = c.packed_syndromes(bad);
    EXPECT_EQ(packed.size(), (d.t * c.m() + 7) / 8);
    uint32_t s1 = 0;
    for (uint32_t b = 0; b < c.m(); ++b) s1 |= uint32_t((packed[b / 8] >> (b % 8)) & 1u) << b;
    EXPECT_EQ(s1, a) << d.n;
  }
}

// Row order: the 64-bit words are stored last first; data bit b of the
// older map code sits in data word 27 - b / 64 (x^0 at buffer bit 1863).
TEST(CardBch, RowOrderPlacesWordsLastFirst) {
  Code c(hw::kBchCodes[2]);
  EXPECT_EQ(c.bit_of(0), 1863u);
  EXPECT_EQ(c.bit_of(121), 1728u);
  for (uint32_t b : {0u, 63u, 64u, 1791u}) EXPECT_EQ(c.bit_of(121 + b), (27 - b / 64) * 64 + b % 64) << b;
  Code bytes(hw::kBchCodes[0]);
  EXPECT_EQ(bytes.bit_of(0), 64u);   // parity bit 0 after the data
  EXPECT_EQ(bytes.bit_of(225), 0u);  // data bit 0 first
}

}  // namespace
