// The manufacturing-information record codec (see tlv.h).
#include "vlx/tlv.h"

#include <cstring>

namespace {

int le16(const uint8_t *p) { return p[0] | (p[1] << 8); }

void put16(uint8_t *p, unsigned v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// The record length L at `offset`, or -1 when the header is not inside.
int record_length(const uint8_t *area, int offset) {
  if (offset < 0 || offset + TLV_RECORD_HEADER > TLV_AREA_BYTES) return -1;
  return le16(area + offset + 2);
}

// Offset of a record inside the buffer's area, or -1 when it is not there.
int record_offset(const info_buffer_t *buf, const uint8_t *record) {
  if (!record || record < buf->data || record >= buf->data + TLV_AREA_BYTES) return -1;
  return int(record - buf->data);
}

}  // namespace

extern "C" {

uint16_t info_crc16(const uint8_t *bytes, uint16_t count) {
  unsigned crc = 0xFFFF;
  for (unsigned i = 0; i < count; i++) {
    crc ^= unsigned(bytes[i]) << 8;
    for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  return uint16_t(crc);
}

void tlv_cursor_init(const uint8_t *area, info_cursor_t *cursor) {
  cursor->record = 0;
  cursor->entry = 0;
  cursor->area = area;
}

int tlv_record_valid(const uint8_t *area, int offset) {
  const int len = record_length(area, offset);
  if (len < TLV_CHECK_BYTES) return 0;
  if (area[offset] != TLV_FORMAT) return 0;
  if (offset + TLV_RECORD_HEADER + len > TLV_AREA_BYTES) return 0;
  const uint8_t *entries = area + offset + TLV_RECORD_HEADER;
  const int payload = len - TLV_CHECK_BYTES;
  return info_crc16(entries, uint16_t(payload)) == le16(entries + payload);
}

const uint8_t *tlv_first_record(const uint8_t *area, info_cursor_t *cursor) {
  tlv_cursor_init(area, cursor);
  return tlv_record_valid(area, 0) ? area : nullptr;
}

const uint8_t *tlv_next_record(info_cursor_t *cursor) {
  const int here = cursor->record;
  cursor->entry = 0;
  const int len = record_length(cursor->area, here);
  if (len < 0) return nullptr;
  const int next = here + TLV_RECORD_HEADER + len;
  if (!tlv_record_valid(cursor->area, next)) return nullptr;
  cursor->record = uint16_t(next);
  return cursor->area + next;
}

const uint8_t *tlv_find_record(const uint8_t *area, uint8_t type, info_cursor_t *cursor) {
  for (const uint8_t *r = tlv_first_record(area, cursor); r; r = tlv_next_record(cursor))
    if (tlv_record_type(r) == type) return r;
  return nullptr;
}

uint8_t tlv_record_type(const uint8_t *record) { return record[1]; }

namespace {

// The entry at `entry` of the cursor's record when it lies wholly before the
// check bytes; the record itself was validated by the walk that found it.
const uint8_t *entry_at(const info_cursor_t *cursor, int entry) {
  const int len = record_length(cursor->area, cursor->record);
  if (len < TLV_CHECK_BYTES) return nullptr;
  const int payload = len - TLV_CHECK_BYTES;
  if (cursor->record + TLV_RECORD_HEADER + len > TLV_AREA_BYTES) return nullptr;
  if (entry < 0 || entry + 2 > payload) return nullptr;
  const uint8_t *e = cursor->area + cursor->record + TLV_RECORD_HEADER + entry;
  if (entry + 2 + e[1] > payload) return nullptr;
  return e;
}

}  // namespace

const uint8_t *tlv_first_entry(info_cursor_t *cursor) {
  cursor->entry = 0;
  return entry_at(cursor, 0);
}

const uint8_t *tlv_next_entry(info_cursor_t *cursor) {
  const uint8_t *cur = entry_at(cursor, cursor->entry);
  if (!cur) return nullptr;
  const int next = cursor->entry + 2 + cur[1];
  const uint8_t *e = entry_at(cursor, next);
  if (e) cursor->entry = uint16_t(next);
  return e;
}

const uint8_t *tlv_find_entry(info_cursor_t *cursor, uint8_t type) {
  for (const uint8_t *e = tlv_first_entry(cursor); e; e = tlv_next_entry(cursor))
    if (tlv_entry_type(e) == type) return e;
  return nullptr;
}

uint8_t tlv_entry_type(const uint8_t *entry) { return entry[0]; }
uint8_t tlv_entry_u8(const uint8_t *entry) { return entry[1] ? entry[2] : 0; }
int tlv_entry_flag(const uint8_t *entry) { return tlv_entry_u8(entry) != 0; }

uint32_t tlv_entry_uint(const uint8_t *entry) {
  const uint8_t n = entry[1];
  const uint8_t *v = entry + 2;
  if (n > 3) return uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
  if (n >= 2) return uint32_t(le16(v));
  return n ? v[0] : 0;
}

uint16_t tlv_entry_u16(const uint8_t *entry) {
  const uint8_t n = entry[1];
  if (n >= 2) return uint16_t(le16(entry + 2));
  return n ? entry[2] : 0;
}

char *tlv_entry_string(const uint8_t *entry, char *dst, size_t dst_size) {
  if (!dst || dst_size == 0) return dst;
  size_t n = entry[1];
  if (n > dst_size - 1) n = dst_size - 1;
  std::memcpy(dst, entry + 2, n);
  dst[n] = '\0';
  return dst;
}

size_t tlv_entry_copy(const uint8_t *entry, void *dst, size_t dst_size) {
  const size_t n = entry[1];
  if (n > dst_size) return 0;
  std::memcpy(dst, entry + 2, n);
  return n;
}

void tlv_buffer_init(info_buffer_t *buf) {
  buf->used = 0;
  std::memset(buf->data, 0xFF, sizeof buf->data);
}

uint8_t *tlv_begin_record(info_buffer_t *buf, uint8_t type) {
  // Room for the header, the marker byte and the check.
  if (int(buf->used) + TLV_RECORD_HEADER + TLV_CHECK_BYTES > TLV_AREA_BYTES) return nullptr;
  uint8_t *r = buf->data + buf->used;
  r[0] = TLV_FORMAT;
  r[1] = type;
  put16(r + 2, 0);
  buf->used = uint16_t(buf->used + TLV_RECORD_HEADER);
  buf->data[buf->used] = 0x55;  // overwritten by the first entry
  return r;
}

int tlv_add_bytes(uint8_t *record, info_buffer_t *buf, uint8_t type, const void *bytes, size_t n) {
  const int at = record_offset(buf, record);
  if (at < 0 || n > 0xFF || (n && !bytes)) return -1;
  // The entry goes where the buffer's writing position is; it and the
  // record's check must both end inside the area.
  const int pos = buf->used;
  const int len = le16(record + 2);
  if (pos != at + TLV_RECORD_HEADER + len) return -1;
  if (pos + 2 + int(n) + TLV_CHECK_BYTES > TLV_AREA_BYTES) return -1;
  uint8_t *e = buf->data + pos;
  e[0] = type;
  e[1] = uint8_t(n);
  if (n) std::memcpy(e + 2, bytes, n);
  put16(record + 2, unsigned(len + 2 + int(n)));
  buf->used = uint16_t(pos + 2 + int(n));
  return 0;
}

int tlv_add_entry(uint8_t *record, info_buffer_t *buf, const uint8_t *entry) {
  if (!entry) return -1;
  return tlv_add_bytes(record, buf, entry[0], entry + 2, entry[1]);
}

int tlv_add_string(uint8_t *record, info_buffer_t *buf, uint8_t type, const char *text) {
  if (!text) return -1;
  return tlv_add_bytes(record, buf, type, text, std::strlen(text));
}

int tlv_add_u32(uint8_t *record, info_buffer_t *buf, uint8_t type, uint32_t value) {
  const uint8_t v[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return tlv_add_bytes(record, buf, type, v, 4);
}

int tlv_add_u16(uint8_t *record, info_buffer_t *buf, uint8_t type, uint16_t value) {
  const uint8_t v[2] = {uint8_t(value), uint8_t(value >> 8)};
  return tlv_add_bytes(record, buf, type, v, 2);
}

int tlv_add_u8(uint8_t *record, info_buffer_t *buf, uint8_t type, uint8_t value) {
  return tlv_add_bytes(record, buf, type, &value, 1);
}

int tlv_add_end(info_buffer_t *buf) {
  if (buf->used >= TLV_AREA_BYTES) return -1;
  buf->data[buf->used] = 0;
  buf->used = uint16_t(buf->used + 1);
  return 0;
}

int tlv_close_record(info_buffer_t *buf, uint8_t *record) {
  const int at = record_offset(buf, record);
  if (at < 0) return -1;
  const int len = le16(record + 2);
  const int pos = at + TLV_RECORD_HEADER + len;
  if (pos != buf->used || pos + TLV_CHECK_BYTES > TLV_AREA_BYTES) return -1;
  put16(buf->data + pos, info_crc16(record + TLV_RECORD_HEADER, uint16_t(len)));
  put16(record + 2, unsigned(len + TLV_CHECK_BYTES));
  buf->used = uint16_t(pos + TLV_CHECK_BYTES);
  return 0;
}

}  // extern "C"
