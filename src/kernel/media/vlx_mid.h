// Manufacturing information ("MID"): record addresses, the sectioned record
// format with its readers and writers, the per-card cache, and the reading
// and writing of the stored bytes (I2C EEPROMs on the card's own bus, or a
// node of the management-processor link).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/kelvane_regs.h"

#include "platform/kvlx_lock.h"

struct vortel_channel;

// Where a record lives (16 bytes; the head of the MIDPROM control requests'
// argument).
struct vlx_mid_address {
  union {
    uint32_t device;  // kind 0: the EEPROM's 8-bit I2C device address
    struct {
      uint8_t len;       // number of path bytes (0-8)
      uint8_t path[8];   // the node's address on the management-processor link
      uint8_t selector;  // which record of that node
      uint8_t reserved[2];
    } node;
  };
  uint32_t kind;  // 0: EEPROM on the card's bus; else a record held by a link node
};
static_assert(sizeof(struct vlx_mid_address) == 16, "MID address");

#define VLX_MID_KIND_EEPROM 0u
#define VLX_MID_EEPROM_MAIN 0xA0u
#define VLX_MID_EEPROM_ADAPTER_A 0xA8u
#define VLX_MID_EEPROM_ADAPTER_B 0xB0u

int vlx_mid_address_equal(const struct vlx_mid_address *a, const struct vlx_mid_address *b);
// <0, 0, >0: kind, then the device address (kind 0) or path and selector.
int vlx_mid_address_compare(const struct vlx_mid_address *a, const struct vlx_mid_address *b);

#define VLX_MID_DATA_BYTES 1024u

struct vlx_mid_record {  // 1032 bytes, the buffer of the control requests
  uint16_t length;       // data bytes in use while a record is built
  uint8_t reserved[6];
  uint8_t data[VLX_MID_DATA_BYTES];
};
static_assert(sizeof(struct vlx_mid_record) == 1032, "MID record");

// Section ids.
enum {
  VLX_MID_SECTION_PRODUCT = 1,
  VLX_MID_SECTION_BOARD = 2,
  VLX_MID_SECTION_CONTROLLER = 3,
  VLX_MID_SECTION_POWER = 4,
  VLX_MID_SECTION_NAND = 5,
};
#define VLX_MID_SECTION_TAG 2u

// A position in a record: the current section and item (item offset counted
// from the first item byte of the section).
struct vlx_mid_cursor {
  struct vlx_mid_record *rec;
  uint16_t section;
  uint16_t item;
};

// Readers. The section and item walkers return 0 with the cursor on what
// they found, -1 for none (the cursor then stays where it was, except that
// section_first always moves it to data offset 0).
void vlx_mid_cursor_init(struct vlx_mid_cursor *c, struct vlx_mid_record *rec);
int vlx_mid_section_valid(const struct vlx_mid_record *rec, uint32_t offset);
int vlx_mid_section_first(struct vlx_mid_cursor *c);
int vlx_mid_section_next(struct vlx_mid_cursor *c);
int vlx_mid_section_find(struct vlx_mid_cursor *c, uint8_t id);
uint8_t vlx_mid_section_id(const struct vlx_mid_cursor *c);
int vlx_mid_item_first(struct vlx_mid_cursor *c);
int vlx_mid_item_next(struct vlx_mid_cursor *c);
int vlx_mid_item_find(struct vlx_mid_cursor *c, uint8_t tag);
// Item readers: 0, or -1 when the cursor is on no item (or, for bytes, when
// the caller's buffer is too small).
int vlx_mid_item_tag(const struct vlx_mid_cursor *c, uint8_t *tag);
int vlx_mid_item_u8(const struct vlx_mid_cursor *c, uint8_t *value);
int vlx_mid_item_bool(const struct vlx_mid_cursor *c, int *value);
int vlx_mid_item_u16(const struct vlx_mid_cursor *c, uint16_t *value);
int vlx_mid_item_u32(const struct vlx_mid_cursor *c, uint32_t *value);
// Copies the value when `size` holds it; returns its length or -1.
int vlx_mid_item_bytes(const struct vlx_mid_cursor *c, uint8_t *buf, size_t size, size_t *len);
// Copies up to size - 1 bytes and terminates; -1 without an item or buffer.
int vlx_mid_item_string(const struct vlx_mid_cursor *c, char *buf, size_t size);

