// The card's BCH arithmetic, from the definitions of hw_contract.h (B1-B4).
#include "card/bch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace card::bch {

namespace {

bool get(std::span<const uint8_t> b, uint32_t bit) { return (b[bit / 8] >> (bit % 8)) & 1u; }
void set(std::span<uint8_t> b, uint32_t bit) { b[bit / 8] |= uint8_t(1u << (bit % 8)); }

// Product of two polynomials over GF(2), coefficient i at index i.
std::vector<uint8_t> mul2(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  std::vector<uint8_t> out(a.size() + b.size() - 1, 0);
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i])
      for (size_t j = 0; j < b.size(); ++j) out[i + j] ^= b[j];
  return out;
}

// The aligned remainder a (words w) times x^8, the byte pushed out of the
// top reduced through table t0.
void shift8_reduce(uint64_t *a, size_t w, const uint64_t *t0, uint32_t in) {
  const uint32_t top = uint32_t(a[w - 1] >> 56) ^ in;
  for (size_t i = w; i-- > 1;) a[i] = (a[i] << 8) | (a[i - 1] >> 56);
  a[0] <<= 8;
  const uint64_t *e = t0 + size_t(top) * w;
  for (size_t i = 0; i < w; ++i) a[i] ^= e[i];
}

// 64 data coefficients at a time over the aligned remainder (W words).
// word(g) gives group g's coefficients, the highest at bit 63. The
// remainder is a window of W words sliding down a buffer of groups + W
// zeroed words: its move by a word is one step of the window, and the
// eight table entries are summed and added to it whole.
template <size_t W, typename Word>
void slice_groups(uint64_t *rem, const uint64_t *tables, size_t groups, Word word) {
  uint64_t local[512];
  std::vector<uint64_t> big;
  uint64_t *b = local;
  if (groups + W > sizeof local / sizeof local[0]) {
    big.assign(groups + W, 0);
    b = big.data();
  }
  std::fill(b, b + groups, uint64_t(0));
  std::copy(rem, rem + W, b + groups);
  for (size_t g = 0, s = groups; g < groups; ++g) {
    const uint64_t t = b[s + W - 1] ^ word(g);
    --s;
    uint64_t acc[W];
    const uint64_t *e = tables + (t & 0xFF) * W;
    for (size_t i = 0; i < W; ++i) acc[i] = e[i];
    for (size_t j = 1; j < 8; ++j) {
      e = tables + (j * 256 + ((t >> (8 * j)) & 0xFF)) * W;
      for (size_t i = 0; i < W; ++i) acc[i] ^= e[i];
    }
    for (size_t i = 0; i < W; ++i) b[s + i] ^= acc[i];
  }
  std::copy(b, b + W, rem);
}

template <typename Word>
void slice_any(uint64_t *rem, size_t w, const uint64_t *tables, size_t groups, Word word) {
  switch (w) {
#define VLX_SLICE_CASE(n) \
  case n: slice_groups<n>(rem, tables, groups, word); return;
    VLX_SLICE_CASE(1) VLX_SLICE_CASE(2) VLX_SLICE_CASE(3) VLX_SLICE_CASE(4) VLX_SLICE_CASE(5) VLX_SLICE_CASE(6)
    VLX_SLICE_CASE(7) VLX_SLICE_CASE(8) VLX_SLICE_CASE(9) VLX_SLICE_CASE(10) VLX_SLICE_CASE(11)
    VLX_SLICE_CASE(12) VLX_SLICE_CASE(13) VLX_SLICE_CASE(14) VLX_SLICE_CASE(15) VLX_SLICE_CASE(16)
#undef VLX_SLICE_CASE
    default: break;
  }
  std::vector<uint64_t> a(rem, rem + w);
  for (size_t g = 0; g < groups; ++g) {
    const uint64_t t = a[w - 1] ^ word(g);
    for (size_t i = w - 1; i > 0; --i) a[i] = a[i - 1];
    a[0] = 0;
    for (size_t j = 0; j < 8; ++j) {
      const uint64_t *e = tables + (j * 256 + ((t >> (8 * j)) & 0xFF)) * w;
      for (size_t i = 0; i < w; ++i) a[i] ^= e[i];
    }
  }
  std::copy(a.begin(), a.end(), rem);
}

uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// t(x) x^(64W) mod G for a word t, in the aligned form: the eight slice
// tables summed, as one step of slice_groups takes them.
void slice_reduce_word(uint64_t *out, size_t w, const uint64_t *tables, uint64_t t) {
  std::fill(out, out + w, uint64_t(0));
  for (size_t j = 0; j < 8; ++j) {
    const uint64_t *e = tables + (j * 256 + ((t >> (8 * j)) & 0xFF)) * w;
    for (size_t i = 0; i < w; ++i) out[i] ^= e[i];
  }
}

