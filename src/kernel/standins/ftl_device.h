// TEMPORARY stand-in for the data device (the attach and write-mode issues
// of the front ends replace it): the device record the log points at, with
// its state word, its name and the lock the log's space condition pairs
// with; the write-mode request only records the mode asked for.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"

// Data-device states the log reads.
inline constexpr int32_t VLX_DEVICE_RUNNING = 3;
inline constexpr int32_t VLX_DEVICE_QUIESCING = 4;

// Write modes.
inline constexpr int VLX_WRITE_MODE_REDUCED = 1;
inline constexpr int VLX_WRITE_MODE_READONLY = 2;

struct vlx_device {
    char name[32];           // "vlxnbm<N>"
    int32_t state;           // VLX_DEVICE_*
    vortel_spinlock lock;    // "vlx_dev": the log's space condition is broadcast under it
    int write_mode;          // last mode asked for (0 none)
    int write_mode_reason;
    uint32_t write_mode_calls;
};

void vlx_device_standin_init(vlx_device *dev, const char *name, int32_t state);
void vlx_device_standin_destroy(vlx_device *dev);
// Asks the device for a write mode: 0, or -1 without a device.
int vlx_set_write_mode(vlx_device *dev, int mode, int reason);
int32_t vlx_device_state(const vlx_device *dev);
const char *vlx_device_name(const vlx_device *dev);
