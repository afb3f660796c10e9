// The large-block heap: segments from the pool "vlxVM", the boundary-tag
// allocator's bins, coalescing and reuse, limits and consistency checks.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mem_fixture.h"
#include "platform/module_params.h"

namespace {

constexpr uint64_t kSegBytes = (uint64_t)KVLX_VM_SEGMENT_PAGES * 4096;
constexpr size_t kLargeBytes = (size_t)VMK_LARGE_PAGE_PAGES * VMK_PAGE_SIZE;

bool in_large_memory(const void *p) {
  const vmk_MPN m = vmk_KVA2MPN(p);
  const vmk_MPN first = vmk_sim_mem_large_first_mpn();
  return m >= first && m - first < vmk_sim_mem_large_pages() * VMK_LARGE_PAGE_PAGES;
}

size_t chunk_size_of(void *p) { return reinterpret_cast<size_t *>(p)[-1] & ~(size_t)7; }

class VmHeap : public DriverMemory {};

TEST_F(VmHeap, LoadMakesOneFullSegmentFromItsOwnPool) {
  EXPECT_EQ(1u, ivlx_vmalloc_segments());
  EXPECT_EQ(KVLX_VM_SEGMENT_PAGES, pool_reservation("vlxVM"));
  EXPECT_TRUE(logged_exactly("<6>vlxinf Successfully created new heap of 252 MB.\n"));
  EXPECT_EQ(0, ivlx_init_vmalloc());  // a second call changes nothing
  EXPECT_EQ(1u, ivlx_vmalloc_segments());
  EXPECT_EQ(1u, log_lines("Successfully created new heap"));
}

// A segment is one run of large pages while the host has them, and ordinary
// pages when it has none left or refuses the run; either way it is whole,
// counted in 4 KiB pages, and every page goes back at unload.
TEST_F(VmHeap, SegmentIsARunOfLargePagesAndOrdinaryPagesWhenNoneAreLeft) {
  enum Refusal { kNone, kNoneLeft, kRunFault };
  const struct {
    const char *name;
    Refusal refusal;
    bool large;
  } rows[] = {
      {"large pages to be had", kNone, true},
      {"every large page taken", kNoneLeft, false},
      {"a run of large pages refused by a fault on its size", kRunFault, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    ivlx_cleanup_memory();
    const vmk_uint64 in_use = vmk_sim_mem_pages_in_use();
    vmk_MemPool hog = VMK_MEMPOOL_INVALID;
    vmk_MPN hogged = VMK_INVALID_MPN;
    vmk_uint64 hog_pages = 0;
    if (r.refusal == kNoneLeft) {
      hog_pages = vmk_sim_mem_large_pages_free() * VMK_LARGE_PAGE_PAGES;
      ASSERT_EQ(VMK_OK, vmk_MemPoolCreate("hog", VMK_MEMPOOL_INVALID, 0, hog_pages, &hog));
      ASSERT_EQ(VMK_OK, vmk_PageAllocLarge(hog, hog_pages, VMK_PAGE_NO_WAIT, &hogged));
    }
    if (r.refusal == kRunFault)
      vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, kLargeBytes, SIZE_MAX, 0, 1);
    vmk_sim_log_clear();
    ASSERT_EQ(0, ivlx_init_memory());
    EXPECT_EQ(r.refusal == kRunFault ? 1u : 0u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_PAGE_ALLOC));
    EXPECT_TRUE(logged_exactly("<6>vlxinf Successfully created new heap of 252 MB.\n"));
    vmk_uint64 used = 0;
    vmk_MemPoolGetSize(vmk_sim_mem_pool_find("vlxVM"), nullptr, nullptr, &used);
    EXPECT_EQ(KVLX_VM_SEGMENT_PAGES, used);
    EXPECT_EQ(in_use + hog_pages + KVLX_VM_SEGMENT_PAGES, vmk_sim_mem_pages_in_use());
    auto *first = static_cast<uint8_t *>(kvlx_vmalloc(1 << 20));
    auto *last = static_cast<uint8_t *>(kvlx_vmalloc(kSegBytes - (2u << 20)));
    ASSERT_TRUE(first && last);
    EXPECT_EQ(r.large, in_large_memory(first));
    EXPECT_EQ(r.large, in_large_memory(last + kSegBytes - (2u << 20) - 1));
    std::memset(first, 0x3c, 1 << 20);
    EXPECT_EQ(0x3c, static_cast<uint8_t *>(vmk_MPN2KVA(vmk_KVA2MPN(first + 5000)))[(uintptr_t)(first + 5000) % 4096]);
    EXPECT_EQ(1u, ivlx_vmalloc_segments());
    kvlx_vfree(first, 0);
    kvlx_vfree(last, 0);
    ivlx_cleanup_memory();
    EXPECT_EQ(in_use + hog_pages, vmk_sim_mem_pages_in_use());
    EXPECT_EQ(0u, vmk_sim_mem_map_count());
    for (vmk_uint64 k = 0; k < hog_pages; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(hog, hogged + k));
    if (hog != VMK_MEMPOOL_INVALID) {
      EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(hog));
    }
    vmk_sim_mem_reset(0);
    EXPECT_EQ(vmk_sim_mem_large_pages(), vmk_sim_mem_large_pages_free());
  }
  ASSERT_EQ(0, ivlx_init_memory());  // for the teardown
}

