// MAC header: the area's layout, scrambling, losses of copies, erased
// blocks, the counted decode's masks and the debug dumps.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/kelvane_media_ops.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_mac.h"
#include "engine_fixture.h"
#include "vmk/sim.h"

namespace {

std::map<uint16_t, vlx_ebmap_rec> *g_recs;

const vlx_ebmap_rec *lookup(vortel_channel *, uint16_t eb, uint32_t *status)
{
    *status = VLX_EBMAP_GOOD;
    auto it = g_recs->find(eb);
    if (it == g_recs->end()) {
        *status = VLX_EBMAP_RETIRED;
        return nullptr;
    }
    return &it->second;
}

struct engine_deleter {
    void operator()(vlx_ecc_engine *e) const { vlx_ecc_engine_free(e); }
};

constexpr uint32_t CHUNK = 1024;

class MacTest : public ::testing::Test {
  protected:
    std::map<uint16_t, vlx_ebmap_rec> recs;
    vortel_channel ch{};
    kelvane_media_ops media_{};
    std::unique_ptr<vlx_ecc_engine, engine_deleter> engine{vlx_ecc_engine_create_mac(&vlx_bch_289_64)};

    void SetUp() override
    {
        ASSERT_TRUE(engine);
        g_recs = &recs;
        media_.ebmap_lookup = lookup;
        kelvane_set_media_ops(&media_);
        ch.geometry.data_pads = 24;
        ch.geometry.parity_pads = 1;
        ch.geometry.total_pads = 25;
        ch.geometry.banks = 1;
        ch.geometry.ecc_chunk_size = CHUNK;
        ch.geometry.mac_erased_threshold = 13;
        ch.mac_rng[0] = 0x12345678;
        ch.mac_rng[1] = 0x9abcdef0;
        set_pads(5, 0x1FFFFFF); // 24 data pads and the parity pad
    }
    void TearDown() override
    {
        kelvane_set_media_ops(nullptr);
        g_recs = nullptr;
    }
    void set_pads(uint16_t eb, uint32_t mask) { recs[eb].plane_pad_mask[0][0] = mask; }
    static vlx_mac_header header(uint16_t seed, uint16_t mode, uint32_t pads)
    {
        vlx_mac_header h{};
        h.seed = seed;
        h.eq_mode = mode;
        vlx_mac_header_set_pad_mask(&h, pads);
        return h;
    }
    std::vector<uint8_t> area(const vlx_mac_header &h, uint16_t eb = 5, int scramble = 1)
    {
        std::vector<uint8_t> out(CHUNK, 0);
        EXPECT_EQ(vlx_mac_ecc_encode(engine.get(), &h, out.data(), vlx_mac_copies(&ch, eb), CHUNK, ch.mac_rng, scramble),
                  0);
        return out;
    }
};

TEST_F(MacTest, AreaRepeatsEachCodewordByteOncePerPadThenFiller)
{
    EXPECT_EQ(vlx_mac_copies(&ch, 5), 24u);
    const vlx_mac_header h = header(0x2345, 2, 0x00FFFFFF);
    uint32_t expect_rng[2] = {ch.mac_rng[0], ch.mac_rng[1]};
    auto out = area(h);
    // The codeword: the scrambled header encoded with the MAC engine.
    uint8_t cw[37] = {};
    memcpy(cw, &h, 8);
    vlx_mac_scramble(cw);
    vlx_ecc_engine_encode(engine.get(), cw, cw);
    for (uint32_t j = 0; j < 37; j++)
        for (uint32_t i = 0; i < 24; i++)
            ASSERT_EQ(out[24 * j + i], cw[j]) << j << "/" << i;
    // Bytes 888 onward are one filler step each.
    for (uint32_t b = 888; b < CHUNK; b++)
        ASSERT_EQ(out[b], (uint8_t)vlx_mac_rng_next(expect_rng)) << b;
    EXPECT_EQ(ch.mac_rng[0], expect_rng[0]);
    EXPECT_EQ(ch.mac_rng[1], expect_rng[1]);
    // Too small a chunk is refused before anything is written.
    std::vector<uint8_t> small(887, 0xEE);
    EXPECT_EQ(vlx_mac_ecc_encode(engine.get(), &h, small.data(), 24, 887, ch.mac_rng, 1), -EINVAL);
    EXPECT_EQ(small, std::vector<uint8_t>(887, 0xEE));
    EXPECT_EQ(vlx_mac_ecc_encode(nullptr, &h, small.data(), 1, 887, ch.mac_rng, 1), -EINVAL);
}

TEST_F(MacTest, ScramblingTouchesBytesTwoToSevenOnly)
{
    // The low 13 keystream bits are the seed's own bits (the feedback only
    // reaches bits 13 and 14), so the keystream is a function of the seed.
    for (uint16_t seed : {0x0001, 0x1234, 0x7FFF, 0xFFFE}) {
        uint64_t ks = vlx_mac_keystream(seed);
        EXPECT_EQ(ks & 0x1FFF, seed & 0x1FFFu) << seed;
        EXPECT_EQ(vlx_mac_keystream(seed), ks);
        EXPECT_EQ(vlx_mac_keystream((uint16_t)(seed ^ 0x8000)), ks); // bit 15 is not used
    }
    EXPECT_EQ(vlx_mac_keystream(0), 0u);
    const vlx_mac_header h = header(0x2345, 2, 0x2AAAAAAA);
    uint8_t b[8];
    memcpy(b, &h, 8);
    vlx_mac_scramble(b);
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(b[1], 0x23);
    EXPECT_NE(memcmp(b + 2, (const uint8_t *)&h + 2, 6), 0);
    vlx_mac_scramble(b);
    EXPECT_EQ(memcmp(b, &h, 8), 0);
    // A bypass header (seed 0) is stored as it is.
    const vlx_mac_header bypass = header(0, 0, 0x00FFFFFF);
    memcpy(b, &bypass, 8);
    vlx_mac_scramble(b);
    EXPECT_EQ(memcmp(b, &bypass, 8), 0);
}

TEST_F(MacTest, DecodeReturnsTheHeaderWithOrWithoutScrambling)
{
    for (int scramble : {0, 1}) {
        const vlx_mac_header h = header(0x4321, 3, 0x01FFFFFF & VLX_MAC_PAD_MASK_BITS);
        auto out = area(h, 5, scramble);
        vlx_mac_header got{};
        ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 0, scramble), 0);
        EXPECT_EQ(memcmp(&got, &h, 8), 0);
        // Reading with the other scramble setting yields other pad bytes.
        ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 0, !scramble), 0);
        EXPECT_EQ(got.seed, h.seed);
        EXPECT_NE(memcmp(&got, &h, 8), 0);
    }
}

