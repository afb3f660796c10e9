// Control devices: one character device per flash module, opened by its
// minor number, forwarding control requests to the dispatcher and letting
// user space poll for module events.
#pragma once

#include <stdint.h>

struct vortel_nand_device;
struct inode;
struct file;
struct poll_table;

// The platform's misc-device record, embedded in the device object.
struct kvlx_miscdev {
  int minor;
  const char *name;
  const void *fops;
};

// A poll wait queue, embedded in the device object.
struct kvlx_poll_struct {
  uint64_t generation;
  uint32_t initialised;
};

void kvlx_poll_init(struct kvlx_poll_struct *q);
void kvlx_poll_wake(struct kvlx_poll_struct *q);

// Registers the device's control device, minors tried from 254 down to 1.
int vortel_create_control_device(struct vortel_nand_device *dev);
int vortel_destroy_control_device(struct vortel_nand_device *dev);

// The file operations' entries (exposed for tests).
int vortel_control_open(struct inode *ino, struct file *f);
int vortel_control_release(struct inode *ino, struct file *f);
long vortel_control_unlocked_ioctl(struct file *f, unsigned int cmd, unsigned long arg);
unsigned int vortel_control_poll(struct file *f, struct poll_table *pt);

// What the device layer provides.
struct vortel_nand_device *vortel_nand_get_first(void);
struct vortel_nand_device *vortel_nand_get_next(struct vortel_nand_device *dev);
struct kvlx_miscdev *vortel_nand_get_miscdev(struct vortel_nand_device *dev);
uint32_t vortel_nand_get_devnum(struct vortel_nand_device *dev);
const char *vortel_nand_get_bus_name(struct vortel_nand_device *dev);
const char *vortel_nand_get_dev_name(struct vortel_nand_device *dev);
struct kvlx_poll_struct *nand_device_get_poll_struct(struct vortel_nand_device *dev);
int is_nand_device_event_set(struct vortel_nand_device *dev);
long vortel_control_ioctl(struct vortel_nand_device *dev, unsigned int cmd, void *arg);