TEST_F(VmHeap, SmallRequestsUseSmallBinsAndLargerOnesTreeBins) {
  // Free chunks of 248 bytes (small bin) and 256 bytes (tree bin), kept apart
  // by blocks in use.
  void *g0 = kvlx_vmalloc(64);
  void *small = kvlx_vmalloc(240);
  void *g1 = kvlx_vmalloc(64);
  void *large = kvlx_vmalloc(241);
  void *g2 = kvlx_vmalloc(64);
  ASSERT_TRUE(g0 && small && g1 && large && g2);
  EXPECT_EQ(248u, chunk_size_of(small));
  EXPECT_EQ(256u, chunk_size_of(large));
  kvlx_vfree(small, 240);
  kvlx_vfree(large, 241);

  // 241 bytes cannot use the 248-byte chunk and takes the tree chunk; 240
  // bytes take the small-bin chunk although the tree chunk would fit too.
  EXPECT_EQ(large, kvlx_vmalloc(241));
  EXPECT_EQ(small, kvlx_vmalloc(240));

  // With only the tree chunk free, a small request is served from the tree.
  kvlx_vfree(large, 241);
  EXPECT_EQ(large, kvlx_vmalloc(233));
  // With only the small chunk free, a 241-byte request goes elsewhere.
  kvlx_vfree(small, 240);
  void *other = kvlx_vmalloc(241);
  EXPECT_NE(small, other);
  EXPECT_EQ(small, kvlx_vmalloc(200));  // a larger small-bin chunk is split

  for (void *p : {g0, g1, g2, large, other, small}) kvlx_vfree(p, 0);
}

TEST_F(VmHeap, TreeBinsGiveTheBestFit) {
  // Free chunks of many sizes in a few tree bins, each kept apart by a block
  // in use; every request must get the smallest chunk that holds it.
  const size_t sizes[] = {1000, 1200, 1100, 1056, 1160, 1500, 1400, 2100, 3000, 2600, 1080};
  std::vector<void *> guards, holes;
  for (size_t n : sizes) {
    holes.push_back(kvlx_vmalloc(n));
    guards.push_back(kvlx_vmalloc(16));
  }
  for (size_t i = 0; i < holes.size(); ++i) kvlx_vfree(holes[i], sizes[i]);
  struct {
    size_t request, expect_hole;
  } cases[] = {{1090, 2}, {1060, 10}, {1001, 3}, {1150, 4}, {1190, 1}, {999, 0}, {2000, 7}, {1450, 5}};
  std::vector<void *> taken;
  for (auto &c : cases) {
    void *p = kvlx_vmalloc(c.request);
    EXPECT_EQ(holes[c.expect_hole], p) << c.request;
    taken.push_back(p);
  }
  for (void *p : taken) kvlx_vfree(p, 0);
  for (void *g : guards) kvlx_vfree(g, 16);
}

