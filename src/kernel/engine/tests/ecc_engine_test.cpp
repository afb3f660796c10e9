// The engine registry, the stage chains and the codecs they run.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/vlx_ecc.h"
#include "engine_fixture.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/testing/host_test.h"

namespace {

// Lets unique_ptr release engines through the library's own free call. unique_ptr skips the
// deleter for a null pointer, so a failed create can be stored and tested like any other.
struct engine_deleter {
    void operator()(vlx_ecc_engine *e) const { vlx_ecc_engine_free(e); }
};
using engine_ptr = std::unique_ptr<vlx_ecc_engine, engine_deleter>;

// Counts set bits over b.count elements read as bytes, so it fits only buffers with one-byte
// elements, such as the generator bitmaps.
uint32_t popcount_bytes(const vlx_ecc_buf &b)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < b.count; i++)
        n += (uint32_t)__builtin_popcount(((const uint8_t *)b.data)[i]);
    return n;
}

// One slot per correctable error, preset to 0xFFFF. That value lies beyond the bit positions of
// the codewords used here, so a slot still holding it was not filled with an error position.
std::vector<uint16_t> fresh_positions(const vlx_ecc_engine *e)
{
    return std::vector<uint16_t>(e->t, 0xFFFF);
}

// The set drops the order in which roots were found but still exposes duplicates: a position
// reported twice makes the set smaller than the expected one. A negative count gives an empty set,
// and count must not exceed pos.size().
std::set<uint32_t> listed(const std::vector<uint16_t> &pos, int count)
{
    std::set<uint32_t> s;
    for (int i = 0; i < count; i++)
        s.insert(pos[i]);
    return s;
}

TEST(EccRegistry, LookupWalksTheSixCodesInOrder)
{
    struct row {
        uint32_t n, k, t;
        const vlx_bch_code *expect;
    };
    // A zero in n, k or t matches any value, and the first matching code wins. {0, 64, 0} fits
    // both 289/64 and 232/64 and gets the former, while t = 26 alone reaches 232/64. The fields
    // that are given must match together: 1913/1792 with t = 12 finds nothing because that code
    // has t = 11.
    const row rows[] = {
        {0, 64, 0, &vlx_bch_289_64},
        {0, 0, 26, &vlx_bch_232_64},
        {1913, 1792, 12, nullptr},
        {1913, 1792, 11, &vlx_bch_1913_1792},
        {0, 0, 0, &vlx_bch_289_64},
        {0, 7488, 0, &vlx_bch_8125_7488},
        {15351, 0, 73, &vlx_bch_15351_14336},
        {56, 32, 4, nullptr}, // beside the registry, never answered
    };
    for (const row &r : rows)
        EXPECT_EQ(vlx_ecc_code_lookup(r.n, r.k, r.t), r.expect) << r.n << "/" << r.k << "/" << r.t;
}

// Pins the derived fields and chain lengths that the other tests rely on when they reach into
// encode[] and decode[] by index.
TEST(EccRegistry, BuildersSetFieldsAndChains)
{
    engine_ptr mac(vlx_ecc_engine_create_mac(&vlx_bch_289_64));
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->n, 289u);
    EXPECT_EQ(mac->k, 64u);
    EXPECT_EQ(mac->t, 27u);
    // 289 - 64 = 225 parity bits, and 7 pad bits bring them to 232, which is 29 whole bytes.
    EXPECT_EQ(mac->pad_bits, 7u);
    EXPECT_EQ(mac->shortening, 512u - 289u);
    EXPECT_EQ(mac->word_bits, 64u);
    EXPECT_EQ(mac->order_mask, 0u);
    EXPECT_EQ(mac->codeword_offset, 0);
    EXPECT_EQ(mac->parity_offset, 0);
    EXPECT_EQ(mac->gf->m, 9u);
    EXPECT_EQ(mac->encode_count, 2);
    EXPECT_EQ(mac->decode_count, 4);
    // Generator bitmap: 116 of the 117 terms, the degree term x^225 left out.
    EXPECT_EQ(mac->generator.count, 29u);
    EXPECT_EQ(popcount_bytes(mac->generator), 116u);
    // x^225 would sit in byte 28, bit 1. That bit is inside the bitmap because of the pad bits, so
    // its absence can be checked directly.
    EXPECT_EQ((((const uint8_t *)mac->generator.data)[225 / 8] >> (225 % 8)) & 1, 0);
    // The first stage has no stored input, whereas the second is wired to the output buffer inside
    // the first. These are pointers into the engine itself.
    EXPECT_EQ(mac->decode[0].input, nullptr);
    EXPECT_EQ(mac->decode[1].input, &mac->decode[0].output);

    engine_ptr old(vlx_ecc_engine_create(&vlx_bch_1913_1792));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->order_mask, 0xFFFFFFC0u);
    // The codeword is 1792 data bits, 121 parity bits and 7 pad bits: 1920 bits, or 30 words of
    // 64. Parity and padding take 128 of them, the 2 words of the parity offset.
    EXPECT_EQ(old->codeword_offset, -64 * 30);
    EXPECT_EQ(old->parity_offset, -64 * 2);
    EXPECT_EQ(old->encode_count, 2);
    EXPECT_EQ(old->decode_count, 4); // mask, syndromes, locator, roots

    engine_ptr big(vlx_ecc_engine_create(&vlx_bch_7675_7168));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->decode_count, 3); // hardware syndromes, locator, roots
    EXPECT_EQ(big->order_mask, 0xFFFFFFC0u);

    // The raw builder drops the mask from encoding but keeps a four-stage decode; the plain
    // builder has no mask on either side, hence 1 and 3.
    engine_ptr raw(vlx_ecc_engine_create_raw(&vlx_bch_1913_1792));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->encode_count, 1);
    EXPECT_EQ(raw->decode_count, 4);
    engine_ptr plain(vlx_ecc_engine_create_plain(&vlx_bch_232_64));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->encode_count, 1);
    EXPECT_EQ(plain->decode_count, 3);
    EXPECT_EQ(plain->order_mask, 0u);

    // The hardware order needs whole 64-bit words; the short codes have not.
    EXPECT_EQ(vlx_ecc_engine_create(&vlx_bch_289_64), nullptr);
    // 232 bits are 29 bytes, which is not a multiple of 8. The builder answers null instead of an
    // engine with a partial word.
    EXPECT_EQ(vlx_ecc_engine_create_raw(&vlx_bch_232_64), nullptr);
    EXPECT_EQ(vlx_ecc_engine_create_mac(nullptr), nullptr);
}