TEST_F(MacTest, OneGoodCopyOutOfTwentyFourIsEnough)
{
    const vlx_mac_header h = header(0x0F0F, 1, 0x00FFFFFF);
    auto out = area(h);
    std::mt19937 rng(4);
    // Copy 17 survives; every other pad reads as zeros or as garbage.
    for (uint32_t i = 0; i < 24; i++) {
        if (i == 17)
            continue;
        for (uint32_t j = 0; j < 37; j++)
            out[24 * j + i] = i % 2 ? 0 : (uint8_t)rng();
    }
    // The good copy also carries the most bits the code corrects.
    for (uint32_t bit = 0; bit < 27; bit++)
        out[24 * (bit * 10 / 8) + 17] ^= (uint8_t)(1u << (bit * 10 % 8));
    vlx_mac_header got{};
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 0, 1), 0);
    EXPECT_EQ(memcmp(&got, &h, 8), 0);
    uint32_t uni = 0, inter = ~0u;
    ASSERT_EQ(vlx_mac_ecc_decode_counted(engine.get(), out.data(), &ch, 5, 0, &uni, &inter), 0);
    EXPECT_EQ(uni, 0x00FFFFFFu);
    EXPECT_EQ(inter, 0x00FFFFFFu);
    // Losing that copy too leaves nothing to decode.
    for (uint32_t j = 0; j < 37; j++)
        out[24 * j + 17] = 0;
    EXPECT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 0, 1), -EINVAL);
}

TEST_F(MacTest, CardCorrectedChunksSkipTheSoftwareDecode)
{
    const vlx_mac_header h = header(0x5555, 2, 0x00FFFFFF);
    auto out = area(h);
    // Pad mask byte 4 of every copy has a flipped bit: the software decode
    // repairs it, a chunk the card says it corrected is taken as it is.
    for (uint32_t i = 0; i < 24; i++)
        out[24 * 4 + i] ^= 0x01;
    vlx_mac_header got{};
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 0, 1), 0);
    EXPECT_EQ(memcmp(&got, &h, 8), 0);
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 1, 1), 0);
    EXPECT_EQ(got.seed, h.seed);
    EXPECT_EQ(vlx_mac_header_pad_mask(&got), 0x00FFFFFFu ^ 0x01u);
}

