// Arithmetic of the binary BCH codes: Galois-field tables, the systematic
// encoder register, syndromes, the error locator and the root search.
//
// Everything here is plain computation over caller-owned memory: no
// allocation, no locks, no platform calls. The driver's ECC engines build on
// it. The card model has its own implementation of the codes; a cross-check
// test (sim/contract) keeps the two in agreement.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A code record: length, dimension and correction of a narrow-sense BCH code
// over GF(2) shortened from 2^m - 1, its field and the exponents of the
// nonzero terms of its generator polynomial, ascending (the last one is the
// degree n - k).
struct vlx_bch_code {
    uint32_t n;
    uint32_t k;
    uint32_t t;
    uint32_t prim_poly;
    uint32_t pad_bits;
    uint32_t terms;
    uint16_t exponents[516];
};
static_assert(sizeof(vlx_bch_code) == 1056, "code record layout");

// GF(2^m). Elements are 16-bit, bit i the coefficient of x^i; alpha is x.
struct vlx_gf {
    uint32_t m;
    uint32_t q; // 2^m - 1
    uint32_t alpha;
    uint32_t prim_poly;
    int16_t *log;
    uint32_t log_size;
    int16_t *antilog;
    uint32_t antilog_size;
};

// Where the bits of a codeword lie in memory.
//  Natural order: data bit b is buffer bit b, parity bit j buffer bit k + j.
//  Hardware order: row pad + e holds the coefficient of x^e and row i is
//  buffer bit (i ^ order_mask) - codeword_offset, that is
//  64W - 1 - (i ^ 63) with W the codeword's 64-bit word count.
// A zero order_mask means the natural order.
struct vlx_bch_layout {
    uint32_t n;
    uint32_t k;
    uint32_t t;
    uint32_t pad_bits;
    uint32_t order_mask;
    int32_t codeword_offset;
    int32_t parity_offset;
};

// Largest parity field of the built-in codes (15351/14336: 1015 bits).
inline constexpr uint32_t VLX_BCH_MAX_PARITY_BITS = 1024;
inline constexpr uint32_t VLX_BCH_HW_ORDER_MASK = 0xFFFFFFC0u;
// Position returned for an exponent in the shortened part of a code.
inline constexpr uint32_t VLX_BCH_NO_BIT = 0xFFFFFFFFu;

inline uint32_t vlx_bch_field_degree(uint32_t n)
{
    uint32_t m = 1;
    while (m < 31 && (1u << m) < n)
        m++;
    return m;
}

inline uint32_t vlx_bch_codeword_bytes(uint32_t n, uint32_t pad_bits)
{
    return (n + pad_bits + 7) / 8;
}

inline uint32_t vlx_bch_parity_bytes(uint32_t n, uint32_t k, uint32_t pad_bits)
{
    return (n - k + pad_bits + 7) / 8;
}

inline uint32_t vlx_bch_data_bytes(uint32_t k)
{
    return (k + 7) / 8;
}

// The hardware order cuts the codeword into whole 64-bit words and the data
// into whole words ahead of the parity; a code whose sizes are not so
// aligned would place bits outside its (n + pad + 7) / 8 byte buffer.
inline bool vlx_bch_hw_order_fits(uint32_t n, uint32_t k, uint32_t pad_bits)
{
    return (n + pad_bits) % 64 == 0 && k % 64 == 0;
}

inline vlx_bch_layout vlx_bch_layout_make(uint32_t n, uint32_t k, uint32_t t, uint32_t pad_bits, bool hw_order)
{
    vlx_bch_layout l{n, k, t, pad_bits, 0, 0, 0};
    if (hw_order) {
        l.order_mask = VLX_BCH_HW_ORDER_MASK;
        l.codeword_offset = -64 * (int32_t)((n + pad_bits + 63) / 64);
        l.parity_offset = -64 * (int32_t)((n - k + pad_bits + 63) / 64);
    }
    return l;
}

