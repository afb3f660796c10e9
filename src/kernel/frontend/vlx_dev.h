// The device layer: the registry of every registered device record, the
// control device of each (/dev/vxc<N>), its directory in the info tree and
// the driver-wide shut-down walk.
#pragma once

#include <stdint.h>

struct vortel_nand_device;
struct kvlx_info_node;
struct kvlx_miscdev;
struct kvlx_poll_struct;

// Start-up (always 0) and shut-down of the layer; the start registers the
// control devices' operations and the bring-up's view with the layers below.
int init_vlx_dev(void);
void cleanup_vlx_dev(void);

// 0, or the control device's error (nothing stays registered then).
int vortel_register_device(struct vortel_nand_device *dev);
// Unlinks the device, wakes its pollers and waits until no request holds
// it; files still open on it answer -ENODEV from then on. Always 0.
int vortel_unregister_device(struct vortel_nand_device *dev);
int vortel_do_shutdown(void);
struct kvlx_info_node *vortel_info_root(void);

// Walks (newest first) without the registry mutex: bring-up, teardown and
// the shut-down walk do not overlap.
struct vortel_nand_device *vortel_nand_get_first(void);
struct vortel_nand_device *vortel_nand_get_next(struct vortel_nand_device *dev);
struct kvlx_miscdev *vortel_nand_get_miscdev(struct vortel_nand_device *dev);
uint32_t vortel_nand_get_devnum(struct vortel_nand_device *dev);
struct pci_dev *vortel_nand_get_pci_dev(struct vortel_nand_device *dev);
// Both "vxc??" for a null device.
const char *vortel_nand_get_bus_name(struct vortel_nand_device *dev);
const char *vortel_nand_get_dev_name(struct vortel_nand_device *dev);
struct kvlx_poll_struct *nand_device_get_poll_struct(struct vortel_nand_device *dev);
int is_nand_device_event_set(struct vortel_nand_device *dev);

// The registered device at a control-device minor with that registration
// number, held until vortel_nand_device_put; null when there is none.
struct vortel_nand_device *vortel_nand_device_hold(unsigned minor, uint64_t regno);
void vortel_nand_device_put(struct vortel_nand_device *dev);

// Stores an alert record (25 bytes, pending flags in the word at offset 4)
// and wakes the control device's pollers.
void vortel_nand_device_set_alert(struct vortel_nand_device *dev, const uint8_t *record);

// The control-request dispatcher (vlx_ioctl.cpp).
long vortel_control_ioctl(struct vortel_nand_device *dev, unsigned int cmd, void *arg);
// The driver's version text, shared by every place that reports it.
const char *vortel_version_text(void);
