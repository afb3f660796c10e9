// Controller start and minimal mode. The start never fails: what it meets
// becomes a reason bit of the device's minimal-mode word, which the rest of
// the driver reads.
#include "media/kelvane_controller_start.h"

#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_sensors.h"
#include "media/vlx_mid_load.h"
#include "media/vlx_throttle_registry.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

namespace {

// Reason and flag bits are set atomically: other paths read the words.
void set_bits(uint32_t *word, uint32_t bits) {
  // Each bit is its own atomic operation, lowest first, so a reader can catch a value of several
  // bits half set.
  for (uint32_t b = 0; b < 32; b++)
    if (bits & (1u << b)) kvlx_set_bit(b, word);
}

// Reasons only accumulate here. The plain store of 0 in kelvane_controller_start clears the word
// before the first call.
void set_minimal(struct vortel_nand_device *dev, uint32_t bits) {
  set_bits(&dev->minimal_mode, bits);
}
// Valid only once master_channel is set, which kelvane_controller_start does before its first use.
bool is_master(struct vortel_nand_device *dev) { return dev->master_channel == &dev->channel; }

// The cap keeps the scan inside the parameter's array even when the text fills it without a
// terminator.
size_t bounded_len(const char *s) {
  size_t n = 0;
  while (n < VLX_CONFIG_STRING_BYTES && s[n]) n++;
  return n;
}

// The next element of a comma-separated list within [p, end): its start
// and length; false at the end.
bool next_element(const char *&p, const char *end, const char **elem, size_t *len) {
  if (p >= end) return false;
  const char *q = p;
  while (q < end && *q != ',') q++;
  *elem = p;
  *len = size_t(q - p);
  // Stepping over the comma makes "a,,b" yield an empty middle element, while the trailing comma
  // of "a," yields nothing more.
  p = q < end ? q + 1 : q;
  return true;
}

// The length test comes first because elements are not terminated; without it "12" would match as
// a prefix of "123".
bool equals(const char *elem, size_t len, const char *text) {
  return kvlx_strlen(text) == len && kvlx_strncmp(elem, text, len) == 0;
}

// Watts in [p, end) as milliwatts minus 250; false when there are none or
// they do not fit 32 bits.
bool watts_of(const char *p, const char *end, uint32_t *watts) {
  // The result is whole watts; kelvane_controller_start does the conversion to milliwatts. Parsing
  // stops at the first non-digit, so "25W" gives 25, and on false *watts keeps its old value.
  uint64_t v = 0;
  bool any = false;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + uint64_t(*p - '0');
    any = true;
    // Tested after every digit, so v stays far too small to wrap 64 bits. The largest value
    // accepted is 4294967, which keeps the caller's multiplication by 1000 within 32 bits.
    if (v * 1000 > 0xFFFFFFFFull) return false;
  }
  if (!any) return false;
  *watts = uint32_t(v);
  return true;
}

}  // namespace

// Returns 1 when the override applies to this serial, even if no usable number follows; *watts is
// then 0, which the caller takes as "override without a limit of its own".
int kelvane_power_override_lookup(const char *list, const char *serial, uint32_t *watts) {
  *watts = 0;
  const char *end = list + bounded_len(list);
  bool star = false;
  for (const char *p = list; p < end; p++) star = star || *p == '*';
  // A star anywhere turns the whole list into a wildcard and serials are no longer compared:
  // "*:25" gives 25 watts to every adapter. A star without any colon matches nothing.
  if (star) {
    const char *colon = list;
    while (colon < end && *colon != ':') colon++;
    if (colon >= end) return 0;
    const char *num_end = colon + 1;
    while (num_end < end && *num_end != ',') num_end++;
    watts_of(colon + 1, num_end, watts);
    return 1;
  }
  const char *p = list, *elem;
  size_t len;
  while (next_element(p, end, &elem, &len)) {
    const char *colon = elem;
    while (colon < elem + len && *colon != ':') colon++;
    // Only the part before the colon is compared. For serial 123, "123:40" gives 1 with 40 watts
    // and a bare "123" gives 1 with 0 watts.
    if (!equals(elem, size_t(colon - elem), serial)) continue;
    if (colon < elem + len) watts_of(colon + 1, elem + len, watts);
    return 1;
  }
  return 0;
}

