// Pages of the page pool "vlx", small blocks and coherent DMA buffers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "mem_fixture.h"

namespace {

class PagePool : public DriverMemory {
 protected:
  // Pretends `left` pages of reserve remain, takes one page in `mode`, and
  // reports whether the pool grew; the counters are put back afterwards.
  bool grows_at(int mode, int64_t left) {
    int64_t saved = g_pages_used;
    int64_t reserved = g_pages_reserved;
    g_pages_used = reserved - left;
    kvlx_page_t p = kvlx_alloc_0_page(mode);
    EXPECT_NE(0u, p);
    bool grew = g_pages_reserved != reserved;
    EXPECT_EQ((vmk_uint64)g_pages_reserved, pool_reservation("vlx"));
    kvlx_free_page(p);
    g_pages_used = saved;
    return grew;
  }
};

TEST_F(PagePool, LoadCreatesThePoolAndPagesComeZeroed) {
  EXPECT_EQ(KVLX_PAGE_POOL_PAGES, pool_reservation("vlx"));
  EXPECT_EQ((int64_t)KVLX_PAGE_POOL_PAGES, g_pages_reserved);
  kvlx_page_t p = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  ASSERT_NE(0u, p);
  EXPECT_EQ(1, g_pages_used);
  auto *bytes = static_cast<uint8_t *>(kvlx_page_address(p));
  std::memset(bytes, 0xEE, KVLX_PAGE_SIZE);
  kvlx_free_page(p);
  EXPECT_EQ(0, g_pages_used);
  // The same page comes back cleared.
  std::vector<kvlx_page_t> pages;
  for (int i = 0; i < 64; ++i) pages.push_back(kvlx_alloc_0_page(KVLX_ALLOC_NOWAIT));
  for (kvlx_page_t q : pages) {
    ASSERT_NE(0u, q);
    auto *b = static_cast<uint8_t *>(kvlx_page_address(q));
    for (unsigned i = 0; i < KVLX_PAGE_SIZE; i += 61) ASSERT_EQ(0, b[i]);
  }
  EXPECT_NE(pages.end(), std::find(pages.begin(), pages.end(), p));
  for (kvlx_page_t q : pages) kvlx_free_page(q);
  EXPECT_EQ(0, g_pages_used);
}

TEST_F(PagePool, GrowthRuleDependsOnTheWaitingMode) {
  struct {
    int mode;
    int64_t left;
    bool grows;
  } cases[] = {
      {KVLX_ALLOC_WAIT, 512, true},   {KVLX_ALLOC_WAIT, 513, false},   {KVLX_ALLOC_WAIT2, 512, true},
      {KVLX_ALLOC_NOWAIT, 512, false}, {KVLX_ALLOC_NOWAIT, 257, false}, {KVLX_ALLOC_NOWAIT, 256, true},
  };
  for (auto &c : cases) {
    int64_t before = g_pages_reserved;
    EXPECT_EQ(c.grows, grows_at(c.mode, c.left)) << "mode " << c.mode << " left " << c.left;
    if (c.grows) {
      EXPECT_EQ(before + (int64_t)KVLX_PAGE_POOL_PAGES, g_pages_reserved);
    }
  }
  EXPECT_EQ(0, g_pages_used);
}

TEST_F(PagePool, RefusedGrowthIsLoggedAndTheOldReservationStillServes) {
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_RESIZE, 0, -1);
  g_pages_used = (int64_t)KVLX_PAGE_POOL_PAGES - 10;
  kvlx_page_t p = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  EXPECT_NE(0u, p);
  EXPECT_TRUE(logged_exactly("<3>vlxerr Failure to increase mem pool to 210000, g_pages_used=104990\n"));
  EXPECT_EQ((int64_t)KVLX_PAGE_POOL_PAGES, g_pages_reserved);
  EXPECT_EQ(KVLX_PAGE_POOL_PAGES, pool_reservation("vlx"));
  kvlx_free_page(p);
  g_pages_used = 0;
}

