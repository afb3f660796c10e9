// The hardware layer's driver-wide objects, shared by every card; they live
// from init_vlx_kelvane to cleanup_vlx_kelvane.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"

struct vortel_nand_device;
struct kvlx_info_node;

#include "vortel_build.h"

// The banner's version text is the build's, the same text the info tree's
// "version" node and the driver-information requests report.
#define KELVANE_VERSION VORTEL_RELEASE_VERSION
#define KELVANE_CODENAME VORTEL_RELEASE_CODENAME
#define KELVANE_REVISION VORTEL_BUILD_REVISION
#define KELVANE_VERSION_STRING VORTEL_VERSION_TEXT

extern struct vortel_condvar kelvane_attach_cv;    // "vlx_attach_cv"
extern struct vortel_spinlock kelvane_attach_lock; // "vlx_attach_lk"
extern struct vortel_mutex kelvane_i2c_adapter_mutex;  // "vlx_i2s_adapter"
extern struct kvlx_info_node *kelvane_info_dir;    // "kelvane", or null

int init_vlx_kelvane(void);
void cleanup_vlx_kelvane(void);

// What the card's bring-up asks of the device layer above it: registering
// a pipeline's device (0 or a negative errno; nothing stays registered on
// failure), undoing it, starting its automatic attach, the PCI shutdown
// and the info-tree root. The device layer sets the record when it starts
// and withdraws it (null) when it stops; without one, devices are not
// registered and the hardware layer's info directory is not made.
struct kelvane_device_layer_ops {
  int (*register_device)(struct vortel_nand_device *dev);
  int (*unregister_device)(struct vortel_nand_device *dev);
  int (*auto_attach_start)(struct vortel_nand_device *dev);
  int (*do_shutdown)(void);
  struct kvlx_info_node *(*info_root)(void);
};
void kelvane_set_device_layer(const struct kelvane_device_layer_ops *ops);
const struct kelvane_device_layer_ops *kelvane_device_layer(void);

// The list of every device object (controller start adds, teardown removes).
void kelvane_device_list_add(struct vortel_nand_device *dev);
void kelvane_device_list_remove(struct vortel_nand_device *dev);
struct vortel_nand_device *kelvane_device_list_first(void);
