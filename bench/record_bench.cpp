// The flash module's private record, the largest generated record class:
// keyed get and set of its first and last key, compare of two full records,
// copy, the present keys and a merge of three records.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include "nbm_record_fill.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"

namespace {

using bench_records::fill;

// The last key of the private part, the first of the public part.
std::uint16_t first_key() { return vlx::nbm::own_attributes.rows[0].key; }
std::uint16_t last_key() {
  const auto& t = vlx::nbm_priv::own_attributes;
  return t.rows[t.count - 1].key;
}

void BM_KeyedGetFirstAndLast(benchmark::State& state) {
  vlx::nbm_priv r;
  fill(r, 1.0f);
  const auto a = first_key(), b = last_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.get_float_val(a));
    benchmark::DoNotOptimize(r.get_uint32_val(b));
  }
}
BENCHMARK(BM_KeyedGetFirstAndLast);

void BM_KeyedSetFirstAndLast(benchmark::State& state) {
  vlx::nbm_priv r;
  const auto a = first_key(), b = last_key();
  float v = 0;
  for (auto _ : state) {
    r.set_float_val(a, v += 1.0f);
    r.set_uint32_val(b, 3);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KeyedSetFirstAndLast);

void BM_CompareFull(benchmark::State& state) {
  vlx::nbm_priv a, b;
  fill(a, 1.0f);
  fill(b, 2.0f);
  for (auto _ : state) {
    vlx::attribute_bitset changed, removed;
    a.compare(b, changed, removed);
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_CompareFull);

void BM_Copy(benchmark::State& state) {
  vlx::nbm_priv a;
  fill(a, 1.0f);
  for (auto _ : state) {
    vlx::nbm_priv copy(a);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy);

void BM_GetAllSetAttrs(benchmark::State& state) {
  vlx::nbm_priv a;
  fill(a, 1.0f);
  for (auto _ : state) benchmark::DoNotOptimize(a.get_all_set_attrs());
}
BENCHMARK(BM_GetAllSetAttrs);

void BM_MergeThree(benchmark::State& state) {
  auto one = boost::make_shared<vlx::nbm_priv>(), two = boost::make_shared<vlx::nbm_priv>(),
       three = boost::make_shared<vlx::nbm_priv>();
  fill(*one, 1.0f);
  fill(*two, 2.0f);
  fill(*three, 3.0f);
  for (auto _ : state) {
    vlx::nbm_priv merged;
    merged.merge_from(one);
    merged.merge_from(two);
    merged.merge_from(three);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeThree);

}  // namespace

BENCHMARK_MAIN();
