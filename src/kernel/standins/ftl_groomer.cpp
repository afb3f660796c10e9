// TEMPORARY: the groomer's stand-in (see ftl_groomer.h).
#include "standins/ftl_groomer.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

// Counts groomer calls in one record shared by all logs and collectors, and answers that no block
// is being groomed. vlx_groomer_standin_reset clears the counters and also fail_start.
vlx_groomer_standin vlx_groomer_standin_calls;

void vlx_groomer_standin_reset(void) { kvlx_memset(&vlx_groomer_standin_calls, 0, sizeof(vlx_groomer_standin_calls)); }

int vlx_groomer_lock_if_grooming(vlx_log *, uint16_t)
{
    KVLX_ADD_FETCH(&vlx_groomer_standin_calls.lock_asks, 1u);
    // The 0 tells the caller that no slot lock was taken.
    return 0;
}

void vlx_groomer_mark_stale(vlx_log *, uint16_t, uint32_t, uint32_t) {}

void vlx_groomer_unlock(vlx_log *) {}

int32_t vlx_groomer_state(vlx_log *) { return 0; }

int vlx_groomer_start(vlx_gc *, int)
{
    // A forced failure returns before the count, so starts holds successful starts only.
    if (vlx_groomer_standin_calls.fail_start != 0)
        return vlx_groomer_standin_calls.fail_start;
    KVLX_ADD_FETCH(&vlx_groomer_standin_calls.starts, 1u);
    return 0;
}

void vlx_groomer_stop(vlx_gc *, int) { KVLX_ADD_FETCH(&vlx_groomer_standin_calls.stops, 1u); }

void vlx_groomer_wait_idle(vlx_gc *, int) { KVLX_ADD_FETCH(&vlx_groomer_standin_calls.idle_waits, 1u); }

void vlx_gc_kick_groomer(vlx_gc *) { KVLX_ADD_FETCH(&vlx_groomer_standin_calls.kicks, 1u); }
