// TEMPORARY stand-in for the groomer (the groomer issue replaces it): no
// erase block is ever being groomed, so the replacement callback never takes
// the groomer's slot lock and has no queued move to mark stale. No thread
// runs: start and stop record their calls, the groomer is always waiting,
// so waiting for it to be idle returns at once, and a kick is counted.
#pragma once

#include <stdint.h>

struct vlx_log;
struct vlx_gc;

// Groomer states.
enum : int32_t {
    VLX_GRM_INIT = 1,
    VLX_GRM_BUSY = 2,
    VLX_GRM_WAITING = 3,
    VLX_GRM_SHUTTING_DOWN = 4,
    VLX_GRM_STOPPED = 5,
};

// 1 with the groomer's slot lock taken when eb is the erase block the
// groomer is emptying, else 0.
int vlx_groomer_lock_if_grooming(vlx_log *log, uint16_t eb);
void vlx_groomer_mark_stale(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);
void vlx_groomer_unlock(vlx_log *log);
// The groomer's state word as the format and data-device requests report it.
int32_t vlx_groomer_state(vlx_log *log);
// Groomer `index` of the garbage-collection state: 0, or the error a test
// set in fail_start.
int vlx_groomer_start(vlx_gc *gc, int index);
void vlx_groomer_stop(vlx_gc *gc, int index);
void vlx_groomer_wait_idle(vlx_gc *gc, int index);
void vlx_gc_kick_groomer(vlx_gc *gc);

struct vlx_groomer_standin {
    uint32_t lock_asks;
    uint32_t starts, stops, idle_waits, kicks;
    int fail_start;
};
extern vlx_groomer_standin vlx_groomer_standin_calls;
void vlx_groomer_standin_reset(void);
