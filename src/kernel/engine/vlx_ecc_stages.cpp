// The stages of the software BCH engines: encoder, erased-page mask,
// syndromes, the error-locator variants and the root search.
#include "engine/vlx_ecc.h"

#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// ---- Private state: a table of scratch buffers -----------------------------

struct buf_shape {
    uint32_t elem_size;
    uint32_t count;
};

vlx_ecc_buf *priv_bufs(vlx_ecc_priv *priv)
{
    return (vlx_ecc_buf *)priv->ptr;
}

void priv_free(vlx_ecc_priv *priv)
{
    vlx_ecc_buf *bufs = priv_bufs(priv);
    if (bufs) {
        const uint32_t count = priv->size / (uint32_t)sizeof(vlx_ecc_buf);
        for (uint32_t i = 0; i < count; i++)
            vlx_ecc_buf_release(&bufs[i]);
        kvlx_vfree(bufs, priv->size);
    }
    priv->ptr = nullptr;
    priv->size = 0;
}

int priv_alloc(vlx_ecc_priv *priv, const buf_shape *shapes, uint32_t count)
{
    priv->ptr = nullptr;
    priv->size = 0;
    if (count == 0)
        return 0;
    const uint32_t size = count * (uint32_t)sizeof(vlx_ecc_buf);
    vlx_ecc_buf *bufs = (vlx_ecc_buf *)kvlx_vmalloc(size);
    if (!bufs)
        return -1;
    kvlx_memset(bufs, 0, size);
    priv->ptr = bufs;
    priv->size = size;
    for (uint32_t i = 0; i < count; i++) {
        if (vlx_ecc_buf_alloc(&bufs[i], shapes[i].elem_size, shapes[i].count) < 0) {
            priv_free(priv);
            return -1;
        }
    }
    return 0;
}

// Allocates the output buffer and the private buffers; on failure releases
// both and answers -1.
int stage_alloc(vlx_ecc_priv *priv, const buf_shape *shapes, uint32_t count, vlx_ecc_buf *out, buf_shape out_shape)
{
    if (out_shape.count == 0) {
        out->data = nullptr;
        out->elem_size = out_shape.elem_size;
        out->count = 0;
    } else if (vlx_ecc_buf_alloc(out, out_shape.elem_size, out_shape.count) < 0) {
        return -1;
    }
    if (priv_alloc(priv, shapes, count) < 0) {
        vlx_ecc_buf_release(out);
        return -1;
    }
    return 0;
}

uint32_t cw_bytes(const vlx_ecc_engine *e)
{
    return vlx_bch_codeword_bytes(e->n, e->pad_bits);
}

uint32_t par_bytes(const vlx_ecc_engine *e)
{
    return vlx_bch_parity_bytes(e->n, e->k, e->pad_bits);
}

uint8_t *bytes_of(vlx_ecc_buf *b)
{
    return (uint8_t *)b->data;
}

uint16_t *words_of(vlx_ecc_buf *b)
{
    return (uint16_t *)b->data;
}

// ---- Encoder ---------------------------------------------------------------

void encode_into(const vlx_ecc_engine *e, const uint8_t *in, uint8_t *out)
{
    const uint32_t data = vlx_bch_data_bytes(e->k);
    if (in != out)
        kvlx_memcpy(out, in, data);
    kvlx_memset(out + data, 0, par_bytes(e));
    vlx_bch_layout l = vlx_ecc_engine_layout(e);
    vlx_bch_encode_table(&l, (const uint64_t *)e->remainder.data, out);
}

int encode_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    return stage_alloc(priv, nullptr, 0, out, {1, cw_bytes(e)});
}

int encode_run(vlx_ecc_engine *e, vlx_ecc_priv *, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    encode_into(e, bytes_of(in), bytes_of(out));
    vlx_ecc_buf_done(in);
    vlx_ecc_buf_done(out);
    return 0;
}

// ---- Erased-page mask --------------------------------------------------------
// XORed into the parity so that all-ones data encode as all-ones bytes, pad
// bits included: an erased page reads as a valid codeword.

int mask_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    const buf_shape shapes[] = {{1, par_bytes(e)}};
    if (stage_alloc(priv, shapes, 1, out, {1, cw_bytes(e)}) < 0)
        return -1;
    uint8_t *scratch = bytes_of(out);
    kvlx_memset(scratch, 0xFF, vlx_bch_data_bytes(e->k));
    encode_into(e, scratch, scratch);
    uint8_t *mask = bytes_of(&priv_bufs(priv)[0]);
    const uint8_t *parity = scratch + vlx_bch_data_bytes(e->k);
    for (uint32_t i = 0; i < par_bytes(e); i++)
        mask[i] = (uint8_t)~parity[i];
    kvlx_memset(scratch, 0, cw_bytes(e));
    return 0;
}

