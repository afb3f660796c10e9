// The driver's configuration table: every tunable an administrator may
// inspect, enumerated, read and set by name through control requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/vlx_params.def"

#define VLXCFG_KEY_BYTES 81
#define VLXCFG_ENTRIES 56

enum { VLXCFG_TYPE_INT = 0, VLXCFG_TYPE_INT_ALT = 1, VLXCFG_TYPE_STRING = 2, VLXCFG_TYPE_LIST = 3 };

union vlxcfg_value {
  int32_t i;
  char s[VLX_CONFIG_STRING_BYTES];
};

struct vlxcfg_entry {
  const char *key;
  const char *name;
  union vlxcfg_value default_value;
  int32_t read_only;
  int32_t present;
  int32_t type;
  void *value;  // int32_t or a string buffer; null for constants
  int32_t min, max;
  const char *description;
  uint64_t set_tag;
};

// Record filled by a get (8896 bytes, little-endian).
struct vlxcfg_item {
  char key[81];  // input
  char name[81];
  uint8_t reserved[2];
  int32_t read_only;
  union vlxcfg_value default_value;
  int32_t present;
  int32_t type;
  char description[256];
  int32_t min;
  int32_t max;
  union vlxcfg_value value;
  uint64_t set_tag;
};

// Record applied by a set (4320 bytes).
struct vlxcfg_set_rec {
  char key[84];
  int32_t format;
  union vlxcfg_value value;
  uint64_t set_tag;
};

static_assert(sizeof(struct vlxcfg_item) == 8896, "item record");
static_assert(offsetof(struct vlxcfg_item, read_only) == 164, "item record");
static_assert(offsetof(struct vlxcfg_item, present) == 4392, "item record");
static_assert(offsetof(struct vlxcfg_item, description) == 4400, "item record");
static_assert(offsetof(struct vlxcfg_item, value) == 4664, "item record");
static_assert(offsetof(struct vlxcfg_item, set_tag) == 8888, "item record");
static_assert(sizeof(struct vlxcfg_set_rec) == 4320, "set record");
static_assert(offsetof(struct vlxcfg_set_rec, value) == 88, "set record");
static_assert(offsetof(struct vlxcfg_set_rec, set_tag) == 4312, "set record");

// Builds (or rebuilds in place) the table: 0, or -1 without memory.
int vlx_config_table_init(void);
void vlx_config_table_free(void);
// Entry count now in force (0 without a table).
uint32_t vlxcfg_entry_count(void);

// Writes the entry count and the key-list size (count x 81).
int vlxcfg_enum_get_size(uint32_t *count, uint32_t *bytes);
// Writes the key list into buf (count x 81 bytes) and the bytes the keys
// take (each with its NUL) into *out_len; -12 for a null buffer.
int vlxcfg_enumerate(uint32_t *out_len, char *buf);
// 0, or -25 when no entry has the record's key.
int vlxcfg_get(struct vlxcfg_item *item);
// 0, -13 (read-only, no variable, out of bounds, string too long) or -25.
int vlxcfg_set(const struct vlxcfg_set_rec *rec);
