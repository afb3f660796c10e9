// Cost and footprint of the range tree on 32-bit trees of 1M, 4M and 16M
// extents (runs of 8 sectors), plus a 48-bit tree for its footprint:
//
//   BM_SequentialInsert/<extents>  builds the tree by appending 8-sector runs
//                                  in order (each tree is built once, timed
//                                  here, and kept for the others)
//   BM_RandomOverwrite/<extents>   an 8-sector run rewritten in place
//   BM_RandomLookup/<extents>      one sector looked up (lrbtree_enumerate
//                                  with a data callback)
//   BM_RandomRemove/<extents>      64 to 2048 sectors removed (timed alone;
//                                  the range is mapped again untimed)
//   BM_Compact/<extents>           compaction to 100 %
//
// Each reports ns per operation and the counters bytes_per_extent
// ((leaf + index nodes) × (4096 + 64) / leaf entries; the 2 MiB bucket table
// of the cache apart), aid_bytes_per_extent (the in-memory search aid, apart:
// at most 1), leaf_fill (leaf entries / (leaf nodes × fan-out)) and
// huge_page_fraction: the share of the tree's block pages that sit on huge
// pages, from /proc/self/smaps (each block page counts with the share of its
// mapping's resident memory that AnonHugePages reports; the driver's page
// pool takes its pages from the host's large pages, an anonymous mapping
// advised for transparent huge pages).
// The node layout puts bytes per extent between 9.2 (453 entries per node)
// and 13.8 (the minimum fill of 302); compaction to 100 % brings it to about
// 9.2. At 16M extents a lookup should take at most 300 ns and an 8-sector
// overwrite at most 800 ns.
//
// The default run is the whole benchmark, 16M extents included, and ends
// in well under a minute; there is no longer form. A lookup at 16M is two
// memory reads in a row (the parent index node's lines, then the leaf's),
// so its figure follows the machine's memory latency: on a shared machine
// runs differ by a third, and the best of --benchmark_repetitions=3 pinned
// to one processor (taskset -c N) is the figure to compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_driver_host.h"
#include "ftl/vlx_mblk.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vlx-lrbtree/lrbtree.h"
#include "vmk/dma.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

constexpr uint64_t kRun = 8;
constexpr uint64_t kPpe = 1024;  // packets per erase block
constexpr uint64_t kStride = kPpe + 1;
constexpr uint64_t kRootRec = 0xffffffffff6e30ull;
constexpr uint64_t kLow = 0xefffff00000000ull;

uint64_t chain_advance(void *arg, uint64_t a, uint64_t k) {
  uint64_t ebs = *static_cast<uint64_t *>(arg);
  uint64_t eb = (a - 16) / kStride, p = (a - 16) % kStride;
  if (p + k < kPpe) return a + k;
  uint64_t rem = k - (kPpe - p);
  eb += 1 + rem / kPpe;
  rem %= kPpe;
  if (eb >= ebs) return LRBTREE_ADDR_NONE;
  return eb * kStride + rem + 16;
}
uint64_t chain_position(void *, uint64_t a) {
  uint64_t eb = (a - 16) / kStride, p = (a - 16) % kStride;
  return (eb * 64) << 24 | p;
}
uint64_t addr_of(uint64_t packet) { return (packet / kPpe) * kStride + packet % kPpe + 16; }

// A mapping of the process as /proc/self/smaps shows it.
struct Vma {
  uintptr_t start = 0, end = 0;
  double rss_kb = 0, huge_kb = 0;
};

std::vector<Vma> read_smaps() {
  std::vector<Vma> vmas;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long a = 0, b = 0;
    char dash = 0;
    std::istringstream head(line);
    if (line.find(':') > line.find(' ') && (head >> std::hex >> a >> dash >> b) && dash == '-') {
      vmas.push_back({(uintptr_t)a, (uintptr_t)b, 0, 0});
      continue;
    }
    if (vmas.empty()) continue;
    double kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) vmas.back().rss_kb = kb;
    if (std::sscanf(line.c_str(), "AnonHugePages: %lf kB", &kb) == 1) vmas.back().huge_kb = kb;
  }
  std::sort(vmas.begin(), vmas.end(), [](const Vma &x, const Vma &y) { return x.start < y.start; });
  return vmas;
}

