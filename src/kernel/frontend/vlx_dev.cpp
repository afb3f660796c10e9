// The device layer: registry, control devices, per-device info tree and the
// shut-down walk.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "engine/vlx_type_stats.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "frontend/vlx_attach.h"
#include "vortel_build.h"

namespace {

constexpr uint32_t kMode0444 = 0x124;
constexpr uint32_t kLlRequestBytes = 3960;

vortel_nand_device g_registry;  // list head
vortel_mutex g_layer_lock;      // "vlx_layer"
uint64_t g_last_regno = 0;
// Holders of a device drop their hold under this lock; unregistration waits
// on the condition until the last one went.
vortel_spinlock g_hold_lock;
vortel_condvar g_hold_cv;
// Which task holds which device (and how often), under g_hold_lock: a
// holder that unregisters the device it holds would wait for itself. A hold
// that finds the table full goes unrecorded.
struct hold_record {
  const vortel_nand_device *dev;
  const void *task;
  uint32_t count;
};
constexpr uint32_t kHoldRecords = 64;
hold_record g_hold_records[kHoldRecords];

hold_record *hold_record_find_locked(const vortel_nand_device *dev, const void *task) {
  for (hold_record &h : g_hold_records)
    if (h.count != 0 && h.dev == dev && h.task == task) return &h;
  return nullptr;
}

void hold_record_add(const vortel_nand_device *dev) {
  const void *task = kvlx_current_task();
  vortel_spin_lock_irqsave(&g_hold_lock);
  hold_record *h = hold_record_find_locked(dev, task);
  for (uint32_t i = 0; h == nullptr && i < kHoldRecords; i++)
    if (g_hold_records[i].count == 0) {
      h = &g_hold_records[i];
      h->dev = dev;
      h->task = task;
    }
  if (h != nullptr) h->count++;
  vortel_spin_unlock_irqrestore(&g_hold_lock);
}
kvlx_info_node *g_info_root = nullptr;
kvlx_cache g_ll_cache;
vortel_spinlock g_ll_cache_lock;  // "mem-cache-lock"
bool g_ll_cache_ready = false;
bool g_ready = false;

extern const kvlx_control_ops g_control_ops;
extern const kelvane_device_layer_ops g_bringup_ops;

void unlink_locked(vortel_nand_device *dev) {
  dev->prev->next = dev->next;
  dev->next->prev = dev->prev;
  dev->next = dev->prev = dev;
}

int print_version(void *, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%s\n", vortel_version_text());
  return 0;
}

int print_bus_id(void *data, uint32_t, kvlx_info_data_handle *h) {
  auto *dev = static_cast<vortel_nand_device *>(data);
  kvlx_info_printf(h, "%s\n", dev->pci ? kvlx_pci_name(dev->pci) : "");
  return 0;
}

// No client layer names itself on the channel here: the line stays
// empty.
int print_client(void *, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "\n");
  return 0;
}

using stat_block = uint64_t[KELVANE_REQ_TYPE_COUNT][KELVANE_STAT_WORDS];

int print_stats(void *data, uint32_t, kvlx_info_data_handle *h) {
  auto *dev = static_cast<vortel_nand_device *>(data);
  stat_block c;
  vortel_spin_lock_irqsave(&dev->stats_lock);
  kelvane_type_stats_read(&dev->channel, c);
  vortel_spin_unlock_irqrestore(&dev->stats_lock);
  for (int t = 0; t < KELVANE_REQ_TYPE_COUNT; ++t) {
    const uint64_t *s = c[t];
    kvlx_info_printf(h, "%d %20.lu %5.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", t,
                     (unsigned long)s[KELVANE_STAT_COMPLETED],
                     (unsigned long)(s[KELVANE_STAT_SUBMITTED] - s[KELVANE_STAT_COMPLETED]),
                     (unsigned long)s[KELVANE_STAT_LATENCY_SUM], 0ul, 0ul, (unsigned long)s[KELVANE_STAT_BYTES],
                     (unsigned long)s[KELVANE_STAT_FG_BYTES], (unsigned long)s[KELVANE_STAT_BG_BYTES]);
  }
  return 0;
}