// Writers: a cursor over a record being built; the section offset is that
// of the open section. 0, or -1 when refused (nothing written then).
void vlx_mid_buffer_reset(struct vlx_mid_record *rec);
int vlx_mid_section_open(struct vlx_mid_cursor *c, uint8_t id);
int vlx_mid_add_u8(struct vlx_mid_cursor *c, uint8_t tag, uint8_t value);
int vlx_mid_add_flag(struct vlx_mid_cursor *c, uint8_t tag, int value);
int vlx_mid_add_u16(struct vlx_mid_cursor *c, uint8_t tag, uint16_t value);
int vlx_mid_add_u32(struct vlx_mid_cursor *c, uint8_t tag, uint32_t value);
int vlx_mid_add_string(struct vlx_mid_cursor *c, uint8_t tag, const char *s);
int vlx_mid_add_bytes(struct vlx_mid_cursor *c, uint8_t tag, const uint8_t *bytes, size_t n);
// Appends a copy of the item `from` is on.
int vlx_mid_item_copy(struct vlx_mid_cursor *c, const struct vlx_mid_cursor *from);
int vlx_mid_section_close(struct vlx_mid_cursor *c);
int vlx_mid_add_terminator(struct vlx_mid_cursor *c);

// The per-card cache, held by the card's primary pipeline.
struct vlx_mid_cache_entry {
  struct vlx_mid_cache_entry *next;
  struct vlx_mid_address addr;
  int converted;  // produced from a stored image
  struct vlx_mid_record rec;
};
struct vlx_mid_cache {
  struct vortel_rwsem lock;  // "MID Cache List Lock"
  struct vlx_mid_cache_entry *head;
  struct vlx_mid_cache_entry *tail;
  int ready;
};

// The card's MID cache functions take any pipeline of the card and work on
// its primary pipeline's cache; init and destroy act only when given the
// primary pipeline, flush acts whichever pipeline it is given.
void vlx_mid_cache_init(struct vortel_channel *ch);
void vlx_mid_cache_flush(struct vortel_channel *ch);
void vlx_mid_cache_destroy(struct vortel_channel *ch);
// 0 with the entry; -22 in lock mode for an address not cached; -16 when
// the lock was taken while the fetch waited for the link; 1 when the
// record cannot be loaded. The entry lives only until the next flush or
// write of its address: a caller that keeps reading it must hold off both.
int vlx_mid_cache_lookup(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                         struct vlx_mid_cache_entry **entry);
// Adds a record read from the address's home as a lookup's fetch leaves it
// (converted first when in the older layout); 0, -12 when out of memory,
// -22 when the card has no cache. The address must not be cached yet.
int vlx_mid_cache_store(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                        const struct vlx_mid_record *rec);
// Copies the whole record of the address (under the cache lock); -14 when
// the lookup fails, -16 when the device lock's holder had the link.
int vlx_mid_read_record(struct vortel_channel *ch, const struct vlx_mid_address *addr, struct vlx_mid_record *out);
// Writes the record's first `length` data bytes to its home; -22 when the
// length exceeds the data area. A successful write drops the address's
// cached record, so the next read loads what was written.
int vlx_mid_write_record(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                         const struct vlx_mid_record *rec);
// Reads the 1024 stored bytes into the record's data area. Both this and
// the write give -14 for an EEPROM device word above 0xFF.
int vlx_mid_fetch(struct vortel_channel *ch, const struct vlx_mid_address *addr, struct vlx_mid_record *rec);

// The older stored layout's converter: media/vlx_mid_convert.h.
int vlx_mid_convert(struct vortel_channel *ch, struct vlx_mid_record *rec, const struct vlx_mid_address *addr);

// EEPROM access on the card's I2C bus. Each EEPROM spans four device
// addresses of 256 bytes each (device, device + 2, device + 4, device + 6).
#define VLX_EEPROM_BYTES 1024u
enum { KELVANE_EEPROM_WP_OPEN = 0, KELVANE_EEPROM_WP_CLOSED = 1 };
// Both: -1 when the offset is above 1024 or, for a write, count is 0; else
// the first failing byte's result. No byte ever reaches another device: a
// write whose range leaves the EEPROM (offset + count above 1024) is refused
// before any bus traffic; a read reads the bytes inside the EEPROM and then
// ends with -1 at the first byte past it. The bus is held by the caller.
int kelvane_eeprom_read_bytes(struct vortel_channel *ch, uint8_t device, uint32_t offset, uint8_t *buf,
                              uint32_t count);
int kelvane_eeprom_write_bytes(struct vortel_channel *ch, uint8_t device, uint32_t offset, const uint8_t *data,
                               uint32_t count);
void kelvane_eeprom_write_protect(struct vortel_channel *ch, int closed);
int kelvane_eeprom_write_protect_state(struct vortel_channel *ch);
// Take the bus themselves: -14 for device 0 or when the bus cannot be had.
int kelvane_mid_eeprom_read(struct vortel_channel *ch, uint8_t device, uint8_t *buf, uint32_t offset,
                            uint32_t count);
// -1 when the protection does not open, -2 when it does not close again
// after a good write.
int kelvane_mid_eeprom_write(struct vortel_channel *ch, uint8_t device, const uint8_t *data, uint32_t offset,
                             uint32_t count);
