// TEMPORARY stand-in for the device layer and its control-request
// dispatcher, until the front-end layer replaces it: the device registry,
// control devices, per-device info nodes, automatic attach bookkeeping and
// a dispatcher that serves only the version, lock and info-tree requests.
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_layers.h"
#include "platform/vlx_params.h"
#include "standins/standin_device.h"
#include "standins/vlx_standins.h"

namespace {

vortel_nand_device g_registry;  // list head
vortel_mutex g_layer_lock;
kvlx_info_node *g_info_root = nullptr;
kvlx_cache g_ll_cache;
bool g_ll_cache_ready = false;

vortel_spinlock g_attach_lock;
vortel_condvar g_attach_cv;
int g_attach_pending = 0;
int g_attaches_started = 0;
bool g_attach_ready = false;
// Test control: while held, a started attach stays pending until released.
bool g_attach_hold = false;
int g_attach_held = 0;

constexpr const char *kVersionText = "3.2.14.1675 brindleton@000000000000";

int print_version(void *, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%s\n", kVersionText);
  return 0;
}

int print_bus_id(void *data, uint32_t, kvlx_info_data_handle *h) {
  auto *dev = static_cast<vortel_nand_device *>(data);
  kvlx_info_printf(h, "%s\n", dev->pci ? kvlx_pci_name(dev->pci) : "");
  return 0;
}

void ensure_attach_sync() {
  if (g_attach_ready) return;
  vortel_init_spin(&g_attach_lock, "vlx_attach_lk");
  vortel_condvar_init(&g_attach_cv, "vlx_attach_cv");
  g_attach_ready = true;
}

}  // namespace

int init_vlx_dev(void) {
  vlx_standin_trace("init_vlx_dev");
  g_attaches_started = 0;
  g_attach_pending = 0;
  g_attach_held = 0;
  kvlx_print("<6>vlxinf MZL configuration hash: %s\n", "0000000000000000000000000000000000000000");
  g_ll_cache_ready = __kvlx_create_cache(&g_ll_cache, "vortel_user_ll_request", 3960, 8) == 0;
  vortel_mutex_init(&g_layer_lock, "vlx_layer");
  g_registry.next = g_registry.prev = &g_registry;
  ensure_attach_sync();
  if (kvlx_info_create_dir(nullptr, "vortel", &g_info_root) != 0) {
    kvlx_print("<3>vlxerr failed to create kinfo root (%s).\n", "vortel");
    g_info_root = nullptr;
  } else {
    kvlx_info_create_text(g_info_root, "version", 0x124, print_version, nullptr);
  }
  return 0;
}

void cleanup_vlx_dev(void) {
  vlx_standin_trace("cleanup_vlx_dev");
  kvlx_info_remove_node(&g_info_root);
  if (g_registry.next) vortel_mutex_destroy(&g_layer_lock);
  g_registry.next = g_registry.prev = nullptr;
  if (g_ll_cache_ready) kvlx_cache_destroy(&g_ll_cache);
  g_ll_cache_ready = false;
  if (g_attach_ready) {
    vortel_condvar_destroy(&g_attach_cv);
    vortel_destroy_spin(&g_attach_lock);
    g_attach_ready = false;
  }
}

struct kvlx_info_node *vortel_info_root(void) { return g_info_root; }

int vortel_register_device(vortel_nand_device *dev) {
  vortel_mutex_lock(&g_layer_lock);
  dev->next = g_registry.next;
  dev->prev = &g_registry;
  g_registry.next->prev = dev;
  g_registry.next = dev;
  vortel_mutex_unlock(&g_layer_lock);
  int rc = vortel_create_control_device(dev);
  if (rc != 0) {
    vortel_mutex_lock(&g_layer_lock);
    dev->prev->next = dev->next;
    dev->next->prev = dev->prev;
    dev->next = dev->prev = dev;
    vortel_mutex_unlock(&g_layer_lock);
    return rc;
  }
  if (g_info_root && kvlx_info_create_dir(g_info_root, dev->control_name, &dev->info_dir) == 0)
    kvlx_info_create_text(dev->info_dir, "bus_id", 0x124, print_bus_id, dev);
  return 0;
}