// Share of the block pages of `cache` on huge pages (see the header).
double huge_page_fraction(const vlx_mblk_cache &cache) {
  const std::vector<Vma> vmas = read_smaps();
  std::vector<uint64_t> pages_in(vmas.size(), 0);
  uint64_t pages = 0;
  for (uint32_t i = 0; i < VLX_MBLK_BUCKETS; ++i)
    for (const vlx_mblk *b = cache.buckets[i]; b != nullptr; b = b->hnext) {
      if (b->data == nullptr) continue;
      ++pages;
      const auto a = reinterpret_cast<uintptr_t>(b->data);
      auto it = std::upper_bound(vmas.begin(), vmas.end(), a, [](uintptr_t x, const Vma &v) { return x < v.start; });
      if (it != vmas.begin() && a < (it - 1)->end) ++pages_in[(size_t)(it - 1 - vmas.begin())];
    }
  if (pages == 0) return 0;
  double huge = 0;
  for (size_t v = 0; v < vmas.size(); ++v)
    if (pages_in[v] != 0 && vmas[v].rss_kb > 0)
      huge += (double)pages_in[v] * std::min(1.0, vmas[v].huge_kb / vmas[v].rss_kb);
  return huge / (double)pages;
}

struct BenchTree {
  vlx_memstat stats{};
  vlx_mblk_cache cache{};
  lrbtree_host host{};
  uint64_t ebs = 0;
  lrbtree *tree = nullptr;
  uint64_t extents = 0;
  uint64_t next_packet = 0;  // log write pointer
  double build_ns = 0;

  bool make(uint64_t n, uint32_t bits) {
    vlx_memstat_init(&stats);
    cache.name = "bench";
    cache.memstat = &stats;
    if (vlx_mblk_cache_init(&cache) != 0) return false;
    extents = n;
    ebs = (n * kRun * 4) / kPpe + 16;  // room for rewrites
    host = {"bench", &cache, kStride, chain_advance, chain_position, &ebs};
    if (lrbtree_context_create(&tree, &host, bits, kLow, kLow + (1ull << 31)) != 0) return false;
    if (lrbtree_create(tree, kRootRec) != 0) return false;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      if (lrbtree_add(tree, i * kRun, kRun, addr_of(next_packet), nullptr, nullptr) != 0) return false;
      next_packet += kRun;
    }
    build_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return true;
  }
  uint64_t fresh_addr() {
    if ((next_packet + kRun) / kPpe + 1 >= ebs) next_packet = 0;
    uint64_t a = addr_of(next_packet);
    next_packet += kRun;
    return a;
  }
  void report(benchmark::State &state) const {
    const lrbtree_root_rec *st = tree->stats;
    double entries = (double)st->leaf_entries;
    state.counters["bytes_per_extent"] = (double)(st->leaf_nodes + st->index_nodes) * (4096 + 64) / entries;
    state.counters["aid_bytes_per_extent"] = (double)lrbtree_aid_bytes(tree) / entries;
    state.counters["leaf_fill"] =
        entries / ((double)st->leaf_nodes * (tree->bits > 32 ? 370 : 453));
    state.counters["depth"] = tree->depth;
    state.counters["huge_page_fraction"] = huge_page_fraction(cache);
  }
};

std::map<std::pair<uint64_t, uint32_t>, std::unique_ptr<BenchTree>> g_trees;

BenchTree *tree_of(benchmark::State &state, uint32_t bits = 32) {
  uint64_t n = (uint64_t)state.range(0);
  auto &slot = g_trees[{n, bits}];
  if (!slot) {
    slot = std::make_unique<BenchTree>();
    if (!slot->make(n, bits)) {
      state.SkipWithError("tree not built");
      return nullptr;
    }
  }
  return slot.get();
}

void BM_SequentialInsert(benchmark::State &state) {
  BenchTree *t = nullptr;
  for (auto _ : state) {
    t = tree_of(state);
    if (t == nullptr) return;
    state.SetIterationTime(t->build_ns / 1e9);
  }
  state.counters["ns_per_op"] = t->build_ns / (double)t->extents;
  t->report(state);
}

