// TEMPORARY stand-in for the groomer (the groomer issue replaces it): no
// erase block is ever being groomed, so the replacement callback never takes
// the groomer's slot lock and has no queued move to mark stale.
#pragma once

#include <stdint.h>

struct vlx_log;

// 1 with the groomer's slot lock taken when eb is the erase block the
// groomer is emptying, else 0.
int vlx_groomer_lock_if_grooming(vlx_log *log, uint16_t eb);
void vlx_groomer_mark_stale(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);
void vlx_groomer_unlock(vlx_log *log);
// The groomer's state word as the format and data-device requests report it.
int32_t vlx_groomer_state(vlx_log *log);

struct vlx_groomer_standin {
    uint32_t lock_asks;
};
extern vlx_groomer_standin vlx_groomer_standin_calls;
void vlx_groomer_standin_reset(void);
