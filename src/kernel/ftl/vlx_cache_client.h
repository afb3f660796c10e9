// The callbacks a caching client registers with the driver, as the flash
// translation layer and the I/O paths call them. The front end's
// registration copies the client's eight slots into the driver-wide table
// below; the table is written at registration and cleared when the client
// unregisters, and read without a lock, so each slot is stored and loaded
// whole (vlx_cache_slot), once per use.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"

struct kvlx_bio;

struct vlx_cache_client_ops {
    // 0: fills an unmapped gap of a cache read (the read's context, first
    // sector, count): 0, or an error that ends the read.
    int (*fill_range)(void *read_ctx, uint64_t first, uint64_t count);
    // 1-3: destager operations.
    void *destage_op1;
    void *destage_op2;
    void *destage_op3;
    // 4: not called by the driver.
    void *unused4;
    // 5: a write completed (its context's cache argument, first, count).
    void (*write_done)(void *cache_arg, uint64_t first, uint64_t count);
    // 6: destager operation.
    void *destage_op6;
    // 7: a cache read is about to be submitted.
    void (*read_notice)(kvlx_bio *bio);
};
static_assert(sizeof(vlx_cache_client_ops) == 8 * sizeof(void *), "eight pointer slots");

extern vlx_cache_client_ops vlx_cache_client_table;

// A slot of the table as it is now (null when the client has none or
// unregistered).
template <typename T> inline T vlx_cache_slot(const T &slot) { return KVLX_LOAD_ACQUIRE(&slot); }
