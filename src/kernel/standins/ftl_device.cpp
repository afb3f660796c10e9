// TEMPORARY: the write-mode request's stand-in (see ftl_device.h).
#include "standins/ftl_device.h"

#include "ftl/vlx_device.h"
#include "platform/kvlx_util.h"

// Stores a requested write mode and its reason in the device and counts the request in a shared
// record.
vlx_write_mode_standin vlx_write_mode_standin_calls;

void vlx_write_mode_standin_reset(void)
{
    kvlx_memset(&vlx_write_mode_standin_calls, 0, sizeof(vlx_write_mode_standin_calls));
}

int vlx_set_write_mode(vlx_device *dev, int mode, int reason)
{
    // Tested before the count, so a request without a device leaves calls unchanged.
    if (dev == nullptr)
        return -1;
    KVLX_STORE(&dev->write_mode, (uint32_t)mode);
    KVLX_STORE(&dev->write_mode_reason, (uint32_t)reason);
    vlx_write_mode_standin_calls.calls++;
    return 0;
}
