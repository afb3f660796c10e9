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

// What the control devices ask of the device layer: the record the device
// layer registers when it starts (kvlx_control_set_ops) and withdraws when
// it stops. Without one no control device is created and none opens.
//
// An open file keeps the minor it opened and the registration number that
// `open` gave; every request and poll asks `hold` for the device registered
// under both (null once it was unregistered or replaced: -ENODEV) and gives
// it back with `put` when done.
struct kvlx_control_ops {
  struct kvlx_miscdev *(*miscdev)(struct vortel_nand_device *dev);
  uint32_t (*devnum)(struct vortel_nand_device *dev);
  const char *(*bus_name)(struct vortel_nand_device *dev);
  const char *(*dev_name)(struct vortel_nand_device *dev);
  // 0 and the registration number of the device at the minor, or -ENODEV.
  int (*open)(unsigned minor, uint64_t *regno);
  struct vortel_nand_device *(*hold)(unsigned minor, uint64_t regno);
  void (*put)(struct vortel_nand_device *dev);
  struct kvlx_poll_struct *(*poll_struct)(struct vortel_nand_device *dev);
  int (*event_set)(struct vortel_nand_device *dev);
  long (*ioctl)(struct vortel_nand_device *dev, unsigned int cmd, void *arg);
};
void kvlx_control_set_ops(const struct kvlx_control_ops *ops);  // null withdraws

// The process id of the caller whose request runs on this thread (the
// device server's caller; the host's own pid for requests made in process).
int kvlx_current_pid(void);
// Test hook: requests of the calling thread report `pid` as their caller
// (0 ends the pose).
void kvlx_current_pid_pose(int pid);