TEST_F(VmHeap, RequestSizesRoundToChunksOfAtLeast32Bytes) {
  struct {
    size_t request, chunk;
  } cases[] = {{0, 32}, {1, 32}, {24, 32}, {25, 40}, {232, 240}, {240, 248}, {241, 256}, {1000, 1008}};
  for (auto &c : cases) {
    void *p = kvlx_vmalloc(c.request);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    EXPECT_EQ(c.chunk, chunk_size_of(p)) << c.request;
    kvlx_vfree(p, c.request);
  }
}

TEST_F(VmHeap, FreedNeighboursCoalesceAndFreeingAllKeepsTheFootprint) {
  void *a = kvlx_vmalloc(1000);
  void *b = kvlx_vmalloc(1000);
  void *c = kvlx_vmalloc(1000);
  void *guard = kvlx_vmalloc(16);
  uint64_t foot = ivlx_vmalloc_footprint(nullptr);
  kvlx_vfree(a, 1000);
  kvlx_vfree(c, 1000);
  kvlx_vfree(b, 1000);  // joins both neighbours
  void *abc = kvlx_vmalloc(3000);
  EXPECT_EQ(a, abc);
  kvlx_vfree(abc, 3000);
  kvlx_vfree(guard, 16);
  EXPECT_EQ(foot, ivlx_vmalloc_footprint(nullptr));
  // Everything merged back into the top chunk: the first block comes back.
  void *again = kvlx_vmalloc(60000);
  EXPECT_EQ(a, again);
  kvlx_vfree(again, 0);
  uint64_t peak = 0;
  EXPECT_EQ(foot, ivlx_vmalloc_footprint(&peak) == foot ? foot : 0) ;
  EXPECT_GE(peak, foot);
}

TEST_F(VmHeap, RandomWorkloadKeepsEveryBlockIntact) {
  std::mt19937 rng(1234);
  struct Block {
    uint8_t *p;
    size_t n;
    uint8_t tag;
  };
  std::vector<Block> live;
  auto check = [](const Block &b) {
    for (size_t i = 0; i < b.n; i += std::max<size_t>(1, b.n / 7))
      if (b.p[i] != b.tag) return false;
    return b.p[b.n - 1] == b.tag;
  };
  uint64_t foot_after_warmup = 0;
  for (int round = 0; round < 2; ++round) {
    for (int op = 0; op < 20000; ++op) {
      bool alloc = live.empty() || rng() % 100 < 55;
      if (alloc && live.size() < 800) {
        uint32_t kind = rng() % 8;
        size_t n = kind == 0 ? 1 + rng() % 70000 : kind < 4 ? 241 + rng() % 4000 : 1 + rng() % 600;
        auto *p = static_cast<uint8_t *>(kvlx_vmalloc(n));
        ASSERT_NE(nullptr, p);
        uint8_t tag = (uint8_t)(rng() | 1);
        std::memset(p, tag, n);
        live.push_back({p, n, tag});
      } else {
        size_t i = rng() % live.size();
        ASSERT_TRUE(check(live[i])) << "block overwritten";
        kvlx_vfree(live[i].p, live[i].n);
        live[i] = live.back();
        live.pop_back();
      }
    }
    for (auto &b : live) {
      ASSERT_TRUE(check(b));
      kvlx_vfree(b.p, b.n);
    }
    live.clear();
    if (round == 0)
      foot_after_warmup = ivlx_vmalloc_footprint(nullptr);
    else
      EXPECT_EQ(foot_after_warmup, ivlx_vmalloc_footprint(nullptr)) << "freed memory was not reused";
  }
  // Everything freed has merged back: one block of nearly the whole footprint
  // fits without new memory.
  uint64_t foot = ivlx_vmalloc_footprint(nullptr);
  void *all = kvlx_vmalloc(foot - 4096);
  EXPECT_NE(nullptr, all);
  EXPECT_EQ(foot, ivlx_vmalloc_footprint(nullptr));
  kvlx_vfree(all, 0);
  EXPECT_EQ(1u, ivlx_vmalloc_segments());
}

