// The board monitor: the sensor reading tables (ADC cache) and their walks,
// the sensor names, units and scales, the "smp/sensors" node, and the
// thread "%s-smp" that refreshes the tables, combines the throttle sources
// into the throttle registers, watches fans and turns upsets into events.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

struct vortel_nand_device;
struct kvlx_info_node;
struct kvlx_info_data_handle;
struct vortel_kthread;

#define KELVANE_ADC_SLOTS 8
#define KELVANE_ADC_MAX_ENTRIES 128
#define KELVANE_ADC_TABLE_BYTES 256       // one table read
#define KELVANE_ADC_SUM_BYTES 640         // the sensor-sum read
#define KELVANE_SMP_DISABLED_MAX 3
#define KELVANE_SMP_RINGS 4               // applied, thermal, power, governor
#define KELVANE_SMP_RING_SLOTS 60
#define KELVANE_SMP_RING_SHIFT 15

enum kelvane_adc_table { KELVANE_ADC_TEMP = 0, KELVANE_ADC_POWER = 1, KELVANE_ADC_FAN = 2, KELVANE_ADC_TABLES = 3 };

struct kelvane_adc_entry {
  uint8_t id;
  int32_t value;
};

struct kelvane_adc_slot {
  struct kelvane_adc_entry *entries;  // null: the slot does not exist
  uint8_t count;
  uint8_t node_type;
};

struct kelvane_smp_cursor {
  uint8_t slot;
  uint8_t entry;
};

// Board monitor state, in the card's primary pipeline.
struct kelvane_smp_state {
  vortel_spinlock adc_lock;  // "vlx_adc_lock"
  struct kelvane_adc_slot tables[KELVANE_ADC_TABLES][KELVANE_ADC_SLOTS];
  uint8_t disabled_ids[KELVANE_SMP_DISABLED_MAX];
  uint8_t disabled_count;
  uint8_t validity_done;
  // Thread control.
  char cv_name[48], lk_name[48];
  vortel_condvar cv;   // "%s_smp_cv"
  vortel_spinlock lk;  // "%s_smp_lk"
  uint8_t started;     // cv and lk exist
  uint8_t stop;
  struct vortel_kthread *thread;
  // Timestamps (microseconds).
  uint64_t last_refresh, last_bw_report, last_stats, last_fan_check, last_fan_warning;
  uint8_t fan_warned;
  uint64_t last_bw_value;
  // Throttle registers A (0x94), B (0x90), C (0x98): last value per source
  // (thermal, power, governor), change counters and running sums.
  uint32_t last[3][3];
  uint32_t changes;
  uint64_t sum;
  uint32_t src_changes[3];
  uint64_t src_sum[3];
  uint32_t base[3];          // contents at pipeline start
  // Statistics, one sample a second: the applied amount of register A and
  // the thermal, power and governor amounts, each clamped to 1000000 and
  // scaled to 100000.
  struct vlx_sample_ring rings[KELVANE_SMP_RINGS];
  uint8_t seu_addresses;     // 0x1238 bit 18 at pipeline start
  struct kvlx_info_node *dir;  // "smp"
  uint32_t passes;           // passes completed
};

// Tables (primary pipeline; each step under "vlx_adc_lock"): 1 with an
// entry, 0 at the end. Outputs may be null.
void kelvane_smp_cursor_reset(struct kelvane_smp_cursor *c);
int kelvane_smp_next_temperature(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *type,
                                 uint8_t *id, int32_t *value);
int kelvane_smp_next_power(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *type, uint8_t *id,
                           int32_t *value);
int kelvane_smp_next_fan(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *type, uint8_t *id,
                         int32_t *value);
int kelvane_smp_next(struct vortel_nand_device *dev, int table, struct kelvane_smp_cursor *c, uint8_t *type,
                     uint8_t *id, int32_t *value);
// Copies count 5-byte entries {id, value little-endian} (at most 128) into
// an existing slot; a missing slot is left alone.
void kelvane_smp_store_temperature(struct vortel_nand_device *dev, unsigned slot, const uint8_t *entries,
                                   uint32_t count);