// ---- Field ---------------------------------------------------------------

// Fills the tables of a field whose m, prim_poly and two tables of 2^m
// entries the caller has set up; sets q and alpha.
inline void vlx_gf_fill(vlx_gf *gf)
{
    gf->q = (1u << gf->m) - 1;
    gf->alpha = 2;
    gf->log[0] = -1;
    gf->antilog[gf->q] = 1; // alpha^q == 1; keeps exp lookups of q in range
    uint32_t v = 1;
    for (uint32_t i = 0; i < gf->q; i++) {
        gf->log[v] = (int16_t)i;
        gf->antilog[i] = (int16_t)v;
        v <<= 1;
        if (v & (1u << gf->m))
            v ^= gf->prim_poly;
    }
}

inline uint16_t vlx_gf_add(uint16_t a, uint16_t b)
{
    return (uint16_t)(a ^ b);
}

inline uint16_t vlx_gf_mul(const vlx_gf *gf, uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
        return 0;
    uint32_t s = (uint32_t)gf->log[a] + (uint32_t)gf->log[b];
    if (s >= gf->q)
        s -= gf->q;
    return (uint16_t)gf->antilog[s];
}

// -1 for 0.
inline int32_t vlx_gf_log(const vlx_gf *gf, uint16_t a)
{
    return gf->log[a];
}

inline uint16_t vlx_gf_exp(const vlx_gf *gf, uint32_t i)
{
    return (uint16_t)gf->antilog[i % gf->q];
}

// ---- Bit placement -------------------------------------------------------

inline uint32_t vlx_bch_get_bit(const uint8_t *buf, uint32_t bit)
{
    return (buf[bit >> 3] >> (bit & 7)) & 1u;
}

inline void vlx_bch_flip(uint8_t *buf, uint32_t bit)
{
    buf[bit >> 3] ^= (uint8_t)(1u << (bit & 7));
}

// Buffer bit of a hardware-order row.
inline uint32_t vlx_bch_row_bit(const vlx_bch_layout *l, uint32_t row)
{
    return (row ^ l->order_mask) - (uint32_t)l->codeword_offset;
}

// Buffer bit that holds the coefficient of x^e, or VLX_BCH_NO_BIT when e
// lies in the shortened part of the code (e >= n).
inline uint32_t vlx_bch_exponent_bit(const vlx_bch_layout *l, uint32_t e)
{
    if (e >= l->n)
        return VLX_BCH_NO_BIT;
    if (l->order_mask)
        return vlx_bch_row_bit(l, l->pad_bits + e);
    uint32_t r = l->n - l->k;
    return e < r ? l->k + e : e - r;
}

// ---- Encoder -------------------------------------------------------------

// ORs the n - k parity bits of reg (bit j the coefficient of x^j) into their
// positions in buf.
inline void vlx_bch_place_parity(const vlx_bch_layout *l, const uint64_t *reg, uint8_t *buf)
{
    const uint32_t r = l->n - l->k;
    if (l->order_mask) {
        // Parity field counted from the first byte after the data.
        const uint32_t base = vlx_bch_data_bytes(l->k) * 8;
        for (uint32_t j = 0; j < r; j++) {
            if ((reg[j / 64] >> (j % 64)) & 1u) {
                uint32_t bit = ((l->pad_bits + j) ^ l->order_mask) - (uint32_t)l->parity_offset;
                buf[(base + bit) >> 3] |= (uint8_t)(1u << ((base + bit) & 7));
            }
        }
    } else {
        for (uint32_t j = 0; j < r; j++)
            if ((reg[j / 64] >> (j % 64)) & 1u)
                buf[(l->k + j) >> 3] |= (uint8_t)(1u << ((l->k + j) & 7));
    }
}

