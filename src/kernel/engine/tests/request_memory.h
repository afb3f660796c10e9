// The module heap, the memory layer and the request caches that a channel's
// request pool is built on, for fixtures that run over a simulated host.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "engine/kelvane_request.h"
#include "platform/kvlx.h"
#include "platform/vlx_params.h"
#include "vmk/mem.h"

class RequestMemory {
  public:
    // Creates the heap (growing to max_heap bytes), sets up the memory layer
    // and the request caches and sets max_requests to `pool`. Call through
    // ASSERT_NO_FATAL_FAILURE.
    void start(size_t max_heap, int pool)
    {
        ASSERT_EQ(vmk_HeapCreate("vlx-test", 1 << 20, max_heap, 0, VMK_MEMPOOL_INVALID, &heap_), VMK_OK);
        vmklnx_nubrim_mzl_HeapID = heap_;
        ASSERT_EQ(ivlx_init_memory(), 0);
        ASSERT_EQ(vortel_request_caches_init(), 0);
        saved_max_requests_ = max_requests;
        max_requests = pool;
    }

    // Undoes start().
    void stop()
    {
        vortel_request_caches_destroy();
        max_requests = saved_max_requests_;
        ivlx_cleanup_memory();
        vmk_HeapDestroy(heap_);
        vmklnx_nubrim_mzl_HeapID = nullptr;
    }

  private:
    vmk_HeapID heap_ = nullptr;
    int saved_max_requests_ = 0;
};
