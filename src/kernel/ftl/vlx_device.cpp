// The data-device record's own set-up and the reads the log makes of it.
#include "ftl/vlx_device.h"

#include "platform/kvlx_util.h"

void vlx_device_init(vlx_device *dev, const char *name, uint32_t index, int32_t state)
{
    // Must come first, since it would wipe the list node, state and locks set up below. It also
    // ends the name, of which at most 31 characters are copied.
    kvlx_memset(dev, 0, sizeof(*dev));
    vlx_list_init(&dev->link);
    vlx_state_init(&dev->state, state, "vlx_dev_state");
    vortel_init_spin(&dev->stats_lock, "vlx_stats");
    vortel_init_spin(&dev->istats_lock, "vlx_istats");
    kvlx_strncpy(dev->name, name != nullptr ? name : "", sizeof(dev->name) - 1);
    dev->index = index;
}

void vlx_device_destroy(vlx_device *dev)
{
    vortel_destroy_spin(&dev->istats_lock);
    vortel_destroy_spin(&dev->stats_lock);
    vlx_state_destroy(&dev->state);
}

int32_t vlx_device_state(vlx_device *dev)
{
    // A null device reads as 0, which is none of the VLX_DEV_ states, as they start at 1.
    if (dev == nullptr)
        return 0;
    vortel_spin_lock_irqsave(&dev->state.lock);
    int32_t v = dev->state.state;
    vortel_spin_unlock_irqrestore(&dev->state.lock);
    return v;
}

const char *vlx_device_name(const vlx_device *dev) { return dev != nullptr ? dev->name : "vlxnbm?"; }
