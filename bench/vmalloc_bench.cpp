// Cost of the driver's large-block heap (kvlx_vmalloc / kvlx_vfree) and of
// its object caches (kvlx_cache_alloc / kvlx_cache_free):
//
//   BM_SmallBinPair/<bytes>/<free chunks>  alloc+free served by one exact
//       small bin, with 1 or 512 chunks of that size free: should not depend
//       on the size (32..240) nor on how many chunks the bin holds.
//   BM_TreeBinPair/<range>                 alloc+free of random sizes spread
//       over [256, 256 + range), one free chunk per size step: the best-fit
//       search walks a bitwise trie, so the cost should grow with the
//       logarithm of the range, not with the range or the chunk count.
//   BM_TreeBinCount/<free chunks>          the same at a fixed 16 KiB range
//       with more and more free chunks in it.
//   BM_FragmentedChurn/<holes>/<fill max>  replace-one-block churn of mixed
//       sizes (16..4096) in a heap first riddled with that many holes.
//   BM_CachePair / BM_HeapPair /<bytes>    one object in flight: cache vs heap
//   BM_CacheBatch / BM_HeapBatch /<bytes>  64 objects taken, then returned
//   BM_SpinLockPair, BM_MutexPair          the bare locks both paths take.
//
// The simulated host and the driver's memory are brought up once per process,
// as the platform tests do it; every benchmark leaves the heap as it found it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_driver_host.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/dma.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

constexpr double kMinTime = 0.1;  // seconds per benchmark: the whole run stays short

// Request that yields a chunk of exactly `chunk` bytes (8 bytes of header).
size_t request_for_chunk(size_t chunk) { return chunk - 8; }

