// Manufacturing-information load and the firmware checks. Every section
// handler logs what it found; the load fails only for missing sections and
// for errors the handlers flag, and the controller start turns a failure
// into minimal mode.
#include "media/vlx_mid_load.h"
#include "engine/kelvane_dump.h"

#include "media/kelvane_chan_config.h"

#include "media/kelvane_board.h"
#include "media/kelvane_device.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "media/kelvane_controller_start.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

namespace {

// Reason and flag bits are set atomically: other paths read the words.
void set_bits(uint32_t *word, uint32_t bits) {
  for (uint32_t b = 0; b < 32; b++)
    if (bits & (1u << b)) kvlx_set_bit(b, word);
}

const char *name_of(struct vortel_nand_device *dev) { return dev->bus_name; }

void set_minimal(struct vortel_nand_device *dev, uint32_t bits) { set_bits(&dev->minimal_mode, bits); }
void set_flag(uint32_t *flags, uint32_t bit) { set_bits(flags, bit); }

void reset_defaults(struct vortel_nand_device *dev) {
  struct kelvane_mid_values *m = &dev->mid;
  kvlx_memset(m, 0, sizeof(*m));
  m->two_plane = 2;
  m->block_base = 0;
  m->block_count = 0xFFFF;
  m->nand_mode = -1;
  dev->board_class = 0;
  dev->board_code = 0;
}

// A section's item: its tag and its value read at each width (a width the
// item does not have reads as 0).
struct mid_item {
  bool started;
  uint8_t tag, b;
  uint16_t w;
  uint32_t v;
};

// Steps to the section's first item, or the next one, and reads it; false
// past the last.
bool next_item(struct vlx_mid_cursor *c, struct mid_item *it) {
  const int rc = it->started ? vlx_mid_item_next(c) : vlx_mid_item_first(c);
  it->started = true;
  if (rc != 0) return false;
  it->tag = 0;
  it->b = 0;
  it->w = 0;
  it->v = 0;
  vlx_mid_item_tag(c, &it->tag);
  vlx_mid_item_u8(c, &it->b);
  vlx_mid_item_u16(c, &it->w);
  vlx_mid_item_u32(c, &it->v);
  return true;
}

bool in(uint32_t v, const uint8_t *set, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (set[i] == v) return true;
  return false;
}

}  // namespace

uint64_t kelvane_serial_key(const char *text) {
  uint64_t key = 0;
  for (const char *p = text; p && *p; p++) key = key * 257 + uint8_t(*p);
  return key;
}

int kelvane_driver_version_ok(const char *s) {
  static const uint32_t own[3] = {KELVANE_DRIVER_MAJOR, KELVANE_DRIVER_MINOR, KELVANE_DRIVER_MICRO};
  for (int i = 0; i < 3; i++) {
    uint32_t digits = 0;
    uint32_t v = vlx_parse_decimal(s, &digits);
    if (v < own[i]) return 1;
    if (v > own[i]) return 0;
    s += digits;
    if (*s != '.') return 1;
    s++;
  }
  return 1;
}

void vlx_mid_product_section(struct vortel_channel *, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                             uint32_t *flags) {
  set_flag(flags, VLX_MID_FOUND_PRODUCT);
  for (int rc = vlx_mid_item_first(c); rc == 0; rc = vlx_mid_item_next(c)) {
    uint8_t tag = 0;
    vlx_mid_item_tag(c, &tag);
    if (tag == 1) {
      vlx_mid_item_string(c, dev->product_name, sizeof(dev->product_name));
    } else if (tag == 10) {
      vlx_mid_item_string(c, dev->mid.product_name_2, sizeof(dev->mid.product_name_2));
    } else if (tag == 11) {
      char want[129] = {};
      vlx_mid_item_string(c, want, sizeof(want));
      kvlx_strncpy(dev->mid.min_driver_version, want, sizeof(dev->mid.min_driver_version) - 1);
      if (!kelvane_driver_version_ok(want)) {
        kvlx_print("<3>vlxerr %s MINIMAL MODE DRIVER: Driver version %s.%s.%s less than minimum %s\n", name_of(dev),
                   "3", "2", "14", want);
        set_minimal(dev, 0x801);
      }
    }
  }
}

