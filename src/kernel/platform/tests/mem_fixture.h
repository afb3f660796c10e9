// Test fixture for the driver's memory: a fresh simulated machine, a module
// heap, and the driver's memory brought up as the module entry does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/dma.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

class DriverMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting the host clears the log: start it before anything is logged.
    if (!vmk_sim_host_running()) {
      vmk_sim_host_config cfg;
      vmk_sim_host_config_defaults(&cfg);
      ASSERT_EQ(VMK_OK, vmk_sim_host_start(&cfg));
    }
    vmk_sim_mem_reset(1);
    vmk_sim_dma_reset(1);
    ASSERT_EQ(VMK_OK, vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 64u << 20, VMK_MEM_TYPE_ANY,
                                     VMK_MEMPOOL_INVALID, &heap_));
    vmklnx_nubrim_mzl_HeapID = heap_;
    vmk_sim_log_clear();
    if (init_memory_) {
      ASSERT_EQ(0, ivlx_init_memory());
    }
  }
  void TearDown() override {
    ivlx_cleanup_memory();
    EXPECT_EQ(0u, vmk_sim_mem_heap_blocks(heap_)) << "small blocks leaked";
    EXPECT_EQ(0u, vmk_sim_dma_violations());
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap_);
    vmk_sim_mem_reset(1);
  }

  // Number of log records that contain `text`.
  static size_t log_lines(const char *text) {
    size_t n = 0;
    for (size_t i = vmk_sim_log_find(text, 0); i != (size_t)-1; i = vmk_sim_log_find(text, i + 1)) ++n;
    return n;
  }
  static std::string log_line(size_t idx) {
    char buf[512];
    if (vmk_sim_log_get(idx, buf, sizeof(buf)) == (size_t)-1) return std::string();
    return buf;
  }
  // Whether a record equal to `text` was logged.
  static bool logged_exactly(const std::string &text) {
    for (size_t i = 0; i < vmk_sim_log_count(); ++i)
      if (log_line(i) == text) return true;
    return false;
  }
  static vmk_uint64 pool_reservation(const char *name) {
    vmk_uint64 res = 0;
    vmk_MemPoolGetSize(vmk_sim_mem_pool_find(name), &res, nullptr, nullptr);
    return res;
  }

  bool init_memory_ = true;
  vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};
