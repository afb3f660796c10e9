// Software BCH engines: an engine runs one code through a chain of stages
// for encoding and another for checking. The MAC engine protects the
// erase-block MAC header; the engine of vlx_bch_1913_1792 reads LEB maps of
// the older layout.
//
// Engines answer 0 or a positive count of corrected bits, -1 for an
// uncorrectable codeword and -2 for a missing engine. An engine is not
// reentrant: its stages keep their scratch space in the engine, and its
// users serialise on it.
#pragma once

#include <stdint.h>

#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc_core.h"

struct vlx_ecc_engine;

// A buffer of count elements of elem_size bytes.
struct vlx_ecc_buf {
    void *data;
    uint32_t elem_size;
    uint32_t count;
};

// A stage's private state: a table of vlx_ecc_buf (its scratch buffers).
struct vlx_ecc_priv {
    void *ptr;
    uint32_t size;
};

struct vlx_ecc_stage {
    uint8_t reserved[40];
    // Allocates the private state and the output buffer; 0 or -1.
    int (*init)(vlx_ecc_engine *engine, vlx_ecc_priv *priv, vlx_ecc_buf *out);
    // Answers the stage result (0 for every stage but the root search).
    int (*run)(vlx_ecc_engine *engine, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out);
    void (*free)(vlx_ecc_priv *priv);
};

inline constexpr int VLX_ECC_MAX_STAGES = 5;

struct vlx_ecc_slot {
    uint64_t elapsed; // engine clock difference around the last run
    vlx_ecc_buf *input; // the previous slot's output; null for the first
    vlx_ecc_buf output;
    vlx_ecc_priv priv;
    int (*init)(vlx_ecc_engine *, vlx_ecc_priv *, vlx_ecc_buf *);
    int (*run)(vlx_ecc_engine *, vlx_ecc_priv *, vlx_ecc_buf *, vlx_ecc_buf *);
    void (*free)(vlx_ecc_priv *);
};

struct vlx_ecc_engine {
    uint32_t n;
    uint32_t k;
    uint32_t t;
    uint32_t pad_bits;
    uint32_t shortening; // 2^m - n
    uint32_t word_bits;  // 64
    vlx_ecc_buf generator; // bit e set for every term x^e of g(x) below its degree
    vlx_gf *gf;
    uint32_t order_mask;    // 0 natural order, 0xFFFFFFC0 hardware order
    int32_t codeword_offset; // -64 * ceil((n + pad) / 64) in the hardware order
    int32_t parity_offset;   // -64 * ceil((n - k + pad) / 64) in the hardware order
    int32_t encode_count;    // -1 until built
    vlx_ecc_slot encode[VLX_ECC_MAX_STAGES];
    int32_t decode_count;    // -1 until built
    vlx_ecc_slot decode[VLX_ECC_MAX_STAGES];
    // The encoder register's table (vlx_bch_rem_table_fill): 256 entries of
    // vlx_bch_rem_words(n - k) 64-bit words.
    vlx_ecc_buf remainder;
};

// ---- Field ---------------------------------------------------------------

// 0, or -1 when a table cannot be allocated (nothing stays allocated).
int vlx_gf_init(vlx_gf *gf, uint32_t prim_poly, uint32_t m);
void vlx_gf_free(vlx_gf *gf);

// ---- Buffers -------------------------------------------------------------

// Zero-filled storage of elem_size * count bytes; 0 or -1.
int vlx_ecc_buf_alloc(vlx_ecc_buf *buf, uint32_t elem_size, uint32_t count);
void vlx_ecc_buf_release(vlx_ecc_buf *buf);
// Called by the stages on their buffers when a run finishes; does nothing.
void vlx_ecc_buf_done(vlx_ecc_buf *buf);

// ---- Stages --------------------------------------------------------------

extern const vlx_ecc_stage vlx_ecc_stage_encode;
extern const vlx_ecc_stage vlx_ecc_stage_erased_mask;
extern const vlx_ecc_stage vlx_ecc_stage_syndromes;
extern const vlx_ecc_stage vlx_ecc_stage_hw_syndromes;
extern const vlx_ecc_stage vlx_ecc_stage_bm;
extern const vlx_ecc_stage vlx_ecc_stage_chien;
// Locator variants that no builder uses.
extern const vlx_ecc_stage vlx_ecc_stage_bm_pairs;
extern const vlx_ecc_stage vlx_ecc_stage_bm_full;
extern const vlx_ecc_stage vlx_ecc_stage_bm_reform;
extern const vlx_ecc_stage vlx_ecc_stage_bm_trace;

// The layout of the engine's bit order.
inline vlx_bch_layout vlx_ecc_engine_layout(const vlx_ecc_engine *e)
{
    return vlx_bch_layout{e->n, e->k, e->t, e->pad_bits, e->order_mask, e->codeword_offset, e->parity_offset};
}

// S_a of a codeword in the natural or the hardware order.
uint16_t vlx_ecc_syndrome_natural(const vlx_ecc_engine *e, uint32_t a, const uint8_t *buf);
uint16_t vlx_ecc_syndrome_hw_order(const vlx_ecc_engine *e, uint32_t a, const uint8_t *buf);
// Flips the buffer bit of a row in the engine's bit order and answers the
// bit's mask within its byte; 0 (and nothing flipped) for a row outside the
// codeword buffer.
uint8_t vlx_ecc_flip_bit(const vlx_ecc_engine *e, uint8_t *buf, uint32_t row);

// ---- Engines -------------------------------------------------------------

// First built-in code whose n, k and t each equal the asked value (0: any).
const vlx_bch_code *vlx_ecc_code_lookup(uint32_t n, uint32_t k, uint32_t t);

// The builders answer null when memory runs out. The hardware-order builders
// also refuse a code whose codeword is not a whole number of 64-bit words
// (its bits would fall outside the codeword buffer).
vlx_ecc_engine *vlx_ecc_engine_create(const vlx_bch_code *code);
vlx_ecc_engine *vlx_ecc_engine_create_mac(const vlx_bch_code *code);
vlx_ecc_engine *vlx_ecc_engine_create_raw(const vlx_bch_code *code);
vlx_ecc_engine *vlx_ecc_engine_create_plain(const vlx_bch_code *code);
// What the builders share: null-terminated stage lists.
vlx_ecc_engine *vlx_ecc_engine_build(const vlx_bch_code *code, bool hw_order, const vlx_ecc_stage *const *encode,
                                     const vlx_ecc_stage *const *decode);

// in and out hold (n + pad + 7) / 8 bytes, the data in the first (k + 7) / 8;
// they may be the same buffer. 0, or -2 for a null engine.
int vlx_ecc_engine_encode(vlx_ecc_engine *e, const uint8_t *in, uint8_t *out);
// in: the codeword (or, for an engine that reads hardware syndromes, the t
// packed odd syndromes). positions: t entries, preset by the caller to
// 0xFFFF, receiving the buffer bit of each corrected bit; nothing is
// corrected here. Answers the count, 0 when clean, -1 when uncorrectable,
// -2 for a null engine.
int vlx_ecc_engine_check(vlx_ecc_engine *e, const uint8_t *in, uint16_t *positions);
void vlx_ecc_engine_free(vlx_ecc_engine *e);

// Byte size of a codeword of the engine's code.
inline uint32_t vlx_ecc_engine_codeword_bytes(const vlx_ecc_engine *e)
{
    return vlx_bch_codeword_bytes(e->n, e->pad_bits);
}