// Unlike the power list, a star here makes the answer 0 for every serial, and the whole element
// must equal the serial.
int kelvane_preallocate_lookup(const char *list, const char *serial) {
  const char *end = list + bounded_len(list);
  for (const char *p = list; p < end; p++)
    if (*p == '*') return 0;
  const char *p = list, *elem;
  size_t len;
  while (next_element(p, end, &elem, &len))
    if (equals(elem, len, serial)) return 1;
  return 0;
}

namespace {

// Used for a master without a management processor. The records keep kind 0 and carry a device
// address, where set_node writes kind 1 and a node path.
void default_address_table(struct vortel_nand_device *dev) {
  kvlx_memset(dev->addr_table, 0, sizeof(dev->addr_table));
  dev->addr_table[KELVANE_ADDR_ADAPTER_A].device = VLX_MID_EEPROM_ADAPTER_A;
  dev->addr_table[KELVANE_ADDR_ADAPTER_B].device = VLX_MID_EEPROM_ADAPTER_B;
  dev->addr_table[KELVANE_ADDR_MAIN].device = VLX_MID_EEPROM_MAIN;
  dev->addr_table[KELVANE_ADDR_LEDS].device = KELVANE_LED_CONTROLLER;
  dev->temp_sensor_addr = KELVANE_BOARD_TEMP_DEFAULT;
  dev->smp_versions[0] = dev->smp_versions[1] = 0;
  kvlx_memset(dev->node_records, 0, sizeof(dev->node_records));
  // Byte 1 is the type that link_address_table tests, so each default record carries its own index
  // as type. The zero in node_records_read says that none of them came from hardware.
  for (int i = 0; i < KELVANE_NODE_RECORDS; i++) dev->node_records[i][1] = uint8_t(i);
  dev->node_records_read = 0;
  dev->default_address_table = 1;
}

// Passing a len shorter than the path addresses an ancestor: path 3,1,4 with len 2 becomes node
// 3,1. The path is cleared first so that no stale bytes follow it. The len must fit the path
// array.
void set_node(struct vlx_mid_address *rec, const struct vart_addr *a, uint8_t len, uint8_t selector) {
  rec->kind = 1;
  rec->node.len = len;
  kvlx_memset(rec->node.path, 0, sizeof(rec->node.path));
  kvlx_memcpy(rec->node.path, a->path, len);
  rec->node.selector = selector;
}

// The table of a card behind a management processor: its own node, then
// what the ancestors' node records say they hold.
void link_address_table(struct vortel_nand_device *dev) {
  kvlx_memset(dev->addr_table, 0, sizeof(dev->addr_table));
  dev->temp_sensor_addr = 0;
  dev->default_address_table = 0;
  dev->node_records_read = 0;
  static const int linked[] = {0, 1, 2, 3, 4, 5, 6, 8, 9};
  // These records become node records before any address is known. One that no ancestor fills in
  // below keeps a zero length and path.
  for (int r : linked) dev->addr_table[r].kind = 1;
  struct vart_addr own;
  if (!kelvane_board_link_address_get(dev, &own)) return;
  dev->addr_table[KELVANE_ADDR_NODE].node.len = own.len;
  kvlx_memcpy(dev->addr_table[KELVANE_ADDR_NODE].node.path, own.path, sizeof(own.path));
  // Walks from the parent towards the root: an own length of 3 visits depths 2 and 1, never 0. The
  // depth is also the index into node_records and the bit in node_records_read. If two ancestors
  // claim the same table entry, the one nearer the root is written last and wins.
  for (int d = int(own.len) - 1; d >= 1; d--) {
    uint8_t *nr = dev->node_records[d];
    struct vart_addr up = {};
    up.len = uint8_t(d);
    kvlx_memcpy(up.path, own.path, size_t(d));
    // An ancestor that cannot be read is skipped with its bit left clear, and the walk goes on to
    // the next.
    if (kelvane_pmp_read_node_record(dev, &up, nr) != 0) continue;
    dev->node_records_read = uint8_t(dev->node_records_read | (1u << d));
    uint8_t type = nr[1], count = nr[12], mask = nr[14];
    if (type == 0) {
      if (count != 0) set_node(&dev->addr_table[KELVANE_ADDR_MAIN], &own, uint8_t(d), 0);
      // The count includes the main entry at selector 0, so modules number count - 1, at most
      // three. With count 3 and mask 0x1, bits 0 and 1 are tested and only module 0 is set, with
      // selector 1.
      for (int i = 0; i < int(count) - 1 && i <= 2; i++)
        if (mask & (1u << i)) set_node(&dev->addr_table[KELVANE_ADDR_MODULE0 + i], &own, uint8_t(d), uint8_t(i + 1));
      // Bytes 0 and 1 of smp_versions flag which halves are filled: bytes 2 to 9 come from a type
      // 0 record, bytes 10 to 17 from a type 2 record.
      kvlx_memcpy(dev->smp_versions + 2, nr + 15, 8);
      dev->smp_versions[0] = 1;
    } else if (type == 2) {
      if (count != 0) set_node(&dev->addr_table[KELVANE_ADDR_ADAPTER_A], &own, uint8_t(d), 0);
      kvlx_memcpy(dev->smp_versions + 10, nr + 15, 8);
      dev->smp_versions[1] = 1;
    }
    // The capability word is little-endian in bytes 3 to 6, so bit 13 is bit 5 of byte 4. The cast
    // on the top byte keeps the shift by 24 out of the sign bit of an int.
    uint32_t caps = uint32_t(nr[3] | nr[4] << 8 | nr[5] << 16 | uint32_t(nr[6]) << 24);
    if (caps & (1u << 13)) set_node(&dev->addr_table[KELVANE_ADDR_LEDS], &own, uint8_t(d), 0);
    if (caps & (1u << 14)) set_node(&dev->addr_table[KELVANE_ADDR_PMON], &own, uint8_t(d), 0);
    if (caps & (1u << 21)) kvlx_print("<3>vlxerr %s: SMP Controller in BIST Mode\n", dev->bus_name);
  }
  kelvane_print_smp_versions(&dev->channel);
}

// Needs the override flag and any limit it gave to be in place already. For board class 14 only
// the master asks the management processor and the others copy its answer, so the master must have
// been through here first.
void power_check(struct vortel_nand_device *dev, struct vortel_nand_device *master) {
  struct kelvane_adapter_info *ai = &dev->adapter_info;
  ai->pmon_present = uint8_t(kelvane_pmon_present(dev));
  ai->ext_power_connected = 0;
  switch (ai->board_class) {
    case 2:
    case 3: {
      uint32_t v = 0;
      // Only a complete reading says anything about the supply.
      if (kelvane_power_ctrl_read(&dev->channel, KELVANE_REG_POWER_STATUS, &v) == 0 && (v & 0x4))
        ai->ext_power_connected = 1;
      // Power counts as insufficient only when all three are missing: override, external supply
      // and power monitor. A failed status read counts as no external supply.
      if (!ai->ext_power_override && !ai->ext_power_connected && !ai->pmon_present) {
        kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: Insufficient power available.\n", dev->bus_name);
        set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_POWER);
      }
      break;
    }
    case 4:
      ai->ext_power_connected = 1;
      break;
    case 14:
      ai->ext_power_connected =
          master == dev ? uint8_t(kelvane_pmp_external_power_check(dev)) : master->adapter_info.ext_power_connected;
      break;
    default:
      break;
  }
  if (ai->ext_power_connected) kvlx_print("<6>vlxinf %s: External power connected\n", dev->bus_name);
  if (ai->pmon_present) {
    // An explicit limit turns monitoring on even with external power. Without one, an override or
    // external supply leaves pmon_enable as it was, and otherwise it is turned on.
    if (ai->power_limit_mw != 0)
      ai->pmon_enable = 1;
    else if (ai->ext_power_override || ai->ext_power_connected)
      kvlx_print("<6>vlxinf %s: Adapter: external power override enabled\n", dev->bus_name);
    else
      ai->pmon_enable = 1;
  }
  // The default must be filled in after the test above, which takes a nonzero limit as one set
  // explicitly.
  if (ai->power_limit_mw == 0) ai->power_limit_mw = uint32_t(global_slot_power_limit_mw);
}

