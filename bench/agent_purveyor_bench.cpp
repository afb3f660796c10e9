// The agent payload's two hot paths: a change notice reaching a purveyor
// that tracks 10 or 10 000 objects (a notice must not walk the objects, so
// both cost about the same), and the flash module's transform walking its
// 318 attributes over a full record into one object update.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "nbm_record_fill.h"
#include "vlx_agent_payload/purveyor/pb_purveyor.h"
#include "vlx_agent_payload/transforms/generated/pb_transforms.h"

namespace {

using vlx::attribute_bitset;
using vlx::managed_object_type;

// Random-looking uuid texts, as the managers' objects have, in a fixed
// sequence.
std::vector<std::string> uuids(int n) {
  std::vector<std::string> out;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  char text[40];
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx",
                  static_cast<unsigned>(x >> 32), static_cast<unsigned>(x >> 16) & 0xFFFF,
                  static_cast<unsigned>(x >> 4) & 0xFFF, static_cast<unsigned>(x >> 20) & 0xFFF,
                  static_cast<unsigned long long>(x * 0x2545F4914F6CDD1Dull) & 0xFFFFFFFFFFFFull);
    out.emplace_back(text);
  }
  return out;
}

// Notices for `notified` of the `tracked` objects, in turn.
void change_notices(benchmark::State& state, std::size_t notified) {
  const std::vector<std::string> ids = uuids(static_cast<int>(state.range(0)));
  vlx::pb_purveyor p(managed_object_type::NBM, nullptr, &vlx::nbm_pb_transform::transform_to_pb,
                     false);
  p.set_uuids(vlx::uuid_set_t(ids.begin(), ids.end()));
  attribute_bitset changed, removed;
  changed.set_attribute(146);
  changed.set_attribute(208);
  removed.set_attribute(69);
  notified = std::min(notified, ids.size());
  std::size_t i = 0;
  for (auto _ : state) {
    p.object_data_changed(managed_object_type::NBM, ids[i], changed, removed);
    if (++i == notified) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The cost of one notice by the number of objects tracked: the same ten
// objects change, so only the purveyor's size differs.
void BM_ChangeNotice(benchmark::State& state) { change_notices(state, 10); }
BENCHMARK(BM_ChangeNotice)->Arg(10)->Arg(10000);

// Every tracked object changes in turn: with 10 000 objects their attribute
// sets (two of 264 bytes each) no longer stay in the caches.
void BM_ChangeNoticeEveryObject(benchmark::State& state) {
  change_notices(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_ChangeNoticeEveryObject)->Arg(10)->Arg(10000);

void BM_FullNbmTransform(benchmark::State& state) {
  auto record = boost::make_shared<vlx::nbm_priv>();
  bench_records::fill(*record, 1.5f);
  attribute_bitset all, none;
  all.set_all_attributes();
  int entries = 0;
  for (auto _ : state) {
    vlx::ObjectUpdatePb update;
    vlx::nbm_pb_transform::transform_to_pb(record, [&update] { return update.add_attr_update(); },
                                           all, none);
    entries = update.attr_update_size();
    benchmark::DoNotOptimize(update);
  }
  state.counters["entries"] = entries;
}
BENCHMARK(BM_FullNbmTransform);

}  // namespace

BENCHMARK_MAIN();
