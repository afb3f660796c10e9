// Galois-field and BCH primitives, checked without the engine framework.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc_core.h"

namespace {

// Owns the two tables that gf points into. A copy would leave its gf pointing at the tables of the
// source, so build it in place and pass it by reference.
struct field {
    std::vector<int16_t> log, antilog;
    vlx_gf gf{};
    field(uint32_t poly, uint32_t m) : log(1u << m), antilog(1u << m)
    {
        // Degree, polynomial and table pointers have to be set before the fill, which writes 2^m
        // entries' worth of tables and sets q.
        gf.m = m;
        gf.prim_poly = poly;
        gf.log = log.data();
        gf.antilog = antilog.data();
        vlx_gf_fill(&gf);
    }
};

std::vector<uint8_t> generator_bitmap(const vlx_bch_code &c)
{
    // Room for the n - k low coefficients and the padding, rounded up to bytes.
    std::vector<uint8_t> g((c.n - c.k + c.pad_bits + 7) / 8, 0);
    // The last exponent, n - k, is left out: the leading coefficient is always 1 and has no bit in
    // the map. For the 56/32 code the map is 3 bytes and holds 16 of the 17 terms; x^24 would fall
    // in a fourth byte.
    for (uint32_t i = 0; i + 1 < c.terms; i++)
        g[c.exponents[i] / 8] |= (uint8_t)(1u << (c.exponents[i] % 8));
    return g;
}

// Evaluates g(x) at alpha^i over the code's field.
uint16_t eval_generator(const field &f, const vlx_bch_code &c, uint32_t i)
{
    uint16_t v = 0;
    // The coefficients are 0 or 1, so the value is the XOR of the powers of the listed terms.
    // Exponents are taken mod q because alpha^q is 1.
    for (uint32_t j = 0; j < c.terms; j++)
        v ^= vlx_gf_exp(&f.gf, (uint64_t)c.exponents[j] * i % f.gf.q);
    return v;
}

const vlx_bch_code *all_codes[] = {&vlx_bch_289_64,    &vlx_bch_232_64,    &vlx_bch_1913_1792,  &vlx_bch_7675_7168,
                                   &vlx_bch_8125_7488, &vlx_bch_15351_14336, &vlx_bch_56_32};

TEST(GaloisField, TablesAreInverseAndMultiplicationMatchesPolynomialProduct)
{
    // Each pair is a polynomial with its leading bit and the degree: 0x43 is x^6 + x + 1 with m =
    // 6.
    for (auto [poly, m] : {std::pair<uint32_t, uint32_t>{0x211, 9}, {0x11D, 8}, {0x805, 11}, {0x43, 6}}) {
        field f(poly, m);
        const vlx_gf &gf = f.gf;
        EXPECT_EQ(gf.q, (1u << m) - 1);
        // Zero is no power of alpha and so has no logarithm; -1 marks it.
        EXPECT_EQ(gf.log[0], -1);
        std::set<int> seen;
        for (uint32_t i = 0; i < gf.q; i++) {
            uint16_t v = (uint16_t)gf.antilog[i];
            ASSERT_NE(v, 0);
            ASSERT_EQ((uint32_t)gf.log[v], i);
            seen.insert(v);
        }
        // q different nonzero values among 2^m - 1 possible ones means that the powers of alpha
        // reach every nonzero element.
        EXPECT_EQ(seen.size(), gf.q) << "alpha is not primitive for poly " << poly;
        // Carry-less product reduced by the polynomial, for a sample of pairs.
        auto slow = [&](uint32_t a, uint32_t b) {
            // Schoolbook product that uses no tables, so it can disagree with them. For m = 6,
            // 0x20 times 2 gives 0x40, and the reduction XORs 0x43 to leave 3.
            uint32_t r = 0;
            for (uint32_t i = 0; i < m; i++)
                if ((b >> i) & 1)
                    r ^= a << i;
            // Goes from the highest bit down, since clearing one bit with the shifted polynomial
            // may set lower ones that still have to be reduced.
            for (int i = 2 * (int)m; i >= (int)m; i--)
                if ((r >> i) & 1)
                    r ^= poly << (i - m);
            return r;
        };
        // Both loops start at 0, so products with zero, which has no logarithm to add, are covered
        // too.
        for (uint32_t a = 0; a <= gf.q; a += 7)
            for (uint32_t b = 0; b <= gf.q; b += 13)
                ASSERT_EQ(vlx_gf_mul(&gf, (uint16_t)a, (uint16_t)b), slow(a, b)) << a << "*" << b;
        EXPECT_EQ(vlx_gf_add(0x5, 0x3), 0x6);
        EXPECT_EQ(vlx_gf_exp(&gf, gf.q), 1);
    }
}

TEST(BchCodes, RecordsHoldTheNarrowSenseGenerators)
{
    struct expect_row {
        const vlx_bch_code *c;
        uint32_t n, k, t, m, poly, pad, data_bytes, parity_bytes, terms;
    };
    // The numbers are written out rather than computed from the records. In the first row 289 - 64
    // = 225 parity bits and 7 bits of padding make 232 bits, the 29 parity bytes.
    const expect_row rows[] = {
        {&vlx_bch_289_64, 289, 64, 27, 9, 0x211, 7, 8, 29, 117},
        {&vlx_bch_232_64, 232, 64, 26, 8, 0x11D, 0, 8, 21, 89},
        {&vlx_bch_1913_1792, 1913, 1792, 11, 11, 0x805, 7, 224, 16, 61},
        {&vlx_bch_7675_7168, 7675, 7168, 39, 13, 0x201B, 5, 896, 64, 241},
        {&vlx_bch_8125_7488, 8125, 7488, 49, 13, 0x201B, 3, 936, 80, 333},
        {&vlx_bch_15351_14336, 15351, 14336, 73, 14, 0x4443, 9, 1792, 128, 515},
        {&vlx_bch_56_32, 56, 32, 4, 6, 0x43, 0, 4, 3, 17},
    };
    for (const expect_row &r : rows) {
        const vlx_bch_code &c = *r.c;
        SCOPED_TRACE(c.n);
        EXPECT_EQ(c.n, r.n);
        EXPECT_EQ(c.k, r.k);
        EXPECT_EQ(c.t, r.t);
        EXPECT_EQ(c.prim_poly, r.poly);
        EXPECT_EQ(c.pad_bits, r.pad);
        EXPECT_EQ(c.terms, r.terms);
        EXPECT_EQ(vlx_bch_field_degree(c.n), r.m);
        EXPECT_EQ(vlx_bch_data_bytes(c.k), r.data_bytes);
        EXPECT_EQ((c.n - c.k + c.pad_bits) / 8, r.parity_bytes);
        EXPECT_EQ((c.n - c.k + c.pad_bits) % 8, 0u);
        // Ascending exponents from x^0 to the degree n - k, zero after them.
        EXPECT_EQ(c.exponents[0], 0);
        EXPECT_EQ(c.exponents[c.terms - 1], c.n - c.k);
        for (uint32_t i = 1; i < c.terms; i++)
            ASSERT_LT(c.exponents[i - 1], c.exponents[i]) << i;
        // The exponent array has 516 entries and the longest generator here uses 515, so even that
        // one has a zero after its last term.
        for (uint32_t i = c.terms; i < 516; i++)
            ASSERT_EQ(c.exponents[i], 0);
        // alpha^1 .. alpha^2t are roots of g(x), and so the code corrects t.
        field f(c.prim_poly, r.m);
        // 2t consecutive roots give a minimum distance of at least 2t + 1, the BCH bound, and with
        // it the correction of t errors. For t = 27 that is alpha^1 to alpha^54.
        for (uint32_t i = 1; i <= 2 * c.t; i++)
            ASSERT_EQ(eval_generator(f, c, i), 0) << "alpha^" << i;
    }
}

// Encodes random data, flips error patterns and runs syndromes, locator and
// root search; every pattern of up to t errors comes back exactly.
struct roundtrip {
    // Only a reference, so the code record must outlive the object; the records used here are
    // globals. Members are initialised in this order whatever the constructor's list says.
    const vlx_bch_code &c;
    field f;
    vlx_bch_layout l;
    std::vector<uint8_t> gen;
    // hw selects the hardware bit order. Positions of bits in the buffer then change, while the
    // field and the generator stay the same.
    explicit roundtrip(const vlx_bch_code &code, bool hw = false)
        : c(code), f(code.prim_poly, vlx_bch_field_degree(code.n)),
          l(vlx_bch_layout_make(code.n, code.k, code.t, code.pad_bits, hw)), gen(generator_bitmap(code))
    {
    }
    std::vector<uint8_t> encode(std::mt19937 &rng)
    {
        // Zeroed first, so the parity area and the padding start from a known state before the
        // encoder adds the parity.
        std::vector<uint8_t> buf(vlx_bch_codeword_bytes(c.n, c.pad_bits), 0);
        for (uint32_t i = 0; i < vlx_bch_data_bytes(c.k); i++)
            buf[i] = (uint8_t)rng();
        vlx_bch_encode_register(&l, gen.data(), buf.data());
        return buf;
    }
    int32_t decode(const std::vector<uint8_t> &buf, std::vector<uint16_t> &pos)
    {
        // 2t syndromes go in, and a locator of degree up to t comes out, which takes t + 1
        // coefficients. The other vectors are working space for the locator and root search.
        std::vector<uint16_t> syn(2 * c.t), sigma(c.t + 1), nxt(c.t + 1), lam(c.t + 1);
        std::vector<int32_t> logs(c.t + 1);
        vlx_bch_syndromes(&f.gf, &l, buf.data(), syn.data());
        vlx_bch_locator(&f.gf, c.t, syn.data(), sigma.data(), nxt.data(), lam.data());
        // 0xFFFF lies beyond the longest codeword, 15351 bits, so an entry that was not filled
        // cannot pass for a position. Only the entries below the returned count are meaningful,
        // and a negative return means uncorrectable.
        pos.assign(c.t, 0xFFFF);
        return vlx_bch_roots(&f.gf, &l, sigma.data(), logs.data(), pos.data(), c.t);
    }
};

TEST(BchCodes, SyndromesOfCodewordsAreZeroAndMatchTheSingleSyndromeForms)
{
    std::mt19937 rng(7);
    for (const vlx_bch_code *c : all_codes) {
        roundtrip rt(*c);
        auto buf = rt.encode(rng);
        std::vector<uint16_t> syn(2 * c->t);
        vlx_bch_syndromes(&rt.f.gf, &rt.l, buf.data(), syn.data());
        for (uint16_t s : syn)
            ASSERT_EQ(s, 0) << c->n;
        // A single error at data bit 3 has syndromes alpha^(a e), e = n-k+3.
        vlx_bch_flip(buf.data(), 3);
        // Codewords have zero syndromes and the syndromes are linear, so after the flip they
        // depend on the error alone and not on the random data.
        vlx_bch_syndromes(&rt.f.gf, &rt.l, buf.data(), syn.data());
        for (uint32_t a = 1; a <= 2 * c->t; a++) {
            // For the 56/32 code e is 24 + 3 = 27 and q is 63, so the third syndrome is alpha^(81
            // mod 63) = alpha^18.
            ASSERT_EQ(syn[a - 1], vlx_gf_exp(&rt.f.gf, (uint64_t)a * (c->n - c->k + 3) % rt.f.gf.q));
            ASSERT_EQ(syn[a - 1], vlx_bch_syndrome_natural(&rt.f.gf, &rt.l, a, buf.data()));
        }
    }
}

TEST(BchCodes, EveryPatternUpToTErrorsIsLocatedExactly)
{
    // A fixed seed, so a failing trial comes back with the same data and error bits.
    std::mt19937 rng(20261221);
    for (const vlx_bch_code *c : all_codes) {
        roundtrip rt(*c);
        // The three codes longer than 2000 bits get 6 trials, the shorter ones 60.
        const int trials = c->n > 2000 ? 6 : 60;
        for (int trial = 0; trial < trials; trial++) {
            auto buf = rt.encode(rng);
            uint32_t count = 1 + rng() % c->t;
            // The full t errors are the edge of what the code corrects, and a random count might
            // never hit it, so the first trial forces it.
            if (trial == 0)
                count = c->t;
            // A set, because flipping the same bit twice would cancel and leave fewer errors than
            // counted.
            std::set<uint32_t> bits;
            while (bits.size() < count)
                bits.insert(rng() % c->n); // data bits 0..k-1, parity k..n-1
            for (uint32_t b : bits)
                vlx_bch_flip(buf.data(), b);
            std::vector<uint16_t> pos;
            ASSERT_EQ(rt.decode(buf, pos), (int32_t)count) << c->n << " trial " << trial;
            // The root search may list positions in another order than they were drawn, so both
            // sides are compared as sets.
            std::set<uint32_t> got(pos.begin(), pos.begin() + count);
            ASSERT_EQ(got, bits);
        }
    }
}

TEST(BchCodes, MoreThanTErrorsAreNeverReportedAsMoreThanT)
{
    std::mt19937 rng(99);
    for (const vlx_bch_code *c : {&vlx_bch_289_64, &vlx_bch_232_64, &vlx_bch_56_32, &vlx_bch_1913_1792}) {
        roundtrip rt(*c);
        int failures = 0;
        for (int trial = 0; trial < 80; trial++) {
            auto buf = rt.encode(rng);
            std::set<uint32_t> bits;
            // One error more than the code is built for. Such a word may lie within t of another
            // codeword and be decoded to that one, so a nonnegative answer is allowed here.
            while (bits.size() < c->t + 1)
                bits.insert(rng() % c->n);
            for (uint32_t b : bits)
                vlx_bch_flip(buf.data(), b);
            std::vector<uint16_t> pos;
            int32_t r = rt.decode(buf, pos);
            ASSERT_LE(r, (int32_t)c->t);
            if (r < 0)
                failures++;
            // Whatever it answers, every listed position lies in the codeword.
            for (int32_t i = 0; i < r; i++)
                ASSERT_LT(pos[i], c->n);
        }
        EXPECT_GT(failures, 40) << c->n; // t+1 errors are mostly detected
    }
}

TEST(BchCodes, RootInTheShortenedPartIsUncorrectable)
{
    // sigma(x) = 1 + alpha^s x has the single root alpha^-s, error exponent
    // e = s: within n it is listed, at or beyond n the word is uncorrectable.
    roundtrip rt(vlx_bch_289_64);
    std::vector<int32_t> logs(28);
    std::vector<uint16_t> pos(27, 0xFFFF);
    // With n = 289, exponent 288 is the last one inside the word and 289 the first one outside.
    // 510 is the last power of the field of 511 nonzero elements.
    for (auto [e, expect] : {std::pair<uint32_t, int32_t>{0, 1}, {288, 1}, {289, -1}, {510, -1}}) {
        std::vector<uint16_t> sigma(28, 0);
        sigma[0] = 1;
        // One coefficient besides the constant gives a locator of degree 1; all the higher ones
        // stay 0.
        sigma[1] = vlx_gf_exp(&rt.f.gf, e);
        EXPECT_EQ(vlx_bch_roots(&rt.f.gf, &rt.l, sigma.data(), logs.data(), pos.data(), 27), expect) << e;
        if (expect == 1) {
            EXPECT_EQ(pos[0], vlx_bch_exponent_bit(&rt.l, e));
        }
    }
    // Data comes first in the buffer and parity after it, but parity has the low exponents. So x^0
    // is bit k = 64, and data starts at exponent n - k = 225.
    EXPECT_EQ(vlx_bch_exponent_bit(&rt.l, 0), 64u);   // parity bit 0
    EXPECT_EQ(vlx_bch_exponent_bit(&rt.l, 225), 0u);  // data bit 0
    EXPECT_EQ(vlx_bch_exponent_bit(&rt.l, 289), VLX_BCH_NO_BIT);
}

TEST(BchCodes, HardwareOrderPlacesRowsInReversedWords)
{
    vlx_bch_layout l = vlx_bch_layout_make(1913, 1792, 11, 7, true);
    // The mask clears the low six bits, which leaves the position of a bit within its 64-bit word
    // out of the reordering. The offsets are whole words: 1913 + 7 bits are 30 of them, and 121 +
    // 7 parity bits are 2.
    EXPECT_EQ(l.order_mask, 0xFFFFFFC0u);
    EXPECT_EQ(l.codeword_offset, -64 * 30);
    EXPECT_EQ(l.parity_offset, -64 * 2);
    EXPECT_EQ(vlx_bch_exponent_bit(&l, 0), 1863u);    // x^0: byte 232, bit 7
    EXPECT_EQ(vlx_bch_exponent_bit(&l, 121), 1728u);  // data bit 0: byte 216, bit 0
    // data bit b lies in 64-bit word 27 - b/64 at bit b mod 64
    for (uint32_t b : {0u, 63u, 64u, 1000u, 1791u})
        EXPECT_EQ(vlx_bch_exponent_bit(&l, 121 + b), (27 - b / 64) * 64 + b % 64) << b;
    // With padding the two codes that fit have 1920 and 15360 bits, both whole numbers of 64-bit
    // words; the other two have 296 and 232, which are not.
    EXPECT_TRUE(vlx_bch_hw_order_fits(1913, 1792, 7));
    EXPECT_TRUE(vlx_bch_hw_order_fits(15351, 14336, 9));
    EXPECT_FALSE(vlx_bch_hw_order_fits(289, 64, 7));
    EXPECT_FALSE(vlx_bch_hw_order_fits(232, 64, 0));
}

TEST(BchCodes, HardwareOrderDecodeAndPackedSyndromesAgree)
{
    std::mt19937 rng(5);
    roundtrip rt(vlx_bch_1913_1792, true);
    // 240 bytes: 224 of data, filled below, and 16 of parity that stay zero until the flips
    // further down set them.
    std::vector<uint8_t> buf(240, 0);
    for (int i = 0; i < 224; i++)
        buf[i] = (uint8_t)rng();
    // Hardware-order parity of these data: place each data bit in its row
    // and take the parity of the natural encoder, then move bits over.
    roundtrip nat(vlx_bch_1913_1792);
    std::vector<uint8_t> nbuf(240, 0);
    // Translates by exponent: data bit b belongs to x^(121 + b) in both orders, and only its place
    // in the buffer differs.
    for (uint32_t b = 0; b < 1792; b++)
        if (vlx_bch_get_bit(buf.data(), vlx_bch_exponent_bit(&rt.l, 121 + b)))
            vlx_bch_flip(nbuf.data(), b);
    vlx_bch_encode_register(&nat.l, nat.gen.data(), nbuf.data());
    // Natural parity bit j lies right after the 1792 data bits. The parity area of buf is still
    // zero, so each flip sets a bit.
    for (uint32_t j = 0; j < 121; j++)
        if (vlx_bch_get_bit(nbuf.data(), 1792 + j))
            vlx_bch_flip(buf.data(), vlx_bch_exponent_bit(&rt.l, j));
    std::vector<uint16_t> syn(22), syn1(22);
    vlx_bch_syndromes(&rt.f.gf, &rt.l, buf.data(), syn.data());
    for (uint16_t s : syn)
        ASSERT_EQ(s, 0);
    // Exponents, not buffer bits: both ends of the parity, 0 and 120, both ends of the data, 121
    // and 1912, and two in between. Six errors are within the t = 11 of this code.
    std::set<uint32_t> rows = {0, 5, 120, 121, 700, 1912};
    for (uint32_t e : rows)
        vlx_bch_flip(buf.data(), vlx_bch_exponent_bit(&rt.l, e));
    vlx_bch_syndromes(&rt.f.gf, &rt.l, buf.data(), syn.data());
    for (uint32_t a = 1; a <= 22; a++)
        ASSERT_EQ(syn[a - 1], vlx_bch_syndrome_hw_order(&rt.f.gf, &rt.l, a, buf.data()));
    // Packed odd syndromes unpack to the same vector.
    std::vector<uint8_t> packed((11 * 11 + 7) / 8);
    vlx_bch_pack_syndromes(11, 11, syn.data(), packed.data());
    vlx_bch_unpack_syndromes(&rt.f.gf, 11, packed.data(), syn1.data());
    EXPECT_EQ(syn, syn1);
    std::vector<uint16_t> pos;
    ASSERT_EQ(rt.decode(buf, pos), 6);
    std::set<uint32_t> got(pos.begin(), pos.begin() + 6), want;
    // The decoder answers in buffer bits, so the exponents are converted before the sets are
    // compared.
    for (uint32_t e : rows)
        want.insert(vlx_bch_exponent_bit(&rt.l, e));
    EXPECT_EQ(got, want);
}

} // namespace