#if defined(__x86_64__)
// The remainder with carry-less multiplication, W data words (a block) at
// a time: by Horner's rule over blocks, A <- A x^(64W) + block, where A is
// kept in W + 1 words, congruent modulo G(x) (the generator shifted into
// the aligned form, of degree 64W) but not reduced. A x^(64W) is the sum
// of a_i K_i with K_i = x^(64(W + i)) mod G: (W + 1) x W independent
// products of two words. The remainder wanted is A x^(64W) mod G once the
// last block is in: that sum, its top word reduced through the slice
// tables. The leading block takes the groups that do not fill a block, at
// its low words. Starts from a zero remainder.
// x <- x x^(64W) modulo G, x in W + 1 words on both sides.
// x <- the sum of the W two-word products p[m], product m at word m.
template <size_t W>
__attribute__((target("pclmul,sse4.1"), always_inline)) inline void carry_out(uint64_t *x, const __m128i *p) {
  uint64_t carry = 0;
  for (size_t m = 0; m < W; ++m) {
    x[m] = uint64_t(_mm_cvtsi128_si64(p[m])) ^ carry;
    carry = uint64_t(_mm_extract_epi64(p[m], 1));
  }
  x[W] = carry;
}

template <size_t W>
__attribute__((target("pclmul,sse4.1"))) inline void fold_block(uint64_t *x, const uint64_t *k) {
  __m128i acc[W];
  for (size_t m = 0; m < W; ++m) acc[m] = _mm_setzero_si128();
  for (size_t i = 0; i <= W; ++i) {
    const __m128i ai = _mm_cvtsi64_si128(int64_t(x[i]));
    const uint64_t *ki = k + i * W;
    size_t m = 0;
    for (; m + 2 <= W; m += 2) {
      const __m128i kk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ki + m));
      acc[m] = _mm_xor_si128(acc[m], _mm_clmulepi64_si128(ai, kk, 0x00));
      acc[m + 1] = _mm_xor_si128(acc[m + 1], _mm_clmulepi64_si128(ai, kk, 0x10));
    }
    if (m < W) {
      const __m128i kk = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(ki + m));
      acc[m] = _mm_xor_si128(acc[m], _mm_clmulepi64_si128(ai, kk, 0x00));
    }
  }
  carry_out<W>(x, acc);
}

// The leading block into a (the groups that do not fill a block, or the
// first whole one): the number of groups taken.
template <size_t W>
inline size_t lead_in(uint64_t *a, size_t groups, const uint8_t *p, const uint32_t *low) {
  const size_t lead = groups % W;
  size_t g = 0;
  if (lead != 0) {
    for (; g < lead; ++g) a[lead - 1 - g] = load_le64(p + low[g]);
  } else if (groups >= W) {
    for (; g < W; ++g) a[W - 1 - g] = load_le64(p + low[g]);
  }
  return g;
}

// a += the block of groups g .. g + W - 1.
template <size_t W>
inline void add_block(uint64_t *a, const uint8_t *p, const uint32_t *low, size_t g) {
  for (size_t i = 0; i < W; ++i) a[W - 1 - i] ^= load_le64(p + low[g + i]);
}

// The remainder from the folded a: its top word reduced through the tables.
template <size_t W>
inline void finish(uint64_t *rem, const uint64_t *a, const uint64_t *tables) {
  uint64_t top[W];
  slice_reduce_word(top, W, tables, a[W]);
  for (size_t i = 0; i < W; ++i) rem[i] = a[i] ^ top[i];
}

template <size_t W>
__attribute__((target("pclmul,sse4.1"))) void fold_groups(uint64_t *rem, const uint64_t *k, const uint64_t *tables,
                                                          size_t groups, const uint8_t *p, const uint32_t *low) {
  uint64_t a[W + 1] = {};
  for (size_t g = lead_in<W>(a, groups, p, low); g < groups; g += W) {
    fold_block<W>(a, k);
    add_block<W>(a, p, low, g);
  }
  fold_block<W>(a, k);
  finish<W>(rem, a, tables);
}

// The same fold with the 256-bit carry-less multiply: one instruction
// takes the products of a word with two constant words, so a step issues
// half the multiplies. Products of constant words 4q, 4q + 2 sum in
// even[q], those of 4q + 1, 4q + 3 in odd[q]; the words past the last four
// in the 128-bit form.
#define VLX_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"), always_inline))
#define VLX_WIDE_OUTER __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))
template <size_t W>
struct WideAcc {
  static constexpr size_t Q = W / 4;
  __m256i even[Q ? Q : 1], odd[Q ? Q : 1];
  __m128i tail[4];
};