TEST_F(PagePool, RefusedGrowthServesUntilTheOldReservationIsUsedUp) {
  // A small reservation stands in for the load-time one so that the test can
  // run it down.
  const int64_t old_pages = 600;
  ASSERT_EQ(VMK_OK, vmk_MemPoolSetSize(vmk_sim_mem_pool_find("vlx"), old_pages, old_pages));
  g_pages_reserved = old_pages;
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_RESIZE, 0, -1);
  std::vector<kvlx_page_t> pages;
  for (int64_t i = 0; i < old_pages; ++i) {
    kvlx_page_t p = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
    ASSERT_NE(0u, p) << "page " << i << " of the old reservation";
    pages.push_back(p);
  }
  EXPECT_EQ(old_pages, g_pages_used);
  EXPECT_EQ(old_pages, g_pages_reserved);
  EXPECT_EQ((vmk_uint64)old_pages, pool_reservation("vlx"));
  // Every allocation within 512 pages of the end tried to grow, and said so.
  EXPECT_EQ(512u, log_lines("<3>vlxerr Failure to increase mem pool to 105600, g_pages_used="));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Failure to increase mem pool to 105600, g_pages_used=599\n"));
  // Then the pool is out of pages.
  EXPECT_EQ(0u, kvlx_alloc_0_page(KVLX_ALLOC_NOWAIT));
  EXPECT_TRUE(logged_exactly("<3>vlxerr Failure to increase mem pool to 105600, g_pages_used=600\n"));
  EXPECT_TRUE(logged_exactly("<3>vlxerr out of pages! g_pages_reserved=600 g_pages_used=600\n"));
  EXPECT_EQ(old_pages, g_pages_used);
  for (kvlx_page_t p : pages) kvlx_free_page(p);
  EXPECT_EQ(0, g_pages_used);
}

TEST_F(PagePool, PoolWithoutPagesGivesZeroAndSaysSo) {
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 2);
  EXPECT_EQ(0u, kvlx_alloc_0_page(KVLX_ALLOC_NOWAIT));
  EXPECT_EQ(0u, kvlx_alloc_0_page(KVLX_ALLOC_WAIT));
  EXPECT_EQ(2u, log_lines("<3>vlxerr out of pages! g_pages_reserved=105000 g_pages_used=0\n"));
  EXPECT_EQ(0, g_pages_used);
}

// Pages of the pool are carved from large pages, one after the other, while
// the host has them, and are ordinary pages when it has none left; both are
// counted page by page.
TEST_F(PagePool, PagesComeFromLargePagesAndFromOrdinaryOnesWhenNoneAreLeft) {
  const vmk_MPN large_first = vmk_sim_mem_large_first_mpn();
  auto is_large = [&](kvlx_page_t p) {
    return p >= large_first && p - large_first < vmk_sim_mem_large_pages() * VMK_LARGE_PAGE_PAGES;
  };
  for (bool none_left : {false, true}) {
    SCOPED_TRACE(none_left ? "no large page left" : "large pages to be had");
    vmk_MemPool hog = VMK_MEMPOOL_INVALID;
    vmk_MPN hogged = VMK_INVALID_MPN;
    vmk_uint64 hog_pages = 0;
    if (none_left) {
      hog_pages = vmk_sim_mem_large_pages_free() * VMK_LARGE_PAGE_PAGES;
      ASSERT_EQ(VMK_OK, vmk_MemPoolCreate("hog", VMK_MEMPOOL_INVALID, 0, hog_pages, &hog));
      ASSERT_EQ(VMK_OK, vmk_PageAllocLarge(hog, hog_pages, VMK_PAGE_NO_WAIT, &hogged));
    }
    const vmk_uint64 in_use = vmk_sim_mem_pages_in_use();
    std::vector<kvlx_page_t> pages;
    for (int i = 0; i < 600; ++i) pages.push_back(kvlx_alloc_0_page(KVLX_ALLOC_NOWAIT));
    size_t large = 0;
    for (kvlx_page_t p : pages) {
      ASSERT_NE(0u, p);
      large += is_large(p) ? 1 : 0;
    }
    EXPECT_EQ(none_left ? 0u : pages.size(), large);
    if (!none_left) {
      EXPECT_EQ(pages[0] + 1, pages[1]);
    }
    EXPECT_EQ(600, g_pages_used);
    vmk_uint64 used = 0;
    vmk_MemPoolGetSize(vmk_sim_mem_pool_find("vlx"), nullptr, nullptr, &used);
    EXPECT_EQ(600u, used);
    EXPECT_EQ(in_use + 600, vmk_sim_mem_pages_in_use());
    for (kvlx_page_t p : pages) kvlx_free_page(p);
    EXPECT_EQ(0, g_pages_used);
    EXPECT_EQ(in_use, vmk_sim_mem_pages_in_use());
    for (vmk_uint64 k = 0; k < hog_pages; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(hog, hogged + k));
    if (hog != VMK_MEMPOOL_INVALID) {
      EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(hog));
    }
  }
}

