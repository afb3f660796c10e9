// TEMPORARY stand-in for the in-flight tracker of writes (the write
// reservation issue replaces it): creation records the sector span it was
// given; nothing is tracked.
#pragma once

#include <stdint.h>

struct vlx_log;

int vlx_inflight_create(vlx_log *log, uint64_t sectors);
void vlx_inflight_destroy(vlx_log *log);

struct vlx_inflight_standin {
    uint32_t created;
    uint32_t destroyed;
    uint64_t last_sectors;
};
extern vlx_inflight_standin vlx_inflight_standin_calls;
void vlx_inflight_standin_reset(void);
