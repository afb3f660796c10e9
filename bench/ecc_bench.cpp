// Throughput of the software BCH engines: the data code of the older LEB-map
// layout (vlx_bch_1913_1792, hardware bit order) and the MAC header code
// (vlx_bch_289_64, natural order), clean and with the most errors the code
// corrects.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "engine/vlx_ecc.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

// Owns the engine and frees it on destruction, so it must not be copied. The buffer is sized from
// the engine for one whole codeword.
struct bench_engine {
    vlx_ecc_engine *e;
    std::vector<uint8_t> codeword;
    explicit bench_engine(vlx_ecc_engine *engine) : e(engine), codeword(vlx_ecc_engine_codeword_bytes(engine), 0) {}
    ~bench_engine() { vlx_ecc_engine_free(e); }
};

// The benchmarks' first argument ends up here: 0 picks the data code, 1 the MAC header code.
vlx_ecc_engine *make(bool mac)
{
    return mac ? vlx_ecc_engine_create_mac(&vlx_bch_289_64) : vlx_ecc_engine_create(&vlx_bch_1913_1792);
}

// A valid codeword as the media carry it: for the MAC engine its own
// encoder; for the hardware order, data laid out by rows with the parity of
// the same coefficients and the erased-page mask applied.
std::vector<uint8_t> codeword(vlx_ecc_engine *e, std::mt19937 &rng)
{
    std::vector<uint8_t> cw(vlx_ecc_engine_codeword_bytes(e), 0);
    // With no order mask, random data bytes and the engine's own encoder, working in place, are
    // enough.
    if (!e->order_mask) {
        for (uint32_t i = 0; i < vlx_bch_data_bytes(e->k); i++)
            cw[i] = (uint8_t)rng();
        vlx_ecc_engine_encode(e, cw.data(), cw.data());
        return cw;
    }
    const vlx_bch_layout hw = vlx_ecc_engine_layout(e);
    // Same code parameters as the engine's, but in natural order, so that the parity can be
    // computed in `nbuf` and then carried over bit by bit.
    const vlx_bch_layout nat = vlx_bch_layout_make(e->n, e->k, e->t, e->pad_bits, false);
    std::vector<uint8_t> nbuf(cw.size(), 0);
    // Each random data bit is set in both buffers. Bit b of the natural one stands for exponent n
    // - k + b, so for 1913/1792 bit 0 is exponent 121.
    for (uint32_t b = 0; b < e->k; b++) {
        if (rng() & 1) {
            vlx_bch_flip(nbuf.data(), b);
            vlx_bch_flip(cw.data(), vlx_bch_exponent_bit(&hw, e->n - e->k + b));
        }
    }
    vlx_bch_encode_register(&nat, (const uint8_t *)e->generator.data, nbuf.data());
    // Parity bit j follows the k data bits in the natural buffer and belongs to exponent j: for
    // 1913/1792, bit 1792 goes where the hardware layout puts exponent 0.
    for (uint32_t j = 0; j < e->n - e->k; j++)
        if (vlx_bch_get_bit(nbuf.data(), e->k + j))
            vlx_bch_flip(cw.data(), vlx_bch_exponent_bit(&hw, j));
    const uint8_t *mask = (const uint8_t *)((vlx_ecc_buf *)e->decode[0].priv.ptr)[0].data;
    for (uint32_t i = 0; i < vlx_bch_parity_bytes(e->n, e->k, e->pad_bits); i++)
        cw[vlx_bch_data_bytes(e->k) + i] ^= mask[i];
    return cw;
}

void BM_Encode(benchmark::State &state)
{
    bench_engine be(make(state.range(0) != 0));
    std::mt19937 rng(1);
    for (auto &b : be.codeword)
        b = (uint8_t)rng();
    for (auto _ : state) {
        vlx_ecc_engine_encode(be.e, be.codeword.data(), be.codeword.data());
        benchmark::DoNotOptimize(be.codeword.data());
    }
    // Counts data bytes alone, whereas BM_Check counts the whole codeword, so the two throughputs
    // have different bases.
    state.SetBytesProcessed((int64_t)state.iterations() * vlx_bch_data_bytes(be.e->k));
    state.SetLabel(state.range(0) ? "mac 289/64" : "data 1913/1792");
}

void BM_Check(benchmark::State &state)
{
    bench_engine be(make(state.range(0) != 0));
    std::mt19937 rng(2);
    std::vector<uint8_t> cw = codeword(be.e, rng);
    const uint32_t errors = state.range(1) ? be.e->t : 0;
    const vlx_bch_layout l = vlx_ecc_engine_layout(be.e);
    // A set keeps the positions distinct: a bit flipped twice would be restored and leave fewer
    // errors than `errors`. Drawing exponents below n and mapping them through the layout puts
    // each flip on a code bit.
    std::set<uint32_t> bits;
    while (bits.size() < errors)
        bits.insert(vlx_bch_exponent_bit(&l, rng() % be.e->n));
    for (uint32_t b : bits)
        vlx_bch_flip(cw.data(), b);
    std::vector<uint16_t> pos(be.e->t);
    for (auto _ : state) {
        // Clears the positions of the previous pass. This small cost is part of the timed figure.
        std::fill(pos.begin(), pos.end(), 0xFFFF);
        int r = vlx_ecc_engine_check(be.e, cw.data(), pos.data());
        // The same codeword goes in at each iteration, and the result must equal the number of
        // flipped bits: t with errors, 0 when clean.
        if (r != (int)errors)
            state.SkipWithError("decode disagrees with the injected errors");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * cw.size());
    state.SetLabel(std::string(state.range(0) ? "mac 289/64" : "data 1913/1792") + (errors ? ", t errors" : ", clean"));
}

BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
// The pairs are code and errors, so {1, 0} is the MAC code clean and {0, 1} the data code with t
// errors.
BENCHMARK(BM_Check)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

} // namespace

int main(int argc, char **argv)
{
    vmk_sim_mem_reset(1);
    vmk_HeapID heap = VMK_INVALID_HEAP_ID;
    if (vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 64u << 20, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, &heap) != VMK_OK)
        return 1;
    // The heap is created and published before the large-block allocator is set up, and both
    // precede the first engine.
    vmklnx_nubrim_mzl_HeapID = heap;
    if (ivlx_init_vmalloc() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Undoes the set-up in reverse. By now each benchmark has freed its engine through
    // `bench_engine`, so none outlives the heap.
    ivlx_cleanup_vmalloc();
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap);
    return 0;
}