template <size_t W>
VLX_WIDE_TARGET inline void wide_zero(WideAcc<W> &acc) {
  for (size_t q = 0; q < WideAcc<W>::Q; ++q) acc.even[q] = acc.odd[q] = _mm256_setzero_si256();
  for (size_t m = 0; m < 4; ++m) acc.tail[m] = _mm_setzero_si128();
}

template <size_t W>
VLX_WIDE_TARGET inline void wide_add(WideAcc<W> &acc, uint64_t a, const uint64_t *ki) {
  const __m256i aa = _mm256_set1_epi64x(int64_t(a));
  for (size_t q = 0; q < WideAcc<W>::Q; ++q) {
    // Words 4q .. 4q + 3 as (4q, 4q + 1 | 4q + 2, 4q + 3).
    const __m256i kk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ki + 4 * q));
    acc.even[q] = _mm256_xor_si256(acc.even[q], _mm256_clmulepi64_epi128(aa, kk, 0x00));
    acc.odd[q] = _mm256_xor_si256(acc.odd[q], _mm256_clmulepi64_epi128(aa, kk, 0x10));
  }
  const __m128i ai = _mm256_castsi256_si128(aa);
  for (size_t m = 4 * WideAcc<W>::Q; m < W; ++m) {
    const __m128i kk = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(ki + m));
    acc.tail[m - 4 * WideAcc<W>::Q] = _mm_xor_si128(acc.tail[m - 4 * WideAcc<W>::Q], _mm_clmulepi64_si128(ai, kk, 0x00));
  }
}

// x <- the sum in W + 1 words (each product word m is two words wide).
template <size_t W>
VLX_WIDE_TARGET inline void wide_store(const WideAcc<W> &acc, uint64_t *x) {
  __m128i p[W];
  for (size_t q = 0; q < WideAcc<W>::Q; ++q) {
    p[4 * q] = _mm256_castsi256_si128(acc.even[q]);
    p[4 * q + 1] = _mm256_castsi256_si128(acc.odd[q]);
    p[4 * q + 2] = _mm256_extracti128_si256(acc.even[q], 1);
    p[4 * q + 3] = _mm256_extracti128_si256(acc.odd[q], 1);
  }
  for (size_t m = 4 * WideAcc<W>::Q; m < W; ++m) p[m] = acc.tail[m - 4 * WideAcc<W>::Q];
  carry_out<W>(x, p);
}

// x <- x x^(64W) modulo G, as fold_block.
template <size_t W>
VLX_WIDE_TARGET inline void wide_fold(uint64_t *x, const uint64_t *k) {
  WideAcc<W> acc;
  wide_zero<W>(acc);
  for (size_t i = 0; i <= W; ++i) wide_add<W>(acc, x[i], k + i * W);
  wide_store<W>(acc, x);
}

template <size_t W>
VLX_WIDE_OUTER void fold_groups_wide(uint64_t *rem, const uint64_t *k, const uint64_t *tables, size_t groups,
                                      const uint8_t *p, const uint32_t *low) {
  uint64_t a[W + 1] = {};
  for (size_t g = lead_in<W>(a, groups, p, low); g < groups; g += W) {
    wide_fold<W>(a, k);
    add_block<W>(a, p, low, g);
  }
  wide_fold<W>(a, k);
  finish<W>(rem, a, tables);
}
#undef VLX_WIDE_TARGET
#undef VLX_WIDE_OUTER

bool wide_carryless_in_cpu() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// The fold for a remainder of w words, with the 256-bit multiply or the
// 128-bit one.
template <bool Wide>
bool fold_any(uint64_t *rem, size_t w, const uint64_t *k, const uint64_t *tables, size_t groups, const uint8_t *p,
              const uint32_t *low) {
  switch (w) {
#define VLX_FOLD_CASE(n)                                          \
  case n:                                                         \
    if constexpr (Wide)                                           \
      fold_groups_wide<n>(rem, k, tables, groups, p, low);        \
    else                                                          \
      fold_groups<n>(rem, k, tables, groups, p, low);             \
    return true;
    VLX_FOLD_CASE(2) VLX_FOLD_CASE(3) VLX_FOLD_CASE(4) VLX_FOLD_CASE(5) VLX_FOLD_CASE(6) VLX_FOLD_CASE(7)
    VLX_FOLD_CASE(8) VLX_FOLD_CASE(9) VLX_FOLD_CASE(10) VLX_FOLD_CASE(11) VLX_FOLD_CASE(12) VLX_FOLD_CASE(13)
    VLX_FOLD_CASE(14) VLX_FOLD_CASE(15) VLX_FOLD_CASE(16)
#undef VLX_FOLD_CASE
    default: return false;
  }
}