namespace {
// Class 14 boards name their serial after their place on the management
// link: "-" and the decimal bytes of the card's link address. Only a text
// that fits the serial field whole gets the suffix.
void append_link_address(struct vortel_nand_device *dev, char *serial, size_t size) {
  struct vortel_nand_device *master = kelvane_master_device(dev);
  const struct vlx_mid_address *a = &master->addr_table[KELVANE_ADDR_NODE];
  if (a->kind == 0 || a->node.len == 0 || a->node.len > 8) return;
  char suffix[1 + 8 * 3 + 1] = "-";
  size_t n = 1;
  for (unsigned i = 0; i < a->node.len; i++)
    n += size_t(kvlx_snprintf(suffix + n, sizeof(suffix) - n, "%d", int(a->node.path[i])));
  if (kvlx_strlen(serial) + n + 1 > size) return;
  kvlx_strncat(serial, suffix, size - kvlx_strlen(serial) - 1);
}
}  // namespace

void vlx_mid_board_section(struct vortel_channel *ch, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                           uint32_t *) {
  char serial[129] = {};
  uint16_t klass = 0;
  bool have_serial = false;
  for (int rc = vlx_mid_item_first(c); rc == 0; rc = vlx_mid_item_next(c)) {
    uint8_t tag = 0;
    vlx_mid_item_tag(c, &tag);
    switch (tag) {
      case 1:
        have_serial = vlx_mid_item_string(c, serial, sizeof(serial)) == 0;
        break;
      case 3:
        vlx_mid_item_u16(c, &klass);
        dev->mid.board_class_raw = klass;
        break;
      case 6: {
        uint32_t bw = 0;
        vlx_mid_item_u32(c, &bw);
        dev->mid.pcie_bandwidth_mbps = bw;
        kvlx_print("<6>vlxinf %s: Required PCIE bandwidth %u.%03u GBytes per sec\n", name_of(dev), bw / 1000,
                   bw % 1000);
        break;
      }
      case 7: {
        uint8_t level = 0;
        vlx_mid_item_u8(c, &level);
        if (level <= 2 && level > ch->powercut_level) ch->powercut_level = level;
        break;
      }
      case 11: {
        uint16_t rpm = 0;
        vlx_mid_item_u16(c, &rpm);
        dev->mid.min_fan_rpm = rpm;
        kvlx_print("<6>vlxinf %s: Minimum Fan Speed Threshold %u RPM\n", name_of(dev), unsigned(rpm));
        break;
      }
      default:
        break;
    }
  }
  if (!have_serial) return;
  static const uint8_t board_classes[] = {6, 7, 8, 9, 10, 12, 14, 15, 16};
  static const uint8_t adapter_classes[] = {1, 2, 3, 4, 7, 8, 11, 14, 15, 16};
  if (in(klass, board_classes, sizeof(board_classes))) {
    char text[129];
    kvlx_strncpy(text, serial, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    if (klass == 14) append_link_address(dev, text, sizeof(text));
    kvlx_memcpy(dev->mid.board_serial, text, sizeof(text));
    dev->mid.board_key = kelvane_serial_key(text);
    kvlx_print("<6>vlxinf %s: Board serial number is %s\n", name_of(dev), text);
  }
  uint32_t adapter_class = 0;
  if (in(klass, adapter_classes, sizeof(adapter_classes))) {
    adapter_class = klass;
    kvlx_print("<6>vlxinf %s: Adapter serial number is %s\n", name_of(dev), serial);
  } else if (klass == 5 && !dev->adapter_info.found) {
    adapter_class = 4;
    kvlx_print("<6>vlxinf %s: adapter serial number is %s\n", name_of(dev), serial);
  }
  if (adapter_class == 0) return;
  struct kelvane_adapter_info *ai = &dev->adapter_info;
  kvlx_memcpy(ai->serial, serial, sizeof(ai->serial));
  ai->key = kelvane_serial_key(serial);
  ai->board_class = adapter_class;
  dev->board_class = adapter_class;
  int8_t code = kelvane_board_code(ch, adapter_class);
  ai->board_code = uint32_t(int32_t(code));
  dev->board_code = ai->board_code;
  ai->found = 1;
}

void vlx_mid_controller_section(struct vortel_channel *ch, struct vlx_mid_cursor *c,
                                struct vortel_nand_device *dev, uint32_t *flags) {
  set_flag(flags, VLX_MID_FOUND_CONTROLLER);
  struct kelvane_mid_values *m = &dev->mid;
  const char *name = name_of(dev);
  for (struct mid_item it = {}; next_item(c, &it);) {
    switch (it.tag) {
      case 1:
        m->capacity_mb = it.v;
        // The card's own capacity figures are the format's default and
        // maximum (the capacity table only serves cards without them).
        ch->capacity_override_mb = it.v;
        kvlx_print("<6>vlxinf %s: Default capacity        %u.%03u GBytes\n", name, it.v / 1000, it.v % 1000);
        break;
      case 2:
        kvlx_print("<6>vlxinf %s: Default sector size     %u bytes\n", name, it.v);
        if (it.v != 512) {
          it.v = 512;
          kvlx_print("<6>vlxinf %s:        but limited by OS to %u bytes\n", name, it.v);
        }
        ch->default_sector_size = it.v;
        break;
      case 3:
        m->endurance = it.v;
        m->endurance_x1000 = uint64_t(it.v) * 1000;
        kvlx_print("<6>vlxinf %s: Rated endurance         %u.%02u PBytes\n", name, it.v / 1000, it.v % 1000);
        break;
      case 4:
        m->two_plane = it.b;
        break;
      case 5:
        m->slc_incompatible = it.b;
        break;
      case 6:
      case 7:
      case 8:
      case 9:
        m->lifetime_flags[it.tag - 6] = it.b;
        break;
      case 10:
        m->lifespan_days = it.w;
        kvlx_print("<6>vlxinf %s: Rated Lifespan          %u years\n", name, unsigned(it.w) / 365);
        break;
      case 11:
        m->block_base = it.w;
        break;
      case 12:
        m->block_count = it.w;
        break;
      case 13:
        m->temp_range = it.w;
        kvlx_print("<6>vlxinf %s: %uC temp range hardware found\n", name, unsigned(it.w));
        break;
      case 14:
        kelvane_master_device(dev)->temp_sensor_addr = it.b;
        break;
      case 15: {
        // The mask of the modules present, as the card's controller node
        // reports it (the nearest controller record read).
        struct vortel_nand_device *master = kelvane_master_device(dev);
        uint8_t present = 0;
        for (int d = KELVANE_NODE_RECORDS - 1; d >= 1; d--) {
          if (!(master->node_records_read & (1u << d)) || master->node_records[d][1] != 0) continue;
          present = master->node_records[d][14];
          break;
        }
        if (present != 0 && present != it.b) {
          kvlx_print("<3>vlxerr %s MINIMAL MODE DRIVER: NAND Module Mask (0x%x) doesn't match NAND Present Mask "
                     "(0x%x)\n",
                     name, unsigned(it.b), unsigned(present));
          set_minimal(dev, 0x401);
        }
        break;
      }
      case 19:
        m->bank_limit = it.b;
        break;
      case 20:
        m->clock_period_ps = it.w;
        break;
      case 21:
        m->clock_delay_ps = it.w;
        break;
      case 22:
        m->clock_phase = it.b;
        break;
      case 23:
        m->max_capacity_mb = it.v;
        ch->max_capacity_override_mb = it.v;
        kvlx_print("<6>vlxinf %s: Maximum capacity        %u.%03u GBytes\n", name, it.v / 1000, it.v % 1000);
        break;
      default:
        break;
    }
  }
}

void vlx_mid_power_section(struct vortel_channel *, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                           uint32_t *flags) {
  set_flag(flags, VLX_MID_FOUND_POWER);
  for (int rc = vlx_mid_item_first(c); rc == 0; rc = vlx_mid_item_next(c)) {
    uint8_t tag = 0;
    vlx_mid_item_tag(c, &tag);
    if (tag != 1) continue;
    dev->adapter_info.ext_power_override = 1;
    kvlx_print("<6>vlxinf %s: MID: external_power_override enabled\n", name_of(dev));
  }
}

void vlx_mid_nand_section(struct vortel_channel *ch, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                          uint32_t *flags) {
  set_flag(flags, VLX_MID_FOUND_NAND);
  struct kelvane_mid_values *m = &dev->mid;
  const char *name = name_of(dev);
  for (struct mid_item it = {}; next_item(c, &it);) {
    switch (it.tag) {
      case 2:
        m->nand_threshold = it.v;
        break;
      case 3:
      case 4:
      case 5:
      case 6:
        m->nand_params[it.tag - 3] = it.w;
        if (m->nand_param_count < uint32_t(it.tag - 2)) m->nand_param_count = uint32_t(it.tag - 2);
        break;
      case 7:
      case 8: {
        unsigned i = it.tag - 7u;
        size_t len = 0;
        if (vlx_mid_item_bytes(c, m->eq_blob[i], sizeof(m->eq_blob[i]), &len) < 0) {
          kvlx_print("<3>vlxerr %s: equalization %u blob is too long\n", name, i + 1);
          set_flag(flags, VLX_MID_FOUND_ERROR);
          m->eq_blob_len[i] = 0;
        } else {
          m->eq_blob_len[i] = uint32_t(len);
        }
        break;
      }
      case 9:
        m->eq_model_param = it.w <= 999 ? uint32_t(it.w) * 1000 : it.w;
        break;
      case 10:
        m->read_disturb_threshold = uint32_t(it.w) * 1000;
        break;
      case 11:
        m->refresh_threshold = uint32_t(it.w) * 1000;
        break;
      case 14:
        ch->reserve_per_eb_hpcnt = it.w;
        break;
      case 15:
        m->nand_mode = int32_t(it.b);
        break;
      case 16:
        m->aging = it.w;
        if (it.w < 100 || it.w > 2000) {
          kvlx_print("<3>vlxerr %s: Aging Factor (x100) of %d outside of expected range of 100 and 2000.\n", name,
                     int(it.w));
          set_flag(flags, VLX_MID_FOUND_ERROR);
        }
        break;
      default:
        break;
    }
  }
}

int vlx_mid_parse_record(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                         struct vortel_nand_device *dev, uint32_t *flags) {
  struct vlx_mid_cache_entry *entry = nullptr;
  if (vlx_mid_cache_lookup(ch, addr, &entry) != 0 || !entry) return -1;
  int converted = entry->converted;
  // A copy: the cached entry may be flushed while the handlers run.
  auto *rec = static_cast<struct vlx_mid_record *>(kvlx_malloc(sizeof(struct vlx_mid_record)));
  if (!rec) return -1;
  if (vlx_mid_read_record(ch, addr, rec) != 0) {
    kvlx_free(rec, sizeof(*rec));
    return -1;
  }
  int sections = 0;
  struct vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, rec);
  for (int rc = vlx_mid_section_first(&c); rc == 0; rc = vlx_mid_section_next(&c)) {
    sections++;
    switch (vlx_mid_section_id(&c)) {
      case VLX_MID_SECTION_PRODUCT:
        vlx_mid_product_section(ch, &c, dev, flags);
        break;
      case VLX_MID_SECTION_BOARD:
        vlx_mid_board_section(ch, &c, dev, flags);
        break;
      case VLX_MID_SECTION_CONTROLLER:
        vlx_mid_controller_section(ch, &c, dev, flags);
        break;
      case VLX_MID_SECTION_POWER:
        vlx_mid_power_section(ch, &c, dev, flags);
        break;
      case VLX_MID_SECTION_NAND:
        vlx_mid_nand_section(ch, &c, dev, flags);
        break;
      default:
        break;
    }
  }
  if (converted) dev->mid.mid_flag = 1;
  kvlx_free(rec, sizeof(*rec));
  return sections > 0 ? 0 : -1;
}