TEST_F(MacTest, ErasedChunksReadAsSeedFFFF)
{
    std::vector<uint8_t> erased(CHUNK, 0xFF);
    vlx_mac_header got{};
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), erased.data(), &got, &ch, 5, 0, 1), 0);
    EXPECT_EQ(got.seed, VLX_MAC_SEED_ERASED);
    uint32_t uni = 0, inter = ~0u;
    EXPECT_EQ(vlx_mac_ecc_decode_counted(engine.get(), erased.data(), &ch, 5, 0, &uni, &inter), -ENOENT);
    EXPECT_EQ(uni, 0u);
    EXPECT_EQ(inter, ~0u);
    // Twelve erased copies are below the threshold of 13: no copy decodes.
    const vlx_mac_header h = header(0x1111, 1, 0x00FFFFFF);
    auto out = area(h);
    for (uint32_t i = 0; i < 24; i++)
        for (uint32_t j = 0; j < 37; j++)
            out[24 * j + i] = i < 12 ? 0xFF : 0x00;
    EXPECT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 5, 0, 1), -EINVAL);
    EXPECT_EQ(vlx_mac_ecc_decode_counted(engine.get(), out.data(), &ch, 5, 0, &uni, &inter), -EINVAL);
    // Thirteen reach it.
    for (uint32_t j = 0; j < 37; j++)
        out[24 * j + 12] = 0xFF;
    EXPECT_EQ(vlx_mac_ecc_decode_counted(engine.get(), out.data(), &ch, 5, 0, &uni, &inter), -ENOENT);
    // Without a threshold an unreadable area still fails; an erased one is erased.
    ch.geometry.mac_erased_threshold = 0;
    std::vector<uint8_t> zeros(CHUNK, 0);
    EXPECT_EQ(vlx_mac_ecc_decode(engine.get(), zeros.data(), &got, &ch, 5, 0, 1), -EINVAL);
    EXPECT_EQ(vlx_mac_ecc_decode_counted(engine.get(), zeros.data(), &ch, 5, 0, &uni, &inter), -EINVAL);
    EXPECT_EQ(vlx_mac_ecc_decode_counted(engine.get(), erased.data(), &ch, 5, 0, &uni, &inter), -ENOENT);
}

TEST_F(MacTest, CountedDecodeGathersUnionAndIntersectionOfPadMasks)
{
    auto a = area(header(0x1234, 1, 0x00F0F0FF));
    auto b = area(header(0x4321, 1, 0x0F0F0F0F | (1u << 29)));
    std::vector<uint8_t> mixed(CHUNK, 0);
    for (uint32_t j = 0; j < 37; j++)
        for (uint32_t i = 0; i < 24; i++)
            mixed[24 * j + i] = i < 10 ? a[24 * j + i] : b[24 * j + i];
    uint32_t uni = 0, inter = ~0u;
    ASSERT_EQ(vlx_mac_ecc_decode_counted(engine.get(), mixed.data(), &ch, 5, 0, &uni, &inter), 0);
    EXPECT_EQ(uni, 0x00F0F0FFu | 0x0F0F0F0Fu | (1u << 29));
    EXPECT_EQ(inter, 0x00F0F0FFu & 0x0F0F0F0Fu);
    // The plain decode stops at the first good copy.
    vlx_mac_header got{};
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), mixed.data(), &got, &ch, 5, 0, 1), 0);
    EXPECT_EQ(got.seed, 0x1234);
    EXPECT_EQ(vlx_mac_ecc_decode_counted(engine.get(), mixed.data(), &ch, 5, 0, nullptr, &inter), -EINVAL);
}

TEST_F(MacTest, BothDecodesShareOneDecoder)
{
    auto a = area(header(0x1234, 1, 0x00F0F0FF));
    vlx_mac_header got{}, via_any{};
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), a.data(), &got, &ch, 5, 0, 1), 0);
    ASSERT_EQ(vlx_mac_ecc_decode_any(engine.get(), a.data(), &via_any, &ch, 5, 0, 1, nullptr, nullptr), 0);
    EXPECT_EQ(memcmp(&got, &via_any, sizeof(got)), 0);
    uint32_t uni = 0, inter = ~0u;
    ASSERT_EQ(vlx_mac_ecc_decode_any(engine.get(), a.data(), nullptr, &ch, 5, 0, 1, &uni, &inter), 0);
    EXPECT_EQ(uni, 0x00F0F0FFu);
    EXPECT_EQ(inter, 0x00F0F0FFu);
    std::vector<uint8_t> garbage(CHUNK, 0x5A);
    EXPECT_EQ(vlx_mac_ecc_decode_any(engine.get(), garbage.data(), &got, &ch, 5, 0, 1, nullptr, nullptr), -EINVAL);
}