bool carryless_in_cpu() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#else
template <bool Wide>
bool fold_any(uint64_t *, size_t, const uint64_t *, const uint64_t *, size_t, const uint8_t *, const uint32_t *) {
  return false;
}
bool carryless_in_cpu() { return false; }
bool wide_carryless_in_cpu() { return false; }
#endif

}  // namespace

void Code::set_carryless(bool on) { carryless_ = on && !fold_consts_.empty() && carryless_in_cpu(); }
void Code::set_wide_carryless(bool on) { wide_ = on && carryless_ && wide_carryless_in_cpu(); }

Code::Code(const hw::BchCode &def) : def_(def) {
  if (def.k == 0 || def.k >= def.n || def.k % 8 || def.t == 0)
    throw std::invalid_argument("BCH code: bad n, k or t");
  m_ = 1;
  while (((1u << m_) - 1) < def.n) ++m_;
  q_ = (1u << m_) - 1;
  if (!((def.field_poly >> m_) & 1u) || (def.field_poly >> (m_ + 1)))
    throw std::invalid_argument("BCH code: field polynomial is not of degree m");
  // GF(2^m) by repeated multiplication with x modulo the field polynomial.
  exp_.assign(2 * size_t(q_), 0);
  log_.assign(size_t(q_) + 1, 0);
  uint32_t v = 1;
  for (uint32_t i = 0; i < q_; ++i) {
    exp_[i] = exp_[i + q_] = uint16_t(v);
    log_[v] = uint16_t(i);
    v <<= 1;
    if (v >> m_) v ^= def.field_poly;
  }
  if (v != 1) throw std::invalid_argument("BCH code: field polynomial is not primitive");
  // g(x): product of the distinct minimal polynomials of alpha^1 .. alpha^2t
  // (the even powers share the cosets of the odd ones).
  std::vector<bool> seen(q_, false);
  gen_ = {1};
  for (uint32_t i = 1; i < 2 * def.t; i += 2) {
    if (seen[i % q_]) continue;
    std::vector<uint16_t> p = {1};  // over GF(2^m): prod (x + alpha^c)
    uint32_t c = i % q_;
    do {
      seen[c] = true;
      std::vector<uint16_t> next(p.size() + 1, 0);
      for (size_t j = 0; j < p.size(); ++j) {
        next[j + 1] ^= p[j];
        next[j] ^= mul(p[j], exp_[c]);
      }
      p.swap(next);
      c = (c * 2) % q_;
    } while (c != i % q_);
    std::vector<uint8_t> bits(p.size());
    for (size_t j = 0; j < p.size(); ++j) {
      if (p[j] > 1) throw std::logic_error("minimal polynomial with a coefficient outside GF(2)");
      bits[j] = uint8_t(p[j]);
    }
    gen_ = mul2(gen_, bits);
  }
  const uint32_t r = def.n - def.k;
  if (gen_.size() != r + 1)
    throw std::invalid_argument("BCH code " + std::to_string(def.n) + "/" + std::to_string(def.k) +
                                ": generator of degree " + std::to_string(gen_.size() - 1));
  gen_words_.assign((r + 63) / 64, 0);
  for (uint32_t j = 0; j < r; ++j)
    if (gen_[j]) gen_words_[j / 64] |= uint64_t(1) << (j % 64);
  if (def.order == hw::BitOrder::Rows && ((def.n + def.pad_bits) % 64 || def.k % 64))
    throw std::invalid_argument("BCH code: row order needs whole 64-bit words");
  // A byte-wise remainder when every data byte holds 8 consecutive
  // coefficients, highest bit first (every built-in code).
  bool bytewise = r >= 8;
  for (uint32_t j = 0; bytewise && j < def.k / 8; ++j) {
    const uint32_t b0 = bit_of(r + 8 * j);
    for (uint32_t i = 0; i < 8; ++i) bytewise = bytewise && bit_of(r + 8 * j + i) == b0 + i;
    bytewise = bytewise && b0 % 8 == 0;
  }
  if (bytewise) {
    const size_t words = gen_words_.size();
    byte_table_.assign(256 * words, 0);
    for (uint32_t x = 0; x < 256; ++x) {
      std::vector<uint64_t> rem(words, 0);
      for (uint32_t i = 0; i < 8; ++i)
        if (x >> i & 1u) rem[(r - 8 + i) / 64] |= uint64_t(1) << ((r - 8 + i) % 64);
      const uint32_t top = (r - 1) % 64;
      for (int step = 0; step < 8; ++step) {
        const bool f = (rem[words - 1] >> top) & 1u;
        for (size_t w = words; w-- > 1;) rem[w] = (rem[w] << 1) | (rem[w - 1] >> 63);
        rem[0] <<= 1;
        if (top < 63) rem[words - 1] &= (uint64_t(1) << (top + 1)) - 1;
        if (f)
          for (size_t w = 0; w < words; ++w) rem[w] ^= gen_words_[w];
      }
      std::copy(rem.begin(), rem.end(), byte_table_.begin() + std::ptrdiff_t(size_t(x) * words));
    }
    for (uint32_t j = def.k / 8; j-- > 0;) byte_order_.push_back(bit_of(r + 8 * j) / 8);
    if (r >= 64) {
      // The byte table in the aligned form is table 0; table j is table
      // j - 1 times x^8.
      slice_shift_ = uint32_t(64 * words - r);
      const uint32_t sh = slice_shift_;
      slice_tables_.assign(8 * 256 * words, 0);
      for (uint32_t x = 0; x < 256; ++x) {
        const uint64_t *src = &byte_table_[size_t(x) * words];
        uint64_t *dst = &slice_tables_[size_t(x) * words];
        for (size_t w = 0; w < words; ++w)
          dst[w] = (src[w] << sh) | (sh && w ? src[w - 1] >> (64 - sh) : 0);
      }
      for (size_t j = 1; j < 8; ++j)
        for (uint32_t x = 0; x < 256; ++x) {
          uint64_t *dst = &slice_tables_[(j * 256 + x) * words];
          std::copy_n(&slice_tables_[((j - 1) * 256 + x) * words], words, dst);
          shift8_reduce(dst, words, slice_tables_.data(), 0);
        }
      // Eight bytes whose addresses descend from the first are one
      // little-endian word, the first byte on top (both built-in orders).
      bool contiguous = true;
      for (size_t g = 0; g + 8 <= byte_order_.size(); g += 8) {
        for (uint32_t i = 1; i < 8; ++i) contiguous = contiguous && byte_order_[g + i] + i == byte_order_[g];
        if (contiguous) group_low_.push_back(byte_order_[g] - 7);
      }
      if (!contiguous) {
        slice_tables_.clear();
        group_low_.clear();
      } else if (words >= 2 && words <= 16) {
        // K_i = x^(64(W + i)) mod G, i = 0 .. W: K_0 is the reduction of
        // the word 1, each next one the last times x^64.
        fold_consts_.assign((words + 1) * words, 0);
        slice_reduce_word(fold_consts_.data(), words, slice_tables_.data(), 1);
        for (size_t i = 1; i <= words; ++i) {
          const uint64_t *prev = &fold_consts_[(i - 1) * words];
          uint64_t *cur = &fold_consts_[i * words];
          slice_reduce_word(cur, words, slice_tables_.data(), prev[words - 1]);
          for (size_t j = 1; j < words; ++j) cur[j] ^= prev[j - 1];
        }
        carryless_ = carryless_in_cpu();
        wide_ = carryless_ && wide_carryless_in_cpu();
      }
    }
  }
  // Where the parity coefficients sit, byte by byte.
  parity_lo_.assign(parity_bytes(), 0);
  parity_bits_.assign(parity_bytes(), 0);
  std::vector<bool> lo_known(parity_bytes(), false);
  bool bytes_hold_runs = true;
  for (uint32_t j = 0; j < r && bytes_hold_runs; ++j) {
    const uint32_t at = bit_of(j);
    if (at / 8 < data_bytes() || at / 8 >= codeword_bytes()) {
      bytes_hold_runs = false;
      break;
    }
    const uint32_t i = at / 8 - data_bytes();
    const int32_t lo = int32_t(j) - int32_t(at % 8);
    if (lo_known[i] && parity_lo_[i] != lo) bytes_hold_runs = false;
    lo_known[i] = true;
    parity_lo_[i] = lo;
    parity_bits_[i] = uint8_t(parity_bits_[i] | 1u << (at % 8));
  }
  if (!bytes_hold_runs) {
    parity_lo_.clear();
    parity_bits_.clear();
  }
  syn_ = shared_syndrome_tables(def.field_poly, r, def.t);
  // Erased mask: the complement of the parity field of all-ones data.
  std::vector<uint8_t> ones(codeword_bytes(), 0);
  for (uint32_t i = 0; i < data_bytes(); ++i) ones[i] = 0xFF;
  std::vector<uint64_t> rem;
  parity_of(ones, rem);
  for (uint32_t j = 0; j < r; ++j)
    if ((rem[j / 64] >> (j % 64)) & 1u) set(ones, bit_of(j));
  mask_.resize(parity_bytes());
  for (uint32_t i = 0; i < parity_bytes(); ++i) mask_[i] = uint8_t(~ones[data_bytes() + i]);
}

