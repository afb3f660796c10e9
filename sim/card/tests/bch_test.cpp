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


// The table-driven encoder and the remainder-based syndromes against the
// code's definition, one coefficient at a time: the parity is the
// remainder of x^(n-k) d(x) by the generator (the erased mask is constant,
// so encode(d) ^ encode(0) is that remainder), and S_a of a codeword with
// the coefficients E flipped is the sum of alpha^(a e) over E. A record
// code of 9 data bytes takes the byte at a time path for its last byte.
TEST(CardBch, EncodeAndSyndromesMatchTheBitSerialDefinition) {
  std::vector<hw::BchCode> codes(std::begin(hw::kBchCodes), std::end(hw::kBchCodes));
  codes.push_back(hw::BchCode{297, 72, 27, 0x211, 7, hw::BitOrder::Bytes});
  std::mt19937 rng(4242);
  for (const hw::BchCode &d : codes) {
    Code c(d);
    const uint32_t r = d.n - d.k, q = (1u << c.m()) - 1;
    auto bit = [&](const std::vector<uint8_t> &v, uint32_t e) { return (v[c.bit_of(e) / 8] >> (c.bit_of(e) % 8)) & 1u; };
    auto flip = [&](std::vector<uint8_t> &v, uint32_t e) { v[c.bit_of(e) / 8] ^= uint8_t(1u << (c.bit_of(e) % 8)); };
    std::vector<uint32_t> alpha(q);
    alpha[0] = 1;
    for (uint32_t i = 1; i < q; ++i) {
      alpha[i] = alpha[i - 1] << 1;
      if (alpha[i] >> c.m()) alpha[i] ^= d.field_poly;
    }
    std::vector<uint8_t> zero(c.codeword_bytes(), 0);
    c.encode(zero);
    for (int round = 0; round < 4; ++round) {
      std::vector<uint8_t> cw(c.codeword_bytes(), 0);
      for (uint32_t i = 0; i < c.data_bytes(); ++i) cw[i] = round == 0 ? uint8_t(0x80 >> (i % 8)) : uint8_t(rng());
      std::vector<uint8_t> reg(r, 0);
      for (uint32_t b = d.k; b-- > 0;) {
        const uint8_t f = reg[r - 1] ^ uint8_t(bit(cw, r + b));
        for (uint32_t j = r - 1; j > 0; --j) reg[j] = reg[j - 1] ^ (f & c.generator()[j]);
        reg[0] = f & c.generator()[0];
      }
      c.encode(cw);
      std::vector<uint8_t> diff = cw;
      for (size_t i = 0; i < diff.size(); ++i) diff[i] ^= zero[i];
      for (uint32_t j = 0; j < r; ++j) ASSERT_EQ(bit(diff, j), reg[j]) << d.n << "/" << d.k << " parity " << j;
      ASSERT_TRUE(c.is_codeword(cw)) << d.n;
      for (uint16_t s : c.syndromes(cw)) ASSERT_EQ(s, 0) << d.n;
      // Errors in the parity and in the data, up to 2t of them.
      std::set<uint32_t> errs;
      const uint32_t want = 1 + rng() % (2 * d.t);
      errs.insert(rng() % r);
      while (errs.size() < want) errs.insert(rng() % d.n);
      auto bad = cw;
      for (uint32_t e : errs) flip(bad, e);
      EXPECT_FALSE(c.is_codeword(bad)) << d.n;
      const std::vector<uint16_t> s = c.syndromes(bad);
      ASSERT_EQ(s.size(), 2 * size_t(d.t));
      for (uint32_t a = 1; a <= 2 * d.t; ++a) {
        uint32_t want_s = 0;
        for (uint32_t e : errs) want_s ^= alpha[uint64_t(a) * e % q];
        ASSERT_EQ(s[a - 1], want_s) << d.n << "/" << d.k << " S_" << a << " with " << errs.size() << " errors";
      }
      std::vector<uint32_t> found;
      if (errs.size() <= d.t) {
        ASSERT_TRUE(c.decode(bad, d.t, found)) << d.n;
        std::set<uint32_t> want_bits, got(found.begin(), found.end());
        for (uint32_t e : errs) want_bits.insert(c.bit_of(e));
        EXPECT_EQ(got, want_bits) << d.n;
      }
    }
  }
}

// The carry-less multiply paths (128-bit and 256-bit multiplies) and the
// table path give the same parity and the same verdicts, for every code's
// block layout: whole blocks of words (7675/7168), a leading part block
// (8125/7488: 117 words in blocks of 10), fewer words than a block
// (232/64), a trailing byte (297/72), and widths that leave words past the
// 256-bit multiply's groups of four (10 words: 8125/7488; 3 words: 232/64).
// Data: random, erased, zero, one bit at a time in the first and last
// words, and corruptions of encoded chunks.
TEST(CardBch, CarrylessPathMatchesTheTablePath) {
  std::vector<hw::BchCode> codes(std::begin(hw::kBchCodes), std::end(hw::kBchCodes));
  codes.push_back(hw::BchCode{297, 72, 27, 0x211, 7, hw::BitOrder::Bytes});
  std::mt19937 rng(777);
  bool any = false;
  for (const hw::BchCode &d : codes) {
    Code table(d);
    table.set_carryless(false);
    EXPECT_FALSE(table.carryless());
    for (bool wide : {false, true}) {
      Code fast(d);
      fast.set_wide_carryless(wide);
      if (!fast.carryless() || fast.wide_carryless() != wide) continue;  // no such multiply here, or no such layout
      any = true;
      std::vector<std::vector<uint8_t>> inputs;
      const uint32_t db = fast.data_bytes(), cb = fast.codeword_bytes();
      inputs.emplace_back(cb, 0xFF);
      inputs.emplace_back(cb, 0x00);
      for (uint32_t bit = 0; bit < 64; bit += 7) {
        for (uint32_t at : {bit, 8 * db - 1 - bit}) {
          std::vector<uint8_t> v(cb, 0);
          v[at / 8] = uint8_t(1u << (at % 8));
          inputs.push_back(v);
        }
      }
      for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> v(cb);
        for (uint8_t &b : v) b = uint8_t(rng());
        inputs.push_back(v);
      }
      for (std::vector<uint8_t> &in : inputs) {
        std::vector<uint8_t> a = in, b = in;
        fast.encode(a);
        table.encode(b);
        ASSERT_EQ(a, b) << d.n << "/" << d.k << (wide ? " wide" : "");
        ASSERT_TRUE(fast.is_codeword(a));
        // A corruption: both paths refuse it, and agree on the raw word too.
        std::vector<uint8_t> bad = a;
        bad[rng() % cb] ^= uint8_t(1u << (rng() % 8));
        EXPECT_EQ(fast.is_codeword(bad), table.is_codeword(bad)) << d.n;
        EXPECT_EQ(fast.is_codeword(in), table.is_codeword(in)) << d.n;
        EXPECT_EQ(fast.syndromes(bad), table.syndromes(bad)) << d.n;
      }
    }
  }
  if (!any) GTEST_SKIP() << "no carry-less multiply here";
}

}  // namespace
