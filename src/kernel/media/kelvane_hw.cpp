// Hardware layer start and stop.
#include "media/kelvane_hw.h"

#include "engine/kelvane_request.h"
#include "media/kelvane_chan_info.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/kelvane_pci.h"
#include "media/vlx_throttle_registry.h"
#include "platform/kvlx_config.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "media/kelvane_media_ops.h"

// Creates the locks, tables and caches shared by all cards, and destroys them again at unload.
// Bring-up runs in steps, and a failed step takes back what came before it, so a non-zero return
// leaves nothing for cleanup_vlx_kelvane to undo. Two pointers are also kept here: the device
// layer's record, which bring-up consults for the info-tree root, and the head of the device list,
// linked through the devices' own list_next fields.
struct vortel_condvar kelvane_attach_cv;
struct vortel_spinlock kelvane_attach_lock;
struct vortel_mutex kelvane_i2c_adapter_mutex;
struct kvlx_info_node *kelvane_info_dir;

namespace {

struct vortel_nand_device *device_list;
const struct kelvane_device_layer_ops *device_layer;

int notify_nothing(struct vortel_nand_device *, uint32_t) { return 0; }
int port_status(struct kelvane_adapter *adapter, uint32_t *command) {
  return kelvane_beacon_control(adapter, command);
}

// Undoes the start's creations in reverse order.
void destroy_globals(void) {
  // Covers neither the request caches nor the stub unit; init_vlx_kelvane handles those itself,
  // because this also runs when they were never set up.
  vortel_destroy_spin(&indirect_read_spinlock);
  vlx_config_table_free();
  vlx_throttle_registry_destroy();
  vortel_mutex_destroy(&kelvane_i2c_adapter_mutex);
  vortel_destroy_spin(&kelvane_attach_lock);
  vortel_condvar_destroy(&kelvane_attach_cv);
}

}  // namespace

const struct kelvane_device_hooks kelvane_device_hook_table = {notify_nothing, port_status, nullptr};

void kelvane_set_device_layer(const struct kelvane_device_layer_ops *ops) { device_layer = ops; }
const struct kelvane_device_layer_ops *kelvane_device_layer(void) { return device_layer; }

int init_vlx_kelvane(void) {
  kvlx_print("<6>vlxinf \n");
  kvlx_print("<6>vlxinf Copyright (c) 2006-2026 Vortelix, Inc. All rights reserved.\n");
  kvlx_print("<6>vlxinf Vortelix and Kelvane are trademarks of Vortelix, Inc.\n");
  kvlx_print("<6>vlxinf This driver is distributed under the terms of the license in the\n");
  kvlx_print("<6>vlxinf LICENSE file of the driver package.\n");
  kvlx_print("<6>vlxinf \n");
  kvlx_print("<6>vlxinf Kelvane driver %s loading...\n", KELVANE_VERSION_STRING);

  vortel_condvar_init(&kelvane_attach_cv, "vlx_attach_cv");
  vortel_init_spin(&kelvane_attach_lock, "vlx_attach_lk");
  vortel_mutex_init(&kelvane_i2c_adapter_mutex, "vlx_i2s_adapter");
  vlx_throttle_registry_init();
  device_list = nullptr;
  kelvane_next_control_number = 0;
  int rc = vlx_config_table_init();
  // Initialised before rc is tested, so destroy_globals finds a live lock to destroy even when the
  // config table failed.
  vortel_init_spin(&indirect_read_spinlock, "vlx_indir_read");
  if (rc == 0) rc = vortel_request_caches_init();
  if (rc != 0) {
    destroy_globals();
    return rc;
  }
  rc = vlx_stub_unit_init();
  if (rc != 0) {
    vortel_request_caches_destroy();
    destroy_globals();
    return rc;
  }
  kelvane_info_dir = nullptr;
  // The driver's info-tree root, when the device layer created it.
  kelvane_set_media_ops(&kelvane_media_layer_ops);
  // The root is asked for only here, so a device layer record set after this point gets no
  // "kelvane" directory.
  struct kvlx_info_node *root = device_layer && device_layer->info_root ? device_layer->info_root() : nullptr;
  // A missing directory does not fail the load: the pointer stays null, and kelvane_proc_setup
  // then returns -2 for each device.
  if (root && kvlx_info_create_dir(root, "kelvane", &kelvane_info_dir) != 0) kelvane_info_dir = nullptr;
  return 0;
}

void cleanup_vlx_kelvane(void) {
  kvlx_print("<6>vlxinf Kelvane driver unloading...\n");
  // Withdrawn first, while the objects destroyed below still exist.
  kelvane_set_media_ops(nullptr);
  if (kelvane_info_dir) kvlx_info_remove_node(&kelvane_info_dir);
  kelvane_info_dir = nullptr;
  vlx_throttle_registry_destroy();
  vortel_mutex_destroy(&kelvane_i2c_adapter_mutex);
  vortel_destroy_spin(&indirect_read_spinlock);
  vlx_config_table_free();
  vlx_stub_unit_cleanup();
  vortel_request_caches_destroy();
  vortel_condvar_destroy(&kelvane_attach_cv);
  vortel_destroy_spin(&kelvane_attach_lock);
  kvlx_print("<6>vlxinf Kelvane driver unloaded...\n");
}

// Pushes at the head, so the newest device comes first. Adding a listed device again would turn
// the list into a loop.
void kelvane_device_list_add(struct vortel_nand_device *dev) {
  dev->list_next = device_list;
  device_list = dev;
}

void kelvane_device_list_remove(struct vortel_nand_device *dev) {
  // Walks the links rather than the devices, so the head needs no special case. Removing B from C,
  // B, A stores A in C's list_next. An unlisted device changes nothing.
  for (struct vortel_nand_device **link = &device_list; *link; link = &(*link)->list_next) {
    if (*link == dev) {
      *link = dev->list_next;
      dev->list_next = nullptr;
      return;
    }
  }
}

struct vortel_nand_device *kelvane_device_list_first(void) { return device_list; }
