// The engine object, its registry of codes and the stage-chain framework.
#include "engine/vlx_ecc.h"

#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// The engine clock; stage timing is not measured on this system.
uint64_t ecc_clock()
{
    // A constant clock makes both readings in run_chain equal, so a slot's elapsed is 0 after each
    // run.
    return 0;
}

// Frees the first count slots in build order and zeroes each one, which leaves no stale function
// pointer or buffer behind.
void free_chain(vlx_ecc_slot *slots, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        vlx_ecc_slot &s = slots[i];
        if (s.free)
            s.free(&s.priv);
        vlx_ecc_buf_release(&s.output);
        kvlx_memset(&s, 0, sizeof(s));
    }
}

// Fills the slots from a null-terminated descriptor list; answers the
// number of slots built, or -1 (the slots built so far stay counted in
// *count for the cleanup).
int build_chain(vlx_ecc_engine *e, const vlx_ecc_stage *const *list, vlx_ecc_slot *slots, int32_t *count)
{
    *count = 0;
    if (!list)
        return 0;
    for (int i = 0; list[i]; i++) {
        const vlx_ecc_stage *d = list[i];
        // The length check comes first, so a sixth descriptor is refused before slots[5] is
        // touched. A refused descriptor is not counted, because its slot holds nothing to free.
        if (i >= VLX_ECC_MAX_STAGES || !d->init || !d->run || !d->free)
            return -1;
        vlx_ecc_slot &s = slots[i];
        kvlx_memset(&s, 0, sizeof(s));
        s.init = d->init;
        s.run = d->run;
        s.free = d->free;
        // This points into the slot array inside the engine, so a built engine must stay at its
        // address; a byte copy would still read the original's buffers.
        s.input = i > 0 ? &slots[i - 1].output : nullptr;
        if (s.init(e, &s.priv, &s.output) < 0) {
            // Whatever init kept is released with the slot.
            (*count)++;
            return -1;
        }
        (*count)++;
    }
    return *count;
}

// Each stage runs even after an earlier one answered nonzero, and only the last stage's result is
// returned. With no slots it answers 0 and leaves out untouched.
int run_chain(vlx_ecc_engine *e, vlx_ecc_slot *slots, int32_t count, vlx_ecc_buf *in, vlx_ecc_buf *out)
{
    int result = 0;
    for (int32_t i = 0; i < count; i++) {
        vlx_ecc_slot &s = slots[i];
        if (!s.run)
            continue;
        // The first stage reads the caller's buffer and the last writes to the caller's, so the
        // last slot's own output is bypassed. A one-stage chain works directly from in to out.
        vlx_ecc_buf *src = i == 0 ? in : s.input;
        vlx_ecc_buf *dst = i == count - 1 ? out : &s.output;
        uint64_t start = ecc_clock();
        result = s.run(e, &s.priv, src, dst);
        s.elapsed = ecc_clock() - start;
    }
    return result;
}

const vlx_ecc_stage *const hw_encode[] = {&vlx_ecc_stage_encode, &vlx_ecc_stage_erased_mask, nullptr};
const vlx_ecc_stage *const raw_encode[] = {&vlx_ecc_stage_encode, nullptr};
const vlx_ecc_stage *const codeword_decode_masked[] = {&vlx_ecc_stage_erased_mask, &vlx_ecc_stage_syndromes,
                                                       &vlx_ecc_stage_bm, &vlx_ecc_stage_chien, nullptr};
const vlx_ecc_stage *const codeword_decode[] = {&vlx_ecc_stage_syndromes, &vlx_ecc_stage_bm, &vlx_ecc_stage_chien,
                                                nullptr};
const vlx_ecc_stage *const syndrome_decode[] = {&vlx_ecc_stage_hw_syndromes, &vlx_ecc_stage_bm, &vlx_ecc_stage_chien,
                                                nullptr};

// The hardware-order engine reads codewords only for the older LEB-map code.
const vlx_ecc_stage *const *hw_decode_for(const vlx_bch_code *code)
{
    // Compares values, not addresses, so a copy of the record selects the same chain.
    if (code->n == vlx_bch_1913_1792.n && code->k == vlx_bch_1913_1792.k && code->t == vlx_bch_1913_1792.t)
        return codeword_decode_masked;
    return syndrome_decode;
}

} // namespace

int vlx_ecc_buf_alloc(vlx_ecc_buf *buf, uint32_t elem_size, uint32_t count)
{
    // The cast widens before multiplying, so the product is not cut to 32 bits where size_t is 64
    // bits wide.
    size_t bytes = (size_t)elem_size * count;
    buf->data = nullptr;
    buf->elem_size = elem_size;
    buf->count = count;
    // An empty buffer counts as success with null data, which the release accepts.
    if (bytes == 0)
        return 0;
    buf->data = kvlx_vmalloc(bytes);
    if (!buf->data) {
        buf->count = 0;
        return -1;
    }
    kvlx_memset(buf->data, 0, bytes);
    return 0;
}

