// The manufacturing-information record codec: records built with its own
// writers are read back by its cursors, and damaged or oversize records are
// refused. Areas live in exactly 1024-byte heap blocks, so a read past the
// area's end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vlx/tlv.h"

namespace {

// A copy of a buffer's area in a block of exactly the area's size.
std::unique_ptr<uint8_t[]> area_of(const info_buffer_t &buf) {
  std::unique_ptr<uint8_t[]> a(new uint8_t[TLV_AREA_BYTES]);
  std::memcpy(a.get(), buf.data, TLV_AREA_BYTES);
  return a;
}

struct entry_spec {
  uint8_t type;
  std::vector<uint8_t> value;
};

// Appends one closed record of `type` with the given entries.
void add_record(info_buffer_t *buf, uint8_t type, const std::vector<entry_spec> &entries) {
  uint8_t *r = tlv_begin_record(buf, type);
  ASSERT_NE(r, nullptr);
  for (const auto &e : entries) ASSERT_EQ(tlv_add_bytes(r, buf, e.type, e.value.data(), e.value.size()), 0);
  ASSERT_EQ(tlv_close_record(buf, r), 0);
}

std::vector<uint8_t> record_types(const uint8_t *area) {
  std::vector<uint8_t> types;
  info_cursor_t c;
  for (const uint8_t *r = tlv_first_record(area, &c); r; r = tlv_next_record(&c)) types.push_back(tlv_record_type(r));
  return types;
}

TEST(InfoCrc, KnownChecks) {
  const struct {
    std::string bytes;
    uint16_t crc;
  } cases[] = {{"abc", 0x514A}, {"123456789", 0x29B1}, {"", 0xFFFF}};
  for (const auto &c : cases)
    EXPECT_EQ(info_crc16(reinterpret_cast<const uint8_t *>(c.bytes.data()), uint16_t(c.bytes.size())), c.crc)
        << c.bytes;
}

TEST(TlvRecords, WalkFindAndDamage) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  auto blank = area_of(buf);
  info_cursor_t c;
  EXPECT_EQ(tlv_first_record(blank.get(), &c), nullptr);

  add_record(&buf, 1, {{1, {'b', 'o', 'a', 'r', 'd'}}});
  add_record(&buf, 2, {{4, {7}}, {5, {1, 2}}});
  add_record(&buf, 3, {});
  auto area = area_of(buf);
  EXPECT_EQ(record_types(area.get()), (std::vector<uint8_t>{1, 2, 3}));
  const uint8_t *found = tlv_find_record(area.get(), 3, &c);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found - area.get(), c.record);
  EXPECT_EQ(tlv_find_record(area.get(), 9, &c), nullptr);

  // A failed step leaves the cursor on the last valid record.
  tlv_first_record(area.get(), &c);
  tlv_next_record(&c);
  const uint16_t last_valid = tlv_next_record(&c) - area.get();
  EXPECT_EQ(tlv_next_record(&c), nullptr);
  EXPECT_EQ(c.record, last_valid);
  EXPECT_EQ(c.entry, 0);

  // A changed entry byte breaks the check of the second record: it and the
  // third are hidden.
  const size_t second = 4 + 2 + 5 + 2;
  area[second + 4 + 2] ^= 0x01;
  EXPECT_EQ(record_types(area.get()), (std::vector<uint8_t>{1}));
  EXPECT_EQ(tlv_find_record(area.get(), 3, &c), nullptr);
}

TEST(TlvRecords, EmptyRecordIsValidWithoutEntries) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  add_record(&buf, 7, {});
  EXPECT_EQ(buf.used, 6);
  auto area = area_of(buf);
  info_cursor_t c;
  ASSERT_NE(tlv_first_record(area.get(), &c), nullptr);
  EXPECT_EQ(area[2] | area[3] << 8, 2);
  EXPECT_EQ(tlv_first_entry(&c), nullptr);
  EXPECT_EQ(tlv_find_entry(&c, 0), nullptr);
}

// Hand-made records with a correct check over whatever length they claim.
std::unique_ptr<uint8_t[]> raw_record(int offset, int length, const std::vector<uint8_t> &entries) {
  std::unique_ptr<uint8_t[]> a(new uint8_t[TLV_AREA_BYTES]);
  std::memset(a.get(), 0xFF, TLV_AREA_BYTES);
  a[offset] = 2;
  a[offset + 1] = 1;
  a[offset + 2] = uint8_t(length);
  a[offset + 3] = uint8_t(length >> 8);
  const int room = TLV_AREA_BYTES - offset - 4;
  if (!entries.empty()) std::memcpy(a.get() + offset + 4, entries.data(), std::min<size_t>(entries.size(), size_t(room)));
  if (length >= 2 && offset + 4 + length <= TLV_AREA_BYTES) {
    uint16_t crc = info_crc16(a.get() + offset + 4, uint16_t(length - 2));
    a[offset + 4 + length - 2] = uint8_t(crc);
    a[offset + 4 + length - 1] = uint8_t(crc >> 8);
  }
  return a;
}

