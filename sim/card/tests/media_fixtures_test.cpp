// The media fixture generator (M4): what it writes is what a card over the
// same file reads back, laid over the pads as the card's own programs lay
// pages (data pads striped, the parity pad their XOR), in the array's ECC
// chunks or in 11-bit codewords, with the older layouts' fields where the
// older drivers kept them.
#include "card/media_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "card/bch.h"
#include "card/nand_model.h"

namespace {

namespace fx = card::fixtures;
using card::HardwareDescription;
using card::NandModel;
using card::PlaneLayout;

uint64_t get(const std::vector<uint8_t> &b, size_t off, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; i++) v |= uint64_t(b[off + i]) << (8 * i);
  return v;
}

struct MediaFixtures : ::testing::Test {
  std::string path;
  HardwareDescription hw = HardwareDescription::golden();
  void SetUp() override {
    char tmpl[] = "/tmp/vlx_media_fixtures_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    path = std::string(tmpl) + "/card.nand";
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }

  // The raw bytes of driver page `page` of block eb, gathered back by a
  // card over the file (which checks the parity pad on the way).
  std::vector<uint8_t> raw(uint32_t eb, uint32_t page, const PlaneLayout &l) {
    NandModel nand(hw, path);
    const unsigned banks = hw.geometry.banks;
    std::vector<uint8_t> parity = nand.pad_page(0, page % banks, 0, l.parity_pad, eb, page / banks);
    std::vector<uint8_t> x(parity.size(), 0);
    for (unsigned pad = 0; pad < hw.geometry.pads; pad++)
      if ((l.data_pads >> pad) & 1) {
        const std::vector<uint8_t> p = nand.pad_page(0, page % banks, 0, pad, eb, page / banks);
        for (size_t i = 0; i < x.size(); i++) x[i] ^= p[i];
      }
    const uint32_t d = uint32_t(__builtin_popcount(l.data_pads));
    const uint32_t cols = (l.raw_bytes + d - 1) / d;
    for (uint32_t c = 0; c < cols; c++) EXPECT_EQ(parity[c], x[c]) << "parity column " << c;
    return nand.raw_page(0, page % banks, eb, page / banks, std::span<const PlaneLayout>(&l, 1));
  }
};

TEST_F(MediaFixtures, FreshLayoutOfTheGoldenCard) {
  fx::MediaWriter w(hw, path);
  const PlaneLayout l = w.fresh_layout(0);
  EXPECT_EQ(l.parity_pad, 7u) << "seed 0 picks the highest pad";
  EXPECT_EQ(l.data_pads, 0x7fu);
  EXPECT_EQ(l.raw_bytes, 63u * 960u);
  EXPECT_EQ(w.fresh_data_bytes(0), 63u * 896u);
  EXPECT_EQ(w.eleven_bit_bytes(0), 252u * 240u);
}

// Pages in the array's chunks: every raw chunk a codeword of the card's
// code holding the data; in 11-bit chunks: codewords of that code.
TEST_F(MediaFixtures, PagesAreCodewordsOfTheirScheme) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
  PlaneLayout l;
  {
    fx::MediaWriter w(hw, path);
    l = w.fresh_layout(1);
    w.erase_block(0, 9);
    w.write_page(0, 9, 5, data);
  }
  const std::vector<uint8_t> r = raw(9, 5, l);
  const card::bch::Code code(card::hw::kBchCodes[hw.geometry.code]);
  ASSERT_EQ(r.size(), l.raw_bytes);
  for (size_t c = 0; c < r.size() / 960; c++) {
    std::span<const uint8_t> cw(r.data() + c * 960, 960);
    EXPECT_TRUE(code.is_codeword(cw)) << c;
    for (size_t i = 0; i < 896; i++) {
      const size_t at = c * 896 + i;
      ASSERT_EQ(cw[i], at < data.size() ? data[at] : 0xff) << c << " " << i;
    }
  }

  fx::OldMap m;
  m.eleven_bit = true;
  m.revision = 3;
  m.primary = m.shadow = 4;
  m.records = {fx::old_replacement(2, {{1, 2}})};
  {
    fx::MediaWriter w(hw, path);
    w.old_map(0, m);
  }
  const card::bch::Code eleven(card::hw::kBchCodes[2]);
  const std::vector<uint8_t> p0 = raw(4, 0, l), p1 = raw(4, 1, l);
  for (const auto *p : {&p0, &p1})
    for (size_t c = 0; c < 2; c++) EXPECT_TRUE(eleven.is_codeword(std::span<const uint8_t>(p->data() + c * 240, 240)));
  EXPECT_EQ(get(p0, 0, 8), fx::kOldMapMagic);
  EXPECT_EQ(get(p0, 8, 4), 3u);
  EXPECT_EQ(get(p0, 12, 4), 4u);
  EXPECT_EQ(get(p1, 0, 4), 0x01000002u) << "the records from page 1";
  EXPECT_EQ(get(p1, 14, 2), 1u);
  EXPECT_EQ(get(p1, 16, 2), 2u);
  EXPECT_EQ(get(p1, 18, 4), fx::kOldRecordEnd);
}

