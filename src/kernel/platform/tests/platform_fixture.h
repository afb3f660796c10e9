// A fresh simulated host (manual clock) per test, with a module heap for the
// platform layer's small allocations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kvlx_mem.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

class PlatformTest : public ::testing::Test {
 protected:
  virtual int clock_mode() const { return VMK_SIM_CLOCK_MANUAL; }
  void SetUp() override {
    vmk_sim_host_stop();
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    cfg.clock_mode = clock_mode();
    cfg.clock_speed = 1000.0;
    ASSERT_EQ(vmk_sim_host_start(&cfg), VMK_OK);
    vmk_HeapID heap = VMK_INVALID_HEAP_ID;
    ASSERT_EQ(vmk_HeapCreate("platform-test", 1 << 16, 1 << 24, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, &heap),
              VMK_OK);
    heap_ = heap;
    vmklnx_nubrim_mzl_HeapID = heap;
  }
  void TearDown() override {
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap_);
    vmk_sim_host_stop();
  }

  static std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (size_t i = 0; i < vmk_sim_log_count(); i++) {
      size_t n = vmk_sim_log_get(i, nullptr, 0);
      std::string s(n, '\0');
      vmk_sim_log_get(i, s.data(), n + 1);
      out.push_back(s);
    }
    return out;
  }

  // Polls (real time) until pred holds; false after 5 s.
  template <typename Pred>
  static bool eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};
