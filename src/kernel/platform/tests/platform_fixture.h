// A fresh simulated host (manual clock) per test, with a module heap for the
// platform layer's small allocations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "vmk/linux_compat.h"
#include "vmk/mem.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

class PlatformTest : public VmkHostTest {
 protected:
  void configure_host(vmk_sim_host_config *cfg) const override { cfg->clock_speed = 1000.0; }
  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    vmk_HeapID heap = VMK_INVALID_HEAP_ID;
    ASSERT_EQ(vmk_HeapCreate("platform-test", 1 << 16, 1 << 24, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, &heap),
              VMK_OK);
    heap_ = heap;
    vmklnx_nubrim_mzl_HeapID = heap;
  }
  void TearDown() override {
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap_);
    VmkHostTest::TearDown();
  }

  // Tasks queued on the condition variable's wait queue. A wake takes the
  // woken waiter off the queue before the wake returns, so this shows at once
  // how many waiters a signal or broadcast left asleep.
  static unsigned queued_waiters(vortel_condvar *cv) {
    auto *q = reinterpret_cast<wait_queue_head_t *>(cv->waitq);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    unsigned n = 0;
    for (list_head *e = q->task_list.next; e != &q->task_list; e = e->next) n++;
    spin_unlock_irqrestore(&q->lock, flags);
    return n;
  }

  vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};