int mask_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    uint8_t *dst = bytes_of(out);
    if (in->data != out->data)
        kvlx_memcpy(dst, in->data, cw_bytes(e));
    const uint8_t *mask = bytes_of(&priv_bufs(priv)[0]);
    uint8_t *parity = dst + vlx_bch_data_bytes(e->k);
    for (uint32_t i = 0; i < par_bytes(e); i++)
        parity[i] ^= mask[i];
    vlx_ecc_buf_done(in);
    vlx_ecc_buf_done(out);
    return 0;
}

// ---- Syndromes ---------------------------------------------------------------

int syndromes_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    return stage_alloc(priv, nullptr, 0, out, {2, 2 * e->t});
}

int syndromes_run(vlx_ecc_engine *e, vlx_ecc_priv *, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    vlx_bch_layout l = vlx_ecc_engine_layout(e);
    // Most words read clean: a multiple of g(x) has every syndrome zero, and
    // the remainder costs a table step per byte against t field steps per
    // set bit.
    if (vlx_bch_is_codeword(&l, (const uint64_t *)e->remainder.data, bytes_of(in)))
        kvlx_memset(out->data, 0, 2 * e->t * sizeof(uint16_t));
    else
        vlx_bch_syndromes(e->gf, &l, bytes_of(in), words_of(out));
    vlx_ecc_buf_done(in);
    vlx_ecc_buf_done(out);
    return 0;
}

int hw_syndromes_run(vlx_ecc_engine *e, vlx_ecc_priv *, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    vlx_bch_unpack_syndromes(e->gf, e->t, bytes_of(in), words_of(out));
    vlx_ecc_buf_done(in);
    vlx_ecc_buf_done(out);
    return 0;
}

// ---- Error locator -------------------------------------------------------------

int bm_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    const uint32_t len = 2 * e->t + 3;
    const buf_shape shapes[] = {{2, len}, {2, len}, {2, len}};
    return stage_alloc(priv, shapes, 3, out, {2, e->t + 1});
}

int bm_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    vlx_ecc_buf *b = priv_bufs(priv);
    uint16_t *sigma = words_of(&b[0]);
    const uint16_t *syn = words_of(in);
    uint16_t any = 0;
    for (uint32_t i = 0; i < 2 * e->t; i++)
        any |= syn[i];
    if (any == 0) {
        // What the recursion leaves for zero syndromes: sigma = 1.
        kvlx_memset(sigma, 0, (e->t + 1) * sizeof(uint16_t));
        sigma[0] = 1;
        kvlx_memcpy(out->data, sigma, (e->t + 1) * sizeof(uint16_t));
        return 0;
    }
    vlx_bch_locator(e->gf, e->t, syn, sigma, words_of(&b[1]), words_of(&b[2]));
    kvlx_memcpy(out->data, sigma, (e->t + 1) * sizeof(uint16_t));
    return 0;
}

// One step of the general inversionless recursion on syndrome number s
// (1-based): sigma' = gamma sigma + delta x lambda.
void ibm_step(const vlx_gf *gf, uint32_t t, const uint16_t *syn, uint32_t s, uint16_t *cur, uint16_t *nxt,
              uint16_t *lam, uint16_t *gamma, int16_t *kc)
{
    uint16_t delta = 0;
    for (uint32_t j = 0; j <= t && j < s; j++)
        delta ^= vlx_gf_mul(gf, cur[j], syn[s - 1 - j]);
    for (uint32_t j = 0; j <= t; j++)
        nxt[j] = (uint16_t)(vlx_gf_mul(gf, *gamma, cur[j]) ^ (j ? vlx_gf_mul(gf, delta, lam[j - 1]) : 0));
    if (delta != 0 && *kc >= 0) {
        for (uint32_t j = 0; j <= t; j++)
            lam[j] = cur[j];
        *gamma = delta;
        *kc = (int16_t)(-*kc - 1);
    } else {
        for (uint32_t j = t; j > 0; j--)
            lam[j] = lam[j - 1];
        lam[0] = 0;
        *kc = (int16_t)(*kc + 1);
    }
    for (uint32_t j = 0; j <= t; j++)
        cur[j] = nxt[j];
}

int ibm_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out, bool pairs)
{
    vlx_ecc_buf *b = priv_bufs(priv);
    const uint32_t t = e->t;
    uint16_t *cur = words_of(&b[0]);
    uint16_t *nxt = words_of(&b[1]);
    uint16_t *lam = words_of(&b[2]);
    for (uint32_t j = 0; j <= t; j++)
        cur[j] = lam[j] = 0;
    cur[0] = lam[0] = 1;
    uint16_t gamma = 1;
    int16_t kc = 0;
    if (pairs) {
        for (uint32_t r = 0; r < t; r++) {
            ibm_step(e->gf, t, words_of(in), 2 * r + 1, cur, nxt, lam, &gamma, &kc);
            ibm_step(e->gf, t, words_of(in), 2 * r + 2, cur, nxt, lam, &gamma, &kc);
        }
    } else {
        for (uint32_t s = 1; s <= 2 * t; s++)
            ibm_step(e->gf, t, words_of(in), s, cur, nxt, lam, &gamma, &kc);
    }
    kvlx_memcpy(out->data, cur, (t + 1) * sizeof(uint16_t));
    return 0;
}

