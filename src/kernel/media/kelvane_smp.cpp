// The board monitor: reading tables, names, the sensors node and the
// thread "%s-smp".
#include "media/kelvane_smp.h"

#include "engine/vlx_backhalf.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_sensors.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

// All times here are in microseconds, matching the `now` that the thread takes from
// vortel_getmicrotime().
constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kFanCheckUs = 5 * kSecond;
constexpr uint64_t kFanWarningUs = 43200000000ull;  // 12 hours
constexpr uint32_t kRunningBit = VORTEL_CF_SMP_RUNNING;

// Every pipeline of a card shares the tables, the lock and the disabled list of its master device,
// so the readers below accept any pipeline's device.
struct kelvane_smp_state *state_of(struct vortel_nand_device *dev) { return &kelvane_master_device(dev)->smp; }

// 0x8C lies in the gap on purpose: it is the "junction" sensor, which must not count towards the
// NAND average or maximum.
bool is_nand_sensor(uint8_t id) { return (id >= 0x89 && id <= 0x8B) || (id >= 0x8D && id <= 0x95); }

// Assembles the value byte by byte because the values sit at offset 1 of five-byte entries and so
// are not aligned.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A board has a management processor when its own node (record 0 of the
// device-address table) is reached over the link.
bool has_mp(struct vortel_nand_device *m) { return m->addr_table[KELVANE_ADDR_NODE].kind == 1; }

// Bytes 3 to 6 of a node record hold its capability bits, least significant byte first; byte 1 is
// the node type that kelvane_smp_slot_alloc copies.
uint32_t node_caps(struct vortel_nand_device *m, unsigned node) {
  const uint8_t *nr = m->node_records[node];
  return get32(nr + 3);
}

// Builds the same five-byte entry that the sensor devices deliver, so local readings can go
// through kelvane_smp_store too. Id 0x80 with value -50 becomes 80 CE FF FF FF.
void put_entry(uint8_t *p, uint8_t id, int32_t value) {
  p[0] = id;
  uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; i++) p[1 + i] = uint8_t(v >> (8 * i));
}

}  // namespace

// --- Tables ------------------------------------------------------------------

void kelvane_smp_cursor_reset(struct kelvane_smp_cursor *c) { c->slot = c->entry = 0; }

// Returns one entry per call and moves the cursor past it; 0 means the table is exhausted. The
// lock is held for a single call only, so a walk is no snapshot: a refresh between two calls can
// change values or counts. The output pointers may each be null.
int kelvane_smp_next(struct vortel_nand_device *dev, int table, struct kelvane_smp_cursor *c, uint8_t *type,
                     uint8_t *id, int32_t *value) {
  if (table < 0 || table >= KELVANE_ADC_TABLES) return 0;
  struct kelvane_smp_state *s = state_of(dev);
  int found = 0;
  vortel_spin_lock_irqsave(&s->adc_lock);
  for (;;) {
    if (c->slot < KELVANE_ADC_SLOTS) {
      const struct kelvane_adc_slot *sl = &s->tables[table][c->slot];
      // The count is tested again on each call, so when a refresh has shortened the table since
      // the last call the walk moves on to the next slot.
      if (sl->entries && c->entry < sl->count) {
        const struct kelvane_adc_entry *e = &sl->entries[c->entry++];
        if (type) *type = sl->node_type;
        if (id) *id = e->id;
        if (value) *value = e->value;
        found = 1;
        break;
      }
    }
    // An existing slot without entries is passed over, so later slots
    // (the hotter NAND sensors among them) stay visible.
    unsigned n = unsigned(c->slot) + 1;
    while (n < KELVANE_ADC_SLOTS && !s->tables[table][n].entries) n++;
    c->entry = 0;
    if (n >= KELVANE_ADC_SLOTS) {
      // Parks the cursor beyond the last slot, so further calls keep returning 0 until the cursor
      // is reset.
      c->slot = KELVANE_ADC_SLOTS;
      break;
    }
    c->slot = uint8_t(n);
  }
  vortel_spin_unlock_irqrestore(&s->adc_lock);
  return found;
}

void kelvane_smp_reading_cursor_reset(struct kelvane_smp_reading_cursor *c) {
  c->table = 0;
  kelvane_smp_cursor_reset(&c->c);
}

// Chains the walks over all tables into one. The slot cursor must restart with each table, because
// the previous walk leaves it parked at the end.
int kelvane_smp_next_reading(struct vortel_nand_device *dev, struct kelvane_smp_reading_cursor *c, uint8_t *id,
                             uint8_t *index, int32_t *value) {
  while (c->table < KELVANE_ADC_TABLES) {
    if (kelvane_smp_next(dev, c->table, &c->c, nullptr, id, value)) {
      // kelvane_smp_next advances only the entry after a hit, so the cursor's slot is still the
      // one this reading came from.
      if (index) *index = c->c.slot;
      return 1;
    }
    c->table++;
    kelvane_smp_cursor_reset(&c->c);
  }
  return 0;
}

int kelvane_smp_next_config(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *id,
                            int32_t *value) {
  return kelvane_smp_next(dev, KELVANE_ADC_POWER, c, nullptr, id, value);
}

int kelvane_smp_next_temperature(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *type,
                                 uint8_t *id, int32_t *value) {
  return kelvane_smp_next(dev, KELVANE_ADC_TEMP, c, type, id, value);
}
int kelvane_smp_next_power(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *type, uint8_t *id,
                           int32_t *value) {
  return kelvane_smp_next(dev, KELVANE_ADC_POWER, c, type, id, value);
}
int kelvane_smp_next_fan(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *type, uint8_t *id,
                         int32_t *value) {
  return kelvane_smp_next(dev, KELVANE_ADC_FAN, c, type, id, value);
}