int print_interval_stats(void *data, uint32_t, kvlx_info_data_handle *h) {
  auto *dev = static_cast<vortel_nand_device *>(data);
  stat_block c;
  vortel_spin_lock_irqsave(&dev->stats_lock);
  kelvane_type_stats_read(&dev->channel, c);
  for (int t = 0; t < KELVANE_REQ_TYPE_COUNT; ++t) {
    const uint64_t *s = c[t];
    uint64_t *p = dev->stats_saved[t];
    kvlx_info_printf(h, "%d %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", t,
                     (unsigned long)(s[KELVANE_STAT_COMPLETED] - p[KELVANE_STAT_COMPLETED]),
                     (unsigned long)(s[KELVANE_STAT_LATENCY_SUM] - p[KELVANE_STAT_LATENCY_SUM]), 0ul, 0ul,
                     (unsigned long)(s[KELVANE_STAT_BYTES] - p[KELVANE_STAT_BYTES]),
                     (unsigned long)(s[KELVANE_STAT_BG_BYTES] - p[KELVANE_STAT_BG_BYTES]),
                     (unsigned long)(s[KELVANE_STAT_FG_BYTES] - p[KELVANE_STAT_FG_BYTES]));
    // The tree measures a report before it renders it: only the rendering
    // is the read that starts the next interval.
    if (h->buf)
      for (int i = KELVANE_STAT_LATENCY_SUM; i < KELVANE_STAT_WORDS; ++i) p[i] = s[i];
  }
  vortel_spin_unlock_irqrestore(&dev->stats_lock);
  return 0;
}

// The device's directory, in the order the tree is built; a node that
// fails to appear is not reported.
void create_device_nodes(vortel_nand_device *dev) {
  // The board monitor adds its node to the directory from its own thread:
  // the directory is published whole.
  kvlx_info_node *dir = nullptr;
  if (!g_info_root || kvlx_info_create_dir(g_info_root, dev->control_name, &dir) != 0) return;
  KVLX_STORE_RELEASE(&dev->info_dir, dir);
  kvlx_info_create_text(dev->info_dir, "bus_id", kMode0444, print_bus_id, dev);
  if (kvlx_info_create_dir(dev->info_dir, "channels", &dev->channels_dir) != 0) return;
  // One channel per device in this build.
  if (kvlx_info_create_dir(dev->channels_dir, "0", &dev->chan_dir) != 0) return;
  kvlx_info_create_text(dev->chan_dir, "client", kMode0444, print_client, dev);
  kvlx_info_create_text(dev->chan_dir, "stats", kMode0444, print_stats, dev);
  kvlx_info_create_text(dev->chan_dir, "interval-stats", kMode0444, print_interval_stats, dev);
  if (kvlx_info_create_dir(dev->chan_dir, "geom", &dev->geom_dir) != 0) return;
  kelvane_channel_geometry *g = &dev->channel.geometry;
  struct {
    const char *name;
    uint32_t *field;
  } const nodes[] = {
      {"num-erase-blocks", &g->num_erase_blocks}, {"block-num-pages", &g->page_slots},
      {"page-size", &g->row_data_bytes},          {"planes", &g->planes},
      {"data-pads", &g->data_pads},               {"total-pads", &g->total_pads},
      {"banks", &g->banks},                       {"ecc_correctable", &g->ecc_correctable},
      {"ecc_chunk_size", &g->ecc_chunk_size},     {"ecc_chunk_size_raw", &g->ecc_chunk_size_raw},
      {"ecc_expected_bits", &g->ecc_expected_bits}, {"ecc_hw_correction", &g->ecc_hw_correction},
  };
  for (const auto &n : nodes)
    kvlx_info_create_proc_default(dev->geom_dir, n.name, KVLX_INFO_UINT32, kMode0444, n.field, 4);
}