// Computes r(x) = x^(n-k) d(x) mod g(x) and ORs its bits into the parity
// positions of buf (the caller clears them first). Data bit b is read from
// buffer bit b. gen holds bit j set for every term x^j of g(x) below its
// degree.
inline void vlx_bch_encode_register(const vlx_bch_layout *l, const uint8_t *gen, uint8_t *buf)
{
    const uint32_t r = l->n - l->k;
    const uint32_t words = (r + 63) / 64;
    uint64_t reg[VLX_BCH_MAX_PARITY_BITS / 64] = {};
    uint64_t g[VLX_BCH_MAX_PARITY_BITS / 64] = {};
    if (r == 0 || r > VLX_BCH_MAX_PARITY_BITS)
        return;
    for (uint32_t j = 0; j < r; j++)
        if (vlx_bch_get_bit(gen, j))
            g[j / 64] |= 1ull << (j % 64);
    const uint32_t top = (r - 1) % 64;
    const uint64_t top_mask = top == 63 ? ~0ull : ((1ull << (top + 1)) - 1);
    for (uint32_t b = l->k; b-- > 0;) {
        uint64_t f = ((reg[words - 1] >> top) & 1u) ^ vlx_bch_get_bit(buf, b);
        for (uint32_t w = words; w-- > 1;)
            reg[w] = (reg[w] << 1) | (reg[w - 1] >> 63);
        reg[0] <<= 1;
        reg[words - 1] &= top_mask;
        if (f)
            for (uint32_t w = 0; w < words; w++)
                reg[w] ^= g[w];
    }
    vlx_bch_place_parity(l, reg, buf);
}

// ---- Table-driven remainder ---------------------------------------------
//
// The encoder register above, sixteen bits per step. The register holds its
// r = n - k bits left-justified in vlx_bch_rem_words(r) 64-bit words (the
// coefficient of x^(r-1) is the top bit of the last word); a byte step takes
// the register's top eight bits XOR the next eight input bits (the first one
// the highest) and adds the entry of that index to the register shifted up
// by eight. Entry i of the first table is i(x) x^r mod g(x); the second,
// i(x) x^(r+8) mod g(x), lets one step take two bytes. Every code has
// r >= 16.

inline uint32_t vlx_bch_rem_words(uint32_t r)
{
    return (r + 63) / 64;
}

// Bytes of the tables of a code with r parity bits: 256 entries of
// i(x) x^r mod g(x), then 256 of i(x) x^(r+8) mod g(x) for two bytes a step.
inline uint32_t vlx_bch_rem_table_bytes(uint32_t r)
{
    return 2 * 256 * vlx_bch_rem_words(r) * 8;
}

// One input bit through the register (the bit-serial step).
inline void vlx_bch_rem_bit(uint64_t *reg, uint32_t words, const uint64_t *gen, uint32_t in)
{
    const uint64_t f = (reg[words - 1] >> 63) ^ (in & 1u);
    for (uint32_t w = words; w-- > 1;)
        reg[w] = (reg[w] << 1) | (reg[w - 1] >> 63);
    reg[0] <<= 1;
    if (f)
        for (uint32_t w = 0; w < words; w++)
            reg[w] ^= gen[w];
}

// Eight input bits, bit 7 of `in` first.
inline void vlx_bch_rem_byte(uint64_t *reg, uint32_t words, const uint64_t *table, uint32_t in)
{
    const uint64_t *row = table + (size_t)(((reg[words - 1] >> 56) ^ in) & 0xFFu) * words;
    for (uint32_t w = words; w-- > 1;)
        reg[w] = ((reg[w] << 8) | (reg[w - 1] >> 56)) ^ row[w];
    reg[0] = (reg[0] << 8) ^ row[0];
}

