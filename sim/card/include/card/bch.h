// The card's BCH code, computed from the code's definition in hw_contract.h
// (field polynomial, narrow-sense generator, bit order, erased mask,
// syndrome packing) with plain polynomial arithmetic of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "card/hw_contract.h"

namespace card::bch {

class Code {
 public:
  // Builds the field and the generator; throws std::invalid_argument when
  // the generator's degree is not n - k (a definition that is no BCH code).
  explicit Code(const hw::BchCode &def);

  const hw::BchCode &def() const { return def_; }
  uint32_t m() const { return m_; }
  uint32_t data_bytes() const { return def_.k / 8; }
  uint32_t codeword_bytes() const { return (def_.n + def_.pad_bits + 7) / 8; }
  uint32_t parity_bytes() const { return codeword_bytes() - data_bytes(); }
  // Generator coefficients g_0 .. g_(n-k) (each 0 or 1).
  const std::vector<uint8_t> &generator() const { return gen_; }

  // cw holds codeword_bytes(); its first data_bytes() are the data. Writes
  // the parity field as the card stores it (erased mask applied).
  void encode(std::span<uint8_t> cw) const;
  // S_1 .. S_2t of a stored codeword (mask removed first), S_a at a - 1.
  std::vector<uint16_t> syndromes(std::span<const uint8_t> cw) const;
  // The odd syndromes S_1, S_3, .. S_(2t-1), m bits each, least significant
  // bit first, packed back to back ((t * m + 7) / 8 bytes).
  std::vector<uint8_t> packed_syndromes(std::span<const uint8_t> cw) const;
  // The odd syndromes of s (as syndromes() gives them) packed that way.
  std::vector<uint8_t> pack(const std::vector<uint16_t> &s) const;

  // Buffer bit that holds the coefficient of x^e (e < n) in the code's
  // bit order.
  uint32_t bit_of(uint32_t e) const;

  // Whether the remainder is computed with the processor's carry-less
  // multiply (where it has one and the code's layout allows): the same
  // results as the table path, which is what is used when turned off.
  bool carryless() const { return carryless_; }
  void set_carryless(bool on);
  // Whether that multiply is the 256-bit one (two products an
  // instruction, where the processor has it): the same results again.
  bool wide_carryless() const { return carryless_ && wide_; }
  void set_wide_carryless(bool on);

  // True when the stored chunk is a codeword (its parity matches its data).
  bool is_codeword(std::span<const uint8_t> cw) const;
  // Locates the errors of a stored codeword as the card's ECC engine does
  // (Berlekamp-Massey over the 2t syndromes, root search over the n
  // positions): their buffer bits, or false when the locator's degree is
  // above `max_errors` (at most t) or its roots do not all lie in the
  // codeword. A codeword gives true with no bits.
  bool decode(std::span<const uint8_t> cw, uint32_t max_errors, std::vector<uint32_t> &bits) const;
  // The same from the word's syndromes (syndromes(cw)).
  bool decode_syndromes(const std::vector<uint16_t> &s, uint32_t max_errors, std::vector<uint32_t> &bits) const;

 private:
  uint16_t mul(uint16_t a, uint16_t b) const;
  const uint64_t *syndrome_tables() const;
  void parity_of(std::span<const uint8_t> cw, std::vector<uint64_t> &rem) const;
  // Byte i of the parity field: the coefficients it holds, from rem
  // (words long).
  uint8_t parity_byte(const uint64_t *rem, size_t words, uint32_t i) const {
    const int32_t lo = parity_lo_[i];
    uint64_t v;
    if (lo < 0) {
      v = rem[0] << uint32_t(-lo);
    } else {
      const uint32_t w = uint32_t(lo) / 64, b = uint32_t(lo) % 64;
      v = rem[w] >> b;
      if (b > 56 && w + 1 < words) v |= rem[w + 1] << (64 - b);
    }
    return uint8_t(v) & parity_bits_[i];
  }

  hw::BchCode def_;
  uint32_t m_ = 0, q_ = 0;
  std::vector<uint16_t> exp_, log_;
  std::vector<uint8_t> gen_;
  std::vector<uint64_t> gen_words_;  // g_0 .. g_(r-1) as bits
  std::vector<uint8_t> mask_;        // erased mask of the parity field
  std::vector<uint32_t> byte_order_;  // data bytes, highest coefficients first (byte-wise remainder)
  std::vector<uint64_t> byte_table_;  // 256 remainders of words each
  // Eight data bytes at a time: the remainder kept shifted up by
  // slice_shift_ bits so that its top 64 coefficients fill the last word;
  // table j holds b(x) x^(r + 8j) mod g(x) in that form for every byte b.
  uint32_t slice_shift_ = 0;
  std::vector<uint64_t> slice_tables_;  // 8 x 256 entries of words each
  std::vector<uint32_t> group_low_;     // per 8 data bytes (descending from low + 7): low
  // The carry-less path's constants K_0 .. K_W of words each (bch.cpp);
  // empty where the code's layout has none.
  std::vector<uint64_t> fold_consts_;
  bool carryless_ = false;
  bool wide_ = false;
  // Each parity-field byte holds consecutive coefficients from its bit 0
  // (both built-in orders): the coefficient at bit 0 (below 0 for pad
  // bits) and which bits are coefficients; empty when the order is other.
  std::vector<int32_t> parity_lo_;
  std::vector<uint8_t> parity_bits_;
  // The syndromes' byte tables (bch.cpp), built on first use and shared
  // by every code of the same field, parity length and t in the process.
  struct SyndromeTables {
    std::once_flag once;
    std::vector<uint64_t> tables;
    uint32_t bytes = 0, words = 0;
  };
  static std::shared_ptr<SyndromeTables> shared_syndrome_tables(uint32_t field_poly, uint32_t r, uint32_t t);
  std::shared_ptr<SyndromeTables> syn_;
};

}  // namespace card::bch