// Takes `count` packed entries of five bytes, an id and a little-endian value, and copies them, so
// the caller keeps its buffer. Surplus entries beyond KELVANE_ADC_MAX_ENTRIES are dropped, and a
// count of 0 empties the slot.
void kelvane_smp_store(struct vortel_nand_device *dev, int table, unsigned slot, const uint8_t *entries,
                       uint32_t count) {
  if (table < 0 || table >= KELVANE_ADC_TABLES || slot >= KELVANE_ADC_SLOTS) return;
  struct kelvane_smp_state *s = state_of(dev);
  if (count > KELVANE_ADC_MAX_ENTRIES) count = KELVANE_ADC_MAX_ENTRIES;
  vortel_spin_lock_irqsave(&s->adc_lock);
  struct kelvane_adc_slot *sl = &s->tables[table][slot];
  // A slot that was never allocated, or was already freed, silently ignores the data; this test
  // has to be made under the lock because kelvane_smp_free_tables unhooks the array under it.
  if (sl->entries) {
    for (uint32_t i = 0; i < count; i++) {
      sl->entries[i].id = entries[5 * i];
      sl->entries[i].value = int32_t(get32(entries + 5 * i + 1));
    }
    sl->count = uint8_t(count);
  }
  vortel_spin_unlock_irqrestore(&s->adc_lock);
}

void kelvane_smp_store_temperature(struct vortel_nand_device *dev, unsigned slot, const uint8_t *entries,
                                   uint32_t count) {
  kelvane_smp_store(dev, KELVANE_ADC_TEMP, slot, entries, count);
}
void kelvane_smp_store_power(struct vortel_nand_device *dev, unsigned slot, const uint8_t *entries, uint32_t count) {
  kelvane_smp_store(dev, KELVANE_ADC_POWER, slot, entries, count);
}

// Gives a slot its fixed-size entry array; a slot that already has one is left alone and counts as
// success. The caller must keep table and slot in range. Returns -12 when there is no memory.
int kelvane_smp_slot_alloc(struct vortel_nand_device *dev, int table, unsigned slot) {
  struct kelvane_smp_state *s = state_of(dev);
  struct vortel_nand_device *m = kelvane_master_device(dev);
  if (s->tables[table][slot].entries) return 0;
  auto *e = static_cast<struct kelvane_adc_entry *>(
      kvlx_malloc(sizeof(struct kelvane_adc_entry) * KELVANE_ADC_MAX_ENTRIES));
  if (!e) return -12;
  // The array is allocated and cleared before the spin lock is taken, so the lock covers only the
  // few stores that publish it.
  kvlx_memset(e, 0, sizeof(struct kelvane_adc_entry) * KELVANE_ADC_MAX_ENTRIES);
  vortel_spin_lock_irqsave(&s->adc_lock);
  // A non-null pointer is what makes the slot exist for readers and refreshes. Its count starts at
  // 0, so nothing is returned before the first store.
  s->tables[table][slot].entries = e;
  s->tables[table][slot].count = 0;
  s->tables[table][slot].node_type = m->node_records[slot][1];
  vortel_spin_unlock_irqrestore(&s->adc_lock);
  return 0;
}

// Unhooks each array under the lock and frees it outside, so a reader holding the lock never sees
// a freed array. A second call finds null pointers and does nothing. The size must match the one
// used in kelvane_smp_slot_alloc.
void kelvane_smp_free_tables(struct vortel_nand_device *dev) {
  struct kelvane_smp_state *s = state_of(dev);
  for (int t = 0; t < KELVANE_ADC_TABLES; t++)
    for (int k = 0; k < KELVANE_ADC_SLOTS; k++) {
      vortel_spin_lock_irqsave(&s->adc_lock);
      struct kelvane_adc_entry *e = s->tables[t][k].entries;
      s->tables[t][k].entries = nullptr;
      s->tables[t][k].count = 0;
      vortel_spin_unlock_irqrestore(&s->adc_lock);
      if (e) kvlx_free(e, sizeof(struct kelvane_adc_entry) * KELVANE_ADC_MAX_ENTRIES);
    }
}

// --- Derived values -------------------------------------------------------------

int kelvane_smp_sensor_disabled(struct vortel_nand_device *dev, uint8_t id) {
  struct kelvane_smp_state *s = state_of(dev);
  for (unsigned i = 0; i < s->disabled_count && i < KELVANE_SMP_DISABLED_MAX; i++)
    if (s->disabled_ids[i] == id) return 1;
  return 0;
}

// In tenths of a degree. 0 is returned both for a reading of zero and when no entry with id 0x80
// exists.
int32_t kelvane_smp_board_temperature(struct vortel_nand_device *dev) {
  struct kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  uint8_t id;
  int32_t v;
  while (kelvane_smp_next_temperature(dev, &c, nullptr, &id, &v))
    if (id == 0x80) return v;
  return 0;
}
// The division drops the fraction towards zero: 456 gives 45, and -5 gives 0.
int32_t kelvane_smp_board_temperature_c(struct vortel_nand_device *dev) {
  return kelvane_smp_board_temperature(dev) / 10;
}

// Averages the NAND sensors in tenths of a degree, leaving out disabled ones and those that read
// 0. Readings of 400, 0 and 500 give 450, not 300. Without a usable sensor the result is 0.
int32_t kelvane_smp_nand_temperature_avg(struct vortel_nand_device *dev) {
  struct kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  uint8_t id;
  int32_t v;
  int64_t sum = 0, n = 0;
  while (kelvane_smp_next_temperature(dev, &c, nullptr, &id, &v))
    if (is_nand_sensor(id) && v != 0 && !kelvane_smp_sensor_disabled(dev, id)) {
      sum += v;
      n++;
    }
  return n ? int32_t(sum / n) : 0;
}
int32_t kelvane_smp_nand_temperature_avg_c(struct vortel_nand_device *dev) {
  return kelvane_smp_nand_temperature_avg(dev) / 10;
}

