// The LEB map's tests: the host environment with the driver's memory, and
// the fixture over the small channel and memory NAND of ebmap_memory.h.
#pragma once

#include <gtest/gtest.h>

#include "media/tests/ebmap_memory.h"

class EbmapMemory : public ::testing::Environment {
  public:
    void SetUp() override
    {
        vmk_sim_host_config cfg;
        vmk_sim_host_config_defaults(&cfg);
        cfg.clock_mode = VMK_SIM_CLOCK_MANUAL;
        if (vmk_sim_host_running())
            vmk_sim_host_stop();
        ASSERT_EQ(VMK_OK, vmk_sim_host_start(&cfg));
        vmk_sim_mem_reset(1);
        ASSERT_EQ(VMK_OK, vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 256u << 20, VMK_MEM_TYPE_ANY,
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
        vmk_sim_host_stop();
    }

  private:
    vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};

inline ::testing::Environment *const ebmap_memory_env = ::testing::AddGlobalTestEnvironment(new EbmapMemory);

// Takes the map lock as a query does, which records the failures that
// completion noted (the query itself is refused: no room for a reply).
inline void take_noted_failures(vortel_channel *ch)
{
    uint32_t size = 0;
    ASSERT_EQ(-28, vlx_mel_query(ch, &size, nullptr));
}

// Every case starts on erased NAND with a clear log and the default
// parameters, and leaves the media access and the engine's record as found.
class EbmapTest : public ::testing::Test {
  protected:
    MemNand nand;
    kelvane_media_ops ops{};

    static const vlx_ebmap_rec *lookup(vortel_channel *ch, uint16_t eb, uint32_t *status)
    {
        return vlx_ebmap_ops_lookup(ch, eb, status);
    }
    void SetUp() override
    {
        g_nand = &nand;
        g_notices = 0;
        g_last_notice = 0;
        vlx_module_params_reset();
        vmk_sim_log_clear();
        ops.ebmap_lookup = lookup;
        kelvane_set_media_ops(&ops);
    }
    void TearDown() override
    {
        kelvane_set_media_ops(nullptr);
        vlx_module_params_reset();
        g_nand = nullptr;
    }
    static bool logged(const char *text) { return vmk_sim_log_find(text, 0) != (size_t)-1; }
};
