// The MAC header: the first ECC chunk of every written erase block holds an
// 8-byte header (seed, equalization mode, usable pads), encoded with the MAC
// engine and repeated once per usable pad so that every pad carries a whole
// copy; pseudo-random filler completes the chunk.
#pragma once

#include <stdint.h>

#include "engine/vlx_ecc.h"
#include "engine/vortel_channel.h"

// Little-endian on the media.
struct vlx_mac_header {
    uint16_t seed;    // never 0 or 0xFFFF with ECC on; 0 in bypass; 0xFFFF read back = erased
    uint16_t eq_mode; // 1, 2 or 3, 0 otherwise
    uint8_t pad_mask[4]; // bit i of the 32-bit word: pad i of bank 0, plane 0 usable (30 bits)
};
static_assert(sizeof(vlx_mac_header) == 8, "MAC header layout");

inline constexpr uint16_t VLX_MAC_SEED_ERASED = 0xFFFF;
inline constexpr uint32_t VLX_MAC_PAD_MASK_BITS = 0x3FFFFFFFu;
// Feedback of the 15-bit Galois LFSR behind the header keystream
// (x^15 + x^14 + 1, a maximal-length sequence). Media written with one value
// read back only with the same one.
inline constexpr uint16_t VLX_MAC_KEYSTREAM_FEEDBACK = 0x6000;
// Position list of a copy's decode: the strongest MAC code corrects 27 bits.
inline constexpr uint32_t VLX_MAC_MAX_POSITIONS = 27;

// 64-bit keystream of a seed: bit i is the low bit of the LFSR state (the low
// 15 bits of the seed) after i steps.
uint64_t vlx_mac_keystream(uint16_t seed);
// XORs header bytes 2 to 7 with bytes 2 to 7 of the seed's keystream.
void vlx_mac_scramble(uint8_t *header_bytes);

// Filler generator: one step of the two-word state, answering the output.
uint32_t vlx_mac_rng_next(uint32_t state[2]);
// A fresh seed: the low 16 bits of one output, drawn again while 0 or 0xFFFF.
uint16_t vlx_mac_seed_draw(uint32_t state[2]);

// Pad mask of a decoded header (30 bits).
uint32_t vlx_mac_header_pad_mask(const vlx_mac_header *hdr);
void vlx_mac_header_set_pad_mask(vlx_mac_header *hdr, uint32_t mask);

// Copies of the header in an erase block: the usable pads of bank 0 plane 0
// (its LEB-map chip mask) less the channel's parity pads; the channel's data
// pads when the block has no entry.
uint32_t vlx_mac_copies(vortel_channel *ch, uint16_t eb);

// Builds the MAC area: codeword byte j at bytes copies * j + i for each copy
// i, filler after them. 0; -EINVAL when the area does not fit chunk_len or
// the engine is missing.
int vlx_mac_ecc_encode(vlx_ecc_engine *engine, const vlx_mac_header *hdr, uint8_t *out, uint32_t copies,
                       uint32_t chunk_len, uint32_t filler[2], int scramble);

// Decodes the MAC area of erase block eb (a chunk of the channel's
// ecc_chunk_size bytes). card_corrected: the card's ECC already corrected the
// chunk, so the software decode is skipped. 0 when a copy decoded (hdr
// filled) or the area counts as erased (hdr holds an erased copy); -EINVAL
// when no copy decodes.
int vlx_mac_ecc_decode(vlx_ecc_engine *engine, const uint8_t *chunk, vlx_mac_header *hdr, vortel_channel *ch,
                       uint16_t eb, int card_corrected, int scramble);
// As above over every copy, always unscrambling: ORs each decoded copy's pad
// mask into *union_mask and ANDs it into *inter_mask (preset by the caller to
// 0 and all ones). 0 when a copy decoded; -ENOENT when the area counts as
// erased; -EINVAL when no copy decodes.
int vlx_mac_ecc_decode_counted(vlx_ecc_engine *engine, const uint8_t *chunk, vortel_channel *ch, uint16_t eb,
                               int card_corrected, uint32_t *union_mask, uint32_t *inter_mask);

// The decoder behind both decodes above. Without union_mask it stops at the
// first copy that decodes, filling hdr when given, and an erased area
// answers 0; with union_mask (and inter_mask) it goes over every copy
// gathering their pad masks, and an erased area answers -ENOENT.
int vlx_mac_ecc_decode_any(vlx_ecc_engine *engine, const uint8_t *chunk, vlx_mac_header *hdr, vortel_channel *ch,
                           uint16_t eb, int card_corrected, int scramble, uint32_t *union_mask, uint32_t *inter_mask);

// Debug output.
void dump_MAC_hdr(const vlx_mac_header *hdr, const char *label);
void vlx_mac_dump_area(const uint8_t *chunk, const char *label, uint32_t pads, uint32_t bytes, uint32_t placeholders);