// Unlike the average, this lets a reading of 0 take part. The `any` flag keeps the starting 0 from
// beating readings below zero: -50 and -20 give -20.
int32_t kelvane_smp_nand_temperature_max(struct vortel_nand_device *dev) {
  struct kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  uint8_t id;
  int32_t v;
  int32_t best = 0;
  bool any = false;
  while (kelvane_smp_next_temperature(dev, &c, nullptr, &id, &v))
    if (is_nand_sensor(id) && !kelvane_smp_sensor_disabled(dev, id) && (!any || v > best)) {
      best = v;
      any = true;
    }
  return any ? best : 0;
}
int32_t kelvane_smp_nand_temperature_max_c(struct vortel_nand_device *dev) {
  return kelvane_smp_nand_temperature_max(dev) / 10;
}

// Covers every temperature sensor, not just the NAND ones, and does not consult the disabled list.
// Readings of 0 are skipped, which lets `best == 0` stand for "nothing found yet".
int32_t kelvane_smp_min_temperature(struct vortel_nand_device *dev) {
  struct kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  int32_t v, best = 0;
  while (kelvane_smp_next_temperature(dev, &c, nullptr, nullptr, &v))
    if (v != 0 && (best == 0 || v < best)) best = v;
  return best;
}
int32_t kelvane_smp_min_temperature_c(struct vortel_nand_device *dev) { return kelvane_smp_min_temperature(dev) / 10; }

// --- Names --------------------------------------------------------------------

const char *kelvane_temp_sensor_name(uint8_t id) {
  static const char *const names[] = {
      "board",         "primary_front",    "primary_middle", "primary_rear", "plx_cable",     "plx_main",
      "secondary_front", "secondary_middle", "secondary_rear", "NAND_0",      "NAND_1",        "NAND_2",
      "junction",      "NAND_0b",          "NAND_1b",        "NAND_2b",      "NAND_0_top",    "NAND_0_bottom",
      "NAND_1_top",    "NAND_1_bottom",    "NAND_2_top",     "NAND_2_bottom",
  };
  // Ids start at 0x80, so the order of the table is fixed by the ids: 0x8C is index 12,
  // "junction".
  if (id >= 0x80 && id - 0x80u < sizeof(names) / sizeof(names[0])) return names[id - 0x80];
  return "unknown";
}

const char *kelvane_power_sensor_name(uint8_t id) {
  static const char *const rails[] = {
      "0.9V",  "1.0V",      "1.1V",     "1.2V",     "1.4V",     "1.5V",     "1.8V",     "2.5V",     "3.0V",
      "3.3V",  "3.3Va",     "3.3Vb",    "4.5V",     "5.0V",     "12.0V",    "12.0V_ext", "1.0V_MGT", "1.2V_MGT",
      "3.3V_aux", "coreV",  "auxV",     "1.0Vb_MGT", "1.2Vb_MGT", "1.0Vb",   "12.0V_fan",
  };
  if (id == 0) return "unknown";
  // Two consecutive ids share a rail, the odd one for voltage and the even one for current. Ids 29
  // and 30 both give index 14, "12.0V".
  uint8_t rail = uint8_t(uint8_t(id - 1) / 2);
  return rail < sizeof(rails) / sizeof(rails[0]) ? rails[rail] : "unknown";
}

const char *kelvane_fan_sensor_name(uint8_t id) { return id == 0 ? "fan0" : "unknown"; }

const char *kelvane_sensor_name(int table, uint8_t id) {
  switch (table) {
    case KELVANE_ADC_TEMP: return kelvane_temp_sensor_name(id);
    case KELVANE_ADC_POWER: return kelvane_power_sensor_name(id);
    case KELVANE_ADC_FAN: return kelvane_fan_sensor_name(id);
    default: return "unknown";
  }
}

// The odd and even split of the power ids matches the pairing in kelvane_power_sensor_name. These
// units apply after division by kelvane_sensor_scale; the raw units below apply to the stored
// value.
const char *kelvane_sensor_units(int table, uint8_t id) {
  switch (table) {
    case KELVANE_ADC_TEMP: return "deg_C";
    case KELVANE_ADC_POWER: return (id & 1) ? "volts" : "amps";
    case KELVANE_ADC_FAN: return "rpm";
    default: return "unknown";
  }
}

const char *kelvane_sensor_raw_units(int table, uint8_t id) {
  switch (table) {
    case KELVANE_ADC_TEMP: return "10th_deg_C";
    case KELVANE_ADC_POWER: return (id & 1) ? "millivolts" : "milliamps";
    case KELVANE_ADC_FAN: return "rpm";
    default: return "unknown";
  }
}

// Number of raw steps per displayed unit. It is 0 for an unknown table, so callers have to test it
// before dividing, as kelvane_sensors_show does.
uint32_t kelvane_sensor_scale(int table) {
  switch (table) {
    case KELVANE_ADC_TEMP: return 10;
    case KELVANE_ADC_POWER: return 1000;
    case KELVANE_ADC_FAN: return 1;
    default: return 0;
  }
}

const char *kelvane_smp_node_type_name(uint8_t type) {
  static const char *const names[] = {"controller", "fpga", "adapter", "talvo", "mezz"};
  return type < 5 ? names[type] : "unknown";
}

// --- The sensors node ---------------------------------------------------------------

