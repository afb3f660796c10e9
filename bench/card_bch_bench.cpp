// The card model's own BCH code over one chunk of the card's data path
// (7675/7168: 896 data bytes in 960 raw bytes): the encode of every page
// program, the codeword check of every chunk read, and the syndromes and
// decode of a chunk with errors. These are what the card spends on each
// programmed and read page of the simulated media.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "card/bch.h"

namespace {

namespace hw = card::hw;

const card::bch::Code &code(int64_t index)
{
    static const std::vector<card::bch::Code> codes(std::begin(hw::kBchCodes), std::end(hw::kBchCodes));
    return codes[size_t(index)];
}

std::vector<uint8_t> chunk(const card::bch::Code &c)
{
    std::mt19937 rng(9);
    std::vector<uint8_t> cw(c.codeword_bytes(), 0);
    for (uint32_t i = 0; i < c.data_bytes(); i++)
        cw[i] = uint8_t(rng());
    c.encode(cw);
    return cw;
}

void label(benchmark::State &state, const card::bch::Code &c)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * c.data_bytes());
    state.SetLabel(std::to_string(c.def().n) + "/" + std::to_string(c.def().k));
}

void BM_CardEncode(benchmark::State &state)
{
    const card::bch::Code &c = code(state.range(0));
    std::vector<uint8_t> cw = chunk(c);
    for (auto _ : state) {
        c.encode(cw);
        benchmark::DoNotOptimize(cw.data());
    }
    label(state, c);
}
BENCHMARK(BM_CardEncode)->Arg(hw::kDefaultBchCode)->Arg(0)->Arg(5);

void BM_CardIsCodeword(benchmark::State &state)
{
    const card::bch::Code &c = code(state.range(0));
    const std::vector<uint8_t> cw = chunk(c);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.is_codeword(cw));
    label(state, c);
}
BENCHMARK(BM_CardIsCodeword)->Arg(hw::kDefaultBchCode);

// A chunk with t bit errors: syndromes alone, and the whole decode.
std::vector<uint8_t> with_errors(const card::bch::Code &c)
{
    std::vector<uint8_t> cw = chunk(c);
    for (uint32_t i = 0; i < c.def().t; i++) {
        const uint32_t b = c.bit_of(i * (c.def().n / c.def().t));
        cw[b / 8] ^= uint8_t(1u << (b % 8));
    }
    return cw;
}

void BM_CardSyndromes(benchmark::State &state)
{
    const card::bch::Code &c = code(state.range(0));
    const std::vector<uint8_t> cw = with_errors(c);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.syndromes(cw));
    label(state, c);
}
BENCHMARK(BM_CardSyndromes)->Arg(hw::kDefaultBchCode);

void BM_CardDecode(benchmark::State &state)
{
    const card::bch::Code &c = code(state.range(0));
    const std::vector<uint8_t> cw = with_errors(c);
    std::vector<uint32_t> bits;
    for (auto _ : state) {
        if (!c.decode(cw, c.def().t, bits) || bits.size() != c.def().t) {
            state.SkipWithError("the decode did not find the errors");
            break;
        }
    }
    label(state, c);
}
BENCHMARK(BM_CardDecode)->Arg(hw::kDefaultBchCode);

} // namespace

BENCHMARK_MAIN();
