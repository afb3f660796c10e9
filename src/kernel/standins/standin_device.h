// TEMPORARY device record of the stand-in layers (the front-end layer's
// record replaces it).
#pragma once

#include <stdint.h>

#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"

struct pci_dev;
struct kvlx_info_node;

#if __has_include("media/kelvane_device.h")
// The card layer's device record carries every field the stand-ins use.
#include "media/kelvane_device.h"
#else
struct vortel_nand_device {
  vortel_nand_device *next, *prev;
  char bus_name[256];
  char control_name[33];
  struct pci_dev *pci;
  kvlx_miscdev control_device;
  uint32_t devnum;
  vortel_spinlock poll_lock;
  kvlx_poll_struct poll_wait;
  uint32_t alert_flags;
  kvlx_info_node *info_dir;
  kvlx_atomic_t lock_count;
  int32_t lock_owner;
};
#endif

int vortel_register_device(vortel_nand_device *dev);
int vortel_unregister_device(vortel_nand_device *dev);
int vlx_auto_attach_start(vortel_nand_device *dev);