int kelvane_sensors_show(void *data, uint32_t, struct kvlx_info_data_handle *h) {
  auto *dev = static_cast<struct vortel_nand_device *>(data);
  kvlx_info_printf(h, "Node       ID   Name             Units    Value\n");
  for (int t = 0; t < KELVANE_ADC_TABLES; t++) {
    struct kelvane_smp_cursor c;
    kelvane_smp_cursor_reset(&c);
    uint8_t type, id;
    int32_t value;
    uint32_t scale = kelvane_sensor_scale(t);
    while (kelvane_smp_next(dev, t, &c, &type, &id, &value)) {
      uint32_t v = uint32_t(value);
      kvlx_info_printf(h, "%-10s ", kelvane_smp_node_type_name(type));
      kvlx_info_printf(h, "0x%02x %-16s ", unsigned(id), kelvane_sensor_name(t, id));
      // The whole part comes first and the switch adds the fraction: 12045 millivolts prints as
      // 12.045 volts, and 456 tenths as 45.6 degrees.
      kvlx_info_printf(h, "%-6s %4d.", kelvane_sensor_units(t, id), scale ? int(v / scale) : 0);
      switch (scale) {
        // The zero padding carries the place value: the remainder 45 of 12045 must appear as 045,
        // or the line would read 12.45.
        case 1000: kvlx_info_printf(h, "%03d", int(v % scale)); break;
        case 100: kvlx_info_printf(h, "%02d", int(v % scale)); break;
        case 10: kvlx_info_printf(h, "%-3d", int(v % scale)); break;
        case 1: kvlx_info_printf(h, "0  "); break;
        default: kvlx_info_printf(h, "***"); break;
      }
      kvlx_info_printf(h, "\n");
    }
  }
  return 0;
}

// Called on every pass, because the parent directory may not be published yet when the thread
// starts. Once `dir` is set the call does nothing.
void kelvane_sensors_node_create(struct vortel_nand_device *dev) {
  struct kelvane_smp_state *s = &dev->smp;
  kvlx_info_node *parent = KVLX_LOAD_ACQUIRE(&dev->info_dir);
  if (!parent || s->dir) return;
  if (kvlx_info_create_dir(parent, "smp", &s->dir) != 0) {
    // Leaving the pointer null makes the next pass try again.
    s->dir = nullptr;
    return;
  }
  kvlx_info_create_text(s->dir, "sensors", 0444, kelvane_sensors_show, dev);
}

// --- Thread -------------------------------------------------------------------------

void kelvane_smp_alloc_tables(struct vortel_nand_device *dev) {
  struct vortel_nand_device *m = kelvane_master_device(dev);
  // A failed allocation is only logged. The slot then stays without entries, and both the refresh
  // and the readers pass it over.
  auto alloc = [&](int table, unsigned slot, const char *what) {
    if (kelvane_smp_slot_alloc(dev, table, slot) != 0)
      kvlx_print("<3>vlxerr %s: %s (%s) kvlx_malloc() failed\n", dev->bus_name, "smp_adc_cache_alloc", what);
  };
  if (has_mp(m)) {
    struct vart_addr own;
    if (!kelvane_board_link_address_get(m, &own)) return;
    // On a card with a management processor, slot k stands for node k along the link address, and
    // the node's capability bits decide which tables it gets. Bit 1 is temperature, bit 0 power
    // and bit 17 the fan.
    for (unsigned k = 0; k < own.len && k < KELVANE_ADC_SLOTS; k++) {
      uint32_t caps = node_caps(m, k);
      if (caps & (1u << 1)) alloc(KELVANE_ADC_TEMP, k, "temp");
      if (caps & (1u << 0)) alloc(KELVANE_ADC_POWER, k, "power");
      if (caps & (1u << 17)) alloc(KELVANE_ADC_FAN, k, "tach");
    }
    return;
  }
  // Without a management processor, the sensor rows hold the I2C device for each slot, with 0 for
  // none. Temperature slots 0 and 1 and power slot 2 are allocated even then, since refresh_local
  // has its own sources for them. No fan table is made on this path, so fan walks find nothing.
  for (unsigned k = 0; k < KELVANE_ADC_SLOTS; k++) {
    if (kelvane_sensor_row(m, KELVANE_SENSOR_ROW_TEMPERATURE)[k] || k < 2) alloc(KELVANE_ADC_TEMP, k, "temp");
    if (kelvane_sensor_row(m, KELVANE_SENSOR_ROW_POWER)[k] || k == 2) alloc(KELVANE_ADC_POWER, k, "power");
  }
}

