// Configuration table.
#include "platform/kvlx_config.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"

namespace {

vlxcfg_entry *g_table = nullptr;
uint32_t g_count = 0;

// Orders string rewrites against readers of the table, so a get never sees a
// string entry half-written or cleared.
vortel_spinlock g_string_lock;

#define VLXCFG_ACCESS_RW 0
#define VLXCFG_ACCESS_RO 1
#define VLXCFG_VALUE_PARAM(name) ((void *)&(name))
#define VLXCFG_VALUE_VAR(name) ((void *)&(name))
#define VLXCFG_VALUE_CONST(name) nullptr

void fill_int(vlxcfg_entry *e, const char *key, const char *name, int32_t def, int32_t mn,
              int32_t mx, int32_t ro, void *value, const char *desc) {
  e->key = key;
  e->name = name;
  kvlx_memset(&e->default_value, 0, sizeof e->default_value);
  e->default_value.i = def;
  e->read_only = ro;
  e->present = 1;
  e->type = VLXCFG_TYPE_INT;
  e->value = value;
  e->min = mn;
  e->max = mx;
  e->description = desc;
  e->set_tag = 0;
}

void fill_str(vlxcfg_entry *e, const char *key, const char *name, int32_t mn, int32_t mx,
              int32_t ro, void *value, const char *desc) {
  fill_int(e, key, name, 0, mn, mx, ro, value, desc);
  e->type = VLXCFG_TYPE_STRING;  // default: the empty string
}

#define VLXCFG_FILL_INT(KEY, name, def, mn, mx, access, backing, desc) \
  fill_int(e++, #KEY, #name, def, mn, mx, VLXCFG_ACCESS_##access, VLXCFG_VALUE_##backing(name), desc);
#define VLXCFG_FILL_STR(KEY, name, def, mn, mx, access, backing, desc) \
  fill_str(e++, #KEY, #name, mn, mx, VLXCFG_ACCESS_##access, VLXCFG_VALUE_##backing(name), desc);
#define VLXCFG_FILL(KEY, name, type, def, mn, mx, access, backing, desc) \
  VLXCFG_FILL_##type(KEY, name, def, mn, mx, access, backing, desc)

void fill_table(vlxcfg_entry *e) {
  // Constants have no variable; their names only label the row.
  VLX_CONFIG_TABLE(VLXCFG_FILL)
}

// The entry whose key equals `key`, read within its field of `field` bytes;
// a key without a NUL in its field matches nothing.
vlxcfg_entry *find(const char *key, size_t field) {
  size_t len = 0;
  while (len < field && key[len]) ++len;
  if (len == field) return nullptr;
  for (uint32_t i = 0; i < g_count; ++i)
    if (kvlx_strcmp(g_table[i].key, key) == 0) return &g_table[i];
  return nullptr;
}

void copy_cut(char *dst, const char *src, size_t max_chars) {
  size_t n = 0;
  while (n < max_chars && src[n]) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

}  // namespace

int vlx_config_table_init(void) {
  if (!g_table) {
    auto *t = static_cast<vlxcfg_entry *>(kvlx_vmalloc(VLXCFG_ENTRIES * sizeof(vlxcfg_entry)));
    if (!t) return -1;
    vortel_init_spin(&g_string_lock, "vlx_config");
    g_table = t;
  }
  fill_table(g_table);
  g_count = VLXCFG_ENTRIES;
  return 0;
}

void vlx_config_table_free(void) {
  if (!g_table) return;
  kvlx_vfree(g_table, VLXCFG_ENTRIES * sizeof(vlxcfg_entry));
  vortel_destroy_spin(&g_string_lock);
  g_table = nullptr;
  g_count = 0;
}

uint32_t vlxcfg_entry_count(void) { return g_count; }

int vlxcfg_enum_get_size(uint32_t *count, uint32_t *bytes) {
  *count = g_count;
  *bytes = g_count * VLXCFG_KEY_BYTES;
  return 0;
}

int vlxcfg_enumerate(uint32_t *out_len, char *buf) {
  if (!buf) return -12;
  kvlx_memset(buf, 0, size_t(g_count) * VLXCFG_KEY_BYTES);
  uint32_t pos = 0;
  for (uint32_t i = 0; i < g_count; ++i) {
    size_t n = kvlx_strlen(g_table[i].key);
    kvlx_memcpy(buf + pos, g_table[i].key, n + 1);
    pos += uint32_t(n + 1);
  }
  // One more NUL ends the list (already there: the buffer was cleared).
  *out_len = pos;
  return 0;
}

int vlxcfg_get(struct vlxcfg_item *item) {
  vlxcfg_entry *e = find(item->key, sizeof item->key);
  if (!e) return -25;
  item->present = e->present;
  item->min = e->min;
  item->max = e->max;
  item->read_only = e->read_only;
  item->type = e->type;
  if (e->type == VLXCFG_TYPE_STRING) {
    kvlx_memcpy(&item->default_value, &e->default_value, sizeof item->default_value);
    if (e->value) {
      vortel_spin_lock_irqsave(&g_string_lock);
      kvlx_memcpy(item->value.s, e->value, VLX_CONFIG_STRING_BYTES);
      vortel_spin_unlock_irqrestore(&g_string_lock);
    } else {
      kvlx_memcpy(&item->value, &e->default_value, sizeof item->value);
    }
  } else {
    item->default_value.i = e->default_value.i;
    item->value.i = e->value ? KVLX_LOAD_RELAXED(static_cast<int32_t *>(e->value)) : e->default_value.i;
  }
  if (e->description) copy_cut(item->description, e->description, sizeof item->description - 1);
  if (e->name) copy_cut(item->name, e->name, sizeof item->name - 1);
  // A set may run meanwhile: the tag and the number are read whole.
  item->set_tag = KVLX_LOAD_RELAXED(&e->set_tag);
  return 0;
}

int vlxcfg_set(const struct vlxcfg_set_rec *rec) {
  if (g_count == 0) return -25;
  vlxcfg_entry *e = find(rec->key, sizeof rec->key);
  if (!e) return -25;
  KVLX_STORE_RELAXED(&e->set_tag, rec->set_tag);
  if (e->read_only || !e->value) return -13;
  if (e->type == VLXCFG_TYPE_STRING) {
    size_t len = 0;
    while (len < VLX_CONFIG_STRING_BYTES && rec->value.s[len]) ++len;
    if (len > VLX_CONFIG_STRING_BYTES - 1) return -13;
    // Clear and copy as one step for readers of the table.
    vortel_spin_lock_irqsave(&g_string_lock);
    char *dst = static_cast<char *>(e->value);
    kvlx_memcpy(dst, rec->value.s, len);
    kvlx_memset(dst + len, 0, VLX_CONFIG_STRING_BYTES - len);
    vortel_spin_unlock_irqrestore(&g_string_lock);
    return 0;
  }
  int32_t v = rec->value.i;
  if (v < e->min || v > e->max) return -13;
  KVLX_STORE_RELAXED(static_cast<int32_t *>(e->value), v);
  return 0;
}
