// Device records without a card, for tests.
#include "frontend/testing/device_record.h"

#include "media/kelvane_device.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"

// Builds a bare device record on the heap, frees it, and posts alert flags into it under the poll
// lock that creation set up.
vortel_nand_device *vlx_test_device_new(uint32_t devnum)
{
    auto *d = static_cast<vortel_nand_device *>(kvlx_malloc(sizeof(vortel_nand_device)));
    if (!d)
        return nullptr;
    kvlx_memset(d, 0, sizeof *d);
    // Linked to itself, the record forms a list of one.
    d->next = d->prev = d;
    d->devnum = devnum;
    kvlx_snprintf(d->control_name, sizeof d->control_name, "vxc%u", devnum);
    kvlx_snprintf(d->bus_name, sizeof d->bus_name, "vxc%u", devnum);
    vortel_init_spin(&d->poll_lock, "vlx_poll");
    kvlx_poll_init(&d->poll_wait);
    d->lock_owner = -1;
    return d;
}

void vlx_test_device_free(vortel_nand_device *d)
{
    // The lock lives inside the record, so it goes before the memory does.
    vortel_destroy_spin(&d->poll_lock);
    kvlx_free(d, sizeof *d);
}

void vlx_test_device_raise_event(vortel_nand_device *d, uint32_t flags)
{
    vortel_spin_lock_irqsave(&d->poll_lock);
    // Overwrites bytes 4 to 7 of the alert record, so flags from an earlier call are replaced, not
    // merged.
    kvlx_memcpy(d->alert_record + 4, &flags, sizeof flags);
    vortel_spin_unlock_irqrestore(&d->poll_lock);
    // Woken only after the store, so pollers find the new flags.
    kvlx_poll_wake(&d->poll_wait);
}