// Free chunks of the given request sizes, each kept from coalescing by a
// small block in use on either side. The destructor gives everything back.
class Holes {
 public:
  explicit Holes(const std::vector<size_t> &requests) {
    guards_.push_back(kvlx_vmalloc(16));
    for (size_t n : requests) {
      holes_.push_back(kvlx_vmalloc(n));
      guards_.push_back(kvlx_vmalloc(16));
    }
    ok_ = std::all_of(holes_.begin(), holes_.end(), [](void *p) { return p != nullptr; }) &&
          std::all_of(guards_.begin(), guards_.end(), [](void *p) { return p != nullptr; });
    for (void *p : holes_)
      if (p != nullptr) kvlx_vfree(p, 0);
  }
  ~Holes() {
    for (void *p : guards_)
      if (p != nullptr) kvlx_vfree(p, 16);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<void *> holes_, guards_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Small bins.

// Runs alloc+free pairs of `bytes` with `nfree` free chunks of that size left
// in the heap beforehand.
void size_pairs(benchmark::State &state, size_t bytes, size_t nfree) {
  Holes holes(std::vector<size_t>(nfree, bytes));
  if (!holes.ok()) {
    state.SkipWithError("heap exhausted during setup");
    return;
  }
  for (auto _ : state) {
    void *p = kvlx_vmalloc(bytes);
    benchmark::DoNotOptimize(p);
    kvlx_vfree(p, bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SmallBinPair(benchmark::State &state) { size_pairs(state, (size_t)state.range(0), (size_t)state.range(1)); }
BENCHMARK(BM_SmallBinPair)
    ->ArgNames({"bytes", "free"})
    ->ArgsProduct({{32, 64, 96, 128, 160, 200, 240}, {1, 512}})
    ->MinTime(kMinTime);

// ---------------------------------------------------------------------------
// Tree bins.

// Runs random exact-fit alloc+free pairs over free chunks of `count` sizes
// evenly spread over [256, 256 + range).
void tree_pairs(benchmark::State &state, size_t range, size_t count) {
  const size_t step = std::max<size_t>(8, (range / count + 7) & ~(size_t)7);
  std::vector<size_t> chunks;
  for (size_t i = 0; i < count && i * step < range; ++i) chunks.push_back(256 + i * step);
  std::vector<size_t> requests;
  for (size_t c : chunks) requests.push_back(request_for_chunk(c));
  // Shuffle the placement so the trie is not built in size order.
  std::mt19937 rng(1234);
  std::shuffle(requests.begin(), requests.end(), rng);
  Holes holes(requests);
  if (!holes.ok()) {
    state.SkipWithError("heap exhausted during setup");
    return;
  }
  std::vector<size_t> order(8192);
  std::uniform_int_distribution<size_t> pick(0, requests.size() - 1);
  for (size_t &o : order) o = requests[pick(rng)];
  size_t i = 0;
  for (auto _ : state) {
    size_t n = order[i++ & (order.size() - 1)];
    void *p = kvlx_vmalloc(n);
    benchmark::DoNotOptimize(p);
    kvlx_vfree(p, n);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["chunks"] = (double)requests.size();
  state.counters["step"] = (double)step;
}

void BM_TreeBinPair(benchmark::State &state) {
  const size_t range = (size_t)state.range(0);
  tree_pairs(state, range, std::min<size_t>(range / 8, 2048));
}
BENCHMARK(BM_TreeBinPair)
    ->ArgName("range")
    ->RangeMultiplier(4)
    ->Range(64, 128 << 10)
    ->MinTime(kMinTime);

void BM_TreeBinCount(benchmark::State &state) { tree_pairs(state, 16 << 10, (size_t)state.range(0)); }
BENCHMARK(BM_TreeBinCount)->ArgName("free")->RangeMultiplier(4)->Range(4, 2048)->MinTime(kMinTime);

// ---------------------------------------------------------------------------
// A fragmented heap.

// Log-uniform over 16..max bytes, so small and tree bins both see traffic.
size_t mixed_size(std::mt19937 &rng, size_t max = 4096) {
  std::uniform_real_distribution<double> e(4.0, std::log2((double)max));
  return (size_t)std::exp2(e(rng));
}

void BM_FragmentedChurn(benchmark::State &state) {
  const size_t nholes = (size_t)state.range(0);
  const size_t fill_max = (size_t)state.range(1);
  std::mt19937 rng(99);
  // Riddle the heap: blocks of mixed sizes (16..fill_max), then every other
  // one freed, in a random order, so holes of many sizes sit between blocks
  // in use.
  std::vector<void *> blocks(2 * nholes);
  size_t fill_bytes = 0;
  for (void *&p : blocks) {
    size_t n = mixed_size(rng, fill_max);
    fill_bytes += n;
    p = kvlx_vmalloc(n);
  }
  std::vector<size_t> idx(nholes);
  for (size_t i = 0; i < nholes; ++i) idx[i] = 2 * i + (rng() & 1);
  std::shuffle(idx.begin(), idx.end(), rng);
  for (size_t i : idx) {
    kvlx_vfree(blocks[i], 0);
    blocks[i] = nullptr;
  }
  // Churn: 512 live blocks, each iteration replaces one by a block of a new size.
  std::vector<void *> live(512);
  for (void *&p : live) p = kvlx_vmalloc(mixed_size(rng));
  std::vector<size_t> sizes(8192);
  for (size_t &s : sizes) s = mixed_size(rng);
  std::vector<uint16_t> slots(8192);
  for (uint16_t &s : slots) s = (uint16_t)(rng() & 511);
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i & 8191;
    void *&slot = live[slots[k]];
    if (slot != nullptr) kvlx_vfree(slot, 0);
    slot = kvlx_vmalloc(sizes[k]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  for (void *p : live)
    if (p != nullptr) kvlx_vfree(p, 0);
  for (void *p : blocks)
    if (p != nullptr) kvlx_vfree(p, 0);
  state.counters["fill_MiB"] = (double)fill_bytes / (1 << 20);
}
// The last case has as many holes as the one before it in far less memory:
// it separates the cost of the hole count from that of cache misses.
BENCHMARK(BM_FragmentedChurn)
    ->ArgNames({"holes", "fill_max"})
    ->Args({0, 4096})
    ->Args({1000, 4096})
    ->Args({10000, 4096})
    ->Args({50000, 4096})
    ->Args({50000, 128})
    ->MinTime(kMinTime);

// ---------------------------------------------------------------------------
// Object caches against the heap, same object size.

constexpr int kBatch = 64;

struct BenchCache {
  kvlx_cache cache = {};
  bool ok = false;
  explicit BenchCache(uint32_t size) {
    ok = __kvlx_create_cache(&cache, "vlx_bench", size, 8) == 0;
    // Warm: the free list holds a batch of objects before timing starts.
    void *objs[kBatch];
    for (void *&o : objs) {
      o = ok ? kvlx_cache_alloc(&cache, 1) : nullptr;
      ok = ok && o != nullptr;
    }
    for (void *o : objs) kvlx_cache_free(&cache, o);
  }
  ~BenchCache() { kvlx_cache_destroy(&cache); }
};

void BM_CachePair(benchmark::State &state) {
  BenchCache c((uint32_t)state.range(0));
  if (!c.ok) {
    state.SkipWithError("cache setup failed");
    return;
  }
  for (auto _ : state) {
    void *p = kvlx_cache_alloc(&c.cache, 1);
    benchmark::DoNotOptimize(p);
    kvlx_cache_free(&c.cache, p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapPair(benchmark::State &state) {
  // A freed block goes back to its bin (not the top chunk) between pairs.
  size_pairs(state, (size_t)state.range(0), 1);
}

void BM_CacheBatch(benchmark::State &state) {
  BenchCache c((uint32_t)state.range(0));
  if (!c.ok) {
    state.SkipWithError("cache setup failed");
    return;
  }
  void *objs[kBatch];
  for (auto _ : state) {
    for (void *&o : objs) o = kvlx_cache_alloc(&c.cache, 1);
    benchmark::DoNotOptimize(objs);
    for (void *o : objs) kvlx_cache_free(&c.cache, o);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_HeapBatch(benchmark::State &state) {
  const size_t bytes = (size_t)state.range(0);
  Holes holes(std::vector<size_t>(kBatch, bytes));
  if (!holes.ok()) {
    state.SkipWithError("heap exhausted during setup");
    return;
  }
  void *objs[kBatch];
  for (auto _ : state) {
    for (void *&o : objs) o = kvlx_vmalloc(bytes);
    benchmark::DoNotOptimize(objs);
    for (void *o : objs) kvlx_vfree(o, bytes);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

#define OBJECT_SIZES ArgName("bytes")->Arg(64)->Arg(192)->Arg(512)->Arg(2048)->MinTime(kMinTime)
BENCHMARK(BM_CachePair)->OBJECT_SIZES;
BENCHMARK(BM_HeapPair)->OBJECT_SIZES;
BENCHMARK(BM_CacheBatch)->OBJECT_SIZES;
BENCHMARK(BM_HeapBatch)->OBJECT_SIZES;

// ---------------------------------------------------------------------------
// The locks alone: what a cache op (two spin-lock sections for an alloc, one
// for a free) and a heap op (one mutex section each) pay before any work.

void BM_SpinLockPair(benchmark::State &state) {
  vortel_spinlock lock;
  vortel_init_spin(&lock, "bench~lck");
  for (auto _ : state) {
    vortel_spin_lock_irqsave(&lock);
    vortel_spin_unlock_irqrestore(&lock);
  }
  vortel_destroy_spin(&lock);
}
BENCHMARK(BM_SpinLockPair)->MinTime(kMinTime);

void BM_MutexPair(benchmark::State &state) {
  vortel_mutex m;
  vortel_mutex_init(&m, "bench_mtx");
  for (auto _ : state) {
    vortel_mutex_lock(&m);
    vortel_mutex_unlock(&m);
  }
  vortel_mutex_destroy(&m);
}
BENCHMARK(BM_MutexPair)->MinTime(kMinTime);

}  // namespace

int main(int argc, char **argv) {
  bench_host::driver_host host;
  if (!host.start()) return 1;
  if (!bench_host::run_benchmarks(argc, argv)) return 1;
  host.stop();
  return 0;
}