// Sixteen input bits, bit 7 of `first` first, then those of `second`: the
// top sixteen register bits XOR the input split into the entry of x^(r+8)
// for the high byte and of x^r for the low one.
inline void vlx_bch_rem_pair(uint64_t *reg, uint32_t words, const uint64_t *table, uint32_t first, uint32_t second)
{
    const uint32_t idx = (uint32_t)(reg[words - 1] >> 48) ^ (first << 8 | second);
    const uint64_t *lo = table + (size_t)(idx & 0xFFu) * words;
    const uint64_t *hi = table + (size_t)(256 + ((idx >> 8) & 0xFFu)) * words;
    for (uint32_t w = words; w-- > 1;)
        reg[w] = ((reg[w] << 16) | (reg[w - 1] >> 48)) ^ lo[w] ^ hi[w];
    reg[0] = (reg[0] << 16) ^ lo[0] ^ hi[0];
}

// Fills the tables (vlx_bch_rem_table_bytes of the code) from the generator
// bitmap of the encoder; false for a code beyond the register.
inline bool vlx_bch_rem_table_fill(const vlx_bch_layout *l, const uint8_t *gen, uint64_t *table)
{
    const uint32_t r = l->n - l->k;
    if (r < 16 || r > VLX_BCH_MAX_PARITY_BITS)
        return false;
    const uint32_t words = vlx_bch_rem_words(r);
    const uint32_t shift = words * 64 - r;
    uint64_t g[VLX_BCH_MAX_PARITY_BITS / 64] = {};
    for (uint32_t j = 0; j < r; j++)
        if (vlx_bch_get_bit(gen, j))
            g[(j + shift) / 64] |= 1ull << ((j + shift) % 64);
    for (uint32_t i = 0; i < 256; i++) {
        uint64_t *row = table + (size_t)i * words;
        for (uint32_t w = 0; w < words; w++)
            row[w] = 0;
        for (uint32_t b = 8; b-- > 0;)
            vlx_bch_rem_bit(row, words, g, (i >> b) & 1u);
    }
    // x^8 times the first table's entry: one more zero byte through it.
    for (uint32_t i = 0; i < 256; i++) {
        uint64_t *row = table + (size_t)(256 + i) * words;
        for (uint32_t w = 0; w < words; w++)
            row[w] = table[(size_t)i * words + w];
        vlx_bch_rem_byte(row, words, table, 0);
    }
    return true;
}

// Feeds buffer bits hi - 1 down to lo: whole bytes where they line up, the
// rest a bit at a time (the table's entry 1 is g(x) without x^r, the
// bit-serial step's addend). WORDS is the register's word count when known
// at compile time (the common short codes), 0 otherwise.
template <uint32_t WORDS>
inline void vlx_bch_rem_feed_n(uint64_t *reg, uint32_t words, const uint64_t *table, const uint8_t *buf, uint32_t lo,
                               uint32_t hi)
{
    const uint32_t nw = WORDS != 0 ? WORDS : words;
    const uint64_t *gen = table + nw;
    while (hi > lo && (hi % 8 != 0 || hi - lo < 8)) {
        hi--;
        vlx_bch_rem_bit(reg, nw, gen, vlx_bch_get_bit(buf, hi));
    }
    while (hi - lo >= 16) {
        vlx_bch_rem_pair(reg, nw, table, buf[hi / 8 - 1], buf[hi / 8 - 2]);
        hi -= 16;
    }
    if (hi - lo >= 8) {
        vlx_bch_rem_byte(reg, nw, table, buf[hi / 8 - 1]);
        hi -= 8;
    }
    while (hi > lo) {
        hi--;
        vlx_bch_rem_bit(reg, nw, gen, vlx_bch_get_bit(buf, hi));
    }
}

inline void vlx_bch_rem_feed(uint64_t *reg, uint32_t words, const uint64_t *table, const uint8_t *buf, uint32_t lo,
                             uint32_t hi)
{
    switch (words) {
    case 1:
        vlx_bch_rem_feed_n<1>(reg, words, table, buf, lo, hi);
        break;
    case 2:
        vlx_bch_rem_feed_n<2>(reg, words, table, buf, lo, hi);
        break;
    case 3:
        vlx_bch_rem_feed_n<3>(reg, words, table, buf, lo, hi);
        break;
    case 4:
        vlx_bch_rem_feed_n<4>(reg, words, table, buf, lo, hi);
        break;
    default:
        vlx_bch_rem_feed_n<0>(reg, words, table, buf, lo, hi);
        break;
    }
}