namespace {
int load_sections(struct vortel_channel *ch, struct vortel_nand_device *dev);
}

// Whatever the load finds (or when it is off), channel configuration gets
// the values it was given over their defaults.
int vlx_mid_load(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  const int rc = load_sections(ch, dev);
  kelvane_chan_mid_apply(ch, &dev->mid, kelvane_master_device(dev)->pipeline_count);
  return rc;
}

namespace {
int load_sections(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  reset_defaults(dev);
  dev->mid_sections = 0;
  if (kelvane_load_midprom == 0) {
    kvlx_print("<3>vlxerr %s: kelvane_load_midprom disabled!\n", name_of(dev));
    return 0;
  }
  struct vortel_nand_device *master = kelvane_master_device(dev);
  uint32_t flags = 0;
  for (int r = KELVANE_ADDR_ADAPTER_A; r <= KELVANE_ADDR_MAIN; r++)
    vlx_mid_parse_record(ch, &master->addr_table[r], dev, &flags);
  for (int r = KELVANE_ADDR_MODULE0; r < KELVANE_ADDR_MODULE0 + 3; r++)
    if (vlx_mid_parse_record(ch, &master->addr_table[r], dev, &flags) == 0) break;
  dev->mid_sections = flags;
  int rc = 0;
  if (!(flags & VLX_MID_FOUND_PRODUCT)) {
    kvlx_print("<3>vlxerr %s: MID missing Product section.\n", name_of(dev));
    rc = -1;
  }
  if (!(flags & VLX_MID_FOUND_CONTROLLER)) {
    kvlx_print("<3>vlxerr %s: MID missing Controller section.\n", name_of(dev));
    rc = -1;
  }
  if (!(flags & VLX_MID_FOUND_NAND)) {
    kvlx_print("<3>vlxerr %s: MID missing NAND section.\n", name_of(dev));
    rc = -1;
  }
  if (flags & VLX_MID_FOUND_ERROR) rc = -1;
  return rc;
}
}  // namespace

