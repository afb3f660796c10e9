// The adapter (one per PCI function of a card) and the device object of one
// pipeline, which embeds the pipeline's channel. Bring-up fills the device
// in stages (PCI attach, controller start, pipeline initialisation); further
// fields join here as those layers are built.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_nand.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"

struct pci_dev;
struct vortel_nand_device;
struct vlx_throttle_entry;

#define KELVANE_MAX_PIPELINES 2
#define KELVANE_NAME_BYTES 256

struct kelvane_mapped_bar {
  uint8_t *start;
  void *bus_handle;  // always null
};

struct kelvane_adapter {
  struct pci_dev *pdev;
  struct kelvane_mapped_bar bar;
  struct kelvane_csr_window csr;
  struct vortel_nand_device *pipelines[KELVANE_MAX_PIPELINES];  // slot 0 the master
  uint8_t msi_enabled;
  uint16_t msix_vectors;  // MSI-X is never enabled: stays 0
  uint8_t irq_requested;
  uint8_t pipeline_count;  // pipelines currently attached
  char name[KELVANE_NAME_BYTES];  // "Kelvane <pci name>"
  // Owner name of the adapter's interrupt (pipeline 0's interrupt name),
  // kept here because the interrupt outlives pipeline objects.
  char irq_name[32];
  // Interrupt handlers running on the adapter; teardown waits for 0 after
  // hiding a pipeline, before it frees the pipeline's object.
  volatile int32_t intr_active;
};

// Hooks shared by every device object: slot 0 notify, slot 1 port status,
// then the system shut-down hook (null: nothing to do at shut-down).
struct kelvane_device_hooks {
  int (*notify)(struct vortel_nand_device *dev, uint32_t event);
  int (*port_status)(struct kelvane_adapter *adapter, uint32_t *command);
  int (*shutdown)(struct vortel_nand_device *dev);
};
extern const struct kelvane_device_hooks kelvane_device_hook_table;

struct kvlx_info_node;

struct vortel_nand_device {
  struct vortel_channel channel;  // the pipeline's channel

  // Registry of the device layer (front end): list links, control device,
  // poll object, the last alert record (its pending flags in the word at
  // offset 4), info nodes and the user-space device lock (while lock_count
  // is nonzero the card is in lock mode; lock_owner is -1 when free).
  struct vortel_nand_device *next, *prev;
  kvlx_miscdev control_device;
  vortel_spinlock poll_lock;  // "vlx_poll"
  kvlx_poll_struct poll_wait;
  uint8_t alert_record[25];
  struct kvlx_info_node *info_dir;
  struct kvlx_info_node *channels_dir;
  struct kvlx_info_node *chan_dir;  // "channels.0"
  struct kvlx_info_node *geom_dir;  // "channels.0.geom"
  kvlx_atomic_t lock_count;
  int32_t lock_owner;
  // Registration: a number unique to each registration (an open file keeps
  // it with the minor, so a device replaced at the same minor is not taken
  // for the one the file opened) and the requests holding the device.
  uint64_t regno;
  int32_t holders;
  // While the device lock holds a master's card throttled: the master's
  // saved throttle period and this pipeline's 0x94 from before the lock.
  uint32_t throttle_period;
  uint32_t lock_prev_throttle_period;
  uint32_t lock_prev_throttle_reg;
  uint8_t lock_throttled;
  // Statistics read by the "interval-stats" node: the values of the last
  // read, beside the engine's counters, under one lock ("vlx_stats").
  vortel_spinlock stats_lock;
  uint64_t stats_saved[KELVANE_REQ_TYPE_COUNT][6];
  // Result of the last failed attach (0 until the attach exists), and the
  // channel-0 marks of the LEB-map and upgrade layers (0 until they exist).
  int32_t last_attach_result;
  uint8_t leb_map_present;
  uint8_t upgrade_in_progress;

  // Filled by the PCI attach before the controller start.
  char irq_name[32];  // "kelvane-<pci name>-<pipeline>"
  uint32_t devnum;  // control number: the N of "vxc<N>"
  char bus_name[KELVANE_NAME_BYTES];  // log prefix
  struct pci_dev *pci;
  uint8_t slot_number;
  uint32_t node;
  struct kelvane_csr_window csr;
  uint32_t blkdev_major;
  volatile uint32_t intr_dispatch;  // the interrupt entry serves the pipeline while nonzero
  struct kelvane_adapter *adapter;
  uint32_t pipeline;

  // Identity and shared objects set by the controller start.
  struct vortel_nand_device *list_next;  // global device list
  struct vortel_channel *master_channel; // pipeline 0's channel (its own on pipeline 0)
  const struct kelvane_device_hooks *hooks;
  char control_name[33];  // "vxc<N>"
  struct vortel_mutex *i2c_mutex;  // the driver-wide I2C adapter mutex
  uint32_t adapter_registered;     // 1 on the pipeline that added the adapter to the registry
  struct vlx_throttle_entry *throttle;  // the adapter's registry entry, or null
  struct vlx_mid_cache mid_cache;  // used on the card's primary pipeline
  // NAND identification and bus timing of the channel.
  struct kelvane_nand_cfg nand;
  // Channel configuration words.
  struct kelvane_chan_cfg chan_cfg;
  char product_name[129];          // from the manufacturing information
  uint32_t minimal_mode;           // bit 0 minimal mode, the rest its reasons
  uint32_t attach_disabled;
};

static inline struct vortel_nand_device *kelvane_channel_device(struct vortel_channel *ch) {
  return reinterpret_cast<struct vortel_nand_device *>(reinterpret_cast<char *>(ch) -
                                                       offsetof(struct vortel_nand_device, channel));
}
static inline struct vortel_nand_device *kelvane_master_device(struct vortel_nand_device *dev) {
  return dev->master_channel ? kelvane_channel_device(dev->master_channel) : dev;
}