void remove_device_nodes(vortel_nand_device *dev) {
  kvlx_info_remove_node(&dev->geom_dir);
  kvlx_info_remove_node(&dev->chan_dir);
  kvlx_info_remove_node(&dev->channels_dir);
  kvlx_info_remove_node(&dev->info_dir);
}

int open_minor(unsigned minor, uint64_t *regno) {
  int rc = -19;
  vortel_mutex_lock(&g_layer_lock);
  for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d)) {
    if (unsigned(d->control_device.minor) == minor) {
      *regno = d->regno;
      rc = 0;
      break;
    }
  }
  vortel_mutex_unlock(&g_layer_lock);
  return rc;
}

}  // namespace

const char *vortel_version_text(void) { return VORTEL_VERSION_TEXT; }

int init_vlx_dev(void) {
  kvlx_print("<6>vlxinf MZL configuration hash: %s\n", VORTEL_CONFIG_HASH);
  vortel_init_spin(&g_ll_cache_lock, "mem-cache-lock");
  g_ll_cache_ready = __kvlx_create_cache(&g_ll_cache, "vortel_user_ll_request", kLlRequestBytes, 8) == 0;
  vortel_mutex_init(&g_layer_lock, "vlx_layer");
  vortel_init_spin(&g_hold_lock, "vlx_hold");
  vortel_condvar_init(&g_hold_cv, "vlx_hold_cv");
  g_registry.next = g_registry.prev = &g_registry;
  g_ready = true;
  init_vlx_lock();
  if (kvlx_info_create_dir(nullptr, "vortel", &g_info_root) != 0) {
    kvlx_print("<3>vlxerr failed to create kinfo root (%s).\n", "vortel");
    g_info_root = nullptr;
  } else {
    kvlx_info_create_text(g_info_root, "version", kMode0444, print_version, nullptr);
  }
  kvlx_control_set_ops(&g_control_ops);
  kelvane_set_device_layer(&g_bringup_ops);
  return 0;
}

void cleanup_vlx_dev(void) {
  kelvane_set_device_layer(nullptr);
  kvlx_control_set_ops(nullptr);
  kvlx_info_remove_node(&g_info_root);
  cleanup_vlx_lock();
  if (g_ready) {
    vortel_mutex_destroy(&g_layer_lock);
    vortel_condvar_destroy(&g_hold_cv);
    vortel_destroy_spin(&g_hold_lock);
  }
  g_ready = false;
  g_registry.next = g_registry.prev = nullptr;
  if (g_ll_cache_ready) kvlx_cache_destroy(&g_ll_cache);
  g_ll_cache_ready = false;
  vortel_destroy_spin(&g_ll_cache_lock);
}

kvlx_info_node *vortel_info_root(void) { return g_info_root; }

int vortel_register_device(vortel_nand_device *dev) {
  vortel_init_spin(&dev->stats_lock, "vlx_stats");
  kvlx_memset(dev->stats_saved, 0, sizeof dev->stats_saved);
  dev->holders = 0;
  vortel_mutex_lock(&g_layer_lock);
  dev->regno = ++g_last_regno;
  dev->next = g_registry.next;
  dev->prev = &g_registry;
  g_registry.next->prev = dev;
  g_registry.next = dev;
  vortel_mutex_unlock(&g_layer_lock);
  int rc = vortel_create_control_device(dev);
  if (rc != 0) {
    vortel_mutex_lock(&g_layer_lock);
    unlink_locked(dev);
    vortel_mutex_unlock(&g_layer_lock);
    return rc;
  }
  create_device_nodes(dev);
  return 0;
}

