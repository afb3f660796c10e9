// The card model and the driver each implement the BCH codes: the card from
// the definitions in hw_contract.h, the driver from its generated tables.
// For every built-in code and random data, what one side encodes the other
// side must decode, so a mistake that only one of them makes shows here.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "card/bch.h"
#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

// The driver's ECC engines allocate from its large-block heap.
class DriverHeap : public ::testing::Environment {
 public:
  void SetUp() override {
    vmk_sim_mem_reset(1);
    ASSERT_EQ(VMK_OK, vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 64u << 20, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID,
                                     &heap_));
    vmklnx_nubrim_mzl_HeapID = heap_;
    ASSERT_EQ(0, ivlx_init_vmalloc());
  }
  void TearDown() override {
    ivlx_cleanup_vmalloc();
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap_);
    vmk_sim_mem_reset(1);
  }

 private:
  vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};
::testing::Environment *const driver_heap = ::testing::AddGlobalTestEnvironment(new DriverHeap);

namespace hw = card::hw;

struct engine_free {
  void operator()(vlx_ecc_engine *e) const { vlx_ecc_engine_free(e); }
};
using engine_ptr = std::unique_ptr<vlx_ecc_engine, engine_free>;

// The driver's record of the card's code with the same n, k and t.
const vlx_bch_code *driver_code(const hw::BchCode &d) {
  for (const vlx_bch_code *c : vlx_bch_registry)
    if (c->n == d.n && c->k == d.k && c->t == d.t) return c;
  return nullptr;
}

// A driver engine that decodes stored codewords in the card's bit order:
// erased mask off, syndromes, locator, root search.
engine_ptr codeword_decoder(const hw::BchCode &d) {
  const vlx_bch_code *c = driver_code(d);
  if (d.order == hw::BitOrder::Bytes) return engine_ptr(vlx_ecc_engine_create_mac(c));
  static const vlx_ecc_stage *const chain[] = {&vlx_ecc_stage_erased_mask, &vlx_ecc_stage_syndromes, &vlx_ecc_stage_bm,
                                               &vlx_ecc_stage_chien, nullptr};
  return engine_ptr(vlx_ecc_engine_build(c, true, nullptr, chain));
}

std::set<uint32_t> flip_random(std::vector<uint8_t> &cw, const card::bch::Code &code, uint32_t count,
                               std::mt19937 &rng) {
  std::set<uint32_t> bits;
  while (bits.size() < count) bits.insert(code.bit_of(rng() % code.def().n));
  for (uint32_t b : bits) cw[b / 8] ^= uint8_t(1u << (b % 8));
  return bits;
}

std::set<uint32_t> positions(const std::vector<uint16_t> &pos, int count) {
  return std::set<uint32_t>(pos.begin(), pos.begin() + count);
}

TEST(BchCrossCheck, EveryCardCodeIsADriverCode) {
  ASSERT_EQ(hw::kBchCodeCount, VLX_BCH_REGISTRY_SIZE);
  for (const hw::BchCode &d : hw::kBchCodes) {
    const vlx_bch_code *c = driver_code(d);
    ASSERT_NE(c, nullptr) << d.n;
    EXPECT_EQ(c->prim_poly, d.field_poly) << d.n;
    EXPECT_EQ(c->pad_bits, d.pad_bits) << d.n;
    // Both generators: the card computes it, the driver lists its terms.
    card::bch::Code code(d);
    std::vector<uint8_t> listed(d.n - d.k + 1, 0);
    for (uint32_t i = 0; i < c->terms; ++i) listed[c->exponents[i]] = 1;
    EXPECT_EQ(code.generator(), listed) << d.n;
  }
}

// Card encodes, driver decodes: clean codewords check clean, and up to t
// flipped bits are located exactly.
TEST(BchCrossCheck, CardCodewordsDecodeInTheDriver) {
  std::mt19937 rng(2024);
  for (const hw::BchCode &d : hw::kBchCodes) {
    card::bch::Code code(d);
    engine_ptr dec = codeword_decoder(d);
    ASSERT_TRUE(dec) << d.n;
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<uint8_t> cw(code.codeword_bytes(), 0);
      for (uint32_t i = 0; i < code.data_bytes(); ++i) cw[i] = uint8_t(rng());
      code.encode(cw);
      std::vector<uint16_t> pos(d.t, 0xFFFF);
      ASSERT_EQ(vlx_ecc_engine_check(dec.get(), cw.data(), pos.data()), 0) << d.n << " trial " << trial;
      const uint32_t count = trial == 0 ? d.t : 1 + rng() % d.t;
      auto bits = flip_random(cw, code, count, rng);
      pos.assign(d.t, 0xFFFF);
      const int r = vlx_ecc_engine_check(dec.get(), cw.data(), pos.data());
      ASSERT_EQ(r, int(count)) << d.n << " trial " << trial;
      EXPECT_EQ(positions(pos, r), bits) << d.n;
    }
  }
}

