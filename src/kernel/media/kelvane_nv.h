// Usage and temperature history of a device: one 16028-byte block that
// survives formats and power cycles (first use, bytes read and written,
// seconds attached, the governor's target date, a sampled table of the byte
// counters and one of FPGA and board temperatures). The log carries a copy
// of the block at byte 200 of the entry it writes at the start of its erase
// blocks; bring-up takes the newest valid copy back.
//
// The state hangs off the pipeline's channel (vortel_channel::nv), which is
// where the log's writer and the board monitor reach it; a channel without
// it answers every query "not valid".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kvlx_lock.h"

struct vortel_channel;
struct vortel_nand_device;

inline constexpr uint32_t KELVANE_NV_MAGIC = 0xC0FFEE06u;
inline constexpr uint32_t KELVANE_NV_MAGIC_V1 = 0xC0FFEE01u;
inline constexpr uint32_t KELVANE_NV_MAGIC_V2 = 0xC0FFEE02u;
inline constexpr uint32_t KELVANE_NV_MAGIC_V3 = 0xC0FFEE03u;
inline constexpr uint32_t KELVANE_NV_BLOCK_BYTES = 16028;
inline constexpr uint32_t KELVANE_NV_ENTRY_HEADER = 200;   // the log's own entry header
inline constexpr uint32_t KELVANE_NV_ENTRY_BYTES = 16584;  // the whole history entry
inline constexpr uint8_t KELVANE_NV_ENTRY_TYPE = 0x84;
inline constexpr uint64_t KELVANE_NV_BYTE_LIMIT = 788400000000000000ull;
inline constexpr uint32_t KELVANE_NV_SIX_YEARS = 189216000u;
inline constexpr uint32_t KELVANE_NV_THREE_YEARS = 94608000u;

// Field offsets of the block (little-endian, unaligned).
enum : uint32_t {
  KELVANE_NV_OFF_MAGIC = 0x0000,
  KELVANE_NV_OFF_SEQ = 0x0004,
  KELVANE_NV_OFF_ORIGIN = 0x000C,
  KELVANE_NV_OFF_UPDATE = 0x0014,
  KELVANE_NV_OFF_PHYS_WRITTEN = 0x001C,
  KELVANE_NV_OFF_LOG_WRITTEN = 0x0024,
  KELVANE_NV_OFF_PHYS_READ = 0x002C,
  KELVANE_NV_OFF_LOG_READ = 0x0034,
  KELVANE_NV_OFF_ATTACH_SECS = 0x003C,
  KELVANE_NV_OFF_FLAGS = 0x0040,
  KELVANE_NV_OFF_TARGET = 0x0044,
  KELVANE_NV_OFF_FIRST_USE = 0x004C,
  KELVANE_NV_OFF_HEADER_SIZE = 0x0054,
  KELVANE_NV_OFF_FPGA_TEMP = 0x007E,
  KELVANE_NV_OFF_BOARD_TEMP = 0x007F,
  KELVANE_NV_OFF_USAGE_CAP = 0x0080,
  KELVANE_NV_OFF_USAGE_ESIZE = 0x0082,
  KELVANE_NV_OFF_USAGE_COUNT = 0x0084,
  KELVANE_NV_OFF_USAGE = 0x0088,
  KELVANE_NV_OFF_TEMP_CAP = 0x3620,
  KELVANE_NV_OFF_TEMP_ESIZE = 0x3622,
  KELVANE_NV_OFF_TEMP_COUNT = 0x3624,
  KELVANE_NV_OFF_TEMP = 0x3628,
  KELVANE_NV_OFF_TRAILER = 0x3E98,
};
inline constexpr uint32_t KELVANE_NV_USAGE_CAP = 490;
inline constexpr uint32_t KELVANE_NV_USAGE_ESIZE = 28;
inline constexpr uint32_t KELVANE_NV_TEMP_CAP = 180;
inline constexpr uint32_t KELVANE_NV_TEMP_ESIZE = 12;
inline constexpr uint32_t KELVANE_NV_HEADER_SIZE = 128;

// Flags of the block.
inline constexpr uint32_t KELVANE_NV_FLAG_BYPASS = 1u << 0;   // lifetime governor bypassed
inline constexpr uint32_t KELVANE_NV_FLAG_FRESH = 1u << 1;    // block started fresh
inline constexpr uint32_t KELVANE_NV_FLAG_SAVED = 1u << 2;    // fresh block saved by the log

// Per-device state.
struct kelvane_nv_state {
  uint8_t *buf;               // KELVANE_NV_ENTRY_BYTES: entry header, block, rest of the entry
  vortel_spinlock lock;       // "vlx_nv_data"
  uint32_t ready;             // the history is initialised
  uint32_t attach_base;       // seconds attached when the data device attached
  uint32_t attach_start;      // the seconds counter then
  struct vortel_nand_device *dev;  // null for a bare channel
};

