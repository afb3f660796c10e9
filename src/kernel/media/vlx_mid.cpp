// Manufacturing-information records: sectioned format, cache and storage.
#include "media/vlx_mid.h"
#include "media/kelvane_pmp.h"

#include "media/kelvane_device.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

constexpr uint32_t kData = VLX_MID_DATA_BYTES;

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Length field of the section at `s` (items plus CRC).
uint16_t section_len(const struct vlx_mid_record *rec, uint32_t s) { return get16(rec->data + s + 2); }

// Start of the current item, within the data area; the item is taken only
// when its tag lies before the section's CRC and its value ends before the
// section's last byte.
bool item_ok(const struct vlx_mid_cursor *c, uint32_t b) {
  if (!vlx_mid_section_valid(c->rec, c->section)) return false;
  uint32_t L = section_len(c->rec, c->section);
  if (b >= L - 2u) return false;
  uint32_t n = c->rec->data[c->section + 4 + b + 1];
  return b + n + 2 < L;
}

const uint8_t *item_at(const struct vlx_mid_cursor *c) { return c->rec->data + c->section + 4 + c->item; }

// Appends raw bytes to the record and to the open section's length.
void append(struct vlx_mid_cursor *c, const uint8_t *bytes, uint32_t n) {
  struct vlx_mid_record *rec = c->rec;
  kvlx_memcpy(rec->data + rec->length, bytes, n);
  rec->length = uint16_t(rec->length + n);
  put16(rec->data + c->section + 2, uint16_t(section_len(rec, c->section) + n));
}

int add_item(struct vlx_mid_cursor *c, uint8_t tag, const uint8_t *value, uint32_t n) {
  if (n > 255 || uint32_t(c->rec->length) + n + 2 > kData) return -1;
  const uint8_t head[2] = {tag, uint8_t(n)};
  append(c, head, 2);
  append(c, value, n);
  return 0;
}

}  // namespace

int vlx_mid_address_equal(const struct vlx_mid_address *a, const struct vlx_mid_address *b) {
  return vlx_mid_address_compare(a, b) == 0;
}

