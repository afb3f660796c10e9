// TEMPORARY stand-in for the destager of a cache-format log, replaced by
// the FTL's destager (with the parameter store and the storage units that
// replace ftl_vsu.*): a released dirty range is only recorded, and starts
// and stops are counted (no thread runs).
#pragma once

#include <stdint.h>

struct vlx_log;

void vlx_destager_forget_range(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);
int vlx_destager_start(vlx_log *log);
void vlx_destager_stop(vlx_log *log);
int vlx_destager_nop_init(vlx_log *log);

struct vlx_destager_standin {
    uint32_t forgotten;     // calls
    uint64_t packets;       // packets they named
    uint16_t last_eb;
    uint32_t last_first;
    uint32_t starts, stops;
};
extern vlx_destager_standin vlx_destager_standin_calls;
void vlx_destager_standin_reset(void);