TEST(TlvRecords, LengthsOutsideTheAreaAreRefused) {
  const struct {
    const char *what;
    int offset, length;
    bool valid;
  } cases[] = {
      {"fills the area exactly", 0, TLV_AREA_BYTES - 4, true},
      {"one byte past the end", 0, TLV_AREA_BYTES - 3, false},
      {"16-bit wrap of the length", 0, 0xFFFF, false},
      {"length 1", 0, 1, false},
      {"length 0", 0, 0, false},
      {"header at the very end", TLV_AREA_BYTES - 4, 2, false},
      {"header cut by the end", TLV_AREA_BYTES - 2, 2, false},
  };
  for (const auto &c : cases) {
    auto a = raw_record(c.offset < TLV_AREA_BYTES - 4 ? c.offset : 0, c.length, {});
    if (c.offset >= TLV_AREA_BYTES - 4) {
      std::memset(a.get(), 0xFF, TLV_AREA_BYTES);
      a[c.offset] = 2;
      a[c.offset + 1] = 1;
    }
    EXPECT_EQ(tlv_record_valid(a.get(), c.offset) != 0, c.valid) << c.what;
  }
  // A valid record whose successor would start beyond the area.
  auto a = raw_record(0, TLV_AREA_BYTES - 4 - 2, {});
  info_cursor_t c;
  ASSERT_NE(tlv_first_record(a.get(), &c), nullptr);
  EXPECT_EQ(tlv_next_record(&c), nullptr);
  EXPECT_EQ(c.record, 0);
}

TEST(TlvEntries, EntriesEndBeforeTheCheck) {
  const struct {
    const char *what;
    std::vector<uint8_t> entries;
    int length;
    std::vector<uint8_t> types;
  } cases[] = {
      {"two whole entries", {1, 1, 9, 2, 0}, 5 + 2, {1, 2}},
      {"value runs into the check", {1, 1, 9, 2, 2, 0xAA}, 6 + 2, {1}},
      {"value reaches the last check byte", {1, 3, 9, 9}, 4 + 2, {}},
      {"length byte is the last entry byte", {1, 0, 3}, 3 + 2, {1}},
  };
  for (const auto &k : cases) {
    auto a = raw_record(0, k.length, k.entries);
    info_cursor_t c;
    ASSERT_NE(tlv_first_record(a.get(), &c), nullptr) << k.what;
    std::vector<uint8_t> types;
    for (const uint8_t *e = tlv_first_entry(&c); e; e = tlv_next_entry(&c)) types.push_back(tlv_entry_type(e));
    EXPECT_EQ(types, k.types) << k.what;
  }
}

TEST(TlvEntries, ValueReaders) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  add_record(&buf, 1,
             {{1, {0x11}},
              {2, {0x11, 0x22}},
              {3, {0x11, 0x22, 0x33}},
              {4, {0x11, 0x22, 0x33, 0x44}},
              {6, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
              {9, {}},
              {10, {'t', 'e', 'x', 't'}},
              {11, {0}}});
  auto area = area_of(buf);
  info_cursor_t c;
  ASSERT_NE(tlv_first_record(area.get(), &c), nullptr);
  const struct {
    uint8_t type;
    uint32_t uint;
    uint16_t u16;
    uint8_t u8;
  } cases[] = {
      {1, 0x11, 0x11, 0x11},           {2, 0x2211, 0x2211, 0x11}, {3, 0x2211, 0x2211, 0x11},
      {4, 0x44332211, 0x2211, 0x11}, {6, 0x44332211, 0x2211, 0x11}, {9, 0, 0, 0},
  };
  for (const auto &k : cases) {
    const uint8_t *e = tlv_find_entry(&c, k.type);
    ASSERT_NE(e, nullptr) << int(k.type);
    EXPECT_EQ(tlv_entry_uint(e), k.uint) << int(k.type);
    EXPECT_EQ(tlv_entry_u16(e), k.u16) << int(k.type);
    EXPECT_EQ(tlv_entry_u8(e), k.u8) << int(k.type);
  }
  EXPECT_TRUE(tlv_entry_flag(tlv_find_entry(&c, 1)));
  EXPECT_FALSE(tlv_entry_flag(tlv_find_entry(&c, 11)));

  const uint8_t *text = tlv_find_entry(&c, 10);
  ASSERT_NE(text, nullptr);
  const struct {
    size_t size;
    std::string out;
  } strings[] = {{1, ""}, {3, "te"}, {5, "text"}, {16, "text"}};
  for (const auto &s : strings) {
    std::vector<char> dst(s.size, 'X');
    EXPECT_EQ(tlv_entry_string(text, dst.data(), dst.size()), dst.data());
    EXPECT_EQ(std::string(dst.data()), s.out) << s.size;
  }
  uint8_t raw[4] = {0, 0, 0, 0};
  EXPECT_EQ(tlv_entry_copy(text, raw, 3), 0u);
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(tlv_entry_copy(text, raw, 4), 4u);
  EXPECT_EQ(std::memcmp(raw, "text", 4), 0);
}