// Driver encodes, card checks: the driver's codeword of random data (its
// encoder in the byte order; in the row order its natural encoder with the
// bits moved to their rows and the erased mask applied, as the media carry
// them) is the card's codeword byte for byte, and the syndromes the card
// packs for a damaged one lead the driver's syndrome decoder to the damage.
TEST(BchCrossCheck, DriverCodewordsAreCardCodewords) {
  std::mt19937 rng(99);
  for (const hw::BchCode &d : hw::kBchCodes) {
    const vlx_bch_code *c = driver_code(d);
    card::bch::Code code(d);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<uint8_t> data(code.data_bytes());
      for (auto &b : data) b = uint8_t(rng());
      std::vector<uint8_t> drv(code.codeword_bytes(), 0);
      if (d.order == hw::BitOrder::Bytes) {
        engine_ptr e(vlx_ecc_engine_create_mac(c));
        std::copy(data.begin(), data.end(), drv.begin());
        ASSERT_EQ(vlx_ecc_engine_encode(e.get(), drv.data(), drv.data()), 0);
      } else {
        engine_ptr e(vlx_ecc_engine_create(c));  // its erased mask
        ASSERT_TRUE(e);
        const vlx_bch_layout hw_l = vlx_ecc_engine_layout(e.get());
        const vlx_bch_layout nat = vlx_bch_layout_make(d.n, d.k, d.t, d.pad_bits, false);
        std::copy(data.begin(), data.end(), drv.begin());
        std::vector<uint8_t> nbuf(code.codeword_bytes(), 0);
        for (uint32_t b = 0; b < d.k; ++b)
          if (vlx_bch_get_bit(drv.data(), vlx_bch_exponent_bit(&hw_l, d.n - d.k + b))) vlx_bch_flip(nbuf.data(), b);
        vlx_bch_encode_register(&nat, static_cast<const uint8_t *>(e->generator.data), nbuf.data());
        for (uint32_t j = 0; j < d.n - d.k; ++j)
          if (vlx_bch_get_bit(nbuf.data(), d.k + j)) vlx_bch_flip(drv.data(), vlx_bch_exponent_bit(&hw_l, j));
        const uint8_t *mask = static_cast<const uint8_t *>(
            static_cast<vlx_ecc_buf *>(e->encode[1].priv.ptr)[0].data);
        for (uint32_t i = 0; i < code.parity_bytes(); ++i) drv[code.data_bytes() + i] ^= mask[i];
      }
      std::vector<uint8_t> mine(code.codeword_bytes(), 0);
      std::copy(data.begin(), data.end(), mine.begin());
      code.encode(mine);
      ASSERT_EQ(mine, drv) << d.n << " trial " << trial;
      for (uint16_t s : code.syndromes(drv)) ASSERT_EQ(s, 0) << d.n;
      if (d.order != hw::BitOrder::Rows) continue;
      // The card's packed syndromes through the driver's syndrome decoder.
      engine_ptr sd(vlx_ecc_engine_create(c));
      if (sd->decode_count != 3) continue;  // the older map code decodes codewords, not syndromes
      const uint32_t count = 1 + rng() % d.t;
      auto bits = flip_random(drv, code, count, rng);
      const auto packed = code.packed_syndromes(drv);
      std::vector<uint16_t> pos(d.t, 0xFFFF);
      const int r = vlx_ecc_engine_check(sd.get(), packed.data(), pos.data());
      ASSERT_EQ(r, int(count)) << d.n;
      EXPECT_EQ(positions(pos, r), bits) << d.n;
    }
  }
}

// The card's own decoder (its hardware correction) and the driver's soft
// decoder locate the same bits of a damaged codeword, and the card gives up
// above its correction limit.
TEST(BchCrossCheck, CardDecoderAgreesWithTheDriver) {
  std::mt19937 rng(7);
  for (const hw::BchCode &d : hw::kBchCodes) {
    card::bch::Code code(d);
    engine_ptr dec = codeword_decoder(d);
    ASSERT_TRUE(dec) << d.n;
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<uint8_t> cw(code.codeword_bytes(), 0);
      for (uint32_t i = 0; i < code.data_bytes(); ++i) cw[i] = uint8_t(rng());
      code.encode(cw);
      const uint32_t count = trial == 0 ? d.t : 1 + rng() % d.t;
      auto bits = flip_random(cw, code, count, rng);
      std::vector<uint32_t> found;
      ASSERT_TRUE(code.decode(cw, d.t, found)) << d.n;
      EXPECT_EQ(std::set<uint32_t>(found.begin(), found.end()), bits) << d.n;
      std::vector<uint16_t> pos(d.t, 0xFFFF);
      const int r = vlx_ecc_engine_check(dec.get(), cw.data(), pos.data());
      ASSERT_EQ(r, int(count)) << d.n;
      EXPECT_EQ(positions(pos, r), bits) << d.n;
      if (count > 1) {
        EXPECT_FALSE(code.decode(cw, count - 1, found)) << d.n;
      }
    }
  }
}

}  // namespace