// The size handed to kvlx_vfree is recomputed from elem_size and count, so neither may change
// while the storage is held. A second release does nothing, since data is null by then.
void vlx_ecc_buf_release(vlx_ecc_buf *buf)
{
    if (buf->data)
        kvlx_vfree(buf->data, (size_t)buf->elem_size * buf->count);
    buf->data = nullptr;
    buf->count = 0;
}

void vlx_ecc_buf_done(vlx_ecc_buf *)
{
}

int vlx_gf_init(vlx_gf *gf, uint32_t prim_poly, uint32_t m)
{
    kvlx_memset(gf, 0, sizeof(*gf));
    // Table entries are int16_t: with m = 15 the largest element is 32767, which just fits, while
    // m = 16 would need 65535.
    if (m == 0 || m > 15)
        return -1;
    const uint32_t bytes = (1u << m) * sizeof(int16_t);
    // Must be set before the allocations, because vlx_gf_free derives the table size from m when
    // only one of them succeeds.
    gf->m = m;
    gf->prim_poly = prim_poly;
    gf->log = (int16_t *)kvlx_vmalloc(bytes);
    gf->antilog = (int16_t *)kvlx_vmalloc(bytes);
    if (!gf->log || !gf->antilog) {
        vlx_gf_free(gf);
        return -1;
    }
    gf->log_size = bytes;
    gf->antilog_size = bytes;
    vlx_gf_fill(gf);
    return 0;
}

void vlx_gf_free(vlx_gf *gf)
{
    const uint32_t bytes = gf->m ? (1u << gf->m) * (uint32_t)sizeof(int16_t) : 0;
    if (gf->log)
        kvlx_vfree(gf->log, bytes);
    if (gf->antilog)
        kvlx_vfree(gf->antilog, bytes);
    gf->log = gf->antilog = nullptr;
    gf->log_size = gf->antilog_size = 0;
}

// Reads buf in natural order whatever order the engine was built for.
uint16_t vlx_ecc_syndrome_natural(const vlx_ecc_engine *e, uint32_t a, const uint8_t *buf)
{
    vlx_bch_layout l = vlx_ecc_engine_layout(e);
    return vlx_bch_syndrome_natural(e->gf, &l, a, buf);
}

// Needs an engine built for the hardware order, since the mask and offset come from it and are
// both zero otherwise.
uint16_t vlx_ecc_syndrome_hw_order(const vlx_ecc_engine *e, uint32_t a, const uint8_t *buf)
{
    vlx_bch_layout l = vlx_ecc_engine_layout(e);
    return vlx_bch_syndrome_hw_order(e->gf, &l, a, buf);
}

uint8_t vlx_ecc_flip_bit(const vlx_ecc_engine *e, uint8_t *buf, uint32_t row)
{
    vlx_bch_layout l = vlx_ecc_engine_layout(e);
    uint32_t bit = vlx_bch_row_bit(&l, row);
    // Unsigned wraparound lets one comparison catch bad rows. With a 128-bit hardware-order
    // codeword the offset is -128: row 0 maps to bit 64, row 64 to bit 0, and row 128 wraps to
    // 0xFFFFFFC0 and is refused.
    if (bit >= vlx_ecc_engine_codeword_bytes(e) * 8)
        return 0;
    uint8_t mask = (uint8_t)(1u << (bit & 7));
    buf[bit >> 3] ^= mask;
    return mask;
}

const vlx_bch_code *vlx_ecc_code_lookup(uint32_t n, uint32_t k, uint32_t t)
{
    for (const vlx_bch_code *c : vlx_bch_registry) {
        if ((n == 0 || c->n == n) && (k == 0 || c->k == k) && (t == 0 || c->t == t))
            return c;
    }
    return nullptr;
}