void BM_RandomOverwrite(benchmark::State &state) {
  BenchTree *t = tree_of(state);
  if (t == nullptr) return;
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    uint64_t s = (rng() % t->extents) * kRun;
    if (lrbtree_add(t->tree, s, kRun, t->fresh_addr(), nullptr, nullptr) != 0) {
      state.SkipWithError("overwrite failed");
      return;
    }
  }
  t->report(state);
}

int on_data(uint64_t, uint64_t, void *arg, uint64_t addr, lrbtree_record *) {
  *static_cast<uint64_t *>(arg) = addr;
  return 0;
}
const lrbtree_enum_ops kLookup = {on_data, nullptr, nullptr};

void BM_RandomLookup(benchmark::State &state) {
  BenchTree *t = tree_of(state);
  if (t == nullptr) return;
  std::mt19937_64 rng(2);
  const uint64_t sectors = t->extents * kRun;
  uint64_t found = 0;
  for (auto _ : state) {
    uint64_t addr = 0;
    lrbtree_enumerate(t->tree, rng() % sectors, 1, &kLookup, &addr, 0);
    found += addr != 0;
    benchmark::DoNotOptimize(addr);
  }
  if (found != (uint64_t)state.iterations()) state.SkipWithError("a lookup missed");
  t->report(state);
}

void BM_RandomRemove(benchmark::State &state) {
  BenchTree *t = tree_of(state);
  if (t == nullptr) return;
  std::mt19937_64 rng(3);
  const uint64_t sectors = t->extents * kRun;
  for (auto _ : state) {
    uint64_t len = (64 + rng() % (2048 - 64 + 1)) / kRun * kRun;
    uint64_t s = (rng() % ((sectors - len) / kRun)) * kRun;
    auto t0 = std::chrono::steady_clock::now();
    int rc = lrbtree_update(t->tree, s, len, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (uint64_t x = s; x < s + len && rc == 0; x += kRun)
      rc = lrbtree_add(t->tree, x, kRun, t->fresh_addr(), nullptr, nullptr);
    if (rc != 0) {
      state.SkipWithError("remove failed");
      return;
    }
  }
  t->report(state);
}

void BM_Compact(benchmark::State &state) {
  BenchTree *t = tree_of(state, (uint32_t)state.range(1));
  if (t == nullptr) return;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = lrbtree_compact(t->tree, 100);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rc != 0) state.SkipWithError("compaction failed");
  }
  t->report(state);
}

// A 48-bit tree: its footprint as built and after compaction.
void BM_SequentialInsert48(benchmark::State &state) {
  BenchTree *t = nullptr;
  for (auto _ : state) {
    t = tree_of(state, 48);
    if (t == nullptr) return;
    state.SetIterationTime(t->build_ns / 1e9);
  }
  state.counters["ns_per_op"] = t->build_ns / (double)t->extents;
  t->report(state);
}

constexpr int64_t k1M = 1 << 20, k4M = 4 << 20, k16M = 16 << 20;

BENCHMARK(BM_SequentialInsert)->Arg(k1M)->Arg(k4M)->Arg(k16M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomOverwrite)->Arg(k1M)->Arg(k4M)->Arg(k16M)->MinTime(0.5);
BENCHMARK(BM_RandomLookup)->Arg(1 << 16)->Arg(k1M)->Arg(k4M)->Arg(k16M)->MinTime(0.5);
BENCHMARK(BM_RandomRemove)->Arg(k1M)->Arg(k4M)->Arg(k16M)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_SequentialInsert48)->Arg(k1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)
    ->Args({k1M, 32})
    ->Args({k4M, 32})
    ->Args({k16M, 32})
    ->Args({k1M, 48})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  bench_host::driver_host host;
  if (!host.start()) return 1;
  if (vlx_mblk_objects_init() != 0) {
    std::fprintf(stderr, "driver memory not initialised\n");
    host.stop();
    return 1;
  }

  if (!bench_host::run_benchmarks(argc, argv)) return 1;

  for (auto &kv : g_trees) {
    lrbtree_context_free(kv.second->tree);
    vlx_mblk_cache_destroy(&kv.second->cache);
    vlx_memstat_destroy(&kv.second->stats);
  }
  g_trees.clear();
  vlx_mblk_objects_cleanup();
  host.stop();
  return 0;
}