int vlx_mid_address_compare(const struct vlx_mid_address *a, const struct vlx_mid_address *b) {
  if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
  if (a->kind == VLX_MID_KIND_EEPROM) {
    if (a->device != b->device) return a->device < b->device ? -1 : 1;
    return 0;
  }
  uint8_t la = a->node.len > 8 ? 8 : a->node.len, lb = b->node.len > 8 ? 8 : b->node.len;
  uint8_t n = la < lb ? la : lb;
  int c = kvlx_memcmp(a->node.path, b->node.path, n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (la != lb) return la < lb ? -1 : 1;
  if (a->node.selector != b->node.selector) return a->node.selector < b->node.selector ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Readers.

void vlx_mid_cursor_init(struct vlx_mid_cursor *c, struct vlx_mid_record *rec) {
  c->rec = rec;
  c->section = 0;
  c->item = 0;
}

int vlx_mid_section_valid(const struct vlx_mid_record *rec, uint32_t s) {
  if (s + 4 > kData) return 0;
  if (rec->data[s] != VLX_MID_SECTION_TAG) return 0;
  uint32_t L = section_len(rec, s);
  if (L < 2 || L >= 1020 - s) return 0;
  uint16_t crc = vlx_crc16_ccitt(rec->data + s + 4, uint16_t(L - 2));
  return crc == get16(rec->data + s + 4 + L - 2) ? 1 : 0;
}

int vlx_mid_section_first(struct vlx_mid_cursor *c) {
  // The cursor starts over even when the record holds no valid section, so
  // item readers used next never read a section left from before.
  c->section = 0;
  c->item = 0;
  return vlx_mid_section_valid(c->rec, 0) ? 0 : -1;
}

int vlx_mid_section_next(struct vlx_mid_cursor *c) {
  if (!vlx_mid_section_valid(c->rec, c->section)) return -1;
  uint32_t next = uint32_t(c->section) + section_len(c->rec, c->section) + 4;
  if (!vlx_mid_section_valid(c->rec, next)) return -1;
  c->section = uint16_t(next);
  c->item = 0;
  return 0;
}

int vlx_mid_section_find(struct vlx_mid_cursor *c, uint8_t id) {
  struct vlx_mid_cursor w = *c;
  if (vlx_mid_section_first(&w) != 0) return -1;
  do {
    if (vlx_mid_section_id(&w) == id) {
      *c = w;
      return 0;
    }
  } while (vlx_mid_section_next(&w) == 0);
  return -1;
}

uint8_t vlx_mid_section_id(const struct vlx_mid_cursor *c) { return c->rec->data[c->section + 1]; }

int vlx_mid_item_first(struct vlx_mid_cursor *c) {
  if (!item_ok(c, 0)) return -1;
  c->item = 0;
  return 0;
}

int vlx_mid_item_next(struct vlx_mid_cursor *c) {
  if (!item_ok(c, c->item)) return -1;
  uint32_t next = uint32_t(c->item) + item_at(c)[1] + 2;
  if (!item_ok(c, next)) return -1;
  c->item = uint16_t(next);
  return 0;
}

int vlx_mid_item_find(struct vlx_mid_cursor *c, uint8_t tag) {
  struct vlx_mid_cursor w = *c;
  if (vlx_mid_item_first(&w) != 0) return -1;
  do {
    if (item_at(&w)[0] == tag) {
      *c = w;
      return 0;
    }
  } while (vlx_mid_item_next(&w) == 0);
  return -1;
}

int vlx_mid_item_tag(const struct vlx_mid_cursor *c, uint8_t *tag) {
  if (!item_ok(c, c->item)) return -1;
  *tag = item_at(c)[0];
  return 0;
}

int vlx_mid_item_u8(const struct vlx_mid_cursor *c, uint8_t *value) {
  if (!item_ok(c, c->item)) return -1;
  *value = item_at(c)[2];
  return 0;
}

int vlx_mid_item_bool(const struct vlx_mid_cursor *c, int *value) {
  if (!item_ok(c, c->item)) return -1;
  *value = item_at(c)[2] != 0;
  return 0;
}

int vlx_mid_item_u16(const struct vlx_mid_cursor *c, uint16_t *value) {
  if (!item_ok(c, c->item)) return -1;
  const uint8_t *p = item_at(c);
  *value = p[1] < 2 ? p[2] : get16(p + 2);
  return 0;
}

int vlx_mid_item_u32(const struct vlx_mid_cursor *c, uint32_t *value) {
  if (!item_ok(c, c->item)) return -1;
  const uint8_t *p = item_at(c);
  if (p[1] > 3)
    *value = uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 24;
  else if (p[1] < 2)
    *value = p[2];
  else
    *value = get16(p + 2);
  return 0;
}

int vlx_mid_item_bytes(const struct vlx_mid_cursor *c, uint8_t *buf, size_t size, size_t *len) {
  if (!item_ok(c, c->item)) return -1;
  const uint8_t *p = item_at(c);
  if (len) *len = p[1];
  if (!buf || size < p[1]) return -1;
  kvlx_memcpy(buf, p + 2, p[1]);
  return p[1];
}

int vlx_mid_item_string(const struct vlx_mid_cursor *c, char *buf, size_t size) {
  if (!buf || size == 0 || !item_ok(c, c->item)) return -1;
  const uint8_t *p = item_at(c);
  size_t n = p[1] < size - 1 ? p[1] : size - 1;
  kvlx_memcpy(buf, p + 2, n);
  buf[n] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------
// Writers.

void vlx_mid_buffer_reset(struct vlx_mid_record *rec) {
  rec->length = 0;
  kvlx_memset(rec->data, 0xFF, kData);
}

int vlx_mid_section_open(struct vlx_mid_cursor *c, uint8_t id) {
  struct vlx_mid_record *rec = c->rec;
  if (rec->length > 1017) return -1;
  c->section = rec->length;
  c->item = 0;
  rec->data[c->section] = VLX_MID_SECTION_TAG;
  rec->data[c->section + 1] = id;
  put16(rec->data + c->section + 2, 0);
  rec->length = uint16_t(rec->length + 4);
  return 0;
}

int vlx_mid_add_u8(struct vlx_mid_cursor *c, uint8_t tag, uint8_t value) {
  if (c->rec->length > 1021) return -1;
  return add_item(c, tag, &value, 1);
}

int vlx_mid_add_flag(struct vlx_mid_cursor *c, uint8_t tag, int value) {
  if (c->rec->length > 1021) return -1;
  uint8_t b = value ? 1 : 0;
  return add_item(c, tag, &b, 1);
}

int vlx_mid_add_u16(struct vlx_mid_cursor *c, uint8_t tag, uint16_t value) {
  if (c->rec->length > 1020) return -1;
  uint8_t b[2];
  put16(b, value);
  return add_item(c, tag, b, 2);
}

int vlx_mid_add_u32(struct vlx_mid_cursor *c, uint8_t tag, uint32_t value) {
  if (c->rec->length > 1018) return -1;
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return add_item(c, tag, b, 4);
}

int vlx_mid_add_string(struct vlx_mid_cursor *c, uint8_t tag, const char *s) {
  if (!s) return -1;
  return add_item(c, tag, reinterpret_cast<const uint8_t *>(s), uint32_t(kvlx_strlen(s)));
}

int vlx_mid_add_bytes(struct vlx_mid_cursor *c, uint8_t tag, const uint8_t *bytes, size_t n) {
  if (!bytes && n) return -1;
  if (n > 255) return -1;
  return add_item(c, tag, bytes, uint32_t(n));
}

int vlx_mid_item_copy(struct vlx_mid_cursor *c, const struct vlx_mid_cursor *from) {
  if (!item_ok(from, from->item)) return -1;
  const uint8_t *p = item_at(from);
  uint8_t value[255];
  kvlx_memcpy(value, p + 2, p[1]);  // the source may be the record being built
  return add_item(c, p[0], value, p[1]);
}

int vlx_mid_section_close(struct vlx_mid_cursor *c) {
  struct vlx_mid_record *rec = c->rec;
  // The CRC must fit in the data area too.
  if (uint32_t(rec->length) + 2 > kData) return -1;
  uint16_t L = section_len(rec, c->section);
  uint8_t crc[2];
  put16(crc, vlx_crc16_ccitt(rec->data + c->section + 4, L));
  append(c, crc, 2);
  return 0;
}

int vlx_mid_add_terminator(struct vlx_mid_cursor *c) {
  struct vlx_mid_record *rec = c->rec;
  if (rec->length >= kData) return -1;
  rec->data[rec->length] = 0;
  rec->length = uint16_t(rec->length + 1);
  return 0;
}

// ---------------------------------------------------------------------------
// EEPROM access.

namespace {
uint8_t eeprom_device(uint8_t device, uint32_t at) { return uint8_t(device + 2 * ((at >> 8) & 0x7F)); }
}  // namespace

int kelvane_eeprom_read_bytes(struct vortel_channel *ch, uint8_t device, uint32_t offset, uint8_t *buf,
                              uint32_t count) {
  if (offset > VLX_EEPROM_BYTES) return -1;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = offset + i;
    // A byte past the EEPROM would come from the next device on the bus: the
    // read ends there as failed, with the bytes before it in place.
    if (at >= VLX_EEPROM_BYTES) return -1;
    int rc = kelvane_i2c_read_reg_unlocked(ch, eeprom_device(device, at), uint8_t(at & 0xFF), &buf[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int kelvane_eeprom_write_bytes(struct vortel_channel *ch, uint8_t device, uint32_t offset, const uint8_t *data,
                               uint32_t count) {
  // A write never reaches another device on the bus.
  if (offset > VLX_EEPROM_BYTES || count == 0 || count > VLX_EEPROM_BYTES - offset) return -1;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = offset + i;
    int rc = kelvane_i2c_write_reg_unlocked(ch, eeprom_device(device, at), uint8_t(at & 0xFF), data[i]);
    if (rc != 0) return rc;
    kvlx_udelay(5000);  // the EEPROM's write cycle
  }
  return 0;
}

void kelvane_eeprom_write_protect(struct vortel_channel *ch, int closed) {
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, KELVANE_REG_EEPROM_WP, closed ? 1u : 0u);
}

int kelvane_eeprom_write_protect_state(struct vortel_channel *ch) {
  return (kelvane_csr_read(&kelvane_channel_device(ch)->csr, KELVANE_REG_EEPROM_WP) >> 31) & 1;
}

int kelvane_mid_eeprom_read(struct vortel_channel *ch, uint8_t device, uint8_t *buf, uint32_t offset,
                            uint32_t count) {
  if (device == 0) return -14;
  if (kelvane_i2c_bus_acquire(ch) != 0) return -14;
  int rc = kelvane_eeprom_read_bytes(ch, device, offset, buf, count);
  kelvane_i2c_bus_release(ch);
  return rc;
}

int kelvane_mid_eeprom_write(struct vortel_channel *ch, uint8_t device, const uint8_t *data, uint32_t offset,
                             uint32_t count) {
  if (kelvane_i2c_bus_acquire(ch) != 0) return -14;
  int rc;
  kelvane_eeprom_write_protect(ch, KELVANE_EEPROM_WP_OPEN);
  if (kelvane_eeprom_write_protect_state(ch) != 0) {
    rc = -1;  // the protection is left open
  } else {
    rc = kelvane_eeprom_write_bytes(ch, device, offset, data, count);
    uint8_t first = 0;
    kelvane_eeprom_read_bytes(ch, device, offset, &first, 1);
    kelvane_eeprom_write_protect(ch, KELVANE_EEPROM_WP_CLOSED);
    if (rc == 0 && kelvane_eeprom_write_protect_state(ch) != 1) rc = -2;
  }
  kelvane_i2c_bus_release(ch);
  return rc;
}

// ---------------------------------------------------------------------------
// Fetch and write of a whole record.

int vlx_mid_fetch(struct vortel_channel *ch, const struct vlx_mid_address *addr, struct vlx_mid_record *rec) {
  if (addr->kind == VLX_MID_KIND_EEPROM) {
    // Cutting the word to 8 bits would reach a different device.
    if (addr->device > 0xFFu) return -14;
    return kelvane_mid_eeprom_read(ch, uint8_t(addr->device), rec->data, 0, VLX_MID_DATA_BYTES);
  }
  if (addr->node.len == 0) return -14;
  int n = kelvane_pmp_mid_read(ch, addr, rec->data, VLX_MID_DATA_BYTES);
  if (n == -16) return -16;  // the device lock's holder has the link
  return n < int(VLX_MID_DATA_BYTES) ? -5 : 0;
}

namespace {
struct vlx_mid_cache *cache_of(struct vortel_channel *ch) {
  return &kelvane_master_device(kelvane_channel_device(ch))->mid_cache;
}
bool is_primary(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  return kelvane_master_device(dev) == dev;
}
void free_entries(struct vlx_mid_cache *cache) {
  struct vlx_mid_cache_entry *e = cache->head;
  cache->head = cache->tail = nullptr;
  while (e) {
    struct vlx_mid_cache_entry *next = e->next;
    kvlx_free(e, sizeof(*e));
    e = next;
  }
}
}  // namespace

void vlx_mid_cache_init(struct vortel_channel *ch) {
  if (!is_primary(ch)) return;
  struct vlx_mid_cache *cache = cache_of(ch);
  vortel_rwsem_init(&cache->lock, "MID Cache List Lock");
  cache->head = cache->tail = nullptr;
  cache->ready = 1;
}

void vlx_mid_cache_flush(struct vortel_channel *ch) {
  // Any pipeline may have rewritten a record of the card: the card's one
  // cache is flushed whichever pipeline asks.
  struct vlx_mid_cache *cache = cache_of(ch);
  if (!cache->ready) return;
  vortel_rwsem_down_write(&cache->lock);
  free_entries(cache);
  vortel_rwsem_up_write(&cache->lock);
}

void vlx_mid_cache_destroy(struct vortel_channel *ch) {
  if (!is_primary(ch)) return;
  struct vlx_mid_cache *cache = cache_of(ch);
  if (!cache->ready) return;
  vlx_mid_cache_flush(ch);
  vortel_rwsem_delete(&cache->lock);
  cache->ready = 0;
}

namespace {
// A fetched record joins the cache, converted first when it is in the older
// layout; -12 (entry freed) when the conversion runs out of memory: no
// half-built record is kept, the next lookup tries again.
int store_locked(struct vortel_channel *pch, struct vlx_mid_cache *cache, struct vlx_mid_cache_entry *e) {
  if (e->rec.data[0] == 0 || e->rec.data[0] == 1) {
    const int rc = vlx_mid_convert(pch, &e->rec, &e->addr);
    if (rc == -12) {
      kvlx_free(e, sizeof(*e));
      return -12;
    }
    if (rc == 0) e->converted = 1;
  }
  if (cache->tail)
    cache->tail->next = e;
  else
    cache->head = e;
  cache->tail = e;
  return 0;
}

// The lookup proper. With `out`, the record is copied before the lock is
// released: a flush or a write may free the entry right after.
int lookup(struct vortel_channel *ch, const struct vlx_mid_address *addr, struct vlx_mid_cache_entry **entry,
           struct vlx_mid_record *out) {
  struct vortel_nand_device *primary = kelvane_master_device(kelvane_channel_device(ch));
  struct vortel_channel *pch = &primary->channel;
  struct vlx_mid_cache *cache = &primary->mid_cache;
  if (!cache->ready) return 1;
  vortel_rwsem_down_write(&cache->lock);
  for (struct vlx_mid_cache_entry *e = cache->head; e; e = e->next) {
    if (vlx_mid_address_equal(&e->addr, addr)) {
      if (entry) *entry = e;
      if (out) kvlx_memcpy(out, &e->rec, sizeof(*out));
      vortel_rwsem_up_write(&cache->lock);
      return 0;
    }
  }
  if (kvlx_atomic_read(&primary->lock_count) != 0) {
    vortel_rwsem_up_write(&cache->lock);
    kvlx_print("<6>vlxinf Cannot read non-cached MID in lock mode.\n");
    return -22;
  }
  auto *e = static_cast<struct vlx_mid_cache_entry *>(kvlx_malloc(sizeof(struct vlx_mid_cache_entry)));
  if (!e) {
    vortel_rwsem_up_write(&cache->lock);
    return 1;
  }
  kvlx_memset(e, 0, sizeof(*e));
  e->addr = *addr;
  const int fetched = vlx_mid_fetch(pch, addr, &e->rec);
  if (fetched != 0) {
    kvlx_free(e, sizeof(*e));
    vortel_rwsem_up_write(&cache->lock);
    return fetched == -16 ? -16 : 1;
  }
  if (store_locked(pch, cache, e) != 0) {
    vortel_rwsem_up_write(&cache->lock);
    return 1;
  }
  if (entry) *entry = e;
  if (out) kvlx_memcpy(out, &e->rec, sizeof(*out));
  vortel_rwsem_up_write(&cache->lock);
  return 0;
}
}  // namespace

int vlx_mid_cache_store(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                        const struct vlx_mid_record *rec) {
  struct vortel_nand_device *primary = kelvane_master_device(kelvane_channel_device(ch));
  struct vlx_mid_cache *cache = &primary->mid_cache;
  if (!cache->ready) return -22;
  auto *e = static_cast<struct vlx_mid_cache_entry *>(kvlx_malloc(sizeof(struct vlx_mid_cache_entry)));
  if (!e) return -12;
  kvlx_memset(e, 0, sizeof(*e));
  e->addr = *addr;
  kvlx_memcpy(&e->rec, rec, sizeof(e->rec));
  vortel_rwsem_down_write(&cache->lock);
  const int rc = store_locked(&primary->channel, cache, e);
  vortel_rwsem_up_write(&cache->lock);
  return rc;
}

int vlx_mid_cache_lookup(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                         struct vlx_mid_cache_entry **entry) {
  return lookup(ch, addr, entry, nullptr);
}

int vlx_mid_read_record(struct vortel_channel *ch, const struct vlx_mid_address *addr, struct vlx_mid_record *out) {
  const int rc = lookup(ch, addr, nullptr, out);
  return rc == -16 ? -16 : rc != 0 ? -14 : 0;  // -16: the device lock's holder has the link
}

namespace {
// Forgets the cached record of an address (after it was rewritten).
void cache_drop(struct vortel_channel *ch, const struct vlx_mid_address *addr) {
  struct vlx_mid_cache *cache = cache_of(ch);
  if (!cache->ready) return;
  vortel_rwsem_down_write(&cache->lock);
  struct vlx_mid_cache_entry *prev = nullptr;
  for (struct vlx_mid_cache_entry *e = cache->head; e; prev = e, e = e->next) {
    if (!vlx_mid_address_equal(&e->addr, addr)) continue;
    if (prev)
      prev->next = e->next;
    else
      cache->head = e->next;
    if (cache->tail == e) cache->tail = prev;
    kvlx_free(e, sizeof(*e));
    break;
  }
  vortel_rwsem_up_write(&cache->lock);
}
}  // namespace

int vlx_mid_write_record(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                         const struct vlx_mid_record *rec) {
  if (rec->length > VLX_MID_DATA_BYTES) return -22;
  int rc;
  if (addr->kind == VLX_MID_KIND_EEPROM) {
    if (addr->device > 0xFFu) return -14;  // as for the fetch
    rc = kelvane_mid_eeprom_write(ch, uint8_t(addr->device), rec->data, 0, rec->length);
  } else {
    int n = kelvane_pmp_mid_write(ch, addr, rec->data, rec->length);
    rc = n == -16 ? -16 : n < int(rec->length) ? -5 : 0;
  }
  if (rc == 0) cache_drop(ch, addr);
  return rc;
}
