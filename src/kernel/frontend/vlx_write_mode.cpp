// Write modes (normal, reduced-write, read-only) with their reasons, failing
// a data device, and the small accessors of the record.
#include <errno.h>

#include "engine/vlx_chan_fail.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"

namespace {

// Indexed by the reason code, so the position of each string is its meaning: 0 is "none", 5 is
// "failed blocks".
const char *const kReasonTexts[] = {
    "none",          "user request", "no blocks",    "out of memory",    "failed die",      "failed blocks",
    "power adapter", "assert",       "power limit",  "hardware failure", "excess failures",
};

} // namespace

const char *vlx_write_mode_reason_text(int reason)
{
    // The table has 11 entries, so 0 to 10 map to text, while -1 or 11 gives "unknown".
    if (reason < 0 || reason >= (int)(sizeof(kReasonTexts) / sizeof(kReasonTexts[0])))
        return "unknown";
    return kReasonTexts[reason];
}

// Messages appear only when the mode changes, but setting the current mode again still replaces
// the stored reason. The reason is stored without a range check; the text lookup handles odd
// values.
int vlx_set_write_mode(vlx_device *dev, int mode, int reason)
{
    if (dev == nullptr)
        return -EINVAL;
    const uint32_t old = KVLX_LOAD(&dev->write_mode);
    switch (mode) {
    case VLX_WRITE_MODE_REDUCED:
        if (old != VLX_WRITE_MODE_REDUCED)
            kvlx_print("<3>vlxerr %s: WARNING: Entering reduced-write mode.\n", vlx_device_name(dev));
        break;
    case VLX_WRITE_MODE_READONLY:
        if (old != VLX_WRITE_MODE_READONLY)
            kvlx_print("<3>vlxerr %s: WARNING: Entering read-only mode.\n", vlx_device_name(dev));
        break;
    case VLX_WRITE_MODE_NORMAL:
        if (old != VLX_WRITE_MODE_NORMAL)
            kvlx_print("<6>vlxinf %s: exiting %s mode.\n", vlx_device_name(dev),
                       old == VLX_WRITE_MODE_READONLY ? "read-only" : "reduced write");
        // Normal mode carries no reason: whatever the caller passed is dropped.
        reason = 0;
        break;
    default:
        // An unknown mode returns before the stores, leaving the old mode and reason in place.
        return -EINVAL;
    }
    KVLX_STORE(&dev->write_mode, (uint32_t)mode);
    KVLX_STORE(&dev->write_mode_reason, (uint32_t)reason);
    return 0;
}

uint32_t vlx_get_write_mode(vlx_device *dev) { return dev != nullptr ? KVLX_LOAD(&dev->write_mode) : 0; }

uint32_t vlx_get_write_mode_reason(vlx_device *dev)
{
    return dev != nullptr ? KVLX_LOAD(&dev->write_mode_reason) : 0;
}

// Returns 0 whether or not it did anything, so the result doesn't tell a caller that the device
// was failed here.
int vlx_device_fail(vlx_device *dev, const char *text)
{
    vortel_spin_lock_irqsave(&dev->state.lock);
    const int32_t state = dev->state.state;
    vortel_spin_unlock_irqrestore(&dev->state.lock);
    // A device that already failed isn't failed twice, and one still starting is left alone.
    if (state == VLX_DEV_UNRECOVERABLE_ERROR || state == VLX_DEV_STARTING)
        return 0;
    vortel_channel *ch = dev->log.channel;
    kvlx_print("<3>vlxerr %s: Failing device %s (%s)\n", ch != nullptr ? vortel_channel_bus_name(ch) : "vxc??",
               vlx_device_name(dev), text);
    // The device state changes first, so it is already unrecoverable when the log and then the
    // channel are failed.
    vlx_transition_state(&dev->state, VLX_DEV_UNRECOVERABLE_ERROR, 0);
    vlx_log_fail(&dev->log, VLX_LOG_FAIL_APPEND_POINT, 0, 0);
    if (ch != nullptr)
        kelvane_channel_fail_quiet(ch);
    return 0;
}

// True only if this call made the switch; false tells the caller that read-only mode was no
// longer, or not yet, an option.
bool vlx_device_fail_read_only(vlx_device *dev, int reason)
{
    if (vlx_device_state(dev) != VLX_DEV_RUNNING || KVLX_LOAD(&dev->write_mode) == VLX_WRITE_MODE_READONLY)
        return false;
    vortel_channel *ch = dev->log.channel;
    kvlx_print("<3>vlxerr %s: Switching %s to read only mode\n", ch != nullptr ? vortel_channel_bus_name(ch) : "vxc??",
               vlx_device_name(dev));
    return vlx_set_write_mode(dev, VLX_WRITE_MODE_READONLY, reason) == 0;
}

// Failures escalate. With reason 5 on a running, writable device, the first call makes it
// read-only; a second finds it read-only and fails it with "failed blocks".
int vlx_device_fail_with_reason(vlx_device *dev, int reason, uint64_t, uint64_t)
{
    if (!vlx_device_fail_read_only(dev, reason))
        vlx_device_fail(dev, vlx_write_mode_reason_text(reason));
    return 0;
}

vlx_device *kvlx_vlx_device_from_nand_dev(vortel_nand_device *nand)
{
    if (nand == nullptr)
        return nullptr;
    return static_cast<vlx_device *>(KVLX_LOAD_ACQUIRE(&nand->channel.client_device));
}

int vlx_device_ptrim_available(vlx_device *dev) { return dev != nullptr && dev->log.info.persistent_trim; }

uint32_t vlx_device_lrbtree_mode(vlx_device *dev)
{
    if (dev == nullptr || dev->log.channel == nullptr)
        return 0;
    return dev->log.channel->lrbtree_sizing[0];
}

void vlx_device_set_name(vlx_device *dev, const char *name)
{
    // Clearing the whole field and copying at most one byte less than its size keeps a terminating
    // zero even when a long name is cut.
    kvlx_memset(dev->name, 0, sizeof(dev->name));
    kvlx_strncpy(dev->name, name, sizeof(dev->name) - 1);
}
