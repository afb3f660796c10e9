// Control-device glue.
#include "platform/kvlx_ctl.h"

#include <stddef.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "vmk/devsrv.h"
#include "vmk/miscdev.h"

static_assert(sizeof(kvlx_miscdev) == sizeof(miscdevice), "misc record");
static_assert(offsetof(kvlx_miscdev, minor) == offsetof(miscdevice, minor), "misc record");
static_assert(offsetof(kvlx_miscdev, name) == offsetof(miscdevice, name), "misc record");
static_assert(offsetof(kvlx_miscdev, fops) == offsetof(miscdevice, fops), "misc record");
static_assert(sizeof(kvlx_poll_struct) == sizeof(vmk_poll_queue), "poll queue");

namespace {
const kvlx_control_ops *g_dev = nullptr;

file_operations g_ops = {nullptr, vortel_control_open, vortel_control_release,
                         vortel_control_unlocked_ioctl, vortel_control_poll};

miscdevice *misc_of(vortel_nand_device *dev) {
  return reinterpret_cast<miscdevice *>(g_dev->miscdev(dev));
}

// What an open file remembers of the device it opened, packed into its
// private word: the minor (0-255) in the low byte, the registration number
// above it. Nothing is allocated, so a file may outlive the driver's heap.
static_assert(sizeof(void *) == 8, "the open file's word holds 64 bits");
void *pack_open_file(unsigned minor, uint64_t regno) {
  return reinterpret_cast<void *>(uintptr_t((regno << 8) | (minor & 0xffu)));
}

// The file's device, held for the caller, or null when it is gone.
vortel_nand_device *hold_of(file *f) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(f->private_data);
  return g_dev && word ? g_dev->hold(unsigned(word & 0xffu), uint64_t(word) >> 8) : nullptr;
}
}  // namespace

int kvlx_current_pid(void) { return vmk_sim_devsrv_caller_pid(); }
void kvlx_current_pid_pose(int pid) { vmk_sim_devsrv_pose_caller_pid(pid); }

void kvlx_control_set_ops(const kvlx_control_ops *ops) { g_dev = ops; }

void kvlx_poll_init(kvlx_poll_struct *q) { vmk_poll_queue_init(reinterpret_cast<vmk_poll_queue *>(q)); }

void kvlx_poll_wake(kvlx_poll_struct *q) {
  vmk_poll_queue_wake(reinterpret_cast<vmk_poll_queue *>(q));
}

int vortel_create_control_device(vortel_nand_device *dev) {
  if (!g_dev) return -19;
  miscdevice *md = misc_of(dev);
  kvlx_memset(md, 0, sizeof *md);
  md->name = g_dev->dev_name(dev);
  g_ops.owner = vortel_get_this_module();
  md->fops = &g_ops;
  int rc = -19;
  for (int minor = 254; minor >= 1; --minor) {
    md->minor = minor;
    rc = misc_register(md);
    if (rc == 0) return 0;
  }
  kvlx_print("<3>vlxerr %s Unable to initialize misc device '%s'\n", g_dev->bus_name(dev),
             g_dev->dev_name(dev));
  return rc;
}

int vortel_destroy_control_device(vortel_nand_device *dev) {
  if (!g_dev) return -19;
  kvlx_print("<6>vlxinf %s: destroying device %d\n", g_dev->bus_name(dev), int(g_dev->devnum(dev)));
  misc_deregister(misc_of(dev));
  return 0;
}

int vortel_control_open(inode *ino, file *f) {
  unsigned minor = iminor(ino);
  uint64_t regno = 0;
  if (g_dev && g_dev->open(minor, &regno) == 0) {
    f->private_data = pack_open_file(minor, regno);
    return 0;
  }
  kvlx_print("<3>vlxerr Can't map misc device minor %d to vortel_nand_device\n", int(minor));
  return -19;
}

int vortel_control_release(inode *, file *f) {
  f->private_data = nullptr;
  return 0;
}

long vortel_control_unlocked_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  vortel_nand_device *dev = hold_of(f);
  if (!dev) return -19;
  long rc = g_dev->ioctl(dev, cmd, reinterpret_cast<void *>(arg));
  g_dev->put(dev);
  return rc;
}

unsigned int vortel_control_poll(file *f, poll_table *pt) {
  vortel_nand_device *dev = hold_of(f);
  if (!dev) return POLLERR | POLLHUP;
  poll_wait(f, reinterpret_cast<vmk_poll_queue *>(g_dev->poll_struct(dev)), pt);
  unsigned int mask = g_dev->event_set(dev) ? (POLLIN | POLLPRI) : 0;
  g_dev->put(dev);
  // An unregistration between the hold above and poll_wait woke the pollers
  // before this one was listed: look for the device once more, now that any
  // later wake reaches this poller, or it would sleep out its whole timeout.
  vortel_nand_device *still = hold_of(f);
  if (!still) return POLLERR | POLLHUP;
  g_dev->put(still);
  return mask;
}