int bm_pairs_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    return ibm_run(e, priv, in, out, true);
}

int bm_full_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    return ibm_run(e, priv, in, out, false);
}

// Reformulated inversionless recursion: one register file delta_0 .. delta_3t
// starts as the syndromes with a one at the top; theta follows it. After 2t
// steps registers t .. 2t hold the locator.
int reform_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    const uint32_t regs = 3 * e->t + 2;
    const buf_shape shapes[] = {{2, regs}, {2, regs}, {2, regs}};
    return stage_alloc(priv, shapes, 3, out, {2, e->t + 1});
}

struct reform_state {
    uint16_t *delta;
    uint16_t *theta;
    uint16_t *next;
    uint32_t top; // index of the highest register
    uint16_t gamma;
    int16_t kc;
};

void reform_start(reform_state *s, vlx_ecc_priv *priv, const uint16_t *syn, uint32_t t, uint32_t top)
{
    vlx_ecc_buf *b = priv_bufs(priv);
    s->delta = words_of(&b[0]);
    s->theta = words_of(&b[1]);
    s->next = words_of(&b[2]);
    s->top = top;
    s->gamma = 1;
    s->kc = 0;
    for (uint32_t i = 0; i <= top + 1; i++)
        s->delta[i] = s->theta[i] = s->next[i] = 0;
    for (uint32_t i = 0; i < 2 * t; i++)
        s->delta[i] = s->theta[i] = syn[i];
    s->delta[top] = s->theta[top] = 1;
}

// delta_i' = gamma delta_(i+1) + delta_0 theta_i; theta and gamma follow
// the discrepancy delta_0 as in the plain recursion.
void reform_step(const vlx_gf *gf, reform_state *s, bool trace, uint32_t r)
{
    const uint16_t d0 = s->delta[0];
    for (uint32_t i = 0; i <= s->top; i++) {
        uint16_t a = s->delta[i + 1];
        uint16_t p1 = vlx_gf_mul(gf, s->gamma, a);
        uint16_t p2 = vlx_gf_mul(gf, d0, s->theta[i]);
        s->next[i] = (uint16_t)(p1 ^ p2);
        if (trace) {
            kvlx_print("d[%d](%d) = g(%d) * d[%2d](%d) + d[0](%d) * t[%d](%d) = ", (int)i, (int)r + 1, (int)r, (int)i + 1,
                       (int)r, (int)r, (int)i, (int)r);
            kvlx_print("%04x * %04x + %04x * %04x = ", s->gamma, a, d0, s->theta[i]);
            kvlx_print("%04x\n", s->next[i]);
        }
    }
    if (d0 != 0 && s->kc >= 0) {
        for (uint32_t i = 0; i <= s->top; i++)
            s->theta[i] = s->delta[i + 1];
        s->gamma = d0;
        s->kc = (int16_t)(-s->kc - 1);
    } else {
        s->kc = (int16_t)(s->kc + 1);
    }
    for (uint32_t i = 0; i <= s->top; i++)
        s->delta[i] = s->next[i];
}

int reform_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    const uint32_t t = e->t;
    reform_state s;
    reform_start(&s, priv, words_of(in), t, 3 * t);
    for (uint32_t r = 0; r < 2 * t; r++)
        reform_step(e->gf, &s, false, r);
    kvlx_memcpy(out->data, s.delta + t, (t + 1) * sizeof(uint16_t));
    return 0;
}

// The traced variant is the reformulated recursion folded for binary codes,
// where every second discrepancy is zero: each of its t iterations takes two
// steps at once, so the register files shift by two. The discrepancy part
// sits in registers 0 .. p - 1 and the locator right above it from p = 2t - 2r
// (iteration r), with no gap between them; that needs 2t + 2 registers, and
// after t iterations the locator is in registers 0 .. t. Without the gap the
// two theta registers just below the next iteration's locator part would
// hold discrepancy values where the locator wants the zero low coefficients
// of x * sigma or x^2 * lambda, so they are cleared after every update.
int trace_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    const uint32_t regs = 2 * e->t + 2;
    const buf_shape shapes[] = {{2, regs}, {2, regs}, {2, regs}};
    return stage_alloc(priv, shapes, 3, out, {2, e->t + 1});
}