TEST_F(VmHeap, RequestPastTheNewestSegmentMakesASecondOne) {
  auto *a = static_cast<uint8_t *>(kvlx_vmalloc(200u << 20));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1u, ivlx_vmalloc_segments());
  auto *b = static_cast<uint8_t *>(kvlx_vmalloc(100u << 20));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(2u, ivlx_vmalloc_segments());
  EXPECT_EQ(2u, log_lines("<6>vlxinf Successfully created new heap of 252 MB.\n"));
  EXPECT_EQ(2u * KVLX_VM_SEGMENT_PAGES, pool_reservation("vlxVM"));
  a[0] = a[(200u << 20) - 1] = 1;
  b[0] = b[(100u << 20) - 1] = 2;
  // Both segments' pages are machine pages of the pool, in the right places.
  EXPECT_NE(0u, kvlx_page_from_virt(b + (50u << 20)));
  kvlx_vfree(a, 0);
  kvlx_vfree(b, 0);
  // The old top of the first segment became an ordinary free chunk.
  void *c = kvlx_vmalloc(30u << 20);
  EXPECT_EQ(2u, ivlx_vmalloc_segments());
  kvlx_vfree(c, 0);
}

TEST_F(VmHeap, RequestLargerThanASegmentIsRefusedWithoutGrowingThePool) {
  EXPECT_EQ(nullptr, kvlx_vmalloc(300u << 20));
  EXPECT_EQ(nullptr, kvlx_vmalloc(kSegBytes));
  EXPECT_EQ(nullptr, kvlx_vmalloc((size_t)-1));
  EXPECT_EQ(1u, ivlx_vmalloc_segments());
  EXPECT_EQ(KVLX_VM_SEGMENT_PAGES, pool_reservation("vlxVM"));
  EXPECT_EQ(reinterpret_cast<void *>(~(uintptr_t)0), ivlx_more_core((intptr_t)kSegBytes + 1));
}

TEST_F(VmHeap, MoreCoreReportsBreakAndRefusesTrim) {
  void *brk = ivlx_more_core(0);
  EXPECT_NE(reinterpret_cast<void *>(~(uintptr_t)0), brk);
  EXPECT_EQ(reinterpret_cast<void *>(~(uintptr_t)0), ivlx_more_core(-4096));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Cannot handle trim to morecore.\n"));
  EXPECT_EQ(brk, ivlx_more_core(0));
}

TEST_F(VmHeap, RefusedGrowthFailsTheAllocationAndSaysWhy) {
  void *a = kvlx_vmalloc(200u << 20);
  ASSERT_NE(nullptr, a);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_RESIZE, 0, 1);
  EXPECT_EQ(nullptr, kvlx_vmalloc(100u << 20));
  EXPECT_EQ(2u, log_lines("<3>vlxerr Error "));
  EXPECT_NE((size_t)-1, vmk_sim_log_find(" in mod mem pool size.\n", 0));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Error -1 in expand pool.\n"));
  EXPECT_EQ(KVLX_VM_SEGMENT_PAGES, pool_reservation("vlxVM"));  // the count was undone
  // The next try succeeds.
  void *b = kvlx_vmalloc(100u << 20);
  EXPECT_NE(nullptr, b);
  kvlx_vfree(a, 0);
  kvlx_vfree(b, 0);
}

TEST_F(VmHeap, SegmentFailuresReturnEveryPage) {
  vmk_uint64 in_use = vmk_sim_mem_pages_in_use();
  void *a = kvlx_vmalloc(200u << 20);
  ASSERT_NE(nullptr, a);
  // No page at all (a refused run of large pages falls back to ordinary
  // pages, so every page allocation is refused); a mapping refused after the
  // segment's run of large pages was had.
  struct {
    vmk_sim_mem_fault fault;
    int count;
    const char *line;
  } cases[] = {
      {VMK_SIM_MEM_FAULT_PAGE_ALLOC, -1, "<3>vlxerr Could not allocate pages for new vm heap.\n"},
      {VMK_SIM_MEM_FAULT_MAP, 1, "<3>vlxerr Error "},
  };
  for (auto &c : cases) {
    vmk_sim_log_clear();
    vmk_sim_mem_inject(c.fault, 0, c.count);
    EXPECT_EQ(nullptr, kvlx_vmalloc(100u << 20));
    vmk_sim_mem_inject(c.fault, 0, 0);
    EXPECT_EQ(1u, log_lines(c.line)) << c.line;
    EXPECT_EQ(in_use, vmk_sim_mem_pages_in_use());
    EXPECT_EQ(1u, ivlx_vmalloc_segments());
  }
  EXPECT_NE((size_t)-1, vmk_sim_log_find("from vmk_Map()\n", 0));
  kvlx_vfree(a, 0);
}

