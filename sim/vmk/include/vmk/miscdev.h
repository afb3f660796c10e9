// Simulated character ("misc") devices: registration with minor numbers,
// file operations, poll queues, and opening a node by name from the host
// itself (tests) or from another process (vmk/devsrv.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct inode {
  uint32_t i_rdev;  // major << 20 | minor
};

struct file {
  void *private_data;
  uint32_t f_flags;
};

struct poll_table;  // opaque: the poller being registered

// A poll wait queue (embedded in driver objects; plain data).
struct vmk_poll_queue {
  uint64_t generation;  // bumped by every wake
  uint32_t initialised;
};

struct file_operations {
  void *owner;
  int (*open)(inode *ino, file *f);
  int (*release)(inode *ino, file *f);
  long (*unlocked_ioctl)(file *f, unsigned int cmd, unsigned long arg);
  unsigned int (*poll)(file *f, poll_table *pt);
};

#define MISC_MAJOR 10
#ifndef POLLIN
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLERR 0x0008
#define POLLHUP 0x0010
#endif

struct miscdevice {
  int minor;
  const char *name;
  const file_operations *fops;
};

// 0, -16 when the minor or the name is taken, -22 for a minor outside
// 0..255 or a missing name or operations.
int misc_register(miscdevice *md);
// 0, -22 when the device is not registered.
int misc_deregister(miscdevice *md);

static inline unsigned iminor(const inode *ino) { return ino->i_rdev & 0xFFFFFu; }

void vmk_poll_queue_init(vmk_poll_queue *q);
// Registers the current poller on q; the poller's state is sampled before
// the caller tests its condition, so a wake after this call is never lost.
void poll_wait(file *f, vmk_poll_queue *q, poll_table *pt);
void vmk_poll_queue_wake(vmk_poll_queue *q);

// ---------------------------------------------------------------------------
// Host side: opening nodes.

struct vmk_sim_file;  // one open file of a node

// Opens the node registered under `name`: 0 and the file, -19 when no node
// has that name, or the open operation's negative result.
int vmk_sim_dev_open(const char *name, vmk_sim_file **out);
// Opens by minor number (a node that the registry may no longer know).
int vmk_sim_dev_open_minor(unsigned minor, vmk_sim_file **out);
long vmk_sim_dev_ioctl(vmk_sim_file *f, unsigned int cmd, unsigned long arg);
// Polls up to timeout_ms (negative: forever) for a nonzero event mask; 0 on
// time-out.
int vmk_sim_dev_poll(vmk_sim_file *f, int timeout_ms);
int vmk_sim_dev_close(vmk_sim_file *f);

// Registered node names, for the device server. Calls fn for each node.
void vmk_sim_dev_for_each(void (*fn)(const char *name, unsigned minor, void *arg), void *arg);

// Watchers told about registrations (the device server uses this).
struct vmk_sim_dev_watcher {
  void (*added)(const char *name, void *arg);
  void (*removed)(const char *name, void *arg);
  void *arg;
};
void vmk_sim_dev_watch(const vmk_sim_dev_watcher *w);  // null: stop watching