uint16_t Code::mul(uint16_t a, uint16_t b) const {
  if (!a || !b) return 0;
  return exp_[uint32_t(log_[a]) + log_[b]];
}

uint32_t Code::bit_of(uint32_t e) const {
  const uint32_t r = def_.n - def_.k;
  if (def_.order == hw::BitOrder::Bytes) return e < r ? def_.k + e : e - r;
  const uint32_t words = (def_.n + def_.pad_bits) / 64;
  const uint32_t row = def_.pad_bits + e;
  return 64 * (words - 1 - row / 64) + row % 64;
}

// r(x) = x^(n-k) d(x) mod g(x), the data coefficients read from cw.
void Code::parity_of(std::span<const uint8_t> cw, std::vector<uint64_t> &rem) const {
  const uint32_t r = def_.n - def_.k;
  const size_t words = gen_words_.size();
  rem.assign(words, 0);
  if (!slice_tables_.empty()) {
    const size_t groups = group_low_.size();
    const uint8_t *p = cw.data();
    const uint32_t *low = group_low_.data();
    const bool folded =
        carryless_ && (wide_ ? fold_any<true>(rem.data(), words, fold_consts_.data(), slice_tables_.data(), groups, p, low)
                             : fold_any<false>(rem.data(), words, fold_consts_.data(), slice_tables_.data(), groups, p, low));
    if (!folded)
      slice_any(rem.data(), words, slice_tables_.data(), groups, [p, low](size_t g) { return load_le64(p + low[g]); });
    for (size_t b = 8 * groups; b < byte_order_.size(); ++b)
      shift8_reduce(rem.data(), words, slice_tables_.data(), cw[byte_order_[b]]);
    // Back from the aligned form: r coefficients from bit 0.
    if (const uint32_t sh = slice_shift_; sh != 0) {
      for (size_t i = 0; i + 1 < words; ++i) rem[i] = (rem[i] >> sh) | (rem[i + 1] << (64 - sh));
      rem[words - 1] >>= sh;
    }
    return;
  }
  if (!byte_order_.empty()) {
    // A byte at a time: the top 8 remainder bits and the data byte pick the
    // remainder of their sum shifted through the generator.
    const uint32_t top = r - 8;
    for (uint32_t at : byte_order_) {
      const uint32_t lo = top % 64, w = top / 64;
      uint32_t hi8 = uint32_t(rem[w] >> lo);
      if (lo > 56 && w + 1 < words) hi8 |= uint32_t(rem[w + 1] << (64 - lo));
      const uint32_t idx = (hi8 & 0xFF) ^ cw[at];
      for (size_t i = words; i-- > 1;) rem[i] = (rem[i] << 8) | (rem[i - 1] >> 56);
      rem[0] <<= 8;
      if (r % 64) rem[words - 1] &= (uint64_t(1) << (r % 64)) - 1;
      const uint64_t *t = &byte_table_[size_t(idx) * words];
      for (size_t i = 0; i < words; ++i) rem[i] ^= t[i];
    }
    return;
  }
  const uint32_t top = (r - 1) % 64;
  for (uint32_t b = def_.k; b-- > 0;) {
    const bool f = ((rem[words - 1] >> top) & 1u) ^ get(cw, bit_of(r + b));
    for (size_t w = words; w-- > 1;) rem[w] = (rem[w] << 1) | (rem[w - 1] >> 63);
    rem[0] <<= 1;
    if (top < 63) rem[words - 1] &= (uint64_t(1) << (top + 1)) - 1;
    if (f)
      for (size_t w = 0; w < words; ++w) rem[w] ^= gen_words_[w];
  }
}

