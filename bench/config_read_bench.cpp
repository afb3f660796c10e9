// Driver configuration reads over the simulated host serving one card
// (vlx-host --serve --cards 1, started as the end-to-end tests start it):
// one read by key (probe, then the request), the bare request, the probe,
// and the read of every entry. ConfigGetAllAgainstGoal times the whole walk
// and its parts in one run and reports the ratio to the goal: the walk of
// all entries within 1.5 times the bare reads of as many entries plus one
// probe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlx/uvxc.h"
#include "vlx/uvxc_transport.h"
#include "vlx_testing/served_host.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

// The served card, started once for the whole program and stopped at exit.
struct served_card {
  std::string dir;
  vlx_testing::served_host host;
  uvxc_device *dev = nullptr;
  std::vector<std::string> keys;
  bool ready = false;

  served_card() {
    char tmpl[] = "/tmp/vlxcfgbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    if (!host.start(VLX_HOST_PATH, dir, dir + "/log")) return;
    uvxc_set_transport(&uvxc_transport_sim);
    setenv("VLX_DEV_DIR", dir.c_str(), 1);
    dev = uvxc_open_by_index(0, nullptr);
    if (dev == nullptr) return;
    vortel_config_size_arg size{};
    if (uvxc_config_get_size(dev->fd, &size) != 0) return;
    std::vector<char> all(size.bytes + 1, 0);
    if (uvxc_config_enumerate(dev->fd, size.bytes, all.data()) != 0) return;
    for (size_t at = 0; at < size.bytes && all[at] != 0; at += keys.back().size() + 1) {
      keys.emplace_back(all.data() + at);
    }
    ready = !keys.empty();
  }
  ~served_card() {
    if (dev != nullptr) uvxc_close(dev, nullptr);
    host.stop();
    std::string log = dir + "/log";
    unlink(log.c_str());
    rmdir(dir.c_str());
  }
  uvxc_config_entry entry_of(size_t i) const {
    uvxc_config_entry e{};
    std::snprintf(e.key, sizeof e.key, "%s", keys[i % keys.size()].c_str());
    return e;
  }
};

served_card &card() {
  static served_card c;
  return c;
}

bool usable(benchmark::State &state) {
  if (!card().ready) {
    state.SkipWithError("the simulated host did not serve a card");
    return false;
  }
  return true;
}

void ConfigGet(benchmark::State &state) {
  if (!usable(state)) return;
  uvxc_config_entry e = card().entry_of(0);
  for (auto _ : state) {
    if (uvxc_config_get(card().dev->fd, &e) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(ConfigGet)->Unit(benchmark::kMillisecond);

void BareRequest(benchmark::State &state) {
  if (!usable(state)) return;
  uvxc_config_entry e = card().entry_of(0);
  for (auto _ : state) {
    if (uvxc_ioctl(card().dev->fd, VORTEL_IOCTL_CONFIG_GET, &e) != 0) {
      state.SkipWithError("request failed");
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BareRequest)->Unit(benchmark::kMillisecond);

void Probe(benchmark::State &state) {
  if (!usable(state)) return;
  for (auto _ : state) {
    if (!uvxc_probe_driver()) state.SkipWithError("no driver answered");
  }
}
BENCHMARK(Probe)->Unit(benchmark::kMillisecond);

void ConfigGetAll(benchmark::State &state) {
  if (!usable(state)) return;
  int n = 0;
  for (auto _ : state) {
    uvxc_config_entry *all = nullptr;
    n = uvxc_config_get_all(card().dev->fd, &all);
    if (n <= 0) state.SkipWithError("the walk failed");
    uvxc_free(all);
  }
  state.counters["entries"] = n;
}
BENCHMARK(ConfigGetAll)->Unit(benchmark::kMillisecond);

// The walk and its parts timed alternately in the same run, so a loaded
// machine weighs on both sides alike.
void ConfigGetAllAgainstGoal(benchmark::State &state) {
  if (!usable(state)) return;
  using clock = std::chrono::steady_clock;
  const size_t entries = card().keys.size();
  double walk_s = 0, bare_s = 0, probe_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    uvxc_config_entry *all = nullptr;
    if (uvxc_config_get_all(card().dev->fd, &all) != int(entries)) {
      state.SkipWithError("the walk failed");
    }
    uvxc_free(all);
    auto t1 = clock::now();
    for (size_t i = 0; i < entries; ++i) {
      uvxc_config_entry e = card().entry_of(i);
      uvxc_ioctl(card().dev->fd, VORTEL_IOCTL_CONFIG_GET, &e);
      benchmark::DoNotOptimize(e);
    }
    auto t2 = clock::now();
    uvxc_probe_driver();
    auto t3 = clock::now();
    walk_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    probe_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double rounds = double(state.iterations());
  state.counters["entries"] = double(entries);
  state.counters["walk_ms"] = walk_s / rounds * 1e3;
  state.counters["bare_reads_ms"] = bare_s / rounds * 1e3;
  state.counters["probe_ms"] = probe_s / rounds * 1e3;
  state.counters["ratio"] = walk_s / (bare_s + probe_s);
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(ConfigGetAllAgainstGoal)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