// Usage record of kelvane_nv_get_usage.
struct kelvane_nv_usage {
  uint64_t origin;
  uint64_t phys_written;
  uint64_t log_written;
  uint64_t phys_read;
  uint64_t log_read;
  uint32_t attach_secs;
  uint64_t target;
  uint64_t first_use;
};

// Query of kelvane_nv_history_header: type 1-5 in; the range in wall-clock
// seconds in and adjusted out; the table's entry count and the entries in
// range out.
struct kelvane_nv_query {
  uint32_t type;
  uint64_t start, end;
  uint32_t entries;
  uint32_t in_range;
};

// One record of the readers (24 bytes).
struct __attribute__((packed)) kelvane_nv_record {
  uint64_t a;    // usage: time; temperature: start time
  uint64_t b;    // usage: value; temperature: end time
  int8_t max, avg;
  uint8_t zero[6];
};
static_assert(sizeof(kelvane_nv_record) == 24, "history record");

// The history scan at initialisation runs while this is set (1).
extern uint32_t kelvane_nv_scan;

// Registration and teardown of the device.
int kelvane_nv_init(struct vortel_nand_device *dev, int scan);
void kelvane_nv_free(struct vortel_nand_device *dev);
// The same over a channel, with the device it belongs to (null: a channel
// of no device, which has no board or manufacturing information).
int kelvane_nv_create(struct vortel_channel *ch, struct vortel_nand_device *dev, int scan);
void kelvane_nv_destroy(struct vortel_channel *ch);

int kelvane_nv_is_valid(struct vortel_channel *ch);
int kelvane_nv_block_check(const uint8_t *block);
void kelvane_nv_defaults(struct vortel_channel *ch);
uint64_t kelvane_nv_default_target(struct vortel_channel *ch);
int kelvane_nv_load(struct vortel_channel *ch);

void kelvane_nv_history_serialize(struct vortel_channel *ch, uint8_t save);
void kelvane_nv_stamp(struct vortel_channel *ch, uint8_t *entry, int adopt);
int kelvane_nv_history_get(struct vortel_channel *ch, uint8_t *out);
int kelvane_nv_history_set(struct vortel_channel *ch, const uint8_t *block);
int kelvane_nv_get_usage(struct vortel_channel *ch, struct kelvane_nv_usage *out);
void kelvane_nv_restore_counters(struct vortel_channel *ch);
int kelvane_nv_get_format_params(struct vortel_channel *ch, uint8_t *out48);
int kelvane_nv_history_header(struct vortel_channel *ch, struct kelvane_nv_query *q);
// Record readers; start and end in and out, remaining out, out into the
// caller's buffer of limit records (a user pointer: copied out with the
// platform's user copy).
int kelvane_nv_history_read(struct vortel_channel *ch, int kind, uint64_t *start, uint64_t *end,
                            uint32_t *remaining, void *user_buf, uint32_t limit);
int kelvane_nv_history_read_type0(struct vortel_channel *ch, uint64_t *s, uint64_t *e, uint32_t *rem, void *buf,
                                  uint32_t limit);
int kelvane_nv_history_read_type1(struct vortel_channel *ch, uint64_t *s, uint64_t *e, uint32_t *rem, void *buf,
                                  uint32_t limit);
int kelvane_nv_history_read_type2(struct vortel_channel *ch, uint64_t *s, uint64_t *e, uint32_t *rem, void *buf,
                                  uint32_t limit);
int kelvane_nv_history_read_type3(struct vortel_channel *ch, uint64_t *s, uint64_t *e, uint32_t *rem, void *buf,
                                  uint32_t limit);
int kelvane_nv_history_read_type4(struct vortel_channel *ch, uint64_t *s, uint64_t *e, uint32_t *rem, void *buf,
                                  uint32_t limit);
uint64_t kelvane_nv_get_target_date(struct vortel_channel *ch);
int kelvane_nv_set_target_date(struct vortel_channel *ch, uint64_t date);
int kelvane_nv_governor_set(struct vortel_channel *ch, uint32_t mask);
int kelvane_nv_governor_clear(struct vortel_channel *ch, uint32_t mask);
int kelvane_nv_flags_write(struct vortel_channel *ch, uint32_t value);
int kelvane_nv_flags_test(struct vortel_channel *ch, uint32_t mask);
uint32_t kelvane_nv_flags_read(struct vortel_channel *ch);
void kelvane_nv_dump(struct vortel_channel *ch);

// Little-endian field access of a block (or any byte buffer).
static inline uint64_t kelvane_nv_get(const uint8_t *p, uint32_t bytes) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
static inline void kelvane_nv_put(uint8_t *p, uint32_t bytes, uint64_t v) {
  for (uint32_t i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}