TEST_F(MacTest, BlockWithADeadPadKeepsAReadableHeader)
{
    // Pad 3 of erase block 9 is dead: 23 copies, read back with the same
    // stride (not the channel's 24 data pads).
    set_pads(9, 0x1FFFFFF & ~(1u << 3));
    EXPECT_EQ(vlx_mac_copies(&ch, 9), 23u);
    const vlx_mac_header h = header(0x6789, 2, 0x1FFFFFF & ~(1u << 3) & VLX_MAC_PAD_MASK_BITS);
    auto out = area(h, 9);
    for (uint32_t j = 0; j < 37; j++)
        EXPECT_EQ(out[23 * j + 22], out[23 * j]);
    vlx_mac_header got{};
    ASSERT_EQ(vlx_mac_ecc_decode(engine.get(), out.data(), &got, &ch, 9, 0, 1), 0);
    EXPECT_EQ(memcmp(&got, &h, 8), 0);
    // A block without a LEB-map entry uses the channel's data pads.
    EXPECT_EQ(vlx_mac_copies(&ch, 77), 24u);
}

TEST_F(MacTest, WideChannelsUseTheShorterCode)
{
    std::unique_ptr<vlx_ecc_engine, engine_deleter> wide(vlx_ecc_engine_create_mac(&vlx_bch_232_64));
    ASSERT_TRUE(wide);
    ch.geometry.data_pads = 30;
    ch.geometry.total_pads = 31;
    set_pads(2, 0x7FFFFFFF);
    EXPECT_EQ(vlx_mac_copies(&ch, 2), 30u);
    const vlx_mac_header h = header(0x7777, 3, 0x3FFFFFFF);
    std::vector<uint8_t> out(CHUNK, 0);
    ASSERT_EQ(vlx_mac_ecc_encode(wide.get(), &h, out.data(), 30, CHUNK, ch.mac_rng, 1), 0);
    for (uint32_t i = 0; i < 29; i++) // lose all but one copy
        for (uint32_t j = 0; j < 29; j++)
            out[30 * j + i] = 0;
    vlx_mac_header got{};
    ASSERT_EQ(vlx_mac_ecc_decode(wide.get(), out.data(), &got, &ch, 2, 0, 1), 0);
    EXPECT_EQ(memcmp(&got, &h, 8), 0);
}

TEST(MacFiller, GeneratorStepsAndSeeds)
{
    uint32_t s[2] = {1, 1};
    // s0 = 69069 + 123; s1 = xorshift(1) = 270369.
    EXPECT_EQ(vlx_mac_rng_next(s), 69192u + 270369u);
    EXPECT_EQ(s[0], 69192u);
    EXPECT_EQ(s[1], 270369u);
    uint32_t z[2] = {0, 0};
    EXPECT_EQ(vlx_mac_rng_next(z), 123u); // a zero xorshift word stays zero
    std::mt19937 rng(2);
    for (int i = 0; i < 2000; i++) {
        uint32_t st[2] = {(uint32_t)rng(), (uint32_t)rng()};
        uint16_t seed = vlx_mac_seed_draw(st);
        ASSERT_NE(seed, 0);
        ASSERT_NE(seed, 0xFFFF);
    }
    // The seed is the low half of the next output when that is usable.
    uint32_t st[2] = {1, 1};
    EXPECT_EQ(vlx_mac_seed_draw(st), (uint16_t)(69192u + 270369u));
}

std::vector<std::string> log_since(size_t from)
{
    std::vector<std::string> out;
    for (size_t i = from; i < vmk_sim_log_count(); i++) {
        char buf[1024];
        vmk_sim_log_get(i, buf, sizeof(buf));
        out.push_back(buf);
    }
    return out;
}

TEST(MacDump, HeaderAndAreaPrintouts)
{
    vlx_mac_header h{};
    h.seed = 0x0201;
    h.eq_mode = 0x0403;
    vlx_mac_header_set_pad_mask(&h, 0x08070605);
    size_t from = vmk_sim_log_count();
    dump_MAC_hdr(&h, "eb7");
    auto lines = log_since(from);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "dump_MAC_hdr(eb7): 01 02 03 04 05 06 07 08 checksum 0x24\n");
    const uint8_t bytes[5] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    from = vmk_sim_log_count();
    vlx_mac_dump_area(bytes, "copy", 2, 5, 3);
    std::string all;
    for (const std::string &l : log_since(from))
        all += l;
    EXPECT_EQ(all, "mac header copy - 2 pads.\nde ad \nbe ef \n01 .. \n.. .. \n\n");
}

} // namespace
