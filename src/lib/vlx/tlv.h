// The manufacturing-information record codec. A card keeps its board and
// product identity as a 1024-byte area of checksummed records, each made of
// type-length-value entries:
//
//   record: u8 format (2), u8 type, u16 length L (entries + 2), entries,
//           u16 CRC-16 over the entries
//   entry:  u8 type, u8 value length n, n value bytes
//
// Multi-byte fields are little-endian. Readers walk a 1024-byte area that
// begins at its first record; every position is checked in int arithmetic
// against the area's end, so a length taken from the card can never move a
// cursor outside the area. Writers build records into an info_buffer_t.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLV_AREA_BYTES 1024
#define TLV_FORMAT 2
#define TLV_RECORD_HEADER 4
#define TLV_CHECK_BYTES 2

typedef struct info_buffer_t {
  uint16_t used;  // data bytes written so far
  uint8_t data[TLV_AREA_BYTES];
} info_buffer_t;

typedef struct info_cursor_t {
  uint16_t record;  // from the start of the area
  uint16_t entry;   // from the first entry byte of the current record
  const uint8_t *area;
} info_cursor_t;

// CRC-16 with polynomial 0x1021, start 0xFFFF, most significant bit first,
// no final inversion.
uint16_t info_crc16(const uint8_t *bytes, uint16_t count);

// ---- Reading ----------------------------------------------------------
void tlv_cursor_init(const uint8_t *area, info_cursor_t *cursor);
// Whether a whole record (header, entries and check) lies inside the area
// at `offset` and its check matches.
int tlv_record_valid(const uint8_t *area, int offset);
const uint8_t *tlv_first_record(const uint8_t *area, info_cursor_t *cursor);
// The record after the current one, or null with the cursor left on the
// current record (its entry offset 0).
const uint8_t *tlv_next_record(info_cursor_t *cursor);
// The first valid record of `type`; the walk stops at the first invalid one.
const uint8_t *tlv_find_record(const uint8_t *area, uint8_t type, info_cursor_t *cursor);
uint8_t tlv_record_type(const uint8_t *record);

// Entries of the cursor's record; an entry is returned only when its value
// ends before the record's check bytes.
const uint8_t *tlv_first_entry(info_cursor_t *cursor);
const uint8_t *tlv_next_entry(info_cursor_t *cursor);
const uint8_t *tlv_find_entry(info_cursor_t *cursor, uint8_t type);
uint8_t tlv_entry_type(const uint8_t *entry);
uint8_t tlv_entry_u8(const uint8_t *entry);
int tlv_entry_flag(const uint8_t *entry);
// 32 bits when n > 3, 16 when n is 2 or 3, 8 when n is 1, 0 for no value.
uint32_t tlv_entry_uint(const uint8_t *entry);
uint16_t tlv_entry_u16(const uint8_t *entry);
// Copies at most dst_size - 1 value bytes and a NUL; returns dst.
char *tlv_entry_string(const uint8_t *entry, char *dst, size_t dst_size);
// Copies the n value bytes and returns n; 0 and nothing copied when they do
// not fit.
size_t tlv_entry_copy(const uint8_t *entry, void *dst, size_t dst_size);

// ---- Writing ----------------------------------------------------------
// Each add returns 0, or -1 with nothing written when the entry and the
// record's check would not both fit in the area.
void tlv_buffer_init(info_buffer_t *buf);
uint8_t *tlv_begin_record(info_buffer_t *buf, uint8_t type);
int tlv_add_entry(uint8_t *record, info_buffer_t *buf, const uint8_t *entry);
int tlv_add_bytes(uint8_t *record, info_buffer_t *buf, uint8_t type, const void *bytes, size_t n);
int tlv_add_string(uint8_t *record, info_buffer_t *buf, uint8_t type, const char *text);
int tlv_add_u32(uint8_t *record, info_buffer_t *buf, uint8_t type, uint32_t value);
int tlv_add_u16(uint8_t *record, info_buffer_t *buf, uint8_t type, uint16_t value);
int tlv_add_u8(uint8_t *record, info_buffer_t *buf, uint8_t type, uint8_t value);
int tlv_add_end(info_buffer_t *buf);
// Appends the check over the record's entries; -1 when it does not fit.
int tlv_close_record(info_buffer_t *buf, uint8_t *record);

#ifdef __cplusplus
}
#endif
