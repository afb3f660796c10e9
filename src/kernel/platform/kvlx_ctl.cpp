// Control-device glue.
#include "platform/kvlx_ctl.h"

#include <stddef.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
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
}  // namespace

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
  for (vortel_nand_device *d = g_dev ? g_dev->first() : nullptr; d; d = g_dev->next(d)) {
    if (unsigned(g_dev->miscdev(d)->minor) == minor) {
      f->private_data = d;
      return 0;
    }
  }
  kvlx_print("<3>vlxerr Can't map misc device minor %d to vortel_nand_device\n", int(minor));
  return -19;
}

int vortel_control_release(inode *, file *) { return 0; }

long vortel_control_unlocked_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  if (!g_dev) return -19;
  return g_dev->ioctl(static_cast<vortel_nand_device *>(f->private_data), cmd, reinterpret_cast<void *>(arg));
}

unsigned int vortel_control_poll(file *f, poll_table *pt) {
  auto *dev = static_cast<vortel_nand_device *>(f->private_data);
  if (!g_dev) return POLLERR;
  poll_wait(f, reinterpret_cast<vmk_poll_queue *>(g_dev->poll_struct(dev)), pt);
  return g_dev->event_set(dev) ? (POLLIN | POLLPRI) : 0;
}