// The bitmap leaves out the leading term, so the two checks work together: the popcount rules out
// extra bits, and the loop over exponents rules out missing ones.
TEST(EccRegistry, GeneratorBitmapsHoldEveryTermButTheDegree)
{
    for (const vlx_bch_code *c : {&vlx_bch_289_64, &vlx_bch_232_64, &vlx_bch_1913_1792, &vlx_bch_7675_7168,
                                  &vlx_bch_8125_7488, &vlx_bch_15351_14336, &vlx_bch_56_32}) {
        engine_ptr e(vlx_ecc_engine_create_plain(c));
        ASSERT_TRUE(e) << c->n;
        // Parity and pad bits rounded up to bytes. For 289/64 this is (225 + 7 + 7) / 8 = 29.
        EXPECT_EQ(e->generator.count, (c->n - c->k + c->pad_bits + 7) / 8);
        EXPECT_EQ(popcount_bytes(e->generator), c->terms - 1) << c->n;
        const uint8_t *g = (const uint8_t *)e->generator.data;
        // Stops one short of the end because the exponent table lists the degree last, and that
        // term is not in the bitmap.
        for (uint32_t i = 0; i + 1 < c->terms; i++)
            EXPECT_TRUE((g[c->exponents[i] / 8] >> (c->exponents[i] % 8)) & 1) << c->n << " x^" << c->exponents[i];
        const uint32_t degree = c->n - c->k;
        // When the degree is a multiple of 8 and there are no pad bits, its byte lies just past
        // the bitmap. Degree 168 would be byte 21 of a 21-byte bitmap, so reading it without this
        // guard would run off the end.
        if (degree / 8 < e->generator.count) {
            EXPECT_FALSE((g[degree / 8] >> (degree % 8)) & 1) << c->n;
        }
    }
}