int vortel_unregister_device(vortel_nand_device *dev) {
  // Called from a request that holds this very device, the wait below would
  // never end: refused, nothing changed.
  vortel_spin_lock_irqsave(&g_hold_lock);
  const bool own_hold = hold_record_find_locked(dev, kvlx_current_task()) != nullptr;
  vortel_spin_unlock_irqrestore(&g_hold_lock);
  if (own_hold) return -35;
  // An automatic attach started for this device runs on its own thread and
  // reads the device record: the record may go only once it has ended (the
  // teardown's stopping state makes a running attach give up).
  vlx_auto_attach_wait();
  remove_device_nodes(dev);
  if (dev->next == dev || dev->next == nullptr) return 0;
  vortel_destroy_control_device(dev);
  vortel_mutex_lock(&g_layer_lock);
  unlink_locked(dev);
  vortel_mutex_unlock(&g_layer_lock);
  // Pollers look again and find the device gone; requests already running
  // finish before the record may go.
  kvlx_poll_wake(&dev->poll_wait);
  vortel_spin_lock_irqsave(&g_hold_lock);
  while (KVLX_LOAD(&dev->holders) > 0) vortel_condvar_wait(&g_hold_cv, &g_hold_lock);
  vortel_spin_unlock_irqrestore(&g_hold_lock);
  // A data device still attached reads and writes through the card's
  // channel: it is detached before the card's records go (left listed, its
  // threads ran on freed memory and the unload's detach touched it).
  vlx_shutdown_channel(&dev->channel);
  return 0;
}

vortel_nand_device *vortel_nand_device_hold(unsigned minor, uint64_t regno) {
  vortel_nand_device *found = nullptr;
  vortel_mutex_lock(&g_layer_lock);
  for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d)) {
    if (unsigned(d->control_device.minor) == minor && d->regno == regno) {
      KVLX_ADD_FETCH(&d->holders, 1);
      found = d;
      break;
    }
  }
  vortel_mutex_unlock(&g_layer_lock);
  if (found != nullptr) hold_record_add(found);
  return found;
}

void vortel_nand_device_put(vortel_nand_device *dev) {
  const void *task = kvlx_current_task();
  vortel_spin_lock_irqsave(&g_hold_lock);
  if (hold_record *h = hold_record_find_locked(dev, task)) h->count--;
  if (KVLX_SUB_FETCH(&dev->holders, 1) == 0) vortel_condvar_broadcast(&g_hold_cv);
  vortel_spin_unlock_irqrestore(&g_hold_lock);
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
pci_dev *vortel_nand_get_pci_dev(vortel_nand_device *dev) { return dev->pci; }
const char *vortel_nand_get_bus_name(vortel_nand_device *dev) { return dev ? dev->bus_name : "vxc??"; }
const char *vortel_nand_get_dev_name(vortel_nand_device *dev) { return dev ? dev->control_name : "vxc??"; }
kvlx_poll_struct *nand_device_get_poll_struct(vortel_nand_device *dev) { return &dev->poll_wait; }

int is_nand_device_event_set(vortel_nand_device *dev) {
  uint32_t flags;
  vortel_spin_lock_irqsave(&dev->poll_lock);
  kvlx_memcpy(&flags, dev->alert_record + 4, sizeof flags);
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
  return flags != 0;
}

void vortel_nand_device_set_alert(vortel_nand_device *dev, const uint8_t *record) {
  vortel_spin_lock_irqsave(&dev->poll_lock);
  kvlx_memcpy(dev->alert_record, record, sizeof dev->alert_record);
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
  kvlx_poll_wake(&dev->poll_wait);
}

int vortel_do_shutdown(void) {
  // The data devices go before the cards they sit on.
  vlx_shutdown_all();
  for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d)) {
    if (!d->hooks || !d->hooks->shutdown) continue;
    int rc = d->hooks->shutdown(d);
    if (rc != 0) kvlx_print("<3>vlxerr device %s shut down with code %d...\n", d->control_name, rc);
  }
  return 0;
}

namespace {
const kvlx_control_ops g_control_ops = {
    vortel_nand_get_miscdev,  vortel_nand_get_devnum, vortel_nand_get_bus_name,    vortel_nand_get_dev_name,
    open_minor,               vortel_nand_device_hold, vortel_nand_device_put,     nand_device_get_poll_struct,
    is_nand_device_event_set, vortel_control_ioctl,
};
const kelvane_device_layer_ops g_bringup_ops = {vortel_register_device, vortel_unregister_device,
                                                vlx_auto_attach_start, vortel_do_shutdown, vortel_info_root};
}  // namespace
