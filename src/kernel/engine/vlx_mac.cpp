// MAC header encode and decode.
#include "engine/vlx_mac.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_ebmap_rec.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"

namespace {

// The largest MAC codeword (vlx_bch_289_64: 37 bytes).
constexpr uint32_t MAX_CODEWORD = 64;

// A 289-bit code with 7 pad bits gives 296 / 8 = 37 bytes. A remainder would be dropped, so n +
// pad_bits has to be a multiple of 8.
uint32_t codeword_bytes(const vlx_ecc_engine *e)
{
    return (e->n + e->pad_bits) / 8;
}

bool all_zero(const uint8_t *p, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

// Copies are tried in order and one that cannot be corrected is skipped, so without union_mask a
// single good copy is enough. Each copy that decodes overwrites hdr, erased ones included, so hdr
// may hold an erased header even when the answer is -EINVAL. With zero copies the loop does not
// run and the answer is -EINVAL.
int vlx_mac_ecc_decode_any(vlx_ecc_engine *engine, const uint8_t *chunk, vlx_mac_header *hdr, vortel_channel *ch,
                           uint16_t eb, int card_corrected, int scramble, uint32_t *union_mask, uint32_t *inter_mask)
{
    if (!engine || !chunk || !ch)
        return -EINVAL;
    const uint32_t c = codeword_bytes(engine);
    // Guards the fixed buffers below: cw holds 64 bytes and pos 27 entries, and a codeword must at
    // least cover the header copied out of it.
    if (c < sizeof(vlx_mac_header) || c > MAX_CODEWORD || engine->t > VLX_MAC_MAX_POSITIONS)
        return -EINVAL;
    uint32_t copies = vlx_mac_copies(ch, eb);
    // Never read past the chunk, whatever the masks say.
    const uint32_t chunk_len = ch->geometry.ecc_chunk_size;
    if ((uint64_t)copies * c > chunk_len)
        copies = chunk_len / c;
    int result = -EINVAL;
    uint32_t erased = 0;
    vlx_mac_header copy_hdr{};
    for (uint32_t i = 0; i < copies; i++) {
        uint8_t cw[MAX_CODEWORD];
        // Copies are interleaved byte by byte: with 3 copies, copy 1 is made of chunk bytes 1, 4,
        // 7 and so on.
        for (uint32_t j = 0; j < c; j++)
            cw[j] = chunk[i + copies * j];
        // The all-zero word belongs to every linear code, BCH included, so without this test a
        // blank copy could pass as error-free.
        if (all_zero(cw, c))
            continue;
        if (!card_corrected) {
            uint16_t pos[VLX_MAC_MAX_POSITIONS];
            for (uint16_t &p : pos)
                p = 0xFFFF;
            int r = vlx_ecc_engine_check(engine, cw, pos);
            if (r < 0)
                continue;
            // Positions outside the codeword, and the 0xFFFF of unused entries, must not reach the
            // flip, which would write past the copy.
            for (uint32_t p = 0; p < engine->t; p++)
                if (pos[p] != 0xFFFF && pos[p] < c * 8)
                    vlx_bch_flip(cw, pos[p]);
        }
        // Correction can turn a nearly blank copy into zeros, so the header bytes are tested
        // again.
        if (all_zero(cw, sizeof(vlx_mac_header)))
            continue;
        if (scramble)
            vlx_mac_scramble(cw);
        kvlx_memcpy(&copy_hdr, cw, sizeof(copy_hdr));
        if (hdr)
            *hdr = copy_hdr;
        if (copy_hdr.seed == VLX_MAC_SEED_ERASED) {
            erased++;
            continue;
        }
        if (!union_mask)
            return 0;
        uint32_t m = vlx_mac_header_pad_mask(&copy_hdr);
        *union_mask |= m;
        *inter_mask &= m;
        // One decoded copy makes the result 0, yet the erased test after the loop goes first and
        // can still answer -ENOENT, with the masks already updated.
        result = 0;
    }
    // An area counts as erased only when copies actually read as erased; a
    // threshold of 0 must not turn an unreadable area into success.
    if (erased > 0 && erased >= ch->geometry.mac_erased_threshold)
        return union_mask ? -ENOENT : 0;
    return result;
}

uint64_t vlx_mac_keystream(uint16_t seed)
{
    // A state of 0 never changes, so seed 0 gives a keystream of zeros. Seed 1 gives 0x00 for byte
    // 2 and 0x50 for byte 3.
    uint32_t state = seed & 0x7FFFu;
    uint64_t word = 0;
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t out = state & 1u;
        word |= (uint64_t)out << i;
        state >>= 1;
        if (out)
            state ^= VLX_MAC_KEYSTREAM_FEEDBACK;
    }
    return word;
}

void vlx_mac_scramble(uint8_t *b)
{
    const uint16_t seed = (uint16_t)(b[0] | (b[1] << 8));
    const uint64_t ks = vlx_mac_keystream(seed);
    // The seed bytes stay clear, so the decoder can rebuild the same stream, and a second call
    // undoes the first.
    for (uint32_t j = 2; j < 8; j++)
        b[j] ^= (uint8_t)(ks >> (8 * j));
}

uint32_t vlx_mac_rng_next(uint32_t state[2])
{
    // The output is the sum of a linear congruential step and a xorshift step, both modulo 2^32.
    // From {1, 1} the state becomes {69192, 270369} and the output is 339561. A second word of 0
    // stays 0.
    state[0] = 69069u * state[0] + 123u;
    uint32_t s1 = state[1];
    s1 ^= s1 << 13;
    s1 ^= s1 >> 17;
    s1 ^= s1 << 5;
    state[1] = s1;
    return state[0] + state[1];
}

uint16_t vlx_mac_seed_draw(uint32_t state[2])
{
    uint16_t seed;
    do {
        seed = (uint16_t)vlx_mac_rng_next(state);
    } while (seed == 0 || seed == 0xFFFF);
    return seed;
}

uint32_t vlx_mac_header_pad_mask(const vlx_mac_header *hdr)
{
    uint32_t m = (uint32_t)hdr->pad_mask[0] | ((uint32_t)hdr->pad_mask[1] << 8) | ((uint32_t)hdr->pad_mask[2] << 16) |
                 ((uint32_t)hdr->pad_mask[3] << 24);
    return m & VLX_MAC_PAD_MASK_BITS;
}

void vlx_mac_header_set_pad_mask(vlx_mac_header *hdr, uint32_t mask)
{
    mask &= VLX_MAC_PAD_MASK_BITS;
    // A mask of 0xFFFFFFFF is stored as FF FF FF 3F, low byte first whatever the host's byte
    // order.
    for (uint32_t i = 0; i < 4; i++)
        hdr->pad_mask[i] = (uint8_t)(mask >> (8 * i));
}

uint32_t vlx_mac_copies(vortel_channel *ch, uint16_t eb)
{
    uint32_t status;
    if (!vlx_ebmap_lookup(ch, eb, &status))
        return ch->geometry.data_pads;
    // The count is also the interleave stride, so decoding needs the number the area was encoded
    // with. 30 usable pads less 1 parity pad give 29; fewer usable than parity pads give 0 instead
    // of a wrapped value.
    uint32_t pads = (uint32_t)__builtin_popcount(kelvane_bank_chip_mask(ch, eb, 0));
    uint32_t parity = ch->geometry.parity_pads;
    return pads > parity ? pads - parity : 0;
}

int vlx_mac_ecc_encode(vlx_ecc_engine *engine, const vlx_mac_header *hdr, uint8_t *out, uint32_t copies,
                       uint32_t chunk_len, uint32_t filler[2], int scramble)
{
    if (!engine || !hdr || !out)
        return -EINVAL;
    const uint32_t c = codeword_bytes(engine);
    if (c < sizeof(vlx_mac_header) || c > MAX_CODEWORD || (uint64_t)copies * c > chunk_len)
        return -EINVAL;
    uint8_t cw[MAX_CODEWORD] = {};
    kvlx_memcpy(cw, hdr, sizeof(*hdr));
    // Scrambling comes before encoding, so the parity covers the scrambled bytes and the decoder
    // has to correct first and unscramble afterwards.
    if (scramble)
        vlx_mac_scramble(cw);
    vlx_ecc_engine_encode(engine, cw, cw);
    uint32_t at = 0;
    for (uint32_t j = 0; j < c; j++)
        for (uint32_t i = 0; i < copies; i++)
            out[at++] = cw[j];
    // With 3 copies of 37 bytes the filler starts at byte 111. Each byte advances the caller's
    // generator state.
    while (at < chunk_len)
        out[at++] = (uint8_t)vlx_mac_rng_next(filler);
    return 0;
}

int vlx_mac_ecc_decode(vlx_ecc_engine *engine, const uint8_t *chunk, vlx_mac_header *hdr, vortel_channel *ch,
                       uint16_t eb, int card_corrected, int scramble)
{
    return vlx_mac_ecc_decode_any(engine, chunk, hdr, ch, eb, card_corrected, scramble, nullptr, nullptr);
}

int vlx_mac_ecc_decode_counted(vlx_ecc_engine *engine, const uint8_t *chunk, vortel_channel *ch, uint16_t eb,
                               int card_corrected, uint32_t *union_mask, uint32_t *inter_mask)
{
    // The decoder writes through inter_mask whenever union_mask is set, so it needs both.
    if (!union_mask || !inter_mask)
        return -EINVAL;
    return vlx_mac_ecc_decode_any(engine, chunk, nullptr, ch, eb, card_corrected, 1, union_mask, inter_mask);
}

void dump_MAC_hdr(const vlx_mac_header *hdr, const char *label)
{
    const uint8_t *b = (const uint8_t *)hdr;
    char line[160];
    int at = kvlx_snprintf(line, sizeof(line), "%s(%s):", "dump_MAC_hdr", label ? label : "");
    uint32_t sum = 0;
    for (uint32_t i = 0; i < sizeof(*hdr); i++) {
        sum += b[i];
        if (at >= 0 && (size_t)at < sizeof(line))
            at += kvlx_snprintf(line + at, sizeof(line) - (size_t)at, " %02x", b[i]);
    }
    if (at >= 0 && (size_t)at < sizeof(line))
        kvlx_snprintf(line + at, sizeof(line) - (size_t)at, " checksum 0x%02x\n", sum & 0xFFu);
    kvlx_print("%s", line);
}

void vlx_mac_dump_area(const uint8_t *chunk, const char *label, uint32_t pads, uint32_t bytes, uint32_t placeholders)
{
    kvlx_print("mac header %s - %u pads.\n", label ? label : "", pads);
    if (pads == 0)
        pads = 1;
    char line[512];
    size_t at = 0;
    uint32_t item = 0;
    auto put = [&](const char *text) {
        size_t len = kvlx_strlen(text);
        // Two bytes are kept beyond the text for a newline and the terminator, which also leaves
        // room for the closing newline after the loops.
        if (at + len + 2 > sizeof(line)) {
            line[at] = 0;
            kvlx_print("%s", line);
            at = 0;
        }
        kvlx_memcpy(line + at, text, len);
        at += len;
        if (++item % pads == 0) {
            line[at++] = '\n';
            line[at] = 0;
            kvlx_print("%s", line);
            at = 0;
        }
    };
    for (uint32_t i = 0; i < bytes; i++) {
        char hex[4];
        kvlx_snprintf(hex, sizeof(hex), "%02x ", chunk[i]);
        put(hex);
    }
    // The item count runs on from the hex bytes, so the placeholders continue the current row.
    for (uint32_t i = 0; i < placeholders; i++)
        put(".. ");
    line[at++] = '\n';
    line[at] = 0;
    kvlx_print("%s", line);
}
