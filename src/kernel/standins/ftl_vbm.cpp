// TEMPORARY: the bitmap writer's stand-in (see ftl_vbm.h).
#include "standins/ftl_vbm.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

// Records the bitmap writer's calls in one record shared by all logs, with the newest block for
// added, released and single-block writes. No call builds or waits for a write, so each returns at
// once.
vlx_vbm_standin vlx_vbm_standin_calls;

void vlx_vbm_standin_reset(void) { kvlx_memset(&vlx_vbm_standin_calls, 0, sizeof(vlx_vbm_standin_calls)); }

void vlx_vbm_eb_added(vlx_log *, uint16_t eb)
{
    vlx_vbm_standin_calls.added++;
    vlx_vbm_standin_calls.last_added = eb;
}

void vlx_vbm_write_pass(vlx_log *) { vlx_vbm_standin_calls.passes++; }

void vlx_vbm_eb_released(vlx_log *, uint16_t eb)
{
    vlx_vbm_standin_calls.released++;
    vlx_vbm_standin_calls.last_released = eb;
}

int vlx_vbm_eb_writing(vlx_log *, uint16_t) { return 0; }

int vlx_vbm_eb_erase(vlx_log *, uint16_t)
{
    vlx_vbm_standin_calls.erased++;
    // The call is counted even when it fails, and erase_fail stays set for later calls until it is
    // changed or vlx_vbm_standin_reset clears it.
    return vlx_vbm_standin_calls.erase_fail;
}

int vlx_vbm_older_than(vlx_log *, uint64_t)
{
    KVLX_ADD_FETCH(&vlx_vbm_standin_calls.older_asks, 1u);
    return 0;
}

int vlx_vbm_write_one(vlx_log *, kelvane_request *, uint32_t block)
{
    KVLX_ADD_FETCH(&vlx_vbm_standin_calls.write_ones, 1u);
    KVLX_STORE(&vlx_vbm_standin_calls.last_block, block);
    return 0;
}
