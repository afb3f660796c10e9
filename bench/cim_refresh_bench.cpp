// The provider's update pass over served modules (--cards N, 4 by default):
// the core's refresh of the cached modules from records the managers have
// already fetched (goal: at most 0.5 ms of CPU per pass for 4 modules), and
// a whole pass with the data manager's refresh (goal: at most 150 ms of CPU
// per pass, 1 % of one core at the 15-second interval). Both report process
// CPU time per pass.
//
// Run with libmzl.so on the library path:
//   LD_LIBRARY_PATH=<build>/src/lib/mzl/handles ./cim_refresh_bench --cards 4
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "served_provider_bench.h"
#include "vlx_smis/core/production_vlx_provider.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_path.h"

namespace {

int cards = 4;

// The served cards and one provider started over them, made once.
struct served_core {
  vlx_testing::temp_dir root{"vlx_smis_bench_"};
  vlx_testing::served_host host;
  std::unique_ptr<cimple::production_vlx_provider> core;
  bool started = false;

  served_core() {
    if (!bench_smis::serve_cards(root, host, cards)) return;
    // Outside a kit context no update thread starts: the bench runs the
    // passes itself.
    cimple::production_vlx_provider* made = cimple::production_vlx_provider::instance();
    started = made != nullptr && made->quillon_count_ == static_cast<std::uint32_t>(cards);
  }
};

served_core& served() {
  static served_core s;
  return s;
}

// Runs the body once per iteration over the started provider, with the
// provider mutex held as the update thread holds it.
template <class Body>
void over_the_provider(benchmark::State& state, Body body) {
  served_core& s = served();
  cimple::production_vlx_provider* p = cimple::production_vlx_provider::existing();
  if (!s.started || !p) {
    state.SkipWithError("the provider did not start over the served cards");
    return;
  }
  std::lock_guard<std::timed_mutex> hold(cimple::vlx_provider::mutex_);
  for (auto _ : state) body(*p);
  state.counters["modules"] = p->quillon_count_;
}

void BM_CoreRefreshOfCachedModules(benchmark::State& state) {
  over_the_provider(state, [](cimple::production_vlx_provider& p) { p.refresh(); });
}
BENCHMARK(BM_CoreRefreshOfCachedModules)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_WholePass(benchmark::State& state) {
  over_the_provider(state, [](cimple::production_vlx_provider& p) {
    benchmark::DoNotOptimize(p.pass_locked());
  });
}
BENCHMARK(BM_WholePass)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  bench_smis::take_cards_option(argc, argv, cards);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The singleton and the host go before the process ends.
  cimple::production_vlx_provider::load();
  cimple::production_vlx_provider::unload();
  return 0;
}