void Code::encode(std::span<uint8_t> cw) const {
  if (cw.size() != codeword_bytes()) throw std::invalid_argument("BCH encode: codeword size");
  std::vector<uint64_t> rem;
  parity_of(cw, rem);
  if (!parity_lo_.empty()) {
    const uint32_t db = data_bytes(), pb = parity_bytes();
    for (uint32_t i = 0; i < pb; ++i) cw[db + i] = parity_byte(rem.data(), rem.size(), i) ^ mask_[i];
    return;
  }
  for (uint32_t i = data_bytes(); i < codeword_bytes(); ++i) cw[i] = 0;
  const uint32_t r = def_.n - def_.k;
  for (uint32_t j = 0; j < r; ++j)
    if ((rem[j / 64] >> (j % 64)) & 1u) set(cw, bit_of(j));
  for (uint32_t i = 0; i < parity_bytes(); ++i) cw[data_bytes() + i] ^= mask_[i];
}

// The tables depend on the field, n - k and t only: one set per process
// for each such code.
std::shared_ptr<Code::SyndromeTables> Code::shared_syndrome_tables(uint32_t field_poly, uint32_t r, uint32_t t) {
  static std::mutex mu;
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::shared_ptr<SyndromeTables>> all;
  std::lock_guard<std::mutex> lk(mu);
  std::shared_ptr<SyndromeTables> &e = all[{field_poly, r, t}];
  if (!e) e = std::make_shared<SyndromeTables>();
  return e;
}