uint32_t kelvane_firmware_revision(struct vortel_channel *ch) {
  const struct kelvane_csr_window *win = &kelvane_channel_device(ch)->csr;
  uint32_t rev = kelvane_csr_read(win, KELVANE_REG_FW_REVISION);
  if (rev == KELVANE_FW_REVISION_SPLIT) return 100000u + kelvane_csr_read(win, KELVANE_REG_VCS_VERSION);
  if (rev == KELVANE_REG_UNREACHABLE) return kelvane_csr_read(win, KELVANE_REG_VCS_VERSION);
  return rev;
}

int kelvane_firmware_check(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  const char *name = name_of(dev);
  uint32_t rev = kelvane_firmware_revision(ch);
  uint32_t ver = kelvane_csr_read(&dev->csr, KELVANE_REG_FW_VERSION);
  int major = int((ver >> 20) & 0x3FF), minor = int((ver >> 10) & 0x3FF), micro = int(ver & 0x3FF);
  if (rev & 0xC0000000u) {
    kvlx_print("<3>vlxerr %s: ERROR: The VLX firmware is a poisoned version - Internal use only! ver = 0x%08X.\n",
               name, rev);
    return -1;
  }
  kelvane_print_firmware_version(ch);
  if (rev <= 109321u) {
    kvlx_print("<3>vlxerr %s: Firmware version %u or greater is required. Current firmware version is %u.\n", name,
               109322u, rev);
    return -1;
  }
  if (ver <= 0x70040Cu) {
    kvlx_print("<3>vlxerr %s: Minimum firmware version supported is %d.%d.%d. Current firmware version is "
               "%d.%d.%d.\n",
               name, 7, 1, 13, major, minor, micro);
    return -1;
  }
  if (ver > 0x7007FFu) {
    kvlx_print("<3>vlxerr %s: Unsupported firmware version %d.%d.%d detected, version must be less than "
               "%d.%d.%d.\n",
               name, major, minor, micro, 7, 2, 0);
    return -1;
  }
  return 0;
}

void kelvane_print_smp_versions(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  const uint8_t *v = kelvane_master_device(dev)->smp_versions;
  const char *n = dev->bus_name;
  if (v[0]) {
    kvlx_print("<6>vlxinf %s: SMP Controller Firmware APP  version %u.%u.%u %u\n", n, v[5], v[4], v[3], v[2]);
    kvlx_print("<6>vlxinf %s: SMP Controller Firmware BOOT version %u.%u.%u %u\n", n, v[9], v[8], v[7], v[6]);
  }
  if (v[1]) {
    kvlx_print("<6>vlxinf %s: SMP Adapter    Firmware APP  version %u.%u.%u %u\n", n, v[13], v[12], v[11], v[10]);
    kvlx_print("<6>vlxinf %s: SMP Adapter    Firmware BOOT version %u.%u.%u %u\n", n, v[17], v[16], v[15], v[14]);
  }
}