// What vlx_bch_encode_register computes, by the table.
inline void vlx_bch_encode_table(const vlx_bch_layout *l, const uint64_t *table, uint8_t *buf)
{
    const uint32_t r = l->n - l->k;
    if (r < 16 || r > VLX_BCH_MAX_PARITY_BITS)
        return;
    const uint32_t words = vlx_bch_rem_words(r);
    const uint32_t shift = words * 64 - r;
    uint64_t reg[VLX_BCH_MAX_PARITY_BITS / 64] = {};
    vlx_bch_rem_feed(reg, words, table, buf, 0, l->k);
    if (shift != 0)
        for (uint32_t w = 0; w < words; w++)
            reg[w] = (reg[w] >> shift) | (w + 1 < words ? reg[w + 1] << (64 - shift) : 0);
    vlx_bch_place_parity(l, reg, buf);
}

// True when the codeword in buf is a multiple of g(x): x^r c(x) mod g(x)
// is zero, and g(0) = 1, so c(x) mod g(x) is. Every syndrome of such a word
// is zero.
inline bool vlx_bch_is_codeword(const vlx_bch_layout *l, const uint64_t *table, const uint8_t *buf)
{
    const uint32_t r = l->n - l->k;
    if (r < 16 || r > VLX_BCH_MAX_PARITY_BITS)
        return false;
    const uint32_t words = vlx_bch_rem_words(r);
    uint64_t reg[VLX_BCH_MAX_PARITY_BITS / 64] = {};
    if (l->order_mask) {
        // Rows pad + n - 1 down to pad: each 64-row group is one 64-bit word
        // of the buffer, the groups of the highest rows first, each word's
        // bits descending with the rows.
        const uint32_t rows = l->n + l->pad_bits;
        const uint32_t groups = (rows + 63) / 64;
        for (uint32_t a = groups; a-- > 0;) {
            const uint32_t first_row = 64 * a;
            const uint32_t top_row = first_row + 64 < rows ? first_row + 64 : rows;
            const uint32_t low_row = l->pad_bits > first_row ? l->pad_bits : first_row;
            if (low_row >= top_row)
                continue;
            const uint32_t base = 64 * (groups - 1 - a);
            vlx_bch_rem_feed(reg, words, table, buf, base + (low_row - first_row), base + (top_row - first_row));
        }
    } else {
        // Exponents r .. n - 1 are the data bits 0 .. k - 1, 0 .. r - 1 the
        // parity bits k .. n - 1.
        vlx_bch_rem_feed(reg, words, table, buf, 0, l->k);
        vlx_bch_rem_feed(reg, words, table, buf, l->k, l->n);
    }
    uint64_t any = 0;
    for (uint32_t w = 0; w < words; w++)
        any |= reg[w];
    return any == 0;
}

// ---- Syndromes -----------------------------------------------------------

// S_a of a codeword of n bits whose e-th coefficient stands at buffer bit
// bit_of(e).
template <typename BitOf>
inline uint16_t vlx_bch_syndrome_of(const vlx_gf *gf, uint32_t n, uint32_t a, const uint8_t *buf, BitOf bit_of)
{
    const uint32_t step = (uint32_t)(((uint64_t)a) % gf->q);
    uint16_t s = 0;
    uint32_t idx = 0; // a * e mod q
    for (uint32_t e = 0; e < n; e++) {
        if (vlx_bch_get_bit(buf, bit_of(e)))
            s ^= (uint16_t)gf->antilog[idx];
        idx += step;
        if (idx >= gf->q)
            idx -= gf->q;
    }
    return s;
}