void start_leds(struct vortel_nand_device *dev) {
  struct vortel_channel *ch = &dev->channel;
  // The lock is held across the mux selection and all four register writes, so that other holders
  // of the lock cannot switch the mux in between.
  kelvane_i2c_lock(ch);
  kelvane_i2c_mux_select(ch);
  kelvane_led_controller_set_reg2(dev, 0x80);
  kelvane_led_controller_set_reg1(dev, 0x60);
  kelvane_led_controller_set_reg4(dev, 0x80);
  kelvane_led_controller_set_reg3(dev, 0x20);
  kelvane_i2c_unlock(ch);
  // Points into the throttle registry's entry, so the registry lookup must have run before.
  // Without an entry there is no adapter state word.
  dev->leds.adapter_state = dev->throttle ? &dev->throttle->registered : nullptr;
  if (dev->leds.adapter_state) KVLX_STORE(dev->leds.adapter_state, 1u);
  dev->leds.last_update_us = vortel_getmicrotime();
  kelvane_update_activity_leds(dev);
  // Stored last with release order, so code that loads the flag with acquire and sees 1 also sees
  // the LED fields set above.
  KVLX_STORE_RELEASE(&dev->leds.started, 1u);
}

}  // namespace

// Returns 0 whatever happens; callers learn of trouble from minimal_mode and attach_disabled. The
// master is the device itself for pipeline 0, and otherwise a device already started, since its
// address table, power state and minimal-mode word are read here.
int kelvane_controller_start(struct vortel_nand_device *dev, uint8_t ctl_number, uint32_t pipeline,
                             struct vortel_nand_device *master) {
  struct vortel_channel *ch = &dev->channel;
  if (include_devices[0] && exclude_devices[0])
    kvlx_print("<6>vlxinf Parameter 'exclude_devices' takes precedence over 'include_devices' when both are "
               "specified.\n");
  kelvane_device_list_add(dev);
  dev->master_channel = &master->channel;
  if (pipeline == 0) {
    dev->next_virtual = nullptr;
    kvlx_print("<6>vlxinf %s: Starting master controller\n", dev->bus_name);
  } else {
    // The chain changes only under the link mutex (the board monitor walks it).
    kelvane_pmp_lock(master);
    // Inserts right behind the master, so starting pipelines 1 and then 2 gives master, 2, 1. The
    // test keeps a device already in that place from being linked to itself.
    if (master->next_virtual != dev) {
      dev->next_virtual = master->next_virtual;
      master->next_virtual = dev;
    }
    kelvane_pmp_unlock(master);
    kvlx_print("<6>vlxinf %s: Starting virtual controller\n", dev->bus_name);
  }

  dev->channels[0] = ch;
  dev->channels[1] = nullptr;
  dev->channel_count = 1;
  dev->hooks = &kelvane_device_hook_table;
  dev->devnum = ctl_number;
  kvlx_snprintf(dev->control_name, sizeof(dev->control_name), "vxc%d", int(ctl_number));
  // Only a pointer to one mutex shared by all devices, which is why kelvane_device_destroy_locks
  // leaves it alone.
  dev->i2c_mutex = &kelvane_i2c_adapter_mutex;
  vortel_init_spin(&dev->poll_lock, "vlx_poll");
  vortel_condvar_init(&dev->exit_cv, "vlx_exit_cv");
  vortel_init_spin(&dev->exit_lock, "vlx_exit_lk");
  vortel_init_spin(&dev->nand_stats_lock, "vlx_nand_stats");
  vortel_init_spin(&dev->progress_lock, "vlx_progress");
  vortel_init_spin(&dev->smp.adc_lock, "vlx_adc_lock");
  vlx_mid_cache_init(ch);
  kvlx_poll_init(&dev->poll_wait);
  kvlx_memset(dev->alert_record, 0, sizeof(dev->alert_record));
  // The channel needs its register windows before the firmware revision is read through it below.
  ch->csr = dev->csr.control;
  ch->csr_indirect = dev->csr.indirect;
  ch->bus_name = dev->bus_name;
  ch->pcidev = dev->pci;
  ch->node = int(dev->node);
  kvlx_memset(dev->leds.applied, 0xFF, sizeof(dev->leds.applied));

  dev->fw_revision = kelvane_firmware_revision(ch);
  // A lost bus is recorded in bus_enumerated but adds no minimal-mode reason by itself, and the
  // start carries on.
  if (dev->fw_revision == KELVANE_REG_LOST) {
    kvlx_print("<3>vlxerr %s: Startup detected lost bus enumeration.\n", dev->bus_name);
    dev->bus_enumerated = 0;
  } else {
    dev->bus_enumerated = 1;
  }

  vortel_channel_log_defaults(ch);
  ch->capacity_warning_threshold = uint32_t(capacity_warning_threshold);
  dev->fw_revision_word = dev->fw_revision;
  kvlx_atomic_set(&dev->lock_count, 0);
  dev->lock_owner = -1;
  // Must stay ahead of the boot mode check, the first step that can add a reason; a reset further
  // down would lose it.
  dev->minimal_mode = 0;
  dev->id_regs[0] = kelvane_csr_read(&dev->csr, KELVANE_REG_ID0);
  dev->id_regs[1] = kelvane_csr_read(&dev->csr, KELVANE_REG_ID1);
  dev->id_regs[2] = kelvane_csr_read(&dev->csr, KELVANE_REG_ID2);

  if (kelvane_smp_boot_mode_check(dev)) {
    kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n", dev->bus_name);
    set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_SMP_BOOT);
  }

  if (is_master(dev)) {
    kelvane_pmp_init(dev);
    if (kelvane_pmp_present(dev))
      link_address_table(dev);
    else
      default_address_table(dev);
  }

  if ((kelvane_csr_read(&dev->csr, KELVANE_REG_PIPELINE_CAPS) & 0x7F) == 3) {
    uint32_t n = kelvane_csr_read(&dev->csr, KELVANE_REG_PIPELINE_COUNT);
    // An unreachable register is taken as one pipeline, so its marker value is not mistaken for a
    // count.
    dev->pipeline_count = n == KELVANE_REG_UNREACHABLE ? 1 : n;
  } else {
    dev->pipeline_count = 1;
  }
  if (dev->pipeline_count > 1) {
    kvlx_print("<3>vlxerr %s: This firmware indicates support for dual pipeline, but this platform does not. "
               "Expect one half the normal capacity.\n",
               dev->bus_name);
    dev->pipeline_count = 1;
  }

  // Runs before the serial, key and board class are used below. A failure only adds a reason, and
  // the steps that follow still run.
  if (vlx_mid_load(ch, dev) != 0) {
    kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: failed to load midprom data\n", dev->bus_name);
    set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_MID);
  }

  dev->expected_io_size = uint32_t(expected_io_size);
  dev->preallocate = 0;
  if (dev->mid.board_serial[0] && preallocate_memory[0])
    dev->preallocate = uint8_t(kelvane_preallocate_lookup(preallocate_memory, dev->mid.board_serial));
  dev->preallocate_mb = uint32_t(preallocate_mb);
  dev->qos_enable = uint32_t(vlx_qos_enable);

  struct kelvane_adapter_info *ai = &dev->adapter_info;
  // A key that is already set is kept together with its serial. Otherwise the serial is the board
  // key in decimal, so key 1234 becomes "1234".
  if (ai->key == 0) {
    ai->key = dev->mid.board_key;
    kvlx_snprintf(ai->serial, sizeof(ai->serial), "%lu", (unsigned long)ai->key);
  }
  ai->one = 1;

  // Changes the parameter itself, so later devices see the replacement too. It must precede
  // power_check, which copies it.
  if (global_slot_power_limit_mw < 1) global_slot_power_limit_mw = 24750;

  // This list is matched against the adapter's serial, while the preallocation list above is
  // matched against the board's.
  if (ai->serial[0] && external_power_override[0]) {
    uint32_t watts = 0;
    if (kelvane_power_override_lookup(external_power_override, ai->serial, &watts)) {
      ai->ext_power_override = 1;
      // 25 watts become 25 x 1000 - 250 = 24750 mW. The smallest nonzero value, 1, gives 750, so
      // the subtraction cannot wrap.
      if (watts != 0) ai->power_limit_mw = watts * 1000 - 250;
    }
  }

  power_check(dev, master);

  if (kelvane_firmware_check(ch) != 0) {
    kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: firmware is incompatible.\n", dev->bus_name);
    set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_FIRMWARE);
  }
  if (force_minimal_mode) {
    kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: forced by module parameter.\n", dev->bus_name);
    set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_FORCED);
  }
  // Shares the reason bit of the module parameter, so only the log tells the two apart. It sees
  // the master's state as of now; a reason the master gains later is not passed on.
  if (!is_master(dev) && (master->minimal_mode & KELVANE_MM_ON)) {
    kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.\n", dev->bus_name);
    set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_FORCED);
  }

  kvlx_snprintf(dev->channel_name, sizeof(dev->channel_name), "%s:%d", dev->control_name, 0);

  int added = vlx_throttle_registry_add(ai->key);
  dev->adapter_registered = added == 0 ? 1 : 0;
  dev->throttle = vlx_throttle_registry_find(ai->key);

  // Patches the master's sensor rows even when a later pipeline is starting. It has to follow both
  // the registry call, for adapter_registered, and the midprom load, for the raw board class.
  if (master->default_address_table && (dev->mid.board_class_raw == 4 || dev->mid.board_class_raw == 5)) {
    for (unsigned row = 0; row < 2; row++) {
      kelvane_sensor_row(master, row)[4] = 0x88;
      if (dev->adapter_registered) kelvane_sensor_row(master, row)[2] = 0x8C;
    }
  }

  // Any reason gathered so far skips channel initialisation. Results without a case of their own,
  // such as -22, end in the general channel reason, with the code in the log.
  if (!(dev->minimal_mode & KELVANE_MM_ON)) {
    int rc = kelvane_pipeline_ops.pipeline_init(ch, dev);
    if (rc == -4) {
      kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: dual plane mode failed.\n", dev->bus_name);
      set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_DUAL_PLANE);
    } else if (rc == -1024) {
      kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: unsupported NAND.\n", dev->bus_name);
      set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_NAND);
    } else if (rc == -4096) {
      kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: hardware failure.\n", dev->bus_name);
      set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_HARDWARE);
    } else if (rc != 0) {
      kvlx_print("<3>vlxerr %s: MINIMAL MODE DRIVER: General channel initialization failure. error code:%d\n",
                 dev->bus_name, rc);
      set_minimal(dev, KELVANE_MM_ON | KELVANE_MM_CHANNEL);
    }
  } else {
    // Reached only when minimal mode was set beforehand; an initialisation that fails above does
    // not pass through this reset.
    kelvane_csr_write(&dev->csr, KELVANE_REG_RESET, KELVANE_RESET_MINIMAL);
    kelvane_csr_write(&dev->csr, KELVANE_REG_RESET, 0);
  }

  // Comes after the registry lookup because start_leds takes its state word from dev->throttle.
  if (is_master(dev)) start_leds(dev);

  // Computed last, so that a reason added by the pipeline initialisation counts as well.
  dev->attach_disabled = (dev->minimal_mode & KELVANE_MM_ON) ? 1 : 0;
  return 0;
}

// Undoes the lock, condition variable and midprom cache set-up of kelvane_controller_start, so it
// must run once per start and only when nothing can still take these locks.
void kelvane_device_destroy_locks(struct vortel_nand_device *dev) {
  vlx_mid_cache_destroy(&dev->channel);
  vortel_destroy_spin(&dev->progress_lock);
  vortel_destroy_spin(&dev->smp.adc_lock);
  vortel_destroy_spin(&dev->nand_stats_lock);
  vortel_destroy_spin(&dev->exit_lock);
  vortel_condvar_destroy(&dev->exit_cv);
  vortel_destroy_spin(&dev->poll_lock);
}
