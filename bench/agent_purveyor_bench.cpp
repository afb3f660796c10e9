// The agent payload's two hot paths: a change notice reaching a purveyor
// that tracks 10 or 10 000 objects (a notice must not walk the objects, so
// both cost about the same), and the flash module's transform writing all
// 318 attributes of a full record into one object update.
#include <benchmark/benchmark.h>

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

std::vector<std::string> uuids(int n) {
  std::vector<std::string> out;
  char text[40];
  for (int i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "1b4e28ba-2fa1-11d2-883f-%012d", i * 7919);
    out.emplace_back(text);
  }
  return out;
}

void BM_ChangeNotice(benchmark::State& state) {
  const std::vector<std::string> ids = uuids(static_cast<int>(state.range(0)));
  vlx::pb_purveyor p(managed_object_type::NBM, nullptr, &vlx::nbm_pb_transform::transform_to_pb,
                     false);
  p.set_uuids(vlx::uuid_set_t(ids.begin(), ids.end()));
  attribute_bitset changed, removed;
  changed.set_attribute(146);
  changed.set_attribute(208);
  removed.set_attribute(69);
  std::size_t i = 0;
  for (auto _ : state) {
    p.object_data_changed(managed_object_type::NBM, ids[i], changed, removed);
    if (++i == ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChangeNotice)->Arg(10)->Arg(10000);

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
