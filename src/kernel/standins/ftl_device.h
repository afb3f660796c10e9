// TEMPORARY stand-in for the data device's write-mode request (the front
// ends' write-mode and client-interface issue replaces it, through a slot
// of the log's client record): the request only records the mode asked for
// in the device and counts the calls.
#pragma once

#include <stdint.h>

struct vlx_device;

// Asks the device for a write mode: 0, or -1 without a device.
int vlx_set_write_mode(vlx_device *dev, int mode, int reason);

struct vlx_write_mode_standin {
    uint32_t calls;
};
extern vlx_write_mode_standin vlx_write_mode_standin_calls;
void vlx_write_mode_standin_reset(void);
