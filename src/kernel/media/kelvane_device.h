// The adapter (one per PCI function of a card) and the device object of one
// pipeline, which embeds the pipeline's channel. Bring-up fills the device
// in stages (PCI attach, controller start, pipeline initialisation).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_lifex.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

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

// The adapter record the device information request copies out whole.
struct kelvane_adapter_info {
  uint32_t board_class;
  uint32_t board_code;
  uint64_t key;
  uint8_t found;                 // the adapter was found in the manufacturing information
  uint8_t ext_power_override;
  uint8_t ext_power_connected;
  uint8_t pmon_present;
  uint32_t power_limit_mw;
  uint8_t pmon_enable;           // the power monitor is to be enabled
  uint8_t one;                   // always 1
  char serial[129];
  uint8_t zero[5];
};
static_assert(sizeof(struct kelvane_adapter_info) == 160, "adapter record");
static_assert(offsetof(struct kelvane_adapter_info, key) == 0x08, "adapter record");
static_assert(offsetof(struct kelvane_adapter_info, found) == 0x10, "adapter record");
static_assert(offsetof(struct kelvane_adapter_info, power_limit_mw) == 0x14, "adapter record");
static_assert(offsetof(struct kelvane_adapter_info, pmon_enable) == 0x18, "adapter record");
static_assert(offsetof(struct kelvane_adapter_info, serial) == 0x1A, "adapter record");
static_assert(offsetof(struct kelvane_adapter_info, zero) == 0x9B, "adapter record");

// Device-address table of a card (held by its master pipeline).
enum {
  KELVANE_ADDR_NODE = 0,          // the card's own node on the management link
  KELVANE_ADDR_ADAPTER_A = 1,
  KELVANE_ADDR_ADAPTER_B = 2,
  KELVANE_ADDR_MAIN = 3,
  KELVANE_ADDR_MODULE0 = 4,       // 4, 5, 6: the modules behind the management controller
  KELVANE_ADDR_SENSORS = 7,       // two rows of eight sensor device addresses
  KELVANE_ADDR_LEDS = 8,
  KELVANE_ADDR_PMON = 9,
  KELVANE_ADDR_RECORDS = 10,
};
#define KELVANE_NODE_RECORD_BYTES 31
#define KELVANE_NODE_RECORDS 8
#define KELVANE_SENSOR_ROW_TEMPERATURE 0
#define KELVANE_SENSOR_ROW_POWER 1

// The values a pipeline's manufacturing information sets (defaults from
// vlx_mid_load's reset).
struct kelvane_mid_values {
  char product_name_2[129];
  char board_serial[129];
  char min_driver_version[129];  // the Product section's minimum driver version
  uint64_t board_key;
  uint32_t pcie_bandwidth_mbps;
  uint32_t min_fan_rpm;
  uint32_t capacity_mb, max_capacity_mb;
  uint32_t endurance;            // as stored
  uint64_t endurance_x1000;
  uint8_t two_plane;             // requested two-plane setting, 2 = either
  uint8_t slc_incompatible;
  uint8_t lifetime_flags[4];
  uint16_t lifespan_days;
  uint16_t block_base, block_count;
  uint16_t temp_range;
  uint8_t bank_limit;            // 0 = none
  uint16_t clock_period_ps, clock_delay_ps, clock_phase;
  uint32_t nand_threshold;
  uint16_t nand_params[4];
  uint32_t nand_param_count;
  uint8_t eq_blob[2][128];
  uint32_t eq_blob_len[2];
  uint32_t eq_model_param;
  uint32_t read_disturb_threshold, refresh_threshold;
  int32_t nand_mode;             // -1 = none
  uint32_t aging;                // x 100
  uint32_t mid_flag;             // the cached record carried its flag
  uint16_t board_class_raw;      // the Board section's class as stored
};

