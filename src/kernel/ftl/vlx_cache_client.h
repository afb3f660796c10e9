// The callbacks a caching client registers with the driver, as the flash
// translation layer and the I/O paths call them. The front end's
// registration copies the client's eight slots into the driver-wide table
// below; the table is written at registration and cleared when the client
// unregisters, and read without a lock, so each slot is stored and loaded
// whole.
//
// Every call of a slot runs inside the table's gate: the caller enters it
// (vlx_cache_hook_enter), which loads the slot, calls the hook and leaves
// (vlx_cache_hook_leave). Unregistration clears the slots and then waits
// until every call that entered has left (vlx_cache_client_drain), so once
// it returns no hook of that client runs. A hook must not unregister.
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

// The table's gate: the calls inside, counted under the lock, and the
// condition unregistration waits on until they have left. Made by the
// object layer's start (vlx_cache_client_init).
struct vlx_cache_gate {
    vortel_spinlock lock; // "vlx_cache_gate"
    vortel_condvar left;
    int32_t calls;
    int32_t ready;
};
extern vlx_cache_gate vlx_cache_client_gate;

void vlx_cache_client_init(void);
void vlx_cache_client_cleanup(void);
void vlx_cache_gate_enter(void);
void vlx_cache_gate_leave(void);
// Waits until every call that entered the gate before it has left; the
// slots are cleared first, so that no later call finds the client's hooks.
void vlx_cache_client_drain(void);

// A slot for one call: its hook with the gate entered, or null (the gate
// not entered) when the client has none or unregistered. A non-null hook
// is called once and the gate left with vlx_cache_hook_leave.
template <typename T> inline T vlx_cache_hook_enter(const T &slot)
{
    if (KVLX_LOAD_ACQUIRE(&slot) == nullptr)
        return nullptr;
    vlx_cache_gate_enter();
    const T hook = KVLX_LOAD_ACQUIRE(&slot);
    if (hook == nullptr)
        vlx_cache_gate_leave();
    return hook;
}
inline void vlx_cache_hook_leave(void) { vlx_cache_gate_leave(); }