namespace {

// The answer may be out of date once the lock is dropped. That costs at most a needless read,
// because kelvane_smp_store and set_count test the slot again under the lock.
bool slot_exists(struct kelvane_smp_state *s, int table, unsigned slot) {
  vortel_spin_lock_irqsave(&s->adc_lock);
  bool e = s->tables[table][slot].entries != nullptr;
  vortel_spin_unlock_irqrestore(&s->adc_lock);
  return e;
}

void set_count(struct kelvane_smp_state *s, int table, unsigned slot, uint8_t count) {
  vortel_spin_lock_irqsave(&s->adc_lock);
  if (s->tables[table][slot].entries) s->tables[table][slot].count = count;
  vortel_spin_unlock_irqrestore(&s->adc_lock);
}

void refresh_linked(struct vortel_nand_device *dev, struct vortel_nand_device *m) {
  struct kelvane_smp_state *s = &m->smp;
  struct vart_addr own;
  if (!kelvane_board_link_address_get(m, &own)) return;
  // Indexed by table number, so the order must follow the values of the KELVANE_ADC_ table
  // constants.
  static const uint8_t cmds[KELVANE_ADC_TABLES] = {9, 8, 0x22};
  // Walks from the far end of the link address back to node 1. With a length of 4 it asks nodes 3,
  // 2 and 1.
  for (int k = int(own.len) - 1; k >= 1; k--) {
    if (k >= KELVANE_ADC_SLOTS) continue;
    struct vart_addr a = own;
    // A node is addressed by the card's own address cut to k elements, so a copy is shortened and
    // `own` stays whole for the next round.
    a.len = uint8_t(k);
    for (int t = 0; t < KELVANE_ADC_TABLES; t++) {
      if (!slot_exists(s, t, unsigned(k))) continue;
      uint8_t buf[KELVANE_ADC_TABLE_BYTES];
      int n = kelvane_pmp_read(dev, &a, cmds[t], 0, sizeof(buf), buf);
      // Only an answer of whole five-byte entries is accepted: 35 bytes are 7 entries. An error,
      // an empty answer or a partial entry empties the slot, so that old readings do not pass for
      // current ones.
      if (n > 0 && n % 5 == 0)
        kelvane_smp_store(dev, t, unsigned(k), buf, uint32_t(n / 5));
      else
        set_count(s, t, unsigned(k), 0);
    }
  }
}

// Reads a sensor device's table: count register, then the block.
void refresh_device(struct vortel_nand_device *dev, int table, unsigned slot, uint8_t device, uint8_t count_reg,
                    uint8_t block_reg) {
  uint8_t count = kelvane_i2c_read_byte_retry(dev, device, count_reg);
  // With a count of 0 or a failed block read the slot keeps its previous readings, whereas
  // refresh_linked empties it.
  if (count == 0) return;
  uint8_t buf[KELVANE_ADC_TABLE_BYTES];
  if (kelvane_i2c_read_block_retry(dev, device, block_reg, sizeof(buf), buf) != 0) return;
  // The count register gives bytes, not entries: 35 stands for 7 entries. The block is always read
  // at full buffer size, and this count decides how much of it is used.
  kelvane_smp_store(dev, table, slot, buf, count / 5u);
}

void refresh_local(struct vortel_nand_device *dev, struct vortel_nand_device *m) {
  struct kelvane_smp_state *s = &m->smp;
  for (unsigned k = 0; k < KELVANE_ADC_SLOTS; k++) {
    uint8_t td = kelvane_sensor_row(m, KELVANE_SENSOR_ROW_TEMPERATURE)[k];
    // Asking first avoids bus traffic for a slot that has nowhere to put the result.
    if (slot_exists(s, KELVANE_ADC_TEMP, k)) {
      if (td) {
        refresh_device(dev, KELVANE_ADC_TEMP, k, td, 0x10, 0x11);
      } else if (k == 0) {
        uint8_t e[5];
        // The board sensor delivers whole degrees, while the table holds tenths.
        put_entry(e, 0x80, int32_t(kelvane_board_temp_read(m)) * 10);
        kelvane_smp_store(dev, KELVANE_ADC_TEMP, 0, e, 1);
      } else if (k == 1) {
        uint32_t r = kelvane_csr_read(&m->csr, KELVANE_REG_SYSMON_TEMP);
        // The 10-bit code sits in bits 6 to 15, and one step is about 492 millikelvin. Subtracting
        // 273150 gives thousandths of a degree Celsius, and dividing by 100 gives tenths. A code
        // of 650 yields 319800 - 273150 = 46650, stored as 466, or 46.6 degrees.
        int32_t junction = (int32_t(((r >> 6) & 0x3FF) * 492) - 273150) / 100;
        uint8_t e[5];
        put_entry(e, 0x8C, junction);
        kelvane_smp_store(dev, KELVANE_ADC_TEMP, 1, e, 1);
      }
    }
    uint8_t pd = kelvane_sensor_row(m, KELVANE_SENSOR_ROW_POWER)[k];
    if (slot_exists(s, KELVANE_ADC_POWER, k)) {
      if (pd) {
        refresh_device(dev, KELVANE_ADC_POWER, k, pd, 0x12, 0x13);
      } else if (k == 2) {
        uint8_t e[10];
        // Ids 0x1D and 0x1E are the voltage and current of the "12.0V" rail in
        // kelvane_power_sensor_name, in millivolts and milliamps.
        put_entry(e, 0x1D, int32_t(kelvane_board_voltage_mv(m)));
        put_entry(e + 5, 0x1E, kelvane_board_current_ma(m));
        kelvane_smp_store(dev, KELVANE_ADC_POWER, 2, e, 2);
      }
    }
  }
}

// While this count is nonzero, kelvane_smp_pass leaves throttling, table refreshes, reports, LEDs
// and statistics alone.
bool lock_mode(struct vortel_nand_device *dev) { return kvlx_atomic_read(&dev->lock_count) != 0; }

// Maps a throttle value of 0 to 1000000 onto 0 to 100000 and caps anything larger: 250000 gives
// 25000. The product can reach 100000000000, hence the 64-bit intermediate.
uint32_t scaled(uint32_t v) {
  uint64_t x = v > 1000000u ? 1000000u : v;
  return uint32_t(x * 100000u / 1000000u);
}

// Throttle register A of every pipeline of the card, under the link mutex:
// the pipeline chain changes only under it.
void write_register_a(struct vortel_nand_device *m, uint32_t value) {
  kelvane_pmp_lock(m);
  for (struct vortel_nand_device *p = m; p; p = p->next_virtual)
    kelvane_csr_write(&p->csr, KELVANE_REG_THROTTLE_A, value);
  kelvane_pmp_unlock(m);
}

// For each of the three registers, t, p and g hold the demands of the thermal, power and lifex
// sources. The strongest demand wins; they are not added together. Demands of 200, 500 and 0 write
// 500 plus the register's base.
void apply_throttle(struct vortel_nand_device *dev, const uint32_t t[3], const uint32_t p[3], const uint32_t g[3]) {
  struct kelvane_smp_state *s = &dev->smp;
  static const uint32_t regs[3] = {KELVANE_REG_THROTTLE_A, KELVANE_REG_THROTTLE_B, KELVANE_REG_THROTTLE_C};
  for (int r = 0; r < 3; r++) {
    const uint32_t v[3] = {t[r], p[r], g[r]};
    // A register is written only when one of its three demands has changed since the last write.
    if (v[0] == s->last[r][0] && v[1] == s->last[r][1] && v[2] == s->last[r][2]) continue;
    uint32_t mx = v[0];
    if (v[1] > mx) mx = v[1];
    if (v[2] > mx) mx = v[2];
    if (r == 0) {
      s->changes++;
      s->sum += scaled(mx);
      // The change counts cover register A alone. They compare with `last`, so they must come
      // before the loop at the end that overwrites it.
      for (int src = 0; src < 3; src++)
        if (v[src] != s->last[0][src]) {
          s->src_changes[src]++;
          s->src_sum[src] += scaled(v[src]);
        }
      write_register_a(dev, mx + s->base[0]);
    } else {
      // Registers B and C are written on this device only; register A goes to every pipeline of
      // the card.
      kelvane_csr_write(&dev->csr, regs[r], mx + s->base[r]);
    }
    for (int src = 0; src < 3; src++) s->last[r][src] = v[src];
  }
}

}  // namespace

