// TEMPORARY stand-in for the destager of a cache-format log, replaced by
// the FTL's destager (with the parameter store and the storage units that
// replace ftl_vsu.*): a released dirty range is only recorded.
#pragma once

#include <stdint.h>

struct vlx_log;

void vlx_destager_forget_range(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);

struct vlx_destager_standin {
    uint32_t forgotten;     // calls
    uint64_t packets;       // packets they named
    uint16_t last_eb;
    uint32_t last_first;
};
extern vlx_destager_standin vlx_destager_standin_calls;
void vlx_destager_standin_reset(void);