vlx_ecc_engine *vlx_ecc_engine_build(const vlx_bch_code *code, bool hw_order, const vlx_ecc_stage *const *encode,
                                     const vlx_ecc_stage *const *decode)
{
    // Testing k >= n first keeps n - k from wrapping below zero. 516 is the capacity of the
    // exponents array.
    if (!code || code->k >= code->n || code->t == 0 || code->terms == 0 || code->terms > 516 ||
        code->n - code->k > VLX_BCH_MAX_PARITY_BITS)
        return nullptr;
    if (hw_order && !vlx_bch_hw_order_fits(code->n, code->k, code->pad_bits))
        return nullptr;
    const uint32_t m = vlx_bch_field_degree(code->n);
    vlx_ecc_engine *e = (vlx_ecc_engine *)kvlx_vmalloc(sizeof(vlx_ecc_engine));
    if (!e)
        return nullptr;
    // Zeroed pointers and counts of -1 let vlx_ecc_engine_free clean up from any later failure.
    kvlx_memset(e, 0, sizeof(*e));
    e->encode_count = -1;
    e->decode_count = -1;
    e->gf = (vlx_gf *)kvlx_vmalloc(sizeof(vlx_gf));
    if (!e->gf || vlx_gf_init(e->gf, code->prim_poly, m) < 0) {
        vlx_ecc_engine_free(e);
        return nullptr;
    }
    e->n = code->n;
    e->k = code->k;
    e->t = code->t;
    e->pad_bits = code->pad_bits;
    // For n = 15351 the degree m is 14, so this gives 16384 - 15351 = 1033.
    e->shortening = (1u << m) - code->n;
    e->word_bits = 64;
    vlx_bch_layout l = vlx_bch_layout_make(code->n, code->k, code->t, code->pad_bits, hw_order);
    e->order_mask = l.order_mask;
    e->codeword_offset = l.codeword_offset;
    e->parity_offset = l.parity_offset;
    if (vlx_ecc_buf_alloc(&e->generator, 1, vlx_bch_parity_bytes(code->n, code->k, code->pad_bits)) < 0) {
        vlx_ecc_engine_free(e);
        return nullptr;
    }
    uint8_t *g = (uint8_t *)e->generator.data;
    // Stops before the last exponent, the degree n - k, because the register implies that term.
    // With 128 parity bits and no padding, bit 128 would fall past the 16-byte buffer.
    for (uint32_t i = 0; i + 1 < code->terms; i++)
        g[code->exponents[i] >> 3] |= (uint8_t)(1u << (code->exponents[i] & 7));
    // The fill reads the generator bitmap, so that must be complete by now. It also fails for
    // fewer than 16 parity bits, which refuses such a code here.
    if (vlx_ecc_buf_alloc(&e->remainder, 8, vlx_bch_rem_table_bytes(code->n - code->k) / 8) < 0 ||
        !vlx_bch_rem_table_fill(&l, g, (uint64_t *)e->remainder.data)) {
        vlx_ecc_engine_free(e);
        return nullptr;
    }
    int32_t built = 0;
    int r = build_chain(e, encode, e->encode, &built);
    // Stored before r is tested, so a half-built chain is still released by vlx_ecc_engine_free.
    e->encode_count = built;
    if (r < 0) {
        vlx_ecc_engine_free(e);
        return nullptr;
    }
    r = build_chain(e, decode, e->decode, &built);
    e->decode_count = built;
    if (r < 0) {
        vlx_ecc_engine_free(e);
        return nullptr;
    }
    return e;
}

vlx_ecc_engine *vlx_ecc_engine_create(const vlx_bch_code *code)
{
    // The null test is needed here because hw_decode_for dereferences code before the builder
    // could refuse it.
    return code ? vlx_ecc_engine_build(code, true, hw_encode, hw_decode_for(code)) : nullptr;
}

vlx_ecc_engine *vlx_ecc_engine_create_raw(const vlx_bch_code *code)
{
    return code ? vlx_ecc_engine_build(code, true, raw_encode, hw_decode_for(code)) : nullptr;
}

vlx_ecc_engine *vlx_ecc_engine_create_mac(const vlx_bch_code *code)
{
    return vlx_ecc_engine_build(code, false, hw_encode, codeword_decode_masked);
}

vlx_ecc_engine *vlx_ecc_engine_create_plain(const vlx_bch_code *code)
{
    return vlx_ecc_engine_build(code, false, raw_encode, codeword_decode);
}

int vlx_ecc_engine_encode(vlx_ecc_engine *e, const uint8_t *in, uint8_t *out)
{
    if (!e)
        return -2;
    const uint32_t bytes = vlx_ecc_engine_codeword_bytes(e);
    vlx_ecc_buf src{(void *)in, 1, bytes};
    vlx_ecc_buf dst{out, 1, bytes};
    return run_chain(e, e->encode, e->encode_count, &src, &dst);
}

int vlx_ecc_engine_check(vlx_ecc_engine *e, const uint8_t *in, uint16_t *positions)
{
    if (!e)
        return -2;
    // The count is the codeword size for every decode chain, even one whose input is packed
    // syndromes.
    vlx_ecc_buf src{(void *)in, 1, vlx_ecc_engine_codeword_bytes(e)};
    vlx_ecc_buf dst{positions, 2, e->t};
    return run_chain(e, e->decode, e->decode_count, &src, &dst);
}

void vlx_ecc_engine_free(vlx_ecc_engine *e)
{
    if (!e)
        return;
    // Counts of -1 (not built) and 0 (empty list) both mean there are no slots to free.
    if (e->encode_count > 0)
        free_chain(e->encode, e->encode_count);
    if (e->decode_count > 0)
        free_chain(e->decode, e->decode_count);
    e->encode_count = e->decode_count = -1;
    if (e->gf) {
        vlx_gf_free(e->gf);
        kvlx_vfree(e->gf, sizeof(vlx_gf));
    }
    vlx_ecc_buf_release(&e->generator);
    vlx_ecc_buf_release(&e->remainder);
    kvlx_vfree(e, sizeof(*e));
}
