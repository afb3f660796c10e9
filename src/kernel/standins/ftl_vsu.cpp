// TEMPORARY: the storage units' stand-in (see ftl_vsu.h).
#include "standins/ftl_vsu.h"

#include <errno.h>
#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

vlx_vsu_standin vlx_vsu_standin_calls = {0, 0, -ENXIO};

void vlx_vsu_standin_reset(void)
{
    kvlx_memset(&vlx_vsu_standin_calls, 0, sizeof(vlx_vsu_standin_calls));
    vlx_vsu_standin_calls.account_result = -ENXIO;
}

int vlx_vsu_account_range(vlx_device *, uint64_t, uint64_t, int64_t delta, int)
{
    KVLX_ADD_FETCH(&vlx_vsu_standin_calls.accounted, 1u);
    KVLX_STORE(&vlx_vsu_standin_calls.last_delta, delta);
    return KVLX_LOAD(&vlx_vsu_standin_calls.account_result);
}

int vlx_vsu_base_sector(vlx_device *, uint32_t, uint64_t *) { return -ENXIO; }
