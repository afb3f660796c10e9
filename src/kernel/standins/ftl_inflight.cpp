// TEMPORARY: the in-flight tracker's stand-in (see ftl_inflight.h).
#include "standins/ftl_inflight.h"

#include "platform/kvlx_util.h"

// Counts creations and destructions in one record shared by all logs; last_sectors holds the span
// of the newest creation only, until the reset clears it.
vlx_inflight_standin vlx_inflight_standin_calls;

void vlx_inflight_standin_reset(void)
{
    kvlx_memset(&vlx_inflight_standin_calls, 0, sizeof(vlx_inflight_standin_calls));
}

int vlx_inflight_create(vlx_log *, uint64_t sectors)
{
    vlx_inflight_standin_calls.created++;
    vlx_inflight_standin_calls.last_sectors = sectors;
    return 0;
}

void vlx_inflight_destroy(vlx_log *) { vlx_inflight_standin_calls.destroyed++; }
