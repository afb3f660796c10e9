// TEMPORARY stand-in for the device layer of the front ends and its
// control-request dispatcher; the front-end issue (device layer, automatic
// attach, control requests) replaces it. It keeps the device registry, the
// control devices, the per-device info nodes and the automatic-attach
// bookkeeping, and serves only the version, lock and info-tree requests.
#pragma once

#include <stdint.h>

struct vortel_nand_device;
struct kvlx_info_node;
struct kvlx_miscdev;
struct kvlx_poll_struct;

// Starts the layer (always 0) and registers its records with the layers
// below: the control devices' operations and the card bring-up's view.
int init_vlx_dev(void);
void cleanup_vlx_dev(void);

int vortel_register_device(struct vortel_nand_device *dev);
int vortel_unregister_device(struct vortel_nand_device *dev);
int vortel_do_shutdown(void);
struct kvlx_info_node *vortel_info_root(void);

int vlx_auto_attach_start(struct vortel_nand_device *dev);
// Blocks until no automatic attach is pending.
void vlx_auto_attach_wait(void);

// The registry and the control requests, as the control devices use them.
struct vortel_nand_device *vortel_nand_get_first(void);
struct vortel_nand_device *vortel_nand_get_next(struct vortel_nand_device *dev);
struct kvlx_miscdev *vortel_nand_get_miscdev(struct vortel_nand_device *dev);
uint32_t vortel_nand_get_devnum(struct vortel_nand_device *dev);
const char *vortel_nand_get_bus_name(struct vortel_nand_device *dev);
const char *vortel_nand_get_dev_name(struct vortel_nand_device *dev);
struct kvlx_poll_struct *nand_device_get_poll_struct(struct vortel_nand_device *dev);
int is_nand_device_event_set(struct vortel_nand_device *dev);
long vortel_control_ioctl(struct vortel_nand_device *dev, unsigned int cmd, void *arg);