TEST(TlvWriters, OversizeEntriesWriteNothing) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  uint8_t *r = tlv_begin_record(&buf, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[4], 0x55);
  std::vector<uint8_t> big(255, 0xA5);
  // Fill with 257-byte entries up to the last one that still leaves room
  // for the check.
  int added = 0;
  while (tlv_add_bytes(r, &buf, 2, big.data(), big.size()) == 0) added++;
  EXPECT_EQ(added, 3);
  const uint16_t used = buf.used;
  const std::vector<uint8_t> before(buf.data, buf.data + TLV_AREA_BYTES);
  // 4 + 3 * 257 = 775 used; 249 bytes left, of which 2 are for the check.
  std::vector<uint8_t> fits(245, 1), too_big(246, 1);
  EXPECT_EQ(tlv_add_bytes(r, &buf, 3, too_big.data(), too_big.size()), -1);
  EXPECT_EQ(tlv_add_u32(r, &buf, 3, 1), 0);
  EXPECT_EQ(tlv_add_bytes(r, &buf, 3, fits.data(), 245 - 6), 0);
  EXPECT_EQ(tlv_add_u8(r, &buf, 3, 1), -1);
  EXPECT_EQ(tlv_add_u16(r, &buf, 3, 1), -1);
  EXPECT_EQ(buf.used, 1022);
  ASSERT_EQ(tlv_close_record(&buf, r), 0);
  EXPECT_EQ(buf.used, TLV_AREA_BYTES);
  EXPECT_EQ(tlv_begin_record(&buf, 2), nullptr);
  EXPECT_EQ(tlv_add_end(&buf), -1);
  auto area = area_of(buf);
  EXPECT_EQ(record_types(area.get()), (std::vector<uint8_t>{1}));

  // A refused entry left the area as it was.
  info_buffer_t again;
  tlv_buffer_init(&again);
  r = tlv_begin_record(&again, 1);
  for (int i = 0; i < 3; i++) ASSERT_EQ(tlv_add_bytes(r, &again, 2, big.data(), big.size()), 0);
  EXPECT_EQ(tlv_add_bytes(r, &again, 3, too_big.data(), too_big.size()), -1);
  EXPECT_EQ(again.used, used);
  EXPECT_EQ(std::vector<uint8_t>(again.data, again.data + TLV_AREA_BYTES), before);
  // An entry longer than its one length byte can say is refused too.
  std::vector<uint8_t> huge(256, 1);
  EXPECT_EQ(tlv_add_bytes(r, &again, 3, huge.data(), huge.size()), -1);
  EXPECT_EQ(again.used, used);
}

TEST(TlvWriters, StringsEntriesAndEnd) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  uint8_t *r = tlv_begin_record(&buf, 4);
  ASSERT_EQ(tlv_add_string(r, &buf, 1, "serial"), 0);
  const uint8_t copied[] = {8, 2, 0x34, 0x12};
  ASSERT_EQ(tlv_add_entry(r, &buf, copied), 0);
  ASSERT_EQ(tlv_close_record(&buf, r), 0);
  ASSERT_EQ(tlv_add_end(&buf), 0);
  EXPECT_EQ(buf.data[buf.used - 1], 0);
  auto area = area_of(buf);
  info_cursor_t c;
  ASSERT_NE(tlv_find_record(area.get(), 4, &c), nullptr);
  char text[16];
  EXPECT_STREQ(tlv_entry_string(tlv_find_entry(&c, 1), text, sizeof text), "serial");
  EXPECT_EQ(tlv_entry_u16(tlv_find_entry(&c, 8)), 0x1234);
  EXPECT_EQ(record_types(area.get()), (std::vector<uint8_t>{4}));
}

}  // namespace