// S_a of a codeword in the natural order: e walks the parity bits, then the
// data bits.
inline uint16_t vlx_bch_syndrome_natural(const vlx_gf *gf, const vlx_bch_layout *l, uint32_t a, const uint8_t *buf)
{
    const uint32_t r = l->n - l->k;
    return vlx_bch_syndrome_of(gf, l->n, a, buf, [l, r](uint32_t e) -> uint32_t { return e < r ? l->k + e : e - r; });
}

// S_a of a codeword in the hardware order; the row's buffer bit is formed
// in 16-bit arithmetic as the card does.
inline uint16_t vlx_bch_syndrome_hw_order(const vlx_gf *gf, const vlx_bch_layout *l, uint32_t a, const uint8_t *buf)
{
    return vlx_bch_syndrome_of(gf, l->n, a, buf, [l](uint32_t e) -> uint16_t {
        const uint32_t row = l->pad_bits + e;
        return (uint16_t)((uint16_t)(row ^ l->order_mask) - (uint16_t)l->codeword_offset);
    });
}

// All 2t syndromes, S_a at index a - 1, in one pass over the set bits. The
// even ones are the squares S_2j = S_j^2, as for any word over GF(2).
inline void vlx_bch_syndromes(const vlx_gf *gf, const vlx_bch_layout *l, const uint8_t *buf, uint16_t *out)
{
    const uint32_t t = l->t;
    for (uint32_t i = 0; i < 2 * t; i++)
        out[i] = 0;
    for (uint32_t e = 0; e < l->n; e++) {
        uint32_t bit = vlx_bch_exponent_bit(l, e);
        if (!vlx_bch_get_bit(buf, bit))
            continue;
        // alpha^(a e) for a = 1, 3, 5, ...: step by 2e each time.
        uint32_t idx = e % gf->q;
        uint32_t step = (2 * e) % gf->q;
        for (uint32_t i = 0; i < t; i++) {
            out[2 * i] ^= (uint16_t)gf->antilog[idx];
            idx += step;
            if (idx >= gf->q)
                idx -= gf->q;
        }
    }
    for (uint32_t j = 0; j < t; j++)
        out[2 * j + 1] = vlx_gf_mul(gf, out[j], out[j]);
}

// Unpacks the t odd syndromes that the card sends (m bits each, least
// significant bit first) and derives the even ones by squaring.
inline void vlx_bch_unpack_syndromes(const vlx_gf *gf, uint32_t t, const uint8_t *in, uint16_t *out)
{
    const uint32_t m = gf->m;
    for (uint32_t i = 0; i < t; i++) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < m; b++)
            v |= vlx_bch_get_bit(in, i * m + b) << b;
        out[2 * i] = (uint16_t)v;
    }
    for (uint32_t j = 0; j < t; j++)
        out[2 * j + 1] = vlx_gf_mul(gf, out[j], out[j]);
}

// Packs the odd syndromes of a 2t syndrome vector in the card's form. The
// output must hold (t * m + 7) / 8 bytes; it is cleared first.
inline void vlx_bch_pack_syndromes(uint32_t m, uint32_t t, const uint16_t *syn, uint8_t *out)
{
    const uint32_t bytes = (t * m + 7) / 8;
    for (uint32_t i = 0; i < bytes; i++)
        out[i] = 0;
    for (uint32_t i = 0; i < t; i++)
        for (uint32_t b = 0; b < m; b++)
            if ((syn[2 * i] >> b) & 1u)
                out[(i * m + b) >> 3] |= (uint8_t)(1u << ((i * m + b) & 7));
}

// ---- Error locator -------------------------------------------------------