TEST_F(PagePool, PageAndAddressConversionsRoundTrip) {
  kvlx_page_t p = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  auto *a = static_cast<uint8_t *>(kvlx_page_address(p));
  EXPECT_EQ(p, kvlx_page_from_virt(a));
  EXPECT_EQ(p, kvlx_page_from_virt(a + 4095));
  EXPECT_NE(p, kvlx_page_from_virt(a + 4096));
  // Large-block heap addresses translate through the segment's mapping.
  auto *v = static_cast<uint8_t *>(kvlx_vmalloc(3 * 4096));
  kvlx_page_t vp = kvlx_page_from_virt(v + 5000);
  ASSERT_NE(0u, vp);
  v[5000] = 0x5A;
  EXPECT_EQ(0x5A, static_cast<uint8_t *>(kvlx_page_address(vp))[(reinterpret_cast<uintptr_t>(v) + 5000) % 4096]);
  kvlx_vfree(v, 3 * 4096);
  kvlx_free_page(p);
}

TEST_F(PagePool, ConcurrentPageTrafficKeepsTheCountsExact) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        kvlx_page_t p = kvlx_alloc_0_page(i % 2 ? KVLX_ALLOC_NOWAIT : KVLX_ALLOC_WAIT);
        ASSERT_NE(0u, p);
        kvlx_free_page(p);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, g_pages_used);
  vmk_uint64 used = 1;
  vmk_MemPoolGetSize(vmk_sim_mem_pool_find("vlx"), nullptr, nullptr, &used);
  EXPECT_EQ(0u, used);
}

TEST_F(PagePool, SmallBlocksComeFromTheModuleHeap) {
  void *a = kvlx_malloc(100);
  void *b = kvlx_malloc_atomic(200);
  void *c = kvlx_malloc_node(300, 1);
  void *d = kvlx_malloc_atomic_node(400, 0);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(4u, vmk_sim_mem_heap_blocks(heap_));
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 1);
  EXPECT_EQ(nullptr, kvlx_malloc(8));
  kvlx_free(a, 100);
  kvlx_free(b, 200);
  kvlx_free(c, 300);
  kvlx_free(d, 400);
  kvlx_free(nullptr, 0);
  EXPECT_EQ(0u, vmk_sim_mem_heap_blocks(heap_));
}

// Each allocation entry point names the function that called it, so a
// fault armed at that function's name fails it and no other caller.
namespace site_callers {
void *small_block_caller(size_t n) { return kvlx_malloc(n); }
void *atomic_block_caller(size_t n) { return kvlx_malloc_atomic_node(n, 0); }
void *large_block_caller(size_t n) { return kvlx_vmalloc(n); }
void *cache_caller(kvlx_cache *c) { return kvlx_cache_alloc(c, 1); }
void *other_caller(size_t n) { return kvlx_vmalloc(n); }
}  // namespace site_callers