// For every byte p of the remainder and every value v of it, the odd
// syndromes that byte alone gives (S_1, S_3, .. S_(2t-1), four to a word):
// a remainder's odd syndromes are the sum of its bytes' entries. Built once,
// by the first word that is not a codeword.
const uint64_t *Code::syndrome_tables() const {
  std::call_once(syn_->once, [this] {
    const uint32_t r = def_.n - def_.k, t = def_.t, words = (t + 3) / 4;
    const uint32_t bytes = (r + 7) / 8;
    std::vector<uint64_t> &tab = syn_->tables;
    tab.assign(size_t(bytes) * 256 * words, 0);
    const uint16_t *ex = exp_.data();
    for (uint32_t p = 0; p < bytes; ++p) {
      uint64_t *base = tab.data() + size_t(p) * 256 * words;
      for (uint32_t b = 0; b < 8 && 8 * p + b < r; ++b) {
        // alpha^((2i + 1) e) for i = 0 .. t - 1, the exponent stepping by 2e.
        const uint32_t e = 8 * p + b;
        uint64_t *one = base + (size_t(1) << b) * words;
        const uint32_t step = uint32_t((2 * uint64_t(e)) % q_);
        uint32_t at = e % q_;
        for (uint32_t i = 0; i < t; ++i) {
          one[i / 4] |= uint64_t(ex[at]) << (16 * (i % 4));
          at += step;
          if (at >= q_) at -= q_;
        }
      }
      for (uint32_t v = 3; v < 256; ++v) {
        const uint32_t low = v & (~v + 1);
        if (low == v) continue;
        uint64_t *out = base + size_t(v) * words;
        const uint64_t *a = base + size_t(v ^ low) * words, *b = base + size_t(low) * words;
        for (uint32_t w = 0; w < words; ++w) out[w] = a[w] ^ b[w];
      }
    }
    syn_->bytes = bytes;
    syn_->words = words;
  });
  return syn_->tables.data();
}

std::vector<uint16_t> Code::syndromes(std::span<const uint8_t> stored) const {
  std::vector<uint8_t> cw(stored.begin(), stored.end());
  cw.resize(codeword_bytes(), 0);
  for (uint32_t i = 0; i < parity_bytes(); ++i) cw[data_bytes() + i] ^= mask_[i];
  // g(x) vanishes at alpha^1 .. alpha^2t, so the word and its remainder
  // modulo g(x) have the same syndromes: the remainder of the data
  // coefficients plus the stored parity coefficients, at most n - k terms.
  const uint32_t r = def_.n - def_.k;
  std::vector<uint64_t> rem;
  parity_of(cw, rem);
  if (!parity_lo_.empty()) {
    for (uint32_t i = 0; i < parity_bytes(); ++i) {
      const uint32_t bits = cw[data_bytes() + i] & parity_bits_[i];
      for (uint32_t b = 0; bits >> b; ++b)
        if (bits >> b & 1u) {
          const uint32_t j = uint32_t(parity_lo_[i] + int32_t(b));
          rem[j / 64] ^= uint64_t(1) << (j % 64);
        }
    }
  } else {
    for (uint32_t j = 0; j < r; ++j)
      if (get(cw, bit_of(j))) rem[j / 64] ^= uint64_t(1) << (j % 64);
  }
  const uint32_t t = def_.t;
  std::vector<uint16_t> s(2 * size_t(t), 0);
  bool any = false;
  for (uint64_t w : rem) any = any || w != 0;
  if (!any) return s;
  const uint64_t *tab = syndrome_tables();
  const uint32_t words = syn_->words;
  std::vector<uint64_t> acc(words, 0);
  uint64_t *a = acc.data();
  const uint64_t *rw = rem.data();
  for (uint32_t p = 0; p < syn_->bytes; ++p) {
    const uint32_t v = uint32_t(rw[p / 8] >> (8 * (p % 8))) & 0xFF;
    if (v == 0) continue;
    const uint64_t *e = tab + (size_t(p) * 256 + v) * words;
    for (uint32_t w = 0; w < words; ++w) a[w] ^= e[w];
  }
  uint16_t *sp = s.data();
  for (uint32_t i = 0; i < t; ++i) sp[2 * i] = uint16_t(a[i / 4] >> (16 * (i % 4)));
  for (uint32_t j = 1; j <= t; ++j) sp[2 * j - 1] = mul(sp[j - 1], sp[j - 1]);
  return s;
}

std::vector<uint8_t> Code::pack(const std::vector<uint16_t> &s) const {
  std::vector<uint8_t> out((def_.t * m_ + 7) / 8, 0);
  for (uint32_t i = 0; i < def_.t && 2 * i < s.size(); ++i)
    for (uint32_t b = 0; b < m_; ++b)
      if ((s[2 * i] >> b) & 1u) set(out, i * m_ + b);
  return out;
}