void kelvane_smp_refresh_tables(struct vortel_nand_device *dev) {
  struct vortel_nand_device *m = kelvane_master_device(dev);
  if (has_mp(m))
    refresh_linked(dev, m);
  else
    refresh_local(dev, m);
}

// Percentage of rated endurance still left, from 0 to 100, with the used share rounded to the
// nearest percent. With 500 GB written of 2 TB, 25 percent is used and 75 is returned. A missing
// rating or one that is used up gives 0.
uint8_t kelvane_smp_endurance_percent(uint64_t written, uint32_t rated_tb) {
  if (rated_tb == 0) return 0;
  // Rated endurance in bytes passes 64 bits for large ratings.
  unsigned __int128 rated = (unsigned __int128)rated_tb * 1000000000000ull;
  if ((unsigned __int128)written >= rated) return 0;
  // The multiplication by 100 needs the wide type as well: in 64 bits it would overflow from about
  // 184 PB written.
  unsigned __int128 used = ((unsigned __int128)written * 100 + rated / 2) / rated;
  return uint8_t(100 - uint32_t(used));
}

void kelvane_smp_bytes_written_report(struct vortel_nand_device *dev) {
  struct kelvane_smp_state *s = &dev->smp;
  // The report goes to node 1, so that node must announce capability bit 19.
  if (!has_mp(dev) || !(node_caps(dev, 1) & (1u << 19))) return;
  uint64_t b = KVLX_LOAD(&dev->channel.bytes_written);
  // An unchanged count is not sent again, so an idle card causes no link traffic here.
  if (b == s->last_bw_value) return;
  s->last_bw_value = b;
  uint8_t percent = kelvane_smp_endurance_percent(b, dev->mid.endurance);
  struct vart_addr own;
  if (!kelvane_board_link_address_get(dev, &own)) {
    kvlx_print("<3>vlxerr %s: PBW poll failed to get address\n", dev->bus_name);
    return;
  }
  // Cuts the address to one element, which selects node 1, as in refresh_linked.
  own.len = 1;
  // The message is the byte count in 8 bytes, least significant first, then the remaining
  // percentage and the low byte of the device number.
  uint8_t msg[10];
  for (int i = 0; i < 8; i++) msg[i] = uint8_t(b >> (8 * i));
  msg[8] = percent;
  msg[9] = uint8_t(dev->devnum);
  kelvane_pmp_write(dev, &own, 0x2B, 0, sizeof(msg), msg);
}

void kelvane_smp_fan_check(struct vortel_nand_device *dev, uint64_t now) {
  struct kelvane_smp_state *s = &dev->smp;
  uint32_t min = dev->mid.min_fan_rpm;
  // A minimum of 0 switches the check off; otherwise it looks at the fan table at most once in
  // five seconds.
  if (min == 0 || now - s->last_fan_check <= kFanCheckUs) return;
  s->last_fan_check = now;
  struct kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  uint8_t id;
  int32_t v;
  while (kelvane_smp_next_fan(dev, &c, nullptr, &id, &v)) {
    if (id != 0 || v >= int32_t(min)) continue;
    // The first slow fan is reported at once, then at most every 12 hours.
    if (s->fan_warned && now - s->last_fan_warning <= kFanWarningUs) continue;
    s->fan_warned = 1;
    s->last_fan_warning = now;
    kvlx_print("<6>vlxinf %s: Fan %u RPM less than minimum threshold %u\n", dev->bus_name, unsigned(v), unsigned(min));
  }
}

// Runs its scan once per device, on the first readings. A NAND_0, NAND_1 or NAND_2 sensor above
// 98.9 degrees (990 or more in tenths) goes on the disabled list, which takes it out of the NAND
// average and maximum.
void kelvane_smp_validity_scan(struct vortel_nand_device *dev) {
  struct kelvane_smp_state *s = &dev->smp;
  if (s->validity_done) return;
  s->validity_done = 1;
  struct kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  uint8_t id;
  int32_t v;
  while (kelvane_smp_next_temperature(dev, &c, nullptr, &id, &v)) {
    if (id < 0x89 || id > 0x8B || v <= 989 || s->disabled_count >= KELVANE_SMP_DISABLED_MAX) continue;
    // The same id can turn up in more than one slot; it must not use up two places in the list.
    if (kelvane_smp_sensor_disabled(dev, id)) continue;
    kvlx_print("<6>vlxinf %s: Thermal sensor %s appears invalid, disabling.", dev->bus_name,
               kelvane_temp_sensor_name(id));
    s->disabled_ids[s->disabled_count++] = id;
  }
}

