// The control-request dispatcher's handler interface: every handler gets the
// same context and returns the request's result (0 or a non-negative value,
// or a negative errno).
#pragma once

#include <stdint.h>

struct vortel_nand_device;
struct kelvane_adapter;
struct vortel_channel;

struct vlx_ioctl_ctx {
  void *arg;                     // the caller's record (user address)
  struct vortel_nand_device *dev;
  struct kelvane_adapter *adapter;  // the device's adapter
  struct vortel_channel *ch;        // channel 0
};
typedef long (*vlx_ioctl_fn)(const struct vlx_ioctl_ctx *c);

// Copies that turn a failed user copy into -EFAULT.
int vlx_ioctl_copy_in(void *dst, const void *user, uint32_t bytes);
int vlx_ioctl_copy_out(void *user, const void *src, uint32_t bytes);

// Handlers, one file per family.
long vlx_ioctl_reserved_enotty(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_reserved_einval(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_reserved_eperm(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_api_version(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_driver_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_lock(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_get_channel_count(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_pci_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_port_status(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_driver_version(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_register_bar(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_identify(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_firmware_version(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_firmware_status(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_config_get_size(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_config_get(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_config_set(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_config_enumerate(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_info_proc(const struct vlx_ioctl_ctx *c);

// The device lock's channel side (the throttle of the card while locked).
void vlx_lock_throttle_enter(struct vortel_nand_device *dev);
void vlx_lock_throttle_exit(struct vortel_nand_device *dev);
void init_vlx_lock(void);
void cleanup_vlx_lock(void);