int vortel_unregister_device(vortel_nand_device *dev) {
  kvlx_info_remove_node(&dev->info_dir);
  if (dev->next == dev) return 0;
  vortel_destroy_control_device(dev);
  vortel_mutex_lock(&g_layer_lock);
  dev->prev->next = dev->next;
  dev->next->prev = dev->prev;
  dev->next = dev->prev = dev;
  vortel_mutex_unlock(&g_layer_lock);
  return 0;
}

vortel_nand_device *vortel_nand_get_first(void) {
  if (!g_registry.next || g_registry.next == &g_registry) return nullptr;
  return g_registry.next;
}

vortel_nand_device *vortel_nand_get_next(vortel_nand_device *dev) {
  return dev->next == &g_registry ? nullptr : dev->next;
}

kvlx_miscdev *vortel_nand_get_miscdev(vortel_nand_device *dev) { return &dev->control_device; }
uint32_t vortel_nand_get_devnum(vortel_nand_device *dev) { return dev->devnum; }
const char *vortel_nand_get_bus_name(vortel_nand_device *dev) { return dev ? dev->bus_name : "vxc??"; }
const char *vortel_nand_get_dev_name(vortel_nand_device *dev) {
  return dev ? dev->control_name : "vxc??";
}
kvlx_poll_struct *nand_device_get_poll_struct(vortel_nand_device *dev) { return &dev->poll_wait; }

int is_nand_device_event_set(vortel_nand_device *dev) {
  vortel_spin_lock_irqsave(&dev->poll_lock);
  int set = dev->alert_flags != 0;
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
  return set;
}

int vortel_do_shutdown(void) {
  vlx_standin_trace("vortel_do_shutdown");
  for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d)) {
    // Devices of this stand-in have no shut-down hooks.
  }
  return 0;
}

int vlx_auto_attach_start(vortel_nand_device *dev) {
  if (!auto_attach) {
    kvlx_print("<6>vlxinf %s: not auto attaching device %s.\n", dev->bus_name, dev->control_name);
    return 0;
  }
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_pending++;
  g_attaches_started++;
  if (g_attach_hold) {
    g_attach_held++;
    vortel_spin_unlock_irqrestore(&g_attach_lock);
    return 0;
  }
  vortel_spin_unlock_irqrestore(&g_attach_lock);
  // No data device exists yet: the attach finishes at once.
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_pending--;
  vortel_condvar_broadcast(&g_attach_cv);
  vortel_spin_unlock_irqrestore(&g_attach_lock);
  return 0;
}