// Reads address text from a register one character at a time and joins the lines starting with PA,
// LA and WD into one message. `held` counts the parts collected so far, so they are accepted only
// in that order. If the line after PA and LA is not a WD line, the two are printed without it.
void kelvane_smp_seu_address_text(struct vortel_nand_device *dev) {
  char line[12];
  unsigned len = 0;
  char parts[3][12];
  unsigned held = 0;
  auto end_line = [&]() {
    line[len] = '\0';
    if (len >= 2 && line[0] == 'P' && line[1] == 'A' && held == 0) {
      kvlx_memcpy(parts[0], line, len + 1);
      held = 1;
    } else if (len >= 2 && line[0] == 'L' && line[1] == 'A' && held == 1) {
      kvlx_memcpy(parts[1], line, len + 1);
      held = 2;
    } else if (len >= 2 && line[0] == 'W' && line[1] == 'D' && held == 2) {
      kvlx_print("<6>vlxinf %s: SEU Address: %s, %s, %s\n", dev->bus_name, parts[0], parts[1], line);
      held = 0;
    } else if (held == 2) {
      kvlx_print("<6>vlxinf %s: SEU Address: %s, %s\n", dev->bus_name, parts[0], parts[1]);
      held = 0;
    }
    len = 0;
  };
  // The top bit says that no more text is waiting. The limit of 400 reads keeps a register that
  // never sets it from holding up the thread.
  for (int i = 0; i < 400; i++) {
    uint32_t w = kelvane_csr_read(&dev->csr, KELVANE_REG_SEU_TEXT);
    if (w & 0x80000000u) break;
    char ch = char(w & 0xFF);
    if (ch == '\r') {
      end_line();
      continue;
    }
    // Eleven characters and the terminator fill the buffer, so a longer line is ended here before
    // the next character is stored.
    if (len == 11) end_line();
    line[len++] = ch;
  }
}

void kelvane_smp_seu(struct vortel_nand_device *dev) {
  struct kelvane_backhalf *bh = KVLX_LOAD_ACQUIRE(&dev->channel.backhalf);
  if (!bh) return;
  // Each counter is fetched and cleared in one atomic step, so an upset counted in between is kept
  // for the next pass instead of being lost.
  uint64_t c0 = KVLX_XCHG(&bh->upsets_single, uint64_t(0));
  uint64_t c1 = KVLX_XCHG(&bh->upsets_fatal, uint64_t(0));
  uint64_t c2 = KVLX_XCHG(&bh->upsets_multi, uint64_t(0));
  if (!c0 && !c1 && !c2) return;
  if (dev->smp.seu_addresses) kelvane_smp_seu_address_text(dev);
  vlx_mel_add_fpga_upset(&dev->channel, vortel_getwallclocktime(), uint32_t(c0), uint32_t(c1), uint32_t(c2));
}

void kelvane_smp_pass(struct vortel_nand_device *dev, uint64_t now) {
  struct kelvane_smp_state *s = &dev->smp;
  if (!lock_mode(dev)) {
    // Index 0, 1 and 2 stand for throttle registers A, B and C. Each source fills one array, and
    // apply_throttle combines them.
    uint32_t t[3] = {}, p[3] = {}, g[3] = {};
    kelvane_thermal_throttle(dev, now, &t[0], &t[1], &t[2]);
    kelvane_power_throttle_step(&dev->channel, now, &p[0], &p[1], &p[2]);
    kelvane_lifex_update(&dev->channel, now, &g[0], &g[1], &g[2]);
    kelvane_sysmon_hold_up_check(dev);
    // Passes can come more often than this; the tables are read at most about once a second to
    // limit I2C and link traffic.
    if (now - s->last_refresh > kSecond) {
      kelvane_smp_refresh_tables(dev);
      s->last_refresh = now;
    }
    if (now - s->last_bw_report > kSecond) {
      kelvane_smp_bytes_written_report(dev);
      KVLX_STORE_RELAXED(&s->last_bw_report, now);
    }
    kelvane_thermal_messages(dev, t[0]);
    apply_throttle(dev, t, p, g);
    kelvane_leds_tick(dev, now);
    // Comes after apply_throttle, so the sample shows the throttle values this pass has just set.
    kelvane_smp_statistics(dev, now);
  }
  kelvane_smp_fan_check(dev, now);
  kelvane_sensors_node_create(dev);
  // The validity scan looks at the first tables read, so it waits for them.
  if (s->last_refresh != 0) kelvane_smp_validity_scan(dev);
  kelvane_smp_seu(dev);
  KVLX_STORE(&s->passes, s->passes + 1);
}

int kelvane_smp_thread(void *data) {
  auto *dev = static_cast<struct vortel_nand_device *>(data);
  struct kelvane_smp_state *s = &dev->smp;
  kelvane_smp_alloc_tables(dev);
  for (;;) {
    vortel_spin_lock_irqsave(&s->lk);
    // The stop flag is tested under the same lock that kelvane_smp_stop sets it under, so a
    // request made before the wait is not slept through. A wake or the timeout starts the next
    // pass.
    if (!s->stop) vortel_condvar_timedwait(&s->cv, &s->lk, 20000);
    bool stop = s->stop != 0;
    vortel_spin_unlock_irqrestore(&s->lk);
    if (stop) break;
    kelvane_smp_pass(dev, vortel_getmicrotime());
  }
  kelvane_smp_free_tables(dev);
  // The bit is cleared and announced under exit_lock, the lock under which kelvane_smp_stop tests
  // it, so the announcement cannot fall between that test and the wait. The tables are already
  // freed by then.
  vortel_spin_lock_irqsave(&dev->exit_lock);
  kvlx_clear_bit(kRunningBit, &dev->channel.flags);
  vortel_condvar_broadcast(&dev->exit_cv);
  vortel_spin_unlock_irqrestore(&dev->exit_lock);
  return 0;
}

