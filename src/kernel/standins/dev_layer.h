// TEMPORARY stand-in for the automatic attach of the front ends, until the
// data-device attach replaces it (the device registry, control devices and
// dispatcher are the front-end layer's: frontend/vlx_dev.h).
#pragma once

#include <stdint.h>

struct vortel_nand_device;

// Forgets the attaches of an earlier load (the device layer's start).
void vlx_auto_attach_reset(void);
int vlx_auto_attach_start(struct vortel_nand_device *dev);
// Blocks until no automatic attach is pending.
void vlx_auto_attach_wait(void);

struct vlx_device;
// Detaches every attached data device: none exist before the attach is
// built, so it detaches nothing.
void vlx_detach_all(void);
// The open count of a data device: true takes a reference, false drops one.
int vlx_open_release(struct vlx_device *dev, int open);
