// Object caches: packing of objects into pages, reuse, destruction and the
// failure paths.
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "mem_fixture.h"

namespace {

class ObjectCache : public DriverMemory {
 protected:
  void TearDown() override {
    kvlx_cache_destroy(&cache_);
    EXPECT_EQ(0, g_pages_used) << "cache pages not returned";
    DriverMemory::TearDown();
  }
  kvlx_cache cache_ = {};
};

TEST_F(ObjectCache, ObjectsArePackedByAlignedSizeIntoWholePages) {
  struct {
    uint32_t size, align, per_page;
  } cases[] = {{2048, 32, 2}, {3960, 8, 1}, {100, 1, 40}, {100, 64, 32}, {24, 8, 170}};
  for (auto &c : cases) {
    kvlx_cache cache = {};
    ASSERT_EQ(0, __kvlx_create_cache(&cache, "pack", c.size, c.align));
    std::vector<uint8_t *> objs;
    auto *first = static_cast<uint8_t *>(kvlx_cache_alloc(&cache, 1));
    ASSERT_NE(nullptr, first);
    objs.push_back(first);
    uint32_t pages = ivlx_cache_pages(&cache);
    kvlx_page_t page = kvlx_page_from_virt(first);
    // Objects from one page until the next allocation needs a new page.
    for (;;) {
      auto *o = static_cast<uint8_t *>(kvlx_cache_alloc(&cache, 1));
      ASSERT_NE(nullptr, o);
      if (ivlx_cache_pages(&cache) != pages) break;
      objs.push_back(o);
    }
    EXPECT_EQ(c.per_page, objs.size()) << c.size << "/" << c.align;
    std::sort(objs.begin(), objs.end());
    for (size_t i = 0; i < objs.size(); ++i) {
      EXPECT_EQ(page, kvlx_page_from_virt(objs[i]));
      EXPECT_EQ(page, kvlx_page_from_virt(objs[i] + c.size - 1));
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(objs[i]) % std::max<uint32_t>(c.align, 1));
      if (i > 0) {
        EXPECT_GE(objs[i] - objs[i - 1], (ptrdiff_t)c.size);
      }
    }
    kvlx_cache_destroy(&cache);
  }
}

TEST_F(ObjectCache, FreedObjectsAreReusedWithoutNewPages) {
  ASSERT_EQ(0, __kvlx_create_cache(&cache_, "vlx_reuse", 512, 8));
  void *a = kvlx_cache_alloc(&cache_, 1);
  ASSERT_NE(nullptr, a);
  int64_t pages_used = g_pages_used;
  uint32_t owned = ivlx_cache_pages(&cache_);
  kvlx_cache_free(&cache_, a);
  void *b = kvlx_cache_alloc(&cache_, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(pages_used, g_pages_used);
  EXPECT_EQ(owned, ivlx_cache_pages(&cache_));
  kvlx_cache_free(&cache_, b);
  kvlx_cache_free(&cache_, nullptr);  // ignored
  kvlx_cache_free(nullptr, b);        // ignored
}

TEST_F(ObjectCache, ManyObjectsStayDistinctAcrossDescriptorPages) {
  ASSERT_EQ(0, __kvlx_create_cache(&cache_, "vlx_many", 16, 8));
  std::set<void *> seen;
  std::vector<void *> objs;
  for (int i = 0; i < 2000; ++i) {  // more than one page of descriptors
    void *o = kvlx_cache_alloc(&cache_, 1);
    ASSERT_NE(nullptr, o);
    ASSERT_TRUE(seen.insert(o).second) << "object handed out twice";
    objs.push_back(o);
  }
  for (void *o : objs) kvlx_cache_free(&cache_, o);
  int64_t pages_used = g_pages_used;
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(1u, seen.count(kvlx_cache_alloc(&cache_, 1)));
  EXPECT_EQ(pages_used, g_pages_used);
}

TEST_F(ObjectCache, ConcurrentUsersNeverShareAnObject) {
  ASSERT_EQ(0, __kvlx_create_cache(&cache_, "vlx_mt", 64, 8));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      std::vector<int *> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 8; ++i) {
          auto *o = static_cast<int *>(kvlx_cache_alloc(&cache_, 1));
          ASSERT_NE(nullptr, o);
          *o = t * 1000 + i;
          mine.push_back(o);
        }
        for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(t * 1000 + (int)i, *mine[i]);
        for (int *o : mine) kvlx_cache_free(&cache_, o);
        mine.clear();
      }
    });
  for (auto &th : threads) th.join();
}