TEST_F(PagePool, AllocationEntryPointsNameTheirCallerToTheHost) {
  kvlx_cache cache = {};
  ASSERT_EQ(0, __kvlx_create_cache(&cache, "vlx_sites", 96, 8));
  struct Row {
    vmk_sim_mem_fault kind;
    const char *site;
    size_t min_size, max_size;
    void *(*call)(kvlx_cache *);
    void (*release)(kvlx_cache *, void *);
  };
  const Row rows[] = {
      {VMK_SIM_MEM_FAULT_HEAP_ALLOC, "small_block_caller", 0, SIZE_MAX,
       [](kvlx_cache *) { return site_callers::small_block_caller(40); },
       [](kvlx_cache *, void *p) { kvlx_free(p, 40); }},
      {VMK_SIM_MEM_FAULT_HEAP_ALLOC, "atomic_block_caller", 40, 40,
       [](kvlx_cache *) { return site_callers::atomic_block_caller(40); },
       [](kvlx_cache *, void *p) { kvlx_free(p, 40); }},
      {VMK_SIM_MEM_FAULT_VMALLOC, "large_block_caller", 1u << 20, SIZE_MAX,
       [](kvlx_cache *) { return site_callers::large_block_caller(2u << 20); },
       [](kvlx_cache *, void *p) { kvlx_vfree(p, 2u << 20); }},
      {VMK_SIM_MEM_FAULT_HEAP_ALLOC, "cache_caller", 96, 96,
       [](kvlx_cache *c) { return site_callers::cache_caller(c); },
       [](kvlx_cache *c, void *p) { kvlx_cache_free(c, p); }},
  };
  for (const Row &r : rows) {
    vmk_sim_mem_reset(0);
    vmk_sim_mem_inject_at(r.kind, r.site, r.min_size, r.max_size, 0, 1);
    // Another caller of the same kind and size passes while the fault waits.
    void *other = site_callers::other_caller(2u << 20);
    ASSERT_NE(nullptr, other) << r.site;
    kvlx_vfree(other, 2u << 20);
    EXPECT_EQ(nullptr, r.call(&cache)) << r.site;
    EXPECT_EQ(1u, vmk_sim_mem_injected(r.kind)) << r.site;
    void *p = r.call(&cache);
    EXPECT_NE(nullptr, p) << r.site << ": only one call fails";
    if (p != nullptr) r.release(&cache, p);
  }
  // A large-block fault fails the call outright, however much the heap holds.
  vmk_sim_mem_reset(0);
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_VMALLOC, nullptr, 0, SIZE_MAX, 0, 1);
  EXPECT_EQ(nullptr, kvlx_vmalloc(16));
  void *p = kvlx_vmalloc(16);
  EXPECT_NE(nullptr, p);
  kvlx_vfree(p, 16);
  kvlx_cache_destroy(&cache);
}

TEST_F(PagePool, CoherentBuffersAreSharedWithTheDevice) {
  uint64_t bus = 0;
  auto *buf = static_cast<uint8_t *>(kvlx_dma_alloc_coherent(nullptr, 8192, &bus));
  ASSERT_NE(nullptr, buf);
  EXPECT_NE(0u, bus);
  EXPECT_EQ(0, buf[8191]);
  const char msg[] = "event";
  ASSERT_EQ(0, vmk_sim_dma_write(bus + 4096, msg, sizeof(msg)));
  EXPECT_STREQ(msg, reinterpret_cast<char *>(buf + 4096));
  EXPECT_EQ(0, kvlx_dma_sync(nullptr, 1, 2));
  kvlx_dma_free_coherent(nullptr, 8192, buf, bus);
  EXPECT_EQ(0u, vmk_sim_dma_live_coherent());
}

class PagePoolInit : public DriverMemory {
 protected:
  PagePoolInit() { init_memory_ = false; }
};

TEST_F(PagePoolInit, PagePoolCreationFailureReturnsThePlatformStatus) {
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_CREATE, 1, 1);  // "vlxVM" is made first
  EXPECT_EQ(VMK_NO_MEMORY, ivlx_init_memory());
  EXPECT_EQ(VMK_MEMPOOL_INVALID, vmk_sim_mem_pool_find("vlx"));
  EXPECT_EQ(VMK_MEMPOOL_INVALID, vmk_sim_mem_pool_find("vlxVM"));
  EXPECT_EQ(0u, kvlx_alloc_0_page(KVLX_ALLOC_WAIT));
  ivlx_cleanup_memory();  // the loader's unload path tolerates the failed load
  EXPECT_EQ(0, ivlx_init_memory());
}

}  // namespace
