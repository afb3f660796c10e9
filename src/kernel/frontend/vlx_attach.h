// The data device's life: attach of a channel (the log, its metadata and
// agents built over the erase blocks the headers describe), detach with or
// without saving the metadata, the driver-wide detach and shutdown walks
// over the device list, automatic attach at bring-up, the log's client
// record, open and release, and the read-only switch.
#pragma once

#include <stdint.h>

#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "platform/kvlx_lock.h"

struct vortel_channel;
struct vortel_nand_device;

// Attach flags.
inline constexpr uint32_t VLX_ATTACH_EXPOSE = 0x1;
inline constexpr uint32_t VLX_ATTACH_GROOM_OFF = 0x20;
inline constexpr uint32_t VLX_ATTACH_READ_ONLY = 0x40;
// Detach flags.
inline constexpr uint32_t VLX_DETACH_NO_SAVE = 0x1;
inline constexpr uint32_t VLX_DETACH_FORCE = 0x2;
// Device flag bit set from the allocation of the record until the attach
// has ended: a forced detach the log's failure asks for waits for it.
inline constexpr uint32_t VLX_DEV_F_ATTACH_RUNNING = 5;
// Set once the log's failure asked for a forced detach on its own thread.
inline constexpr uint32_t VLX_DEV_F_FORCED_DETACH = 6;

// Newest first; guarded by vlx_device_list_lock, which also guards the
// count of automatic attaches still running.
extern vortel_spinlock vlx_device_list_lock;
// The log's client record the attach installs.
extern const vlx_log_client_ops vlx_device_log_ops;

// The list, its lock and the attach bookkeeping (block-layer start-up).
void vlx_attach_layer_init(void);

int vlx_attach(vortel_channel *ch, uint32_t index, uint32_t flags);
int vlx_detach(vlx_device *dev, uint32_t flags);
// The detach a control request asks for while it holds the device
// (vlx_data_device_hold): the hold is let go inside, before the detach
// waits for anything; the driver's own flag bits are ignored.
int vlx_detach_held(vlx_device *dev, uint32_t flags);

// The channel's data device for one control request, held against its
// detach until vlx_data_device_put: null when none is there, or once its
// detach (or a failed attach's clean-up) has begun, which then waits until
// no request holds it before anything of it goes.
vlx_device *vlx_data_device_hold(vortel_channel *ch);
void vlx_data_device_put(vortel_channel *ch);
// Unforced detach of every data device; the number that failed.
int vlx_detach_all(void);
// Every device read-only first, then each detached with force; the number
// that failed.
int vlx_shutdown_all(void);
int vlx_shutdown_device(vlx_device *dev);
// The data device of a channel whose card goes, shut down as one device
// (read-only, forced detach) before the card's records are freed; nothing
// when the channel has none.
void vlx_shutdown_channel(vortel_channel *ch);
int vlx_device_check_busy(vlx_device *dev, int32_t *idle);
int vlx_open(vlx_device *dev);
int vlx_release(vlx_device *dev);
void vlx_set_read_only(vlx_device *dev, int on);
const char *vlx_device_get_bus_name(vlx_device *dev);
int kvlx_set_dev_state_running(vlx_device *dev);
int kvlx_set_dev_state_quiescing(vlx_device *dev);

int vlx_auto_attach_start(vortel_nand_device *dev);
void vlx_auto_attach_wait(void);
// Returns once no forced detach the log's failure started is running.
void vlx_forced_detach_wait(void);

// Test hook: the attach's step `step` (2 to 21) fails with `err` as if its
// callee had returned it, once; step 0 clears it.
void vlx_attach_fail_step(int step, int err);
// Test hook: called with each step's number (2 to 21) before the step runs,
// on the attach's thread; null clears it.
void vlx_attach_step_hook(void (*hook)(int step));