// Simplified inversionless Berlekamp-Massey for binary codes: t iterations
// over the 2t syndromes (S_a at index a - 1). cur, nxt and lam are scratch
// of t + 1 entries each; the locator sigma_0 .. sigma_t is left in cur.
inline void vlx_bch_locator(const vlx_gf *gf, uint32_t t, const uint16_t *syn, uint16_t *cur, uint16_t *nxt,
                            uint16_t *lam)
{
    for (uint32_t j = 0; j <= t; j++)
        cur[j] = lam[j] = 0;
    cur[0] = lam[0] = 1;
    uint16_t gamma = 1;
    int16_t kc = 0;
    for (uint32_t r = 0; r < t; r++) {
        // delta = sum of sigma_j S_(2r+1-j), S_i = 0 for i <= 0
        uint16_t delta = 0;
        for (uint32_t j = 0; j <= t && j <= 2 * r; j++)
            delta ^= vlx_gf_mul(gf, cur[j], syn[2 * r - j]);
        for (uint32_t j = 0; j <= t; j++) {
            uint16_t v = vlx_gf_mul(gf, gamma, cur[j]);
            if (j > 0)
                v ^= vlx_gf_mul(gf, delta, lam[j - 1]);
            nxt[j] = v;
        }
        if (delta != 0 && kc >= 0) {
            // lambda = x * sigma (the old one)
            for (uint32_t j = t; j > 0; j--)
                lam[j] = cur[j - 1];
            lam[0] = 0;
            gamma = delta;
            kc = (int16_t)-kc;
        } else {
            // lambda = x^2 * lambda
            for (uint32_t j = t; j > 1; j--)
                lam[j] = lam[j - 2];
            lam[0] = 0;
            lam[1] = 0;
            kc = (int16_t)(kc + 2);
        }
        for (uint32_t j = 0; j <= t; j++)
            cur[j] = nxt[j];
    }
}

// ---- Root search ---------------------------------------------------------

// Chien search over sigma_0 .. sigma_t: each root alpha^s gives the error
// exponent e = q - s, recorded as its buffer bit. Answers the number of
// positions when it equals the degree of sigma, 0 for an all-zero sigma and
// -1 otherwise. A root in the shortened part of the code (e >= n) can only
// come from more errors than the code corrects, so it makes the word
// uncorrectable: no position outside the codeword is ever listed. Only
// exponents below n are visited; a root elsewhere therefore leaves the
// count short of the degree. logs holds t + 1 entries; positions holds
// max_positions entries.
inline int32_t vlx_bch_roots(const vlx_gf *gf, const vlx_bch_layout *l, const uint16_t *sigma, int32_t *logs,
                             uint16_t *positions, uint32_t max_positions)
{
    const uint32_t t = l->t;
    const uint32_t q = gf->q;
    uint32_t top = 0;
    bool any = false;
    for (uint32_t j = 0; j <= t; j++) {
        if (sigma[j]) {
            top = j;
            any = true;
        }
    }
    if (!any)
        return 0;
    const uint32_t degree = top;
    if (degree == 0)
        return 0;
    const uint32_t n = l->n < q ? l->n : q;
    // s runs from q - (n - 1) to q; start each term at its value for s0 - 1.
    const uint32_t s0 = q - (n - 1);
    for (uint32_t j = 0; j <= degree; j++) {
        if (!sigma[j]) {
            logs[j] = -1;
            continue;
        }
        uint64_t v = (uint64_t)(uint16_t)gf->log[sigma[j]] + (uint64_t)(s0 - 1) * (j + 1);
        logs[j] = (int32_t)(v % q);
    }
    uint32_t found = 0;
    for (uint32_t s = s0; s <= q; s++) {
        uint16_t sum = 0;
        for (uint32_t j = 0; j <= degree; j++) {
            if (logs[j] < 0)
                continue;
            uint32_t v = (uint32_t)logs[j] + j + 1;
            while (v >= q)
                v -= q;
            logs[j] = (int32_t)v;
            sum ^= (uint16_t)gf->antilog[v];
        }
        if (sum != 0)
            continue;
        uint32_t e = (q - s) & 0xFFFFu;
        uint32_t bit = vlx_bch_exponent_bit(l, e);
        if (bit == VLX_BCH_NO_BIT || found >= max_positions || found >= degree)
            return -1;
        positions[found++] = (uint16_t)bit;
    }
    return found == degree ? (int32_t)found : -1;
}