TEST_F(ObjectCache, UninitialisedCacheAndPageShortageGiveNull) {
  kvlx_cache never = {};
  EXPECT_EQ(nullptr, kvlx_cache_alloc(&never, 1));
  EXPECT_TRUE(logged_exactly("<6>vlxinf kvlx_cache_alloc() called with uninitialized cache.\n"));

  ASSERT_EQ(0, __kvlx_create_cache(&cache_, "vlx_short", 256, 8));
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 1);
  EXPECT_EQ(nullptr, kvlx_cache_alloc(&cache_, 0));
  EXPECT_TRUE(logged_exactly("<3>vlxerr pop_free_list() error from expand_free_list()!\n"));
  EXPECT_TRUE(logged_exactly("<6>vlxinf kvlx_cache_alloc() pop_free_list() returned NULL.\n"));
  EXPECT_NE(nullptr, kvlx_cache_alloc(&cache_, 0));  // the next one works
}

TEST_F(ObjectCache, ExpansionSecuresAPageDescriptorBeforeTheObjectPage) {
  ASSERT_EQ(0, __kvlx_create_cache(&cache_, "vlx_order", 1024, 8));
  // The first page taken is the page of page descriptors; the second, the
  // object page, is refused.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 1, 1);
  EXPECT_EQ(nullptr, kvlx_cache_alloc(&cache_, 1));
  EXPECT_EQ(1u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_PAGE_ALLOC));
  EXPECT_TRUE(logged_exactly("<3>vlxerr pop_free_list() error from expand_free_list()!\n"));
  // The descriptor page stays with the cache and serves the next expansion,
  // which takes only the object page and a page of object descriptors.
  EXPECT_EQ(1u, ivlx_cache_pages(&cache_));
  EXPECT_EQ(1, g_pages_used);
  void *o = kvlx_cache_alloc(&cache_, 1);
  ASSERT_NE(nullptr, o);
  EXPECT_EQ(3u, ivlx_cache_pages(&cache_));
  EXPECT_EQ(3, g_pages_used);
  kvlx_cache_free(&cache_, o);
}

TEST_F(ObjectCache, DestroyLogsAndReturnsEveryPage) {
  ASSERT_EQ(0, __kvlx_create_cache(&cache_, "vlx_a_rather_long_cache_name_that_is_cut_here", 1000, 8));
  EXPECT_STREQ("vlx_a_rather_long_cache_name_that_is_cu", cache_.name);
  for (int i = 0; i < 500; ++i) ASSERT_NE(nullptr, kvlx_cache_alloc(&cache_, 1));
  EXPECT_GT(g_pages_used, 100);
  vmk_sim_log_clear();
  kvlx_cache_destroy(&cache_);
  EXPECT_EQ(nullptr, cache_.ctl);
  EXPECT_EQ(0, g_pages_used);
  ASSERT_EQ(2u, vmk_sim_log_count());
  EXPECT_EQ("destroying cache vlx_a_rather_long_cache_name_that_is_cu...\n", log_line(0));
  EXPECT_EQ("cache destroyed\n", log_line(1));

  // A cache that was never created only says it is being destroyed.
  vmk_sim_log_clear();
  kvlx_cache_destroy(&cache_);
  ASSERT_EQ(1u, vmk_sim_log_count());
  EXPECT_EQ("destroying cache vlx_a_rather_long_cache_name_that_is_cu...\n", log_line(0));
}

}  // namespace