struct kelvane_pmp;
struct kelvane_led_state {
  uint32_t *adapter_state;       // the registry entry's registered word
  uint8_t applied[4];            // last states applied (0xFF: none yet)
  uint64_t last_update_us;
  uint64_t seen_written, seen_read, seen_erases;  // channel counters at the last update
  uint32_t updates;              // activity updates run
  // Set once the controller start has set the LEDs up: the board monitor,
  // already running, updates them only from then on.
  uint32_t started;
};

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
  // The card's modules share one I2C bus: on the master, how many of its
  // modules (itself included) are in lock mode; on each module, whether it
  // counts there (set by the lock's entry, cleared by its exit).
  kvlx_atomic_t bus_lock_holders;
  int32_t bus_lock_held;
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
  uint32_t pipeline_steps;  // bring-up steps done (the pipeline bring-up's own record; 0 before)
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
  int32_t ecc_mode;                // the ECC mode a control request last set
  uint32_t attach_disabled;

  // Controller start.
  struct vortel_nand_device *next_virtual;  // secondary pipelines of a master
  uint32_t channel_count;
  char channel_name[33];           // "<control name>:<index>"
  struct vortel_channel *channels[2];
  vortel_condvar exit_cv;          // "vlx_exit_cv"
  vortel_spinlock exit_lock;       // "vlx_exit_lk"
  vortel_spinlock nand_stats_lock; // "vlx_nand_stats"
  vortel_spinlock progress_lock;   // "vlx_progress"
  uint32_t fw_revision;
  uint8_t bus_enumerated;
  uint32_t id_regs[3];             // 0x122C, 0x1230, 0x1234
  uint32_t fw_revision_word;       // the channel's copy of the revision
  uint32_t pipeline_count;
  uint32_t expected_io_size;
  uint8_t preallocate;
  uint32_t preallocate_mb;
  uint32_t qos_enable;
  struct kelvane_adapter_info adapter_info;
  uint32_t board_class, board_code;  // this pipeline's board (the adapter record keeps the adapter's)
  uint8_t default_address_table;   // the master's table is the default one
  struct vlx_mid_address addr_table[KELVANE_ADDR_RECORDS];
  uint8_t temp_sensor_addr;        // the byte after the table
  uint8_t node_records[KELVANE_NODE_RECORDS][KELVANE_NODE_RECORD_BYTES];
  uint8_t node_records_read;       // bit d: record d was read over the link
  uint8_t smp_versions[18];
  // Manufacturing information.
  struct kelvane_mid_values mid;
  uint32_t mid_sections;           // section-found flags of the last load
  // Management-processor link (primary pipeline) and LEDs.
  struct kelvane_pmp *pmp;
  struct kelvane_led_state leds;
  uint8_t offline;                 // the pipeline is offline
  uint32_t flags;                  // bit 0: attention
  // Board monitor (primary pipeline), thermal and power-monitor state.
  struct kelvane_smp_state smp;
  struct kelvane_thermal_state thermal;
  struct kelvane_power_state power;
  uint8_t channel_ready;           // the channel's state words and locks exist
  // Lifetime extender of the pipeline.
  struct kelvane_lifex_state lifex;

  // Pipeline bring-up: start time, the request-pointer table, the four
  // sample rings, the NAND timing words and the alternate-platform bit read
  // at initialisation, the per-bank (and per-page) tables, the
  // virtual-controller split-pending word, the completions queued for an
  // offline processor (never added to), and the info-node handles with the
  // base of the "interval-ecc" node.
  uint64_t pipeline_start_us;
  void *req_table;
  uint32_t req_table_bytes;
  struct vlx_sample_ring pipeline_samples[4];
  uint32_t nand_timing[3];
  uint32_t alt_platform;
  void *bank_table, *page_table;
  uint32_t bank_table_bytes, page_table_bytes;
  uint32_t split_pending;
  uint32_t offline_completions;
  struct kvlx_info_node *proc_dir, *proc_mem_stats, *proc_power_monitor;
  uint64_t interval_ecc_base[6];
  // Counters of the "program" and "ecc" nodes the request engine does not
  // keep itself (page pads and pad bytes, equalisation and parity
  // substitution attempts).
  uint64_t page_pads, page_pad_bytes;
  uint64_t eq_retry_attempts, parity_sub_attempts;
};

static inline uint8_t *kelvane_sensor_row(struct vortel_nand_device *master, unsigned row) {
  return reinterpret_cast<uint8_t *>(&master->addr_table[KELVANE_ADDR_SENSORS]) + 8 * row;
}

static inline struct vortel_nand_device *kelvane_channel_device(struct vortel_channel *ch) {
  return reinterpret_cast<struct vortel_nand_device *>(reinterpret_cast<char *>(ch) -
                                                       offsetof(struct vortel_nand_device, channel));
}
static inline struct vortel_nand_device *kelvane_master_device(struct vortel_nand_device *dev) {
  return dev->master_channel ? kelvane_channel_device(dev->master_channel) : dev;
}