TEST_F(VmHeap, ShortPoolGivesASmallerSegmentThatStillWorks) {
  ivlx_cleanup_memory();
  vmk_sim_log_clear();
  // No run of large pages to be had, and the 301st single page refused.
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, kLargeBytes, SIZE_MAX, 0, -1);
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, 0, VMK_PAGE_SIZE, 300, 1);
  ASSERT_EQ(0, ivlx_init_memory());
  EXPECT_TRUE(logged_exactly("<6>vlxinf Successfully created new heap of 1 MB.\n"));
  void *a = kvlx_vmalloc(900 * 1024);
  EXPECT_NE(nullptr, a);
  void *b = kvlx_vmalloc(900 * 1024);  // does not fit: a second, full segment
  EXPECT_NE(nullptr, b);
  EXPECT_EQ(2u, ivlx_vmalloc_segments());
  kvlx_vfree(a, 0);
  kvlx_vfree(b, 0);
}

TEST_F(VmHeap, UnloadReturnsEveryPageAndThePool) {
  vmk_uint64 before = 0;
  {
    void *a = kvlx_vmalloc(200u << 20);
    void *b = kvlx_vmalloc(100u << 20);
    ASSERT_TRUE(a && b);
    before = vmk_sim_mem_pages_in_use();
  }
  ivlx_cleanup_memory();
  EXPECT_EQ(before - 2 * KVLX_VM_SEGMENT_PAGES, vmk_sim_mem_pages_in_use());
  EXPECT_EQ(VMK_MEMPOOL_INVALID, vmk_sim_mem_pool_find("vlxVM"));
  EXPECT_EQ(0u, vmk_sim_mem_map_count());
  EXPECT_EQ(0u, ivlx_vmalloc_segments());
  EXPECT_EQ(nullptr, kvlx_vmalloc(16));
  ASSERT_EQ(0, ivlx_init_memory());  // a fresh load works again
  EXPECT_NE(nullptr, kvlx_vmalloc(16));
  // The teardown's cleanup covers the block.
}

class VmHeapInitFailure : public DriverMemory {
 protected:
  VmHeapInitFailure() { init_memory_ = false; }
};

TEST_F(VmHeapInitFailure, PoolCreationFailureFailsTheLoad) {
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_CREATE, 0, 1);
  EXPECT_EQ(-1, ivlx_init_memory());
  EXPECT_NE((size_t)-1, vmk_sim_log_find(" in create VM pool\n", 0));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Error -1 in expand pool.\n"));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Unable to create VM pool.\n"));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Failure -1 from init_vmalloc().\n"));
  EXPECT_EQ(nullptr, kvlx_vmalloc(16));
}

TEST_F(VmHeapInitFailure, NoPagesFailsTheLoadAndLeavesNoPool) {
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, -1);
  EXPECT_EQ(-1, ivlx_init_vmalloc());
  EXPECT_TRUE(logged_exactly("<3>vlxerr Could not allocate pages for new vm heap.\n"));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Unable to create VM pool.\n"));
  EXPECT_EQ(VMK_MEMPOOL_INVALID, vmk_sim_mem_pool_find("vlxVM"));
}

using VmHeapDeath = VmHeap;