void kelvane_smp_store_power(struct vortel_nand_device *dev, unsigned slot, const uint8_t *entries, uint32_t count);
void kelvane_smp_store(struct vortel_nand_device *dev, int table, unsigned slot, const uint8_t *entries,
                       uint32_t count);
// The board processor's readings for the control requests: every entry of
// the temperature, power and fan tables in that order, with the slot it
// came from; and its configuration entries, the power table's entries (id
// 29 the bus voltage, id 30 a bus current). 1 with an entry, 0 at the end.
struct kelvane_smp_reading_cursor {
  int table;
  struct kelvane_smp_cursor c;
};
void kelvane_smp_reading_cursor_reset(struct kelvane_smp_reading_cursor *c);
int kelvane_smp_next_reading(struct vortel_nand_device *dev, struct kelvane_smp_reading_cursor *c, uint8_t *id,
                             uint8_t *index, int32_t *value);
int kelvane_smp_next_config(struct vortel_nand_device *dev, struct kelvane_smp_cursor *c, uint8_t *id,
                            int32_t *value);
// Allocates (1) or frees (0) a slot of a table; 0 or -12.
int kelvane_smp_slot_alloc(struct vortel_nand_device *dev, int table, unsigned slot);
void kelvane_smp_free_tables(struct vortel_nand_device *dev);

int32_t kelvane_smp_board_temperature(struct vortel_nand_device *dev);
int32_t kelvane_smp_board_temperature_c(struct vortel_nand_device *dev);
int32_t kelvane_smp_nand_temperature_avg(struct vortel_nand_device *dev);
int32_t kelvane_smp_nand_temperature_avg_c(struct vortel_nand_device *dev);
int32_t kelvane_smp_nand_temperature_max(struct vortel_nand_device *dev);
int32_t kelvane_smp_nand_temperature_max_c(struct vortel_nand_device *dev);
int32_t kelvane_smp_min_temperature(struct vortel_nand_device *dev);
int32_t kelvane_smp_min_temperature_c(struct vortel_nand_device *dev);
int kelvane_smp_sensor_disabled(struct vortel_nand_device *dev, uint8_t id);

const char *kelvane_temp_sensor_name(uint8_t id);
const char *kelvane_power_sensor_name(uint8_t id);
const char *kelvane_fan_sensor_name(uint8_t id);
const char *kelvane_sensor_name(int table, uint8_t id);
const char *kelvane_sensor_units(int table, uint8_t id);
const char *kelvane_sensor_raw_units(int table, uint8_t id);
uint32_t kelvane_sensor_scale(int table);
const char *kelvane_smp_node_type_name(uint8_t type);

void kelvane_sensors_node_create(struct vortel_nand_device *dev);
int kelvane_sensors_show(void *data, uint32_t cmd, struct kvlx_info_data_handle *h);

// Thread.
int kelvane_smp_start(struct vortel_nand_device *dev);
void kelvane_smp_wake(struct vortel_nand_device *dev);
void kelvane_smp_stop(struct vortel_nand_device *dev);
int kelvane_smp_thread(void *data);
// The parts of one pass, for the thread and the tests.
void kelvane_smp_alloc_tables(struct vortel_nand_device *dev);
void kelvane_smp_refresh_tables(struct vortel_nand_device *dev);
void kelvane_smp_pass(struct vortel_nand_device *dev, uint64_t now);
// The four statistics rings (created with the thread, freed with it).
void kelvane_smp_rings_init(struct vortel_nand_device *dev);
void kelvane_smp_rings_free(struct vortel_nand_device *dev);
void kelvane_smp_statistics(struct vortel_nand_device *dev, uint64_t now);
void kelvane_smp_bytes_written_report(struct vortel_nand_device *dev);
void kelvane_smp_fan_check(struct vortel_nand_device *dev, uint64_t now);
void kelvane_smp_validity_scan(struct vortel_nand_device *dev);
void kelvane_smp_seu(struct vortel_nand_device *dev);
void kelvane_smp_seu_address_text(struct vortel_nand_device *dev);
// Percentage of rated endurance left after `written` bytes (rated in TB).
uint8_t kelvane_smp_endurance_percent(uint64_t written, uint32_t rated_tb);
