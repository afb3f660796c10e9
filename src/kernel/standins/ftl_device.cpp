// TEMPORARY: the data device's stand-in (see ftl_device.h).
#include "standins/ftl_device.h"

#include "platform/kvlx_util.h"

void vlx_device_standin_init(vlx_device *dev, const char *name, int32_t state)
{
    kvlx_memset(dev, 0, sizeof(*dev));
    kvlx_strncpy(dev->name, name, sizeof(dev->name) - 1);
    dev->state = state;
    vortel_init_spin(&dev->lock, "vlx_dev");
}

void vlx_device_standin_destroy(vlx_device *dev) { vortel_destroy_spin(&dev->lock); }

int vlx_set_write_mode(vlx_device *dev, int mode, int reason)
{
    if (dev == nullptr)
        return -1;
    dev->write_mode = mode;
    dev->write_mode_reason = reason;
    dev->write_mode_calls++;
    return 0;
}

int32_t vlx_device_state(const vlx_device *dev) { return dev != nullptr ? dev->state : 0; }

const char *vlx_device_name(const vlx_device *dev) { return dev != nullptr ? dev->name : "vlxnbm?"; }
