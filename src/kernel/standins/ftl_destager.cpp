// TEMPORARY: the destager's stand-in (see ftl_destager.h).
#include "standins/ftl_destager.h"

#include "platform/kvlx_util.h"

// Keeps one shared record of the calls made for all logs, until vlx_destager_standin_reset clears
// it.
vlx_destager_standin vlx_destager_standin_calls;

void vlx_destager_standin_reset(void)
{
    kvlx_memset(&vlx_destager_standin_calls, 0, sizeof(vlx_destager_standin_calls));
}

void vlx_destager_forget_range(vlx_log *, uint16_t eb, uint32_t first, uint32_t count)
{
    vlx_destager_standin_calls.forgotten++;
    // This is a running sum, while the last_ fields hold only the newest range: releases of 8 and
    // 4 packets leave forgotten 2 and packets 12.
    vlx_destager_standin_calls.packets += count;
    vlx_destager_standin_calls.last_eb = eb;
    vlx_destager_standin_calls.last_first = first;
}

int vlx_destager_start(vlx_log *)
{
    vlx_destager_standin_calls.starts++;
    return 0;
}

void vlx_destager_stop(vlx_log *) { vlx_destager_standin_calls.stops++; }

int vlx_destager_nop_init(vlx_log *) { return 0; }
