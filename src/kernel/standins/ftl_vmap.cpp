// TEMPORARY: the validity map's stand-in (see ftl_vmap.h).
#include "standins/ftl_vmap.h"

#include "platform/kvlx_util.h"

// Counts validity-map calls in one shared record and keeps the newest block or address of each
// kind. Clear and mark answer what a test has stored.
vlx_vmap_standin vlx_vmap_standin_calls;

void vlx_vmap_standin_reset(void) { kvlx_memset(&vlx_vmap_standin_calls, 0, sizeof(vlx_vmap_standin_calls)); }

int vlx_vmap_clear_eb(vlx_log *, uint16_t eb)
{
    vlx_vmap_standin_calls.cleared++;
    vlx_vmap_standin_calls.last_cleared = eb;
    // The call is recorded before the answer, so a forced failure is counted too.
    return vlx_vmap_standin_calls.clear_result;
}

int vlx_vmap_mark_valid(vlx_log *, uint64_t paddr, uint32_t)
{
    vlx_vmap_standin_calls.marked++;
    vlx_vmap_standin_calls.last_marked = paddr;
    return vlx_vmap_standin_calls.mark_result;
}

int vlx_vmap_invalidate(vlx_log *, uint64_t paddr, uint32_t)
{
    vlx_vmap_standin_calls.invalidated++;
    vlx_vmap_standin_calls.last_invalidated = paddr;
    return 0;
}
