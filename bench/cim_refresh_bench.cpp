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

#include "vlx_smis/core/production_vlx_provider.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_dir.h"

namespace {

int cards = 4;

// The served cards and one provider started over them, made once.
struct served_core {
  vlx_testing::temp_dir root{"vlx_smis_bench_"};
  vlx_testing::served_host host;
  std::unique_ptr<cimple::production_vlx_provider> core;
  bool started = false;

  served_core() {
    const std::filesystem::path dev = root / "dev";
    std::filesystem::create_directories(dev);
    std::filesystem::create_directories(root / "etc/cim/vlx/logcfg");
    // Warnings and worse only, to a file: the pass's own cost is measured.
    std::ofstream(root / "etc/cim/vlx/logcfg/logcfg_smis.properties")
        << "log4j.rootLogger=WARN, file\nlog4j.appender.file=org.apache.log4j.FileAppender\n"
           "log4j.appender.file.File="
        << (root / "provider.log").string()
        << "\nlog4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.file.layout.ConversionPattern=%p %c %m%n\n";
    setenv("VLX_SMIS_ROOT", root.str().c_str(), 1);
    setenv("VLX_DEV_DIR", dev.c_str(), 1);
    host.set_cards(cards);
    host.set_board_class(7);
    if (!host.start(VLX_HOST_PATH, dev.string(), (root / "host.log").string())) return;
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cards") == 0) {
      cards = std::atoi(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The singleton and the host go before the process ends.
  cimple::production_vlx_provider::load();
  cimple::production_vlx_provider::unload();
  return 0;
}