void vlx_auto_attach_wait(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  while (g_attach_pending > 0) vortel_condvar_timedwait(&g_attach_cv, &g_attach_lock, 10000000);
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

int vlx_standin_attaches_started(void) { return g_attaches_started; }

void vlx_standin_attach_hold(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_hold = true;
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

void vlx_standin_attach_release(int wake) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_hold = false;
  g_attach_pending -= g_attach_held;
  g_attach_held = 0;
  if (wake) vortel_condvar_broadcast(&g_attach_cv);
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

int vlx_standin_attaches_pending(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  int n = g_attach_pending;
  vortel_spin_unlock_irqrestore(&g_attach_lock);
  return n;
}

long vortel_control_ioctl(vortel_nand_device *dev, unsigned int cmd, void *arg) {
  if (!dev) {
    kvlx_print("<6>vlxinf control_ioctl() nand_dev is NULL\n");
    return -22;
  }
  switch (cmd) {
    case 0x80086817u: {  // interface version
      int32_t v[2] = {63, 5};
      return kvlx_copy_to_user(arg, v, sizeof v) ? -14 : 0;
    }
    case 0x84286832u: {  // driver information: mode, interface and driver versions
      constexpr unsigned kBytes = 1064;
      auto *rec = static_cast<uint32_t *>(kvlx_malloc(kBytes));
      if (!rec) return -12;
      kvlx_memset(rec, 0, kBytes);
      rec[0] = 1;  // normal mode
      rec[1] = 63;
      rec[2] = 5;
      rec[5] = 3;
      rec[6] = 2;
      rec[7] = 14;
      rec[8] = 1675;
      kvlx_strncpy(reinterpret_cast<char *>(rec) + 40, kVersionText, kBytes - 41);
      int rc = kvlx_copy_to_user(arg, rec, kBytes) ? -14 : 0;
      kvlx_free(rec, kBytes);
      return rc;
    }
    case 0xc0086833u: {  // device lock
      int32_t rec[2];
      if (kvlx_copy_from_user(rec, arg, sizeof rec)) return -14;
      int rc = 0;
      switch (rec[0]) {
        case 1:
          if (kvlx_atomic_add(1, &dev->lock_count) > 1) {
            kvlx_atomic_sub(1, &dev->lock_count);
            rc = -16;
          } else {
            dev->lock_owner = rec[1];
          }
          break;
        case 0: {
          int32_t now = kvlx_atomic_sub(1, &dev->lock_count);
          if (now == 0) {
            dev->lock_owner = -1;
          } else {
            if (now < 0) kvlx_atomic_add(1, &dev->lock_count);
            rc = -22;
          }
          break;
        }
        case 2:
          rc = uint32_t(kvlx_atomic_read(&dev->lock_count)) >= 1 ? -16 : 0;
          break;
        case 3:
          kvlx_atomic_set(&dev->lock_count, 0);
          dev->lock_owner = -1;
          break;
        default:
          return -22;
      }
      rec[1] = dev->lock_owner;
      return kvlx_copy_to_user(arg, rec, sizeof rec) ? -14 : rc;
    }
    case 0xc1186866u: {  // info tree by path; the data buffer follows the record
      auto *rec = static_cast<kvlx_info_access *>(kvlx_malloc(sizeof(kvlx_info_access)));
      if (!rec) return -12;
      int rc = 0;
      if (kvlx_copy_from_user(rec, arg, sizeof *rec)) {
        rc = -14;
      } else {
        rc = info_ioctl_proc(rec, static_cast<char *>(arg) + sizeof *rec);
        if (rc != 0)
          kvlx_print("<6>vlxinf %s: Error from info_ioctl_proc %d\n", dev->bus_name, rc);
        else if (kvlx_copy_to_user(arg, rec, sizeof *rec))
          rc = -14;
      }
      kvlx_free(rec, sizeof *rec);
      return rc;
    }
    default:
      kvlx_print("<3>vlxerr %s: Unhandled ioctl: 0x%x\n", dev->bus_name, cmd);
      return -25;
  }
}

kvlx_info_node *vlx_standin_info_root(void) { return g_info_root; }

vortel_nand_device *vlx_standin_device_new(uint32_t devnum) {
  auto *d = static_cast<vortel_nand_device *>(kvlx_malloc(sizeof(vortel_nand_device)));
  if (!d) return nullptr;
  kvlx_memset(d, 0, sizeof *d);
  d->next = d->prev = d;
  d->devnum = devnum;
  kvlx_snprintf(d->control_name, sizeof d->control_name, "vxc%u", devnum);
  kvlx_snprintf(d->bus_name, sizeof d->bus_name, "vxc%u", devnum);
  vortel_init_spin(&d->poll_lock, "vlx_poll");
  kvlx_poll_init(&d->poll_wait);
  d->lock_owner = -1;
  return d;
}

void vlx_standin_device_free(vortel_nand_device *d) {
  vortel_destroy_spin(&d->poll_lock);
  kvlx_free(d, sizeof *d);
}

void vlx_standin_device_raise_event(vortel_nand_device *d, uint32_t flags) {
  vortel_spin_lock_irqsave(&d->poll_lock);
  d->alert_flags = flags;
  vortel_spin_unlock_irqrestore(&d->poll_lock);
  kvlx_poll_wake(&d->poll_wait);
}

