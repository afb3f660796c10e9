// The module heap, the memory layer and the request caches that a channel's
// request pool is built on, for fixtures that run over a simulated host.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "engine/kelvane_request.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"
#include "media/vlx_ebmap.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "platform/kvlx_mem.h"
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

    // Brings a channel whose geometry the caller has set up to RUNNING with its
    // queues, resources, request pool and a LEB map of every block good.
    // Call through ASSERT_NO_FATAL_FAILURE.
    static void channel_up(vortel_channel *ch, uint32_t page_bytes)
    {
        ASSERT_EQ(kelvane_channel_init(ch), 0);
        KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
        ASSERT_EQ(vortel_channel_queues_init(ch), 0);
        kelvane_resources_init(ch);
        ASSERT_EQ(vortel_request_pool_init(ch), 0);
        ASSERT_EQ(vlx_ebmap_create_uniform(ch, page_bytes, page_bytes + 256), 0);
    }

    // Undoes channel_up().
    static void channel_down(vortel_channel *ch)
    {
        vlx_ebmap_destroy(ch);
        vortel_request_pool_destroy(ch);
        kelvane_resources_destroy(ch);
        vortel_channel_queues_destroy(ch);
        kelvane_channel_free(ch);
    }

  private:
    vmk_HeapID heap_ = nullptr;
    int saved_max_requests_ = 0;
};