int trace_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    const vlx_gf *gf = e->gf;
    const uint32_t t = e->t;
    const uint32_t top = 2 * t + 1; // highest register
    const uint16_t *syn = words_of(in);
    vlx_ecc_buf *b = priv_bufs(priv);
    uint16_t *delta = words_of(&b[0]);
    uint16_t *theta = words_of(&b[1]);
    uint16_t *next = words_of(&b[2]);
    for (uint32_t i = 0; i < 2 * t; i++)
        kvlx_print("s%d = E(0x%04x)\n", (int)i + 1, syn[i]);
    // delta: the syndromes, then sigma = 1 at register 2t. theta: the
    // syndromes from S_2 as lambda's discrepancy part, then lambda = 1 one
    // register above its part's start 2t - 2.
    for (uint32_t i = 0; i <= top; i++)
        delta[i] = theta[i] = next[i] = 0;
    for (uint32_t i = 0; i < 2 * t; i++)
        delta[i] = syn[i];
    for (uint32_t i = 0; i + 2 < 2 * t; i++)
        theta[i] = syn[i + 1];
    delta[2 * t] = 1;
    theta[2 * t - 1] = 1;
    uint16_t gamma = 1;
    int16_t kc = 0;
    for (uint32_t r = 0; r < t; r++) {
        kvlx_print("r    = %d\n", (int)r);
        kvlx_print("g(%d) = %04x\n", (int)r, gamma);
        kvlx_print("k(%d) = %d\n\n", (int)r, kc);
        for (uint32_t i = 0; i <= top; i++)
            kvlx_print("d[%2d](%d) = %04x\n", (int)i, (int)r, delta[i]);
        for (uint32_t i = 0; i <= top; i++)
            kvlx_print("t[%d](%d) = %04x\n", (int)i, (int)r, theta[i]);
        const uint16_t d0 = delta[0];
        for (uint32_t i = 0; i + 2 <= top; i++) {
            uint16_t a = delta[i + 2];
            uint16_t p1 = vlx_gf_mul(gf, gamma, a);
            uint16_t p2 = vlx_gf_mul(gf, d0, theta[i]);
            next[i] = (uint16_t)(p1 ^ p2);
            kvlx_print("d[%d](%d) = g(%d) * d[%2d](%d) + d[0](%d) * t[%d](%d) = ", (int)i, (int)r + 1, (int)r,
                       (int)i + 2, (int)r, (int)r, (int)i, (int)r);
            kvlx_print("%04x * %04x + %04x * %04x = ", gamma, a, d0, theta[i]);
            kvlx_print("%04x\n", next[i]);
        }
        next[top - 1] = next[top] = 0;
        if (d0 != 0 && kc >= 0) {
            for (uint32_t i = 0; i + 2 <= top; i++)
                theta[i] = delta[i + 2];
            theta[top - 1] = theta[top] = 0;
            gamma = d0;
            kc = (int16_t)-kc;
        } else {
            kc = (int16_t)(kc + 2);
        }
        // The next iteration's lambda part starts at 2t - 2r - 4.
        const int32_t start = (int32_t)(2 * t) - 2 * (int32_t)r - 4;
        for (int32_t i = start; i < start + 2; i++)
            if (i >= 0)
                theta[i] = 0;
        for (uint32_t i = 0; i <= top; i++)
            delta[i] = next[i];
        kvlx_print("--------------------------------------------------------------------------------\n");
    }
    kvlx_memcpy(out->data, delta, (t + 1) * sizeof(uint16_t));
    return 0;
}

// ---- Root search ---------------------------------------------------------------

int chien_init(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *out)
{
    const buf_shape shapes[] = {{4, 2 * e->t + 1}};
    // The output is the caller's positions array.
    return stage_alloc(priv, shapes, 1, out, {2, 0});
}

int chien_run(vlx_ecc_engine *e, vlx_ecc_priv *priv, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    vlx_bch_layout l = vlx_ecc_engine_layout(e);
    int32_t *logs = (int32_t *)priv_bufs(priv)[0].data;
    return vlx_bch_roots(e->gf, &l, words_of(in), logs, words_of(out), out->count);
}

} // namespace

const vlx_ecc_stage vlx_ecc_stage_encode = {{}, encode_init, encode_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_erased_mask = {{}, mask_init, mask_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_syndromes = {{}, syndromes_init, syndromes_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_hw_syndromes = {{}, syndromes_init, hw_syndromes_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_bm = {{}, bm_init, bm_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_chien = {{}, chien_init, chien_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_bm_pairs = {{}, bm_init, bm_pairs_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_bm_full = {{}, bm_init, bm_full_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_bm_reform = {{}, reform_init, reform_run, priv_free};
const vlx_ecc_stage vlx_ecc_stage_bm_trace = {{}, trace_init, trace_run, priv_free};