// Bit errors asked for in page 1 land in its first codeword only, each one
// bit the code locates.
TEST_F(MediaFixtures, BitErrorsOfAWornFirstRecordPage) {
  const struct {
    bool eleven_bit;
    unsigned code;
    uint32_t chunk;
  } cases[] = {{true, 2, 240}, {false, hw.geometry.code, 960}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chunk);
    fx::OldMap m;
    m.eleven_bit = c.eleven_bit;
    m.primary = m.shadow = 3;
    m.records = {fx::old_replacement(2, {{1, 2}})};
    m.page1_bit_errors = 5;
    PlaneLayout l;
    {
      fx::MediaWriter w(hw, path);
      l = w.fresh_layout(1);
      w.old_map(0, m);
    }
    const std::vector<uint8_t> p1 = raw(3, 1, l);
    const card::bch::Code code(card::hw::kBchCodes[c.code]);
    std::vector<uint32_t> bits;
    EXPECT_FALSE(code.is_codeword(std::span<const uint8_t>(p1.data(), c.chunk)));
    ASSERT_TRUE(code.decode(std::span<const uint8_t>(p1.data(), c.chunk), code.def().t, bits));
    EXPECT_EQ(bits.size(), 5u);
    EXPECT_TRUE(code.is_codeword(std::span<const uint8_t>(p1.data() + c.chunk, c.chunk))) << "the next codeword";
  }
}

// Page 0 of an older map, in the data bytes of the card's chunks: the
// header at 0, or behind the scramble marker at 64 (scrambled unless s is
// 0); both copies written.
TEST_F(MediaFixtures, OlderMapHeaderWithAndWithoutTheMarker) {
  struct Case {
    bool marker;
    uint64_t s;
  } cases[] = {{false, 0}, {true, 0}, {true, 0x123456789abcull}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.s);
    fx::OldMap m;
    m.marker = c.marker;
    m.s = c.s;
    m.primary = 2;
    m.shadow = 6;
    PlaneLayout l;
    {
      fx::MediaWriter w(hw, path);
      l = w.fresh_layout(0);
      w.old_map(0, m);
    }
    for (uint32_t eb : {2u, 6u}) {
      std::vector<uint8_t> d = raw(eb, 0, l);
      d.resize(896);
      size_t at = 0;
      if (c.marker) {
        EXPECT_EQ(get(d, 0, 8), c.s);
        EXPECT_EQ(get(d, 8, 8) ^ (c.s != 0 ? ~c.s : 0), fx::kScrambleMarker);
        fx::scramble(fx::marker_seed(c.s), std::span<uint8_t>(d).subspan(64), 64);
        at = 64;
      }
      EXPECT_EQ(get(d, at, 8), fx::kOldMapMagic) << eb;
      EXPECT_EQ(get(d, at + 12, 4), 2u);
      EXPECT_EQ(get(d, at + 16, 4), 6u);
    }
  }
}

TEST_F(MediaFixtures, OlderEraseBlockHeaderFields) {
  fx::OldEbHeader h;
  h.eb_named = 12;
  h.version = 1030;
  h.flags = 4;
  h.erase_count = 777;
  h.nv_layout = 3;
  h.seq = 0x1122334455ull;
  h.origin = 1;
  h.log_read = 6;
  h.attach_secs = 99;
  h.first_use = 10;
  PlaneLayout l;
  {
    fx::MediaWriter w(hw, path);
    l = w.fresh_layout(0);
    w.old_eb_header(0, 12, h);
  }
  const std::vector<uint8_t> d = raw(12, 0, l);
  const struct {
    size_t off;
    unsigned bytes;
    uint64_t want;
  } fields[] = {{64, 1, fx::kOldEbHeaderKind}, {66, 2, 1030}, {68, 4, 12}, {72, 4, 4}, {76, 4, 777},
                {154, 4, 0xc0ffee03u}, {158, 8, 0x1122334455ull}, {166, 8, 1}, {206, 8, 6}, {214, 4, 99},
                {230, 8, 10}};
  for (const auto &f : fields) EXPECT_EQ(get(d, f.off, f.bytes), f.want) << f.off;
}

// The MAC area: one copy of the header's codeword per data pad, byte j of
// copy i at copies * j + i; each copy a codeword of the MAC code whose
// bytes 2 to 7 unscramble with the seed's keystream.
TEST_F(MediaFixtures, MacAreaHoldsACopyPerDataPad) {
  fx::MediaWriter w(hw, path);
  const std::vector<uint8_t> chunk = w.mac_chunk(0x2345, 2, 0x0f);
  ASSERT_EQ(chunk.size(), 896u);
  const card::bch::Code mac(card::hw::kBchCodes[0]);
  const uint64_t ks = fx::keystream(0x2345);
  for (uint32_t i = 0; i < 7; i++) {
    std::vector<uint8_t> cw;
    for (uint32_t j = 0; j < mac.codeword_bytes(); j++) cw.push_back(chunk[7 * j + i]);
    EXPECT_TRUE(mac.is_codeword(cw)) << i;
    for (unsigned j = 2; j < 8; j++) cw[j] ^= uint8_t(ks >> (8 * j));
    EXPECT_EQ(get(cw, 0, 2), 0x2345u);
    EXPECT_EQ(get(cw, 2, 2), 2u);
    EXPECT_EQ(get(cw, 4, 4), 0x0fu);
  }
}

}  // namespace
