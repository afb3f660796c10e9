// One sweep of a CIM client over the provider's cache: every instance of
// every enumerable class (the 23 classes and 27 associations) through the
// test CIM server, over served modules (--cards N, 4 by default). The cache
// makes each enumeration a copy, so the goal is at most 1 ms per sweep in
// the release build; the figures are the sweep's time and the instances it
// delivers.
//
// Run with libmzl.so on the library path:
//   LD_LIBRARY_PATH=<build>/src/lib/mzl/handles ./cim_enum_bench --cards 4
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cimserver/harness.h"
#include "served_provider_bench.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_path.h"

namespace {

int cards = 4;

// The served cards and the provider loaded into a test CIM server, once.
struct served_server {
  vlx_testing::temp_dir root{"vlx_smis_enum_bench_"};
  vlx_testing::served_host host;
  std::unique_ptr<cimserver::harness> server;
  // What one sweep asks: namespace and class of every enumerable class.
  std::vector<std::pair<std::string, std::string>> classes;
  bool started = false;

  served_server() {
    if (!bench_smis::serve_cards(root, host, cards)) return;
    server = std::make_unique<cimserver::harness>();
    if (server->load(VLX_PROVIDER_PATH, {"vlx/cimv2", "root/interop"}) != cimserver::cim_error::ok)
      return;
    for (const auto& reg : server->registrations()) {
      if (reg.kind == MI_KIND_INDICATION) continue;
      const bool interop = reg.class_name == "VLX_RegisteredProfile" ||
                           reg.class_name == "VLX_ElementConformsToProfile";
      classes.emplace_back(interop ? "root/interop" : "vlx/cimv2", reg.class_name);
    }
    // The first request builds the cache.
    std::vector<cimserver::instance> out;
    started = server->enumerate_instances("vlx/cimv2", "VLX_NubrimPort", out) ==
                  cimserver::cim_error::ok &&
              out.size() == static_cast<std::size_t>(cards);
  }
  ~served_server() {
    if (server) server->unload();
    server.reset();
    host.stop();
  }
};

served_server& served() {
  static served_server s;
  return s;
}

void BM_EnumerationSweep(benchmark::State& state) {
  served_server& s = served();
  if (!s.started) {
    state.SkipWithError("the served cards or the provider did not start");
    return;
  }
  std::size_t delivered = 0;
  std::vector<cimserver::instance> out;
  for (auto _ : state) {
    delivered = 0;
    for (const auto& [ns, cls] : s.classes) {
      out.clear();
      if (s.server->enumerate_instances(ns, cls, out) != cimserver::cim_error::ok) {
        state.SkipWithError(("enumeration failed: " + cls).c_str());
        return;
      }
      delivered += out.size();
    }
    benchmark::DoNotOptimize(delivered);
  }
  state.counters["classes"] = static_cast<double>(s.classes.size());
  state.counters["instances"] = static_cast<double>(delivered);
}
BENCHMARK(BM_EnumerationSweep)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench_smis::take_cards_option(argc, argv, cards);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
