// Once per test binary: the simulated machine's memory, a module heap and
// the driver's large-block heap, which the ECC engines allocate from.
#pragma once

#include <gtest/gtest.h>

#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

class EngineMemory : public ::testing::Environment {
  public:
    void SetUp() override
    {
        vmk_sim_mem_reset(1);
        ASSERT_EQ(VMK_OK, vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 64u << 20, VMK_MEM_TYPE_ANY,
                                         VMK_MEMPOOL_INVALID, &heap_));
        vmklnx_nubrim_mzl_HeapID = heap_;
        ASSERT_EQ(0, ivlx_init_vmalloc());
    }
    void TearDown() override
    {
        ivlx_cleanup_vmalloc();
        vmklnx_nubrim_mzl_HeapID = nullptr;
        vmk_HeapDestroy(heap_);
        vmk_sim_mem_reset(1);
    }

  private:
    vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};

inline ::testing::Environment *const engine_memory_env = ::testing::AddGlobalTestEnvironment(new EngineMemory);