std::vector<uint8_t> Code::packed_syndromes(std::span<const uint8_t> cw) const { return pack(syndromes(cw)); }

bool Code::is_codeword(std::span<const uint8_t> stored) const {
  if (stored.size() < codeword_bytes()) return false;
  if (!parity_lo_.empty()) {
    // The parity field as encode would write it from the stored data.
    std::vector<uint64_t> rem;
    parity_of(stored, rem);
    const uint32_t db = data_bytes(), pb = parity_bytes();
    uint8_t differ = 0;
    for (uint32_t i = 0; i < pb; ++i) differ |= (parity_byte(rem.data(), rem.size(), i) ^ mask_[i]) ^ stored[db + i];
    return differ == 0;
  }
  std::vector<uint8_t> cw(stored.begin(), stored.begin() + codeword_bytes());
  encode(cw);
  return std::equal(cw.begin(), cw.end(), stored.begin());
}

bool Code::decode(std::span<const uint8_t> stored, uint32_t max_errors, std::vector<uint32_t> &bits) const {
  return decode_syndromes(syndromes(stored), max_errors, bits);
}

bool Code::decode_syndromes(const std::vector<uint16_t> &s, uint32_t max_errors, std::vector<uint32_t> &bits) const {
  bits.clear();
  const uint32_t t = def_.t;
  if (s.size() != 2 * size_t(t)) return false;
  bool zero = true;
  for (uint16_t v : s) zero = zero && v == 0;
  if (zero) return true;
  if (max_errors > t) max_errors = t;
  const uint16_t *ex = exp_.data(), *lg = log_.data();
  const uint16_t *sp = s.data();
  // Berlekamp-Massey: C is the error locator, B the last one before a
  // length change, b that step's discrepancy. B has at most degree t + 1
  // past which its terms are zero; L never falls, so a length above
  // max_errors ends the search.
  const size_t size = 2 * size_t(t) + 2;
  std::vector<uint16_t> Cv(size, 0), Bv(size, 0), Tv(size, 0);
  uint16_t *C = Cv.data(), *B = Bv.data(), *T = Tv.data();
  C[0] = B[0] = 1;
  uint32_t L = 0, shift = 1, degB = 0;
  uint16_t b = 1;
  for (uint32_t n = 0; n < 2 * t; ++n) {
    uint16_t d = sp[n];
    for (uint32_t i = 1; i <= L; ++i)
      if (C[i] && sp[n - i]) d ^= ex[uint32_t(lg[C[i]]) + lg[sp[n - i]]];
    if (d == 0) {
      ++shift;
      continue;
    }
    const uint32_t lc = (uint32_t(lg[d]) + q_ - lg[b]) % q_;
    // C + coef x^shift B over B's terms that reach inside C.
    const size_t reach = std::min<size_t>(degB + 1, size - std::min<size_t>(shift, size));
    if (2 * L <= n) {
      std::copy(C, C + size, T);
      for (size_t i = 0; i < reach; ++i)
        if (B[i]) C[i + shift] ^= ex[lc + lg[B[i]]];
      const uint32_t old_L = L;
      L = n + 1 - L;
      std::swap(B, T);
      degB = old_L;
      b = d;
      shift = 1;
      if (L > max_errors) return false;
    } else {
      for (size_t i = 0; i < reach; ++i)
        if (B[i]) C[i + shift] ^= ex[lc + lg[B[i]]];
      ++shift;
    }
  }
  if (L > max_errors) return false;
  // Root search: an error at x^e makes alpha^(-e) a root of C.
  // The nonzero terms C_i alpha^(-i e) kept as exponents, each stepping by
  // q - i per position. C has degree at most L, so it has at most L roots:
  // the search ends at the L-th.
  std::vector<uint32_t> atv, stepv;
  for (uint32_t i = 1; i <= L; ++i)
    if (C[i]) {
      atv.push_back(lg[C[i]]);
      stepv.push_back((q_ - i % q_) % q_);
    }
  uint32_t *at = atv.data();
  const uint32_t *step = stepv.data();
  const size_t terms = atv.size();
  const uint16_t c0 = C[0];
  for (uint32_t e = 0; e < def_.n && bits.size() < L; ++e) {
    uint16_t v = c0;
    for (size_t i = 0; i < terms; ++i) {
      v ^= ex[at[i]];
      at[i] += step[i];
      if (at[i] >= q_) at[i] -= q_;
    }
    if (v == 0) bits.push_back(bit_of(e));
  }
  if (bits.size() != L) {
    bits.clear();
    return false;
  }
  return true;
}

}  // namespace card::bch