// Frees before initialising, so rings left from an earlier start are released. Ring 0 samples the
// total throttle, rings 1 to 3 the thermal, power and lifex shares.
void kelvane_smp_rings_init(struct vortel_nand_device *dev) {
  for (auto &r : dev->smp.rings) {
    vlx_sample_ring_free(&r);
    vlx_sample_ring_init(&r, KELVANE_SMP_RING_SLOTS, KELVANE_SMP_RING_SHIFT);
  }
}

void kelvane_smp_rings_free(struct vortel_nand_device *dev) {
  for (auto &r : dev->smp.rings) vlx_sample_ring_free(&r);
}

void kelvane_smp_statistics(struct vortel_nand_device *dev, uint64_t now) {
  struct kelvane_smp_state *s = &dev->smp;
  if (now - s->last_stats <= kSecond) return;
  uint32_t a = kelvane_csr_read(&dev->csr, KELVANE_REG_THROTTLE_A);
  // Takes off the base, so only throttling added by this code is sampled; a register below its
  // base counts as 0. A base of 16 and a reading of 500016 give a sample of 50000.
  vlx_sample_ring_add(&s->rings[0], scaled(a >= s->base[0] ? a - s->base[0] : 0));
  for (int src = 0; src < 3; src++) vlx_sample_ring_add(&s->rings[1 + src], scaled(s->last[0][src]));
  s->last_stats = now;
}

// Only the master device runs a thread; for other pipelines, and when already started, the call
// succeeds without doing anything.
int kelvane_smp_start(struct vortel_nand_device *dev) {
  if (kelvane_master_device(dev) != dev) return 0;
  struct kelvane_smp_state *s = &dev->smp;
  if (s->started) return 0;
  kvlx_snprintf(s->cv_name, sizeof(s->cv_name), "%s_smp_cv", dev->control_name);
  kvlx_snprintf(s->lk_name, sizeof(s->lk_name), "%s_smp_lk", dev->control_name);
  vortel_condvar_init(&s->cv, s->cv_name);
  vortel_init_spin(&s->lk, s->lk_name);
  s->started = 1;
  vortel_spin_lock_irqsave(&s->lk);
  s->stop = 0;
  vortel_spin_unlock_irqrestore(&s->lk);
  s->seu_addresses = (kelvane_csr_read(&dev->csr, KELVANE_REG_FW_FEATURES) >> 18) & 1;
  // The bases have to be read before the thread exists. Once it writes the registers they contain
  // its own contribution, which would then be added a second time.
  s->base[0] = kelvane_csr_read(&dev->csr, KELVANE_REG_THROTTLE_A);
  s->base[1] = kelvane_csr_read(&dev->csr, KELVANE_REG_THROTTLE_B);
  s->base[2] = kelvane_csr_read(&dev->csr, KELVANE_REG_THROTTLE_C);
  kelvane_smp_rings_init(dev);
  // Set before the thread is created, since the thread clears it on exit. Set afterwards, it could
  // outlive a thread that had already finished, and kelvane_smp_stop would wait for good.
  kvlx_set_bit(kRunningBit, &dev->channel.flags);
  s->thread = vortel_create_kthread(kelvane_smp_thread, dev, dev->pci, "%s-smp", dev->control_name);
  // Without a thread the start still reports success. The bit is cleared so that kelvane_smp_stop
  // does not wait, while `started` stays set so that it still destroys the condition variable and
  // the lock.
  if (vortel_kthread_failed(s->thread)) {
    s->thread = nullptr;
    kvlx_clear_bit(kRunningBit, &dev->channel.flags);
  }
  return 0;
}

void kelvane_smp_wake(struct vortel_nand_device *dev) {
  struct kelvane_smp_state *s = state_of(dev);
  if (!s->started) return;
  vortel_spin_lock_irqsave(&s->lk);
  vortel_condvar_signal(&s->cv);
  vortel_spin_unlock_irqrestore(&s->lk);
}

void kelvane_smp_stop(struct vortel_nand_device *dev) {
  if (kelvane_master_device(dev) != dev) return;
  struct kelvane_smp_state *s = &dev->smp;
  if (!s->started) {
    kelvane_smp_free_tables(dev);  // tables a test made without the thread
    kelvane_smp_rings_free(dev);
    return;
  }
  vortel_spin_lock_irqsave(&s->lk);
  // Another caller is already stopping the thread and does the teardown; this one returns without
  // waiting for it.
  if (s->stop) {
    vortel_spin_unlock_irqrestore(&s->lk);
    return;
  }
  s->stop = 1;
  vortel_spin_unlock_irqrestore(&s->lk);
  // Only once the thread cleared its bit may the lock it waits on go: a
  // pass can take seconds of I2C or link retries.
  vortel_spin_lock_irqsave(&dev->exit_lock);
  while (kvlx_test_bit(kRunningBit, &dev->channel.flags)) {
    // exit_lock is dropped around the wake, which takes the thread's own lock, so the two are
    // never held together.
    vortel_spin_unlock_irqrestore(&dev->exit_lock);
    kelvane_smp_wake(dev);
    vortel_spin_lock_irqsave(&dev->exit_lock);
    // The thread may have cleared the bit and broadcast while exit_lock was free; without this
    // second test the wait would run to its timeout.
    if (kvlx_test_bit(kRunningBit, &dev->channel.flags))
      vortel_condvar_timedwait(&dev->exit_cv, &dev->exit_lock, 100000);
  }
  vortel_spin_unlock_irqrestore(&dev->exit_lock);
  // Told, the thread still returns through this code: joined, it has left.
  if (s->thread != nullptr) vortel_kthread_join(s->thread);
  vortel_condvar_destroy(&s->cv);
  vortel_destroy_spin(&s->lk);
  // Together with the cleared thread pointer this returns the state to "not started", so
  // kelvane_smp_start can run again.
  s->started = 0;
  s->thread = nullptr;
  kelvane_smp_free_tables(dev);
  kelvane_smp_rings_free(dev);
}
