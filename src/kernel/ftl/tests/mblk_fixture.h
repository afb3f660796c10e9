// A fresh simulated host per test with the driver's memory, the block
// objects of the metadata-block cache, and one cache ready for use.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ftl/vlx_mblk.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vmk/mem.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

// The driver's memory over a fresh module heap of at most `max_bytes`,
// with the block objects of the metadata-block cache.
inline void mblk_memory_up(vmk_HeapID *heap, size_t max_bytes) {
  vmk_sim_mem_reset(1);
  ASSERT_EQ(vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, max_bytes, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, heap),
            VMK_OK);
  vmklnx_nubrim_mzl_HeapID = *heap;
  ASSERT_EQ(ivlx_init_memory(), 0);
  ASSERT_EQ(vlx_mblk_objects_init(), 0);
}

// Their release, with no small block of the heap left behind.
inline void mblk_memory_down(vmk_HeapID heap) {
  vlx_mblk_objects_cleanup();
  ivlx_cleanup_memory();
  EXPECT_EQ(vmk_sim_mem_heap_blocks(heap), 0u) << "small blocks leaked";
  vmklnx_nubrim_mzl_HeapID = nullptr;
  vmk_HeapDestroy(heap);
  vmk_sim_mem_reset(1);
}

class MblkTest : public VmkHostTest {
 protected:
  // Settings of the cache under test, before it is made.
  virtual void configure_cache(vlx_mblk_cache *c) const { (void)c; }

  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(mblk_memory_up(&heap_, 64u << 20));
    vlx_memstat_init(&stats_);
    cache_ = vlx_mblk_cache{};
    cache_.name = "vxc0";
    cache_.memstat = &stats_;
    cache_.out_of_blocks = [](void *arg) { ++*static_cast<int *>(arg); };
    cache_.out_of_blocks_arg = &notices_;
    configure_cache(&cache_);
    ASSERT_EQ(vlx_mblk_cache_init(&cache_), 0);
    cache_ready_ = true;
    vmk_sim_log_clear();
  }

  void TearDown() override {
    destroy_cache();
    EXPECT_EQ(vlx_memstat_current(&stats_), 0u) << "memory statistics after destroy";
    vlx_memstat_destroy(&stats_);
    mblk_memory_down(heap_);
    VmkHostTest::TearDown();
  }

  void destroy_cache() {
    if (!cache_ready_) return;
    vlx_mblk_cache_destroy(&cache_);
    cache_ready_ = false;
  }

  static size_t logged(const char *text) {
    size_t n = 0;
    for (size_t i = vmk_sim_log_find(text, 0); i != (size_t)-1; i = vmk_sim_log_find(text, i + 1)) ++n;
    return n;
  }

  vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
  vlx_memstat stats_{};
  vlx_mblk_cache cache_{};
  bool cache_ready_ = false;
  int notices_ = 0;
};