TEST(EccRegistry, NullEnginesAndFailedBuildsLeaveNothingBehind)
{
    uint8_t buf[37] = {};
    uint16_t pos[27];
    EXPECT_EQ(vlx_ecc_engine_encode(nullptr, buf, buf), -2);
    EXPECT_EQ(vlx_ecc_engine_check(nullptr, buf, pos), -2);
    vlx_ecc_engine_free(nullptr);
    // A stage without a free operation stops the decode chain's build; the
    // encode chain and the field built before it are released: failing many
    // times over does not make the heap grow.
    const vlx_ecc_stage no_free = {{}, vlx_ecc_stage_bm.init, vlx_ecc_stage_bm.run, nullptr};
    // Stage lists end with a null pointer. The encode list is complete, so its stages are built
    // and then have to be undone when the decode list fails at its second entry.
    const vlx_ecc_stage *const enc[] = {&vlx_ecc_stage_encode, &vlx_ecc_stage_erased_mask, nullptr};
    const vlx_ecc_stage *const dec[] = {&vlx_ecc_stage_syndromes, &no_free, nullptr};
    EXPECT_EQ(vlx_ecc_engine_build(&vlx_bch_56_32, false, enc, dec), nullptr);
    // Read after one failing build has already run, so heap growth that happens once on first use
    // is not mistaken for a leak. The many rounds then make even a small loss per build visible.
    const uint64_t before = ivlx_vmalloc_footprint(nullptr);
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(vlx_ecc_engine_build(&vlx_bch_56_32, false, enc, dec), nullptr);
    EXPECT_EQ(ivlx_vmalloc_footprint(nullptr), before);
    // Whole engines come and go the same way.
    vlx_ecc_engine_free(vlx_ecc_engine_create_mac(&vlx_bch_56_32));
    // The same warm-up as above, this time with one successful build and free before the reference
    // reading.
    const uint64_t warm = ivlx_vmalloc_footprint(nullptr);
    for (int i = 0; i < 4000; i++)
        vlx_ecc_engine_free(vlx_ecc_engine_create_mac(&vlx_bch_56_32));
    EXPECT_EQ(ivlx_vmalloc_footprint(nullptr), warm);
    // Empty chains build, and run as no-ops answering 0.
    engine_ptr empty(vlx_ecc_engine_build(&vlx_bch_56_32, false, nullptr, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->encode_count, 0);
    EXPECT_EQ(vlx_ecc_engine_check(empty.get(), buf, pos), 0);
}

TEST(EccCodec, ZeroAndOnesDataEncodeAsSpecified)
{
    engine_ptr mac(vlx_ecc_engine_create_mac(&vlx_bch_289_64));
    engine_ptr plain(vlx_ecc_engine_create_plain(&vlx_bch_289_64));
    ASSERT_TRUE(mac && plain);
    // The output starts as 0xAA, so a byte the encoder failed to write would differ from the
    // expected zeros.
    std::vector<uint8_t> zeros(37, 0), out(37, 0xAA);
    ASSERT_EQ(vlx_ecc_engine_encode(plain.get(), zeros.data(), out.data()), 0);
    EXPECT_EQ(out, zeros); // parity of zero data is zero before the mask
    ASSERT_EQ(vlx_ecc_engine_encode(mac.get(), zeros.data(), out.data()), 0);
    // The second encode stage is the mask, and the first buffer in its private data holds the 29
    // mask bytes. This access is valid only for an engine whose encode chain has that stage.
    const uint8_t *mask = (const uint8_t *)((vlx_ecc_buf *)mac->encode[1].priv.ptr)[0].data;
    // The 8 data bytes pass through unmasked. With zero parity underneath, the 29 bytes after them
    // are the mask itself.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(out[i], 0);
    for (int i = 0; i < 29; i++)
        EXPECT_EQ(out[8 + i], mask[i]) << i;
    // The mask is the complement of the parity of all-ones data.
    std::vector<uint8_t> ones(37, 0xFF), pout(37);
    // The plain engine gives the parity P of all-ones data. The mask is ~P, so P ^ mask is 0xFF in
    // every parity byte, which makes an erased page a valid codeword.
    vlx_ecc_engine_encode(plain.get(), ones.data(), pout.data());
    for (int i = 0; i < 29; i++)
        EXPECT_EQ(mask[i], (uint8_t)~pout[8 + i]);
    // All-ones data become 37 bytes of 0xFF, pad bits included; in place.
    std::vector<uint8_t> inplace(37, 0);
    for (int i = 0; i < 8; i++)
        inplace[i] = 0xFF;
    // Input and output are the same buffer, so the encoder must not depend on parity bytes it has
    // already overwritten or on a separate copy of the data.
    vlx_ecc_engine_encode(mac.get(), inplace.data(), inplace.data());
    EXPECT_EQ(inplace, ones);
    // And an erased buffer decodes clean.
    auto pos = fresh_positions(mac.get());
    EXPECT_EQ(vlx_ecc_engine_check(mac.get(), ones.data(), pos.data()), 0);
    for (uint16_t p : pos)
        EXPECT_EQ(p, 0xFFFF);
}

// Random data, random error patterns: up to t are listed exactly; t + 1 are
// never reported as more than t.
TEST(EccCodec, MacEnginesCorrectUpToTBitsExactly)
{
    // The fixed seed makes a failing trial repeat with the same data and error bits.
    std::mt19937 rng(1221);
    for (const vlx_bch_code *code : {&vlx_bch_289_64, &vlx_bch_232_64}) {
        engine_ptr e(vlx_ecc_engine_create_mac(code));
        ASSERT_TRUE(e);
        const uint32_t bytes = vlx_ecc_engine_codeword_bytes(e.get());
        int over_detected = 0;
        for (int trial = 0; trial < 120; trial++) {
            std::vector<uint8_t> cw(bytes, 0);
            for (int i = 0; i < 8; i++)
                cw[i] = (uint8_t)rng();
            vlx_ecc_engine_encode(e.get(), cw.data(), cw.data());
            const std::vector<uint8_t> good = cw;
            // Every third trial goes one error beyond the code's limit, 40 of the 120. Trials 0
            // and 1 use exactly t errors, and the others use between 1 and t.
            const bool over = trial % 3 == 2;
            const uint32_t count = over ? code->t + 1 : trial < 2 ? code->t : 1 + rng() % code->t;
            std::set<uint32_t> bits;
            // Drawing into a set until it has count members guarantees distinct bits. A repeated
            // bit would be flipped back and leave fewer errors than count.
            while (bits.size() < count)
                bits.insert(rng() % code->n);
            for (uint32_t b : bits)
                cw[b / 8] ^= (uint8_t)(1u << (b % 8));
            auto pos = fresh_positions(e.get());
            int r = vlx_ecc_engine_check(e.get(), cw.data(), pos.data());
            if (!over) {
                ASSERT_EQ(r, (int)count) << code->n << " trial " << trial;
                ASSERT_EQ(listed(pos, r), bits);
                // Reported positions are plain buffer bit numbers, byte p / 8 and bit p % 8.
                // Flipping them must restore the codeword, which also proves that the check left
                // the caller's buffer unchanged.
                for (uint16_t p : pos)
                    if (p != 0xFFFF)
                        cw[p / 8] ^= (uint8_t)(1u << (p % 8));
                ASSERT_EQ(cw, good);
            } else {
                // With t + 1 errors the word may lie within t bits of another codeword, so a
                // non-negative answer is legitimate. It must still stay within t, with positions
                // below n.
                ASSERT_LE(r, (int)code->t);
                for (int i = 0; i < r; i++)
                    ASSERT_LT(pos[i], code->n);
                over_detected += r < 0;
            }
        }
        // Refusal is not certain for each word, so the test asks for more than 30 of the 40
        // overloaded words to come back negative.
        EXPECT_GT(over_detected, 30) << code->n;
    }
}

// A valid hardware-order codeword of the older LEB-map code: data laid out
// by rows, parity computed over the same coefficients, then the erased-page
// mask applied as the media carry it.
std::vector<uint8_t> hw_codeword(const vlx_ecc_engine *e, std::mt19937 &rng)
{
    // Two layouts of one code: hw places exponents as the engine does, and nat is the plain order
    // with data first and parity after it. The parity is computed in nat and then moved bit by
    // bit.
    const vlx_bch_layout hw = vlx_ecc_engine_layout(e);
    const vlx_bch_layout nat = vlx_bch_layout_make(e->n, e->k, e->t, e->pad_bits, false);
    std::vector<uint8_t> nbuf(vlx_ecc_engine_codeword_bytes(e), 0), buf(nbuf.size(), 0);
    // Data bit b is the coefficient of x^(n-k+b). It sits at bit b in the natural buffer and
    // wherever the engine's layout puts that exponent in the other.
    for (uint32_t b = 0; b < e->k; b++) {
        if (rng() & 1) {
            vlx_bch_flip(nbuf.data(), b);
            vlx_bch_flip(buf.data(), vlx_bch_exponent_bit(&hw, e->n - e->k + b));
        }
    }
    vlx_bch_encode_register(&nat, (const uint8_t *)e->generator.data, nbuf.data());
    // The natural buffer holds the parity coefficient of x^j at bit k + j. Copying by exponent
    // keeps the polynomial unchanged, so the reordered word is still a codeword.
    for (uint32_t j = 0; j < e->n - e->k; j++)
        if (vlx_bch_get_bit(nbuf.data(), e->k + j))
            vlx_bch_flip(buf.data(), vlx_bch_exponent_bit(&hw, j));
    // Takes the mask from the decode chain, so the engine's first decode stage must be the mask.
    // Decoding applies the same XOR again, which cancels this one.
    const uint8_t *mask = (const uint8_t *)((vlx_ecc_buf *)e->decode[0].priv.ptr)[0].data;
    for (uint32_t i = 0; i < vlx_bch_parity_bytes(e->n, e->k, e->pad_bits); i++)
        buf[vlx_bch_data_bytes(e->k) + i] ^= mask[i];
    return buf;
}

TEST(EccCodec, HardwareOrderCodewordsOfTheOlderMapCode)
{
    engine_ptr e(vlx_ecc_engine_create(&vlx_bch_1913_1792));
    ASSERT_TRUE(e);
    std::mt19937 rng(3);
    // Erased chunk: valid all-ones data.
    std::vector<uint8_t> erased(240, 0xFF);
    auto pos = fresh_positions(e.get());
    EXPECT_EQ(vlx_ecc_engine_check(e.get(), erased.data(), pos.data()), 0);
    // The bits of x^0 and of data bit 0 as the card places them.
    struct row {
        uint32_t row;
        uint32_t bit;
    };
    // Seven pad rows come first, so x^0 is row 7 and data bit 0 is row 7 + 121 = 128. Rows rise
    // within a 64-bit word while words count down from the end of the buffer: row 7 is bit 7 of
    // word 29, 29 * 64 + 7 = 1863, and row 128 is bit 0 of word 27, 1728.
    for (const row &r : {row{7, 1863}, row{7 + 121, 1728}}) {
        auto cw = hw_codeword(e.get(), rng);
        pos = fresh_positions(e.get());
        // Confirms that the built word is valid before the flip, so the single error found
        // afterwards can come only from that flip.
        ASSERT_EQ(vlx_ecc_engine_check(e.get(), cw.data(), pos.data()), 0);
        // The return value is the one-bit mask within the changed byte: bit 7 for position 1863
        // and bit 0 for 1728.
        EXPECT_EQ(vlx_ecc_flip_bit(e.get(), cw.data(), r.row), (uint8_t)(1u << (r.bit % 8)));
        pos = fresh_positions(e.get());
        ASSERT_EQ(vlx_ecc_engine_check(e.get(), cw.data(), pos.data()), 1);
        EXPECT_EQ(pos[0], r.bit);
    }
    for (int trial = 0; trial < 20; trial++) {
        auto cw = hw_codeword(e.get(), rng);
        std::set<uint32_t> bits;
        const vlx_bch_layout l = vlx_ecc_engine_layout(e.get());
        // Draws exponents below n and maps them to buffer bits, so the pad bits, which belong to
        // no exponent, are not chosen.
        while (bits.size() < 11)
            bits.insert(vlx_bch_exponent_bit(&l, rng() % 1913));
        for (uint32_t b : bits)
            vlx_bch_flip(cw.data(), b);
        pos = fresh_positions(e.get());
        ASSERT_EQ(vlx_ecc_engine_check(e.get(), cw.data(), pos.data()), 11);
        EXPECT_EQ(listed(pos, 11), bits);
        for (uint16_t p : pos)
            EXPECT_LT(p, 240u * 8);
    }
    // Rows outside the buffer flip nothing.
    std::vector<uint8_t> cw(240, 0);
    // The buffer has 240 * 8 = 1920 rows, so 1920 is the first one outside. A zero return means
    // that nothing was flipped.
    EXPECT_EQ(vlx_ecc_flip_bit(e.get(), cw.data(), 1920), 0);
    EXPECT_EQ(cw, std::vector<uint8_t>(240, 0));
}

TEST(EccCodec, HardwareSyndromeDecoderLocatesTheCardsErrors)
{
    engine_ptr e(vlx_ecc_engine_create(&vlx_bch_7675_7168));
    ASSERT_TRUE(e);
    const uint32_t t = e->t, m = e->gf->m;
    // The card delivers t syndromes of m bits back to back. Here that is 39 * 13 = 507 bits,
    // rounded up to 64 bytes. Only the odd ones are sent, because in a binary code S(2i) is the
    // square of S(i).
    std::vector<uint8_t> packed((t * m + 7) / 8, 0);
    auto pos = fresh_positions(e.get());
    // All-zero odd syndromes: zero even ones, nothing to correct.
    EXPECT_EQ(vlx_ecc_engine_check(e.get(), packed.data(), pos.data()), 0);
    // Errors on the all-zero codeword: their syndromes, packed as the card
    // packs them, lead back to their buffer bits.
    std::mt19937 rng(11);
    const vlx_bch_layout l = vlx_ecc_engine_layout(e.get());
    for (uint32_t count : {1u, 5u, 39u}) {
        // The code is linear, so syndromes depend on the error pattern alone. Flipping bits in the
        // zero word gives the same syndromes as flipping them in any other codeword.
        std::vector<uint8_t> word(vlx_ecc_engine_codeword_bytes(e.get()), 0);
        std::set<uint32_t> bits;
        while (bits.size() < count)
            bits.insert(vlx_bch_exponent_bit(&l, rng() % e->n));
        for (uint32_t b : bits)
            vlx_bch_flip(word.data(), b);
        std::vector<uint16_t> syn(2 * t);
        vlx_bch_syndromes(e->gf, &l, word.data(), syn.data());
        // The packed buffer is reused for each count, so packing has to replace the earlier bits
        // completely rather than merge into them.
        vlx_bch_pack_syndromes(m, t, syn.data(), packed.data());
        pos = fresh_positions(e.get());
        ASSERT_EQ(vlx_ecc_engine_check(e.get(), packed.data(), pos.data()), (int)count);
        EXPECT_EQ(listed(pos, (int)count), bits);
    }
}

TEST(EccCodec, SyndromeFunctionsOfTheEngine)
{
    engine_ptr mac(vlx_ecc_engine_create_mac(&vlx_bch_232_64));
    ASSERT_TRUE(mac);
    std::vector<uint8_t> cw(29, 0);
    cw[0] = 0x5A;
    cw[7] = 0x81;
    engine_ptr plain(vlx_ecc_engine_create_plain(&vlx_bch_232_64));
    // Encoded without the mask, since masked parity would not give zero syndromes. Both engines
    // use the same code and bit order, so the mac engine can evaluate this word.
    vlx_ecc_engine_encode(plain.get(), cw.data(), cw.data());
    for (uint32_t a = 1; a <= 2 * mac->t; a++)
        ASSERT_EQ(vlx_ecc_syndrome_natural(mac.get(), a, cw.data()), 0) << a;
    cw[3] ^= 0x10; // data bit 28: exponent 168 + 28
    // A single error at exponent 196 gives alpha^(a * 196). Exponents wrap at 255, the number of
    // nonzero elements in an 8-bit field: for a = 2, 392 becomes 137.
    for (uint32_t a : {1u, 2u, 51u})
        EXPECT_EQ(vlx_ecc_syndrome_natural(mac.get(), a, cw.data()), vlx_gf_exp(mac->gf, a * 196 % 255));
    engine_ptr old(vlx_ecc_engine_create(&vlx_bch_1913_1792));
    std::vector<uint8_t> hw(240, 0);
    // Row 12 is x^5 because the 7 pad rows come first. The third syndrome of that lone bit is
    // therefore alpha^(3 * 5) = alpha^15.
    vlx_ecc_flip_bit(old.get(), hw.data(), 7 + 5); // x^5
    EXPECT_EQ(vlx_ecc_syndrome_hw_order(old.get(), 3, hw.data()), vlx_gf_exp(old->gf, 15));
}

// Runs one locator stage over syndromes and the root search over its
// output.
int locate(vlx_ecc_engine *e, const vlx_ecc_stage &stage, std::vector<uint16_t> &syn, std::vector<uint16_t> &sigma,
           std::vector<uint16_t> &pos)
{
    vlx_ecc_priv priv{}, cpriv{};
    vlx_ecc_buf out{}, cout{};
    // EXPECT is used because gtest's fatal ASSERT macros need a function that returns void, and
    // this one returns the root count.
    EXPECT_EQ(stage.init(e, &priv, &out), 0);
    vlx_ecc_buf in{syn.data(), 2, (uint32_t)syn.size()};
    stage.run(e, &priv, &in, &out);
    // Copies the t + 1 locator coefficients out of the stage's buffer, which is released further
    // down, so that callers can still compare them.
    sigma.assign((uint16_t *)out.data, (uint16_t *)out.data + e->t + 1);
    EXPECT_EQ(vlx_ecc_stage_chien.init(e, &cpriv, &cout), 0);
    pos.assign(e->t, 0xFFFF);
    // Wraps the caller's vectors as stage buffers with 2-byte elements, so the root search writes
    // straight into pos.
    vlx_ecc_buf sbuf{sigma.data(), 2, e->t + 1}, pbuf{pos.data(), 2, e->t};
    int r = vlx_ecc_stage_chien.run(e, &cpriv, &sbuf, &pbuf);
    stage.free(&priv);
    vlx_ecc_buf_release(&out);
    vlx_ecc_stage_chien.free(&cpriv);
    return r;
}

// Flips `count` distinct random bits below n in word; returns them.
std::set<uint32_t> flip_random_bits(std::mt19937 &rng, uint32_t n, uint32_t count, std::vector<uint8_t> &word)
{
    // count must not exceed n, or the loop never finishes, and word must hold at least n bits.
    // Bits are numbered in natural order, so the returned set compares directly with positions
    // from a plain engine.
    std::set<uint32_t> bits;
    while (bits.size() < count)
        bits.insert(rng() % n);
    for (uint32_t b : bits)
        vlx_bch_flip(word.data(), b);
    return bits;
}

TEST(EccCodec, LocatorVariantsAgreeOnTheErrors)
{
    std::mt19937 rng(8);
    for (const vlx_bch_code *code : {&vlx_bch_56_32, &vlx_bch_289_64}) {
        engine_ptr e(vlx_ecc_engine_create_plain(code));
        ASSERT_TRUE(e);
        const vlx_bch_layout l = vlx_ecc_engine_layout(e.get());
        for (int trial = 0; trial < 10; trial++) {
            const uint32_t count = 1 + rng() % code->t;
            std::vector<uint8_t> word(vlx_ecc_engine_codeword_bytes(e.get()), 0);
            const std::set<uint32_t> bits = flip_random_bits(rng, code->n, count, word);
            std::vector<uint16_t> syn(2 * code->t), ref, sigma, pos;
            vlx_bch_syndromes(e->gf, &l, word.data(), syn.data());
            // This run supplies the reference locator, ref, against which the other stages are
            // measured.
            ASSERT_EQ(locate(e.get(), vlx_ecc_stage_bm, syn, ref, pos), (int)count);
            EXPECT_EQ(listed(pos, (int)count), bits);
            // The general recursion, two steps per iteration or one: the
            // same locator up to a constant factor.
            for (const vlx_ecc_stage *s : {&vlx_ecc_stage_bm_pairs, &vlx_ecc_stage_bm_full}) {
                ASSERT_EQ(locate(e.get(), *s, syn, sigma, pos), (int)count);
                // The comparison below multiplies crosswise to avoid a division. A locator of
                // zeros would satisfy it trivially, so a nonzero constant term has to be
                // established first.
                ASSERT_NE(sigma[0], 0);
                for (uint32_t j = 0; j <= code->t; j++)
                    EXPECT_EQ(vlx_gf_mul(e->gf, ref[j], sigma[0]), vlx_gf_mul(e->gf, sigma[j], ref[0])) << j;
                EXPECT_EQ(listed(pos, (int)count), bits);
            }
            // Reformulated forms: a scaled locator with the same roots.
            for (const vlx_ecc_stage *s : {&vlx_ecc_stage_bm_reform, &vlx_ecc_stage_bm_trace}) {
                // Tracing runs for the 56/32 code with t = 4 and is skipped for 289/64 with t =
                // 27.
                if (s == &vlx_ecc_stage_bm_trace && code->t > 4)
                    continue; // keep the traced log small
                ASSERT_EQ(locate(e.get(), *s, syn, sigma, pos), (int)count) << (s == &vlx_ecc_stage_bm_trace);
                EXPECT_EQ(listed(pos, (int)count), bits);
            }
        }
    }
}

// Joins the logged pieces without adding separators, so a line break matched by a search really
// came from the log.
std::string whole_log()
{
    std::string all;
    for (const std::string &line : vmk_testing::log_lines())
        all += line;
    return all;
}

// Continues one character after each hit, so overlapping matches count too. Texts that end in a
// newline or start with one are tied to a line boundary and are not counted twice within a line.
size_t occurrences(const std::string &all, const std::string &text)
{
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        n++;
    return n;
}

// The traced locator: t iterations over 2t + 2 registers, the locator read
// from registers 0 .. t, a scaled copy of the plain locator.
TEST(EccCodec, TracedLocatorFoldsTwoStepsPerIterationOverTwoTPlusTwoRegisters)
{
    std::mt19937 rng(21);
    for (const vlx_bch_code *code : {&vlx_bch_56_32, &vlx_bch_1913_1792}) {
        engine_ptr e(vlx_ecc_engine_create_plain(code));
        ASSERT_TRUE(e);
        const uint32_t t = code->t;
        const vlx_bch_layout l = vlx_ecc_engine_layout(e.get());
        for (int trial = 0; trial < 6; trial++) {
            // The first trial uses the full t errors, so the largest locator is covered whatever
            // the random draws give later.
            const uint32_t count = trial == 0 ? t : 1 + rng() % t;
            std::vector<uint8_t> word(vlx_ecc_engine_codeword_bytes(e.get()), 0);
            const std::set<uint32_t> bits = flip_random_bits(rng, code->n, count, word);
            std::vector<uint16_t> syn(2 * t), ref, sigma, pos;
            vlx_bch_syndromes(e->gf, &l, word.data(), syn.data());
            ASSERT_EQ(locate(e.get(), vlx_ecc_stage_bm, syn, ref, pos), (int)count);
            // Cleared after the reference run and just before the traced one, so that the counts
            // below belong to a single pass of the locator.
            vmk_sim_log_clear();
            ASSERT_EQ(locate(e.get(), vlx_ecc_stage_bm_trace, syn, sigma, pos), (int)count);
            EXPECT_EQ(listed(pos, (int)count), bits);
            ASSERT_NE(sigma[0], 0);
            for (uint32_t j = 0; j <= t; j++)
                EXPECT_EQ(vlx_gf_mul(e->gf, ref[j], sigma[0]), vlx_gf_mul(e->gf, sigma[j], ref[0])) << j;
            const std::string all = whole_log();
            EXPECT_EQ(occurrences(all, "r    = "), t);
            EXPECT_EQ(occurrences(all, "-------------------------------------------------------------------------"
                                       "-------\n"),
                      t);
            // Register lines (each on a line of its own) of the first
            // iteration: 2t + 2 of each file.
            size_t d_regs = 0, t_regs = 0;
            // Searches two indices past the last expected register, 2t + 1, so that surplus
            // registers would raise the count. For t = 4 it tries 0 to 11 and expects 10 hits.
            for (uint32_t i = 0; i < 2 * t + 4; i++) {
                char d[32], th[32];
                snprintf(d, sizeof(d), "\nd[%2d](0) = ", (int)i);
                snprintf(th, sizeof(th), "\nt[%d](0) = ", (int)i);
                d_regs += occurrences(all, d);
                t_regs += occurrences(all, th);
            }
            EXPECT_EQ(d_regs, 2 * t + 2);
            EXPECT_EQ(t_regs, 2 * t + 2);
            // Each iteration forms 2t products, taking the register two above.
            EXPECT_EQ(occurrences(all, " = g(0) * d["), 2 * t);
            EXPECT_EQ(occurrences(all, "d[0](1) = g(0) * d[ 2](0) + d[0](0) * t[0](0) = "), 1u);
            EXPECT_EQ(occurrences(all, "s1 = E(0x"), 1u);
        }
    }
}

// ---- The table-driven engines against the bit-serial reference -------------

// What the bit-serial code makes of an encode: the register over the data,
// then the erased-page mask when the engine applies one.
std::vector<uint8_t> reference_encode(const vlx_ecc_engine *e, const std::vector<uint8_t> &in)
{
    // Starts from the input and clears what follows the data, so junk in the parity bytes cannot
    // reach the register.
    std::vector<uint8_t> out = in;
    const uint32_t data = vlx_bch_data_bytes(e->k);
    std::fill(out.begin() + data, out.end(), 0);
    const vlx_bch_layout l = vlx_ecc_engine_layout(e);
    vlx_bch_encode_register(&l, (const uint8_t *)e->generator.data, out.data());
    // Two encode stages mean that a mask follows the parity computation. The raw and plain
    // builders have one stage, so their parity is compared unmasked.
    if (e->encode_count == 2) {
        const uint8_t *mask = (const uint8_t *)((vlx_ecc_buf *)e->encode[1].priv.ptr)[0].data;
        for (uint32_t i = 0; i < vlx_bch_parity_bytes(e->n, e->k, e->pad_bits); i++)
            out[data + i] ^= mask[i];
    }
    return out;
}

// What the bit-serial code makes of a check: the mask (when the chain has
// one), every syndrome, the locator and the root search.
int reference_check(const vlx_ecc_engine *e, std::vector<uint8_t> cw, std::vector<uint16_t> &pos)
{
    // Recognises the mask stage by its run function, since decode chains with and without it both
    // occur. The codeword was passed by value, so removing the mask here does not alter the
    // caller's copy.
    if (e->decode[0].run == vlx_ecc_stage_erased_mask.run) {
        const uint8_t *mask = (const uint8_t *)((vlx_ecc_buf *)e->decode[0].priv.ptr)[0].data;
        for (uint32_t i = 0; i < vlx_bch_parity_bytes(e->n, e->k, e->pad_bits); i++)
            cw[vlx_bch_data_bytes(e->k) + i] ^= mask[i];
    }
    const vlx_bch_layout l = vlx_ecc_engine_layout(e);
    const uint32_t t = e->t;
    std::vector<uint16_t> syn(2 * t), cur(t + 1), nxt(t + 1), lam(t + 1);
    std::vector<int32_t> logs(t + 1);
    vlx_bch_syndromes(e->gf, &l, cw.data(), syn.data());
    // The locator ends up in cur, which the root search reads next; nxt and lam are working space
    // for the recursion.
    vlx_bch_locator(e->gf, t, syn.data(), cur.data(), nxt.data(), lam.data());
    return vlx_bch_roots(e->gf, &l, cur.data(), logs.data(), pos.data(), t);
}

struct table_case {
    const char *name;
    vlx_ecc_engine *(*create)(const vlx_bch_code *);
    const vlx_bch_code *code;
    bool checks_codewords; // false: the chain reads the card's syndromes
};

// 1913/1792 appears twice because its two builders differ in encoding: one applies the mask and
// the other does not. The two longest codes take part in the encode test only, as their check
// input is packed syndromes rather than a codeword.
const table_case table_cases[] = {
    {"data 1913/1792", vlx_ecc_engine_create, &vlx_bch_1913_1792, true},
    {"mac 289/64", vlx_ecc_engine_create_mac, &vlx_bch_289_64, true},
    {"mac 232/64", vlx_ecc_engine_create_mac, &vlx_bch_232_64, true},
    {"plain 289/64", vlx_ecc_engine_create_plain, &vlx_bch_289_64, true},
    {"raw 1913/1792", vlx_ecc_engine_create_raw, &vlx_bch_1913_1792, true},
    {"raw 8125/7488", vlx_ecc_engine_create_raw, &vlx_bch_8125_7488, false},
    {"raw 15351/14336", vlx_ecc_engine_create_raw, &vlx_bch_15351_14336, false},
};

// Random data (and junk in the parity bytes, which encoding overwrites):
// every byte of the codeword equals the bit-serial encoder's.
TEST(EccTables, EncodeIsBitIdenticalToTheRegister)
{
    std::mt19937 rng(4242);
    for (const table_case &c : table_cases) {
        engine_ptr e(c.create(c.code));
        ASSERT_TRUE(e) << c.name;
        const uint32_t bytes = vlx_ecc_engine_codeword_bytes(e.get());
        // The 8125-bit and 15351-bit codes exceed 1000 bytes and get 20 trials; the shorter ones
        // get 200.
        const int trials = bytes > 1000 ? 20 : 200;
        for (int trial = 0; trial < trials; trial++) {
            std::vector<uint8_t> in(bytes);
            // Trial 0 is all zeros and trial 1 all ones, the two ends of the mask logic. The rest
            // are random in the data and parity bytes alike.
            for (auto &b : in)
                b = trial == 0 ? 0 : trial == 1 ? 0xFF : (uint8_t)rng();
            std::vector<uint8_t> out(bytes, 0x5A);
            ASSERT_EQ(vlx_ecc_engine_encode(e.get(), in.data(), out.data()), 0);
            // The reference must be computed before the in-place encode below, which overwrites
            // the input.
            ASSERT_EQ(out, reference_encode(e.get(), in)) << c.name << " trial " << trial;
            ASSERT_EQ(vlx_ecc_engine_encode(e.get(), in.data(), in.data()), 0); // in place
            ASSERT_EQ(in, out) << c.name << " trial " << trial;
        }
    }
}

// Valid codewords with 0 .. t + 2 flipped bits, some pad bits flipped too,
// and wholly random words: the same answer and the same positions array
// as the bit-serial syndromes, locator and root search.
TEST(EccTables, CheckAgreesWithTheBitSerialDecoderOverRandomWords)
{
    std::mt19937 rng(2424);
    for (const table_case &c : table_cases) {
        if (!c.checks_codewords)
            continue;
        engine_ptr e(c.create(c.code));
        ASSERT_TRUE(e) << c.name;
        const vlx_bch_layout l = vlx_ecc_engine_layout(e.get());
        const uint32_t bytes = vlx_ecc_engine_codeword_bytes(e.get());
        const uint32_t t = e->t;
        int clean = 0, corrected = 0, refused = 0;
        for (int trial = 0; trial < 300; trial++) {
            std::vector<uint8_t> cw(bytes, 0);
            // Hardware-order words are built by hand with the mask taken from the decode chain.
            // The raw engine's own encoder omits that mask, so its output would not be a valid
            // word for its check.
            if (e->order_mask != 0) {
                cw = hw_codeword(e.get(), rng);
            } else {
                for (uint32_t i = 0; i < vlx_bch_data_bytes(e->k); i++)
                    cw[i] = (uint8_t)rng();
                vlx_ecc_engine_encode(e.get(), cw.data(), cw.data());
            }
            if (trial % 25 == 24) {
                for (auto &b : cw)
                    b = (uint8_t)rng();
            } else {
                // Cycles through 0 to t + 2 flips. With t = 27 the cycle is 30 long, so 300 trials
                // include ten with no flipped code bits.
                const uint32_t count = (uint32_t)trial % (t + 3);
                std::set<uint32_t> bits;
                while (bits.size() < count)
                    bits.insert(vlx_bch_exponent_bit(&l, rng() % e->n));
                for (uint32_t b : bits)
                    vlx_bch_flip(cw.data(), b);
                // Pad bits lie in different places: the first rows in hardware order, and the bits
                // from n upward in natural order, 289 to 295 for 289/64. The test for nonzero
                // pad_bits also keeps the modulo from dividing by zero.
                if (trial % 7 == 3 && e->pad_bits != 0 && e->order_mask != 0)
                    vlx_ecc_flip_bit(e.get(), cw.data(), rng() % e->pad_bits); // pad rows
                else if (trial % 7 == 3 && e->pad_bits != 0)
                    vlx_bch_flip(cw.data(), e->n + rng() % e->pad_bits);
            }
            auto pos = fresh_positions(e.get());
            auto ref = fresh_positions(e.get());
            const int r = vlx_ecc_engine_check(e.get(), cw.data(), pos.data());
            ASSERT_EQ(r, reference_check(e.get(), cw, ref)) << c.name << " trial " << trial;
            // Both arrays began as 0xFFFF, so comparing them whole also checks the order of the
            // positions and which slots were left untouched, even for refused words.
            ASSERT_EQ(pos, ref) << c.name << " trial " << trial;
            clean += r == 0;
            corrected += r > 0;
            refused += r < 0;
        }
        // Every outcome was compared, not only clean words.
        EXPECT_GE(clean, 5) << c.name;
        // These minimums keep the comparison meaningful: two decoders that refused everything
        // would agree as well, yet prove nothing about correction.
        EXPECT_GT(corrected, 100) << c.name;
        EXPECT_GT(refused, 10) << c.name;
    }
}

} // namespace