TEST_F(VmHeapDeath, BadFreesStopTheHostNamingTheHeapSource) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto *p = static_cast<uint8_t *>(kvlx_vmalloc(500));
  ASSERT_NE(nullptr, p);
  const char *bug = "BUG: failure at vmalloc_esx:[0-9]+/heap_free\\(\\)! \\(inside vmklinux\\)";
  EXPECT_DEATH(kvlx_vfree(p + 8, 0), bug);    // not a block start
  int on_stack[16] = {};
  EXPECT_DEATH(kvlx_vfree(&on_stack[8], 0), bug);  // outside the heap
  void *q = kvlx_vmalloc(500);
  kvlx_vfree(p, 500);
  EXPECT_DEATH(kvlx_vfree(p, 500), bug);  // twice
  // A size word overwritten with a huge value (a write past the block
  // before it) is the heap's own finding, not an overflow of its check.
  EXPECT_DEATH(
      {
        reinterpret_cast<size_t *>(q)[-1] = ~(size_t)7 | 3;
        kvlx_vfree(q, 500);
      },
      bug);
  kvlx_vfree(q, 500);
}

TEST_F(VmHeapDeath, CorruptedBinIsFoundWhileAllocating) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void *a = kvlx_vmalloc(100);
  void *b = kvlx_vmalloc(100);
  void *g1 = kvlx_vmalloc(16);
  void *c = kvlx_vmalloc(100);
  void *g2 = kvlx_vmalloc(16);
  ASSERT_TRUE(a && b && g1 && c && g2);
  kvlx_vfree(b, 100);
  kvlx_vfree(c, 100);
  // A write through a stale pointer overwrites the free chunk's list link.
  EXPECT_DEATH(
      {
        *static_cast<void **>(b) = a;
        kvlx_vmalloc(100);
      },
      "BUG: failure at vmalloc_esx:[0-9]+/unlink_small\\(\\)!");
  // Untouched, the same allocations succeed.
  EXPECT_EQ(b, kvlx_vmalloc(100));
  EXPECT_EQ(c, kvlx_vmalloc(100));
}

// Made in functions of their own: the report names them.
__attribute__((noinline)) uint8_t *allocate_table(size_t n) {
  return static_cast<uint8_t *>(kvlx_vmalloc(n));
}
__attribute__((noinline)) uint8_t *allocate_neighbour(size_t n) {
  return static_cast<uint8_t *>(kvlx_vmalloc(n));
}

TEST_F(VmHeapDeath, WritePastABlockIsReportedAtItsFreeNamingItsCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int was = ivlx_vmalloc_check_writes(1);
  // A block used to its last byte frees cleanly, whatever its size.
  for (size_t n : {1, 24, 100, 240, 241, 5000}) {
    uint8_t *p = allocate_table(n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    std::memset(p, 0xff, n);
    kvlx_vfree(p, n);
  }
  struct {
    size_t n, past, len;  // the block's size; where past its end a write starts, and its length
    bool neighbour_first;  // the block after it is freed first
  } cases[] = {
      {100, 0, 1, false},
      {100, 7, 1, false},
      {4096, 3, 1, false},
      // Over the next block's header: that block's free finds the heap
      // broken, and names the block that was written past its end.
      {64, 0, 64, true},
  };
  for (const auto &c : cases) {
    uint8_t *p = allocate_table(c.n);
    uint8_t *neighbour = allocate_neighbour(16);
    ASSERT_TRUE(p && neighbour);
    const std::string report =
        "vmalloc: block of " + std::to_string(c.n) + " bytes from allocate_table\\(\\) written past its end";
    EXPECT_DEATH(
        {
          for (size_t i = 0; i < c.len; ++i) p[c.n + c.past + i] ^= 0xff;
          kvlx_vfree(c.neighbour_first ? neighbour : p, 0);
        },
        report + "\n(.|\n)*BUG: failure at vmalloc_esx:[0-9]+/heap_free\\(\\)!")
        << c.n << " +" << c.past;
    kvlx_vfree(p, c.n);
    kvlx_vfree(neighbour, 16);
  }
  // Blocks allocated while the checks were on free cleanly after they are off.
  uint8_t *kept = allocate_table(300);
  ivlx_vmalloc_check_writes(was);
  kvlx_vfree(kept, 300);
}

}  // namespace
