// Manufacturing-information records: the sectioned format, the cache and
// the EEPROM reads and writes over the card's I2C bus.
#include "media/tests/mid_sections.h"
#include "media/kelvane_pmp.h"
#include "media/vlx_mid.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "board_fixture.h"
#include "card/mid_gen.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_pipeline.h"
#include "vmk/linux_compat.h"

namespace {

using namespace card::mid;

vlx_mid_record record_of(const Image &img) {
  vlx_mid_record r{};
  memcpy(r.data, img.data(), img.size());
  return r;
}

using mediatest::section_ids;

// ---------------------------------------------------------------------------
// Format, without a card.

TEST(MidFormat, DecodesEverySectionOfAGeneratedRecord) {
  CardDescription d;
  d.min_driver_version = "3.2.14";
  d.board_class = 14;
  d.min_fan_rpm = 1800;
  d.sensor_address = 0x9A;
  d.external_power_override = true;
  d.aging_factor = 2000;
  d.eq_blob_1 = {1, 2, 3, 4, 5};
  vlx_mid_record r = record_of(encode(describe(d)));
  EXPECT_EQ(section_ids(r), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  char s[129];
  ASSERT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_PRODUCT), 0);
  ASSERT_EQ(vlx_mid_item_find(&c, 1), 0);
  ASSERT_EQ(vlx_mid_item_string(&c, s, sizeof s), 0);
  EXPECT_STREQ(s, d.product_name.c_str());
  ASSERT_EQ(vlx_mid_item_find(&c, 11), 0);
  ASSERT_EQ(vlx_mid_item_string(&c, s, sizeof s), 0);
  EXPECT_STREQ(s, "3.2.14");

  ASSERT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_BOARD), 0);
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  ASSERT_EQ(vlx_mid_item_find(&c, 3), 0);
  ASSERT_EQ(vlx_mid_item_u16(&c, &u16), 0);
  EXPECT_EQ(u16, 14);
  ASSERT_EQ(vlx_mid_item_find(&c, 11), 0);
  ASSERT_EQ(vlx_mid_item_u16(&c, &u16), 0);
  EXPECT_EQ(u16, 1800);

  ASSERT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_CONTROLLER), 0);
  ASSERT_EQ(vlx_mid_item_find(&c, 1), 0);
  ASSERT_EQ(vlx_mid_item_u32(&c, &u32), 0);
  EXPECT_EQ(u32, d.capacity_mb);
  ASSERT_EQ(vlx_mid_item_find(&c, 14), 0);
  uint8_t u8 = 0;
  ASSERT_EQ(vlx_mid_item_u8(&c, &u8), 0);
  EXPECT_EQ(u8, 0x9A);

  ASSERT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_POWER), 0);
  int flag = 0;
  ASSERT_EQ(vlx_mid_item_find(&c, 1), 0);
  ASSERT_EQ(vlx_mid_item_bool(&c, &flag), 0);
  EXPECT_EQ(flag, 1);

  ASSERT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_NAND), 0);
  ASSERT_EQ(vlx_mid_item_find(&c, 16), 0);
  ASSERT_EQ(vlx_mid_item_u16(&c, &u16), 0);
  EXPECT_EQ(u16, 2000);
  ASSERT_EQ(vlx_mid_item_find(&c, 7), 0);
  uint8_t blob[8];
  size_t len = 0;
  EXPECT_EQ(vlx_mid_item_bytes(&c, blob, 4, &len), -1) << "buffer too small";
  EXPECT_EQ(len, 5u);
  ASSERT_EQ(vlx_mid_item_bytes(&c, blob, sizeof blob, &len), 5);
  EXPECT_EQ(0, memcmp(blob, d.eq_blob_1.data(), 5));
  EXPECT_EQ(vlx_mid_item_find(&c, 99), -1);
}

TEST(MidFormat, ValueWidthsFollowTheItemLength) {
  // u16 of a 1-byte value reads 1 byte; u32 of 1, 2, 3 and 4 bytes.
  Record rec{{Section{3, {Item::bytes(1, {0x81}), Item::bytes(2, {0x34, 0x12}), Item::bytes(3, {0x56, 0x34, 0x12}),
                          Item::bytes(4, {0x78, 0x56, 0x34, 0x12}), Item::str(5, "abcdef")}}}};
  vlx_mid_record r = record_of(encode(rec));
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  ASSERT_EQ(vlx_mid_section_first(&c), 0);
  const uint32_t want32[] = {0x81, 0x1234, 0x3456, 0x12345678};
  for (uint8_t tag = 1; tag <= 4; tag++) {
    uint32_t v = 0;
    ASSERT_EQ(vlx_mid_item_find(&c, tag), 0);
    ASSERT_EQ(vlx_mid_item_u32(&c, &v), 0);
    EXPECT_EQ(v, want32[tag - 1]) << int(tag);
  }
  uint16_t v16 = 0;
  ASSERT_EQ(vlx_mid_item_find(&c, 1), 0);
  ASSERT_EQ(vlx_mid_item_u16(&c, &v16), 0);
  EXPECT_EQ(v16, 0x81);
  char small[4];
  ASSERT_EQ(vlx_mid_item_find(&c, 5), 0);
  ASSERT_EQ(vlx_mid_item_string(&c, small, sizeof small), 0);
  EXPECT_STREQ(small, "abc");
}

TEST(MidFormat, BadRecordsEndTheWalk) {
  Record good = describe(CardDescription{});
  vlx_mid_record bad = record_of(with_bad_crc(good, 2));
  EXPECT_EQ(section_ids(bad), (std::vector<uint8_t>{1, 2})) << "reading stops at the bad section";
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &bad);
  EXPECT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_NAND), -1);

  vlx_mid_record missing = record_of(encode(without_section(good, VLX_MID_SECTION_CONTROLLER)));
  vlx_mid_cursor_init(&c, &missing);
  EXPECT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_CONTROLLER), -1);
  EXPECT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_NAND), 0);

  size_t cut = section_offsets(good)[1] + 6;
  vlx_mid_record trunc = record_of(truncated(good, cut));
  EXPECT_EQ(section_ids(trunc), (std::vector<uint8_t>{1}));

  vlx_mid_record blank{};
  memset(blank.data, 0xFF, sizeof blank.data);
  EXPECT_TRUE(section_ids(blank).empty());
}

TEST(MidFormat, SectionFirstStartsOverEvenWithoutAValidFirstSection) {
  vlx_mid_record r = record_of(encode(describe(CardDescription{})));
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  ASSERT_EQ(vlx_mid_section_first(&c), 0);
  ASSERT_EQ(vlx_mid_section_next(&c), 0);
  ASSERT_NE(c.section, 0);
  r.data[4] ^= 0xFF;  // the first section's CRC no longer matches
  EXPECT_EQ(vlx_mid_section_first(&c), -1);
  EXPECT_EQ(c.section, 0);
  EXPECT_EQ(c.item, 0);
  EXPECT_EQ(vlx_mid_item_first(&c), -1) << "no item of the section left from before";
  uint8_t tag = 0;
  EXPECT_EQ(vlx_mid_item_tag(&c, &tag), -1);
}

TEST(MidFormat, SectionAndItemBounds) {
  // A section whose length reaches 1020 minus its offset is not valid even
  // with a matching CRC.
  vlx_mid_record r{};
  memset(r.data, 0, sizeof r.data);
  const uint32_t L = 1020;
  r.data[0] = 2;
  r.data[1] = 1;
  r.data[2] = uint8_t(L);
  r.data[3] = uint8_t(L >> 8);
  uint16_t crc = crc16(r.data + 4, L - 2);
  r.data[4 + L - 2] = uint8_t(crc);
  r.data[4 + L - 1] = uint8_t(crc >> 8);
  EXPECT_EQ(vlx_mid_section_valid(&r, 0), 0);
  r.data[2] = uint8_t(L - 1);
  crc = crc16(r.data + 4, L - 3);
  r.data[4 + L - 3] = uint8_t(crc);
  r.data[4 + L - 2] = uint8_t(crc >> 8);
  EXPECT_EQ(vlx_mid_section_valid(&r, 0), 1);

  // An item whose value would reach the section's last byte is not taken:
  // a section of L = 6 holds 4 item bytes; an item claiming 4 value bytes
  // (b + n + 2 = 6) is refused, one claiming 2 is read.
  for (uint8_t n : {uint8_t(4), uint8_t(2)}) {
    vlx_mid_record s{};
    memset(s.data, 0xFF, sizeof s.data);
    const uint8_t body[] = {2, 3, 6, 0, 7, n, 0xAA, 0xBB};
    memcpy(s.data, body, sizeof body);
    crc = crc16(s.data + 4, 4);
    s.data[8] = uint8_t(crc);
    s.data[9] = uint8_t(crc >> 8);
    vlx_mid_cursor c;
    vlx_mid_cursor_init(&c, &s);
    ASSERT_EQ(vlx_mid_section_first(&c), 0);
    EXPECT_EQ(vlx_mid_item_first(&c), n == 4 ? -1 : 0) << int(n);
    uint16_t v = 0;
    EXPECT_EQ(vlx_mid_item_u16(&c, &v), n == 4 ? -1 : 0);
  }

  // The same bound for a section further in: at offset 6 (after an empty
  // section) a length of 1014 ends the reading, 1013 is read.
  for (uint32_t L2 : {1014u, 1013u}) {
    vlx_mid_record t{};
    memset(t.data, 0, sizeof t.data);
    const uint8_t empty[] = {2, 1, 2, 0, 0xFF, 0xFF};  // CRC of no bytes
    memcpy(t.data, empty, sizeof empty);
    uint8_t *s2 = t.data + 6;
    s2[0] = 2;
    s2[1] = 2;
    s2[2] = uint8_t(L2);
    s2[3] = uint8_t(L2 >> 8);
    crc = crc16(s2 + 4, uint16_t(L2 - 2));
    s2[4 + L2 - 2] = uint8_t(crc);
    s2[4 + L2 - 1] = uint8_t(crc >> 8);
    EXPECT_EQ(vlx_mid_section_valid(&t, 6), L2 == 1014 ? 0 : 1) << L2;
    vlx_mid_cursor c;
    vlx_mid_cursor_init(&c, &t);
    ASSERT_EQ(vlx_mid_section_first(&c), 0);
    EXPECT_EQ(vlx_mid_section_next(&c), L2 == 1014 ? -1 : 0) << L2;
  }
}

TEST(MidFormat, WritersRoundTripAndKeepToTheDataArea) {
  vlx_mid_record r;
  vlx_mid_buffer_reset(&r);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(r.data[500], 0xFF);
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  ASSERT_EQ(vlx_mid_section_open(&c, VLX_MID_SECTION_PRODUCT), 0);
  ASSERT_EQ(vlx_mid_add_string(&c, 1, "Card"), 0);
  ASSERT_EQ(vlx_mid_add_u16(&c, 3, 0xBEEF), 0);
  ASSERT_EQ(vlx_mid_add_u32(&c, 4, 0xCAFE0001), 0);
  ASSERT_EQ(vlx_mid_add_flag(&c, 5, 7), 0);
  ASSERT_EQ(vlx_mid_section_close(&c), 0);
  ASSERT_EQ(vlx_mid_add_terminator(&c), 0);
  // Same bytes as the generator writes.
  Record want{{Section{1, {Item::str(1, "Card"), Item::u16(3, 0xBEEF), Item::u32(4, 0xCAFE0001), Item::u8(5, 1)}}}};
  Image img = encode(want);
  EXPECT_EQ(0, memcmp(r.data, img.data(), img.size()));
  EXPECT_EQ(r.length, 4 + 6 + 4 + 6 + 3 + 2 + 1);

  // Copy an item into a second section of the same record.
  vlx_mid_cursor from = c;
  ASSERT_EQ(vlx_mid_section_first(&from), 0);
  ASSERT_EQ(vlx_mid_item_find(&from, 3), 0);
  r.length--;  // drop the terminator to go on building
  ASSERT_EQ(vlx_mid_section_open(&c, VLX_MID_SECTION_BOARD), 0);
  ASSERT_EQ(vlx_mid_item_copy(&c, &from), 0);
  ASSERT_EQ(vlx_mid_section_close(&c), 0);
  vlx_mid_cursor rd;
  vlx_mid_cursor_init(&rd, &r);
  ASSERT_EQ(vlx_mid_section_find(&rd, VLX_MID_SECTION_BOARD), 0);
  uint16_t v = 0;
  ASSERT_EQ(vlx_mid_item_find(&rd, 3), 0);
  ASSERT_EQ(vlx_mid_item_u16(&rd, &v), 0);
  EXPECT_EQ(v, 0xBEEF);

  // Limits of the adders and of the section opener.
  struct Limit {
    uint16_t length;
    int open, u8, u16, u32;
  };
  const Limit limits[] = {{1017, 0, 0, 0, 0}, {1018, -1, 0, 0, 0}, {1019, -1, 0, 0, -1},
                          {1021, -1, 0, -1, -1}, {1022, -1, -1, -1, -1}};
  for (const Limit &l : limits) {
    vlx_mid_record b;
    vlx_mid_buffer_reset(&b);
    vlx_mid_cursor w;
    vlx_mid_cursor_init(&w, &b);
    b.length = l.length;
    EXPECT_EQ(vlx_mid_section_open(&w, 1), l.open) << l.length;
    b.length = l.length;
    EXPECT_EQ(vlx_mid_add_u8(&w, 1, 1), l.u8) << l.length;
    b.length = l.length;
    EXPECT_EQ(vlx_mid_add_u16(&w, 1, 1), l.u16) << l.length;
    b.length = l.length;
    EXPECT_EQ(vlx_mid_add_u32(&w, 1, 1), l.u32) << l.length;
  }
  // The CRC and the terminator never go past the data area.
  vlx_mid_record full;
  vlx_mid_buffer_reset(&full);
  vlx_mid_cursor w;
  vlx_mid_cursor_init(&w, &full);
  full.length = 1023;
  EXPECT_EQ(vlx_mid_section_close(&w), -1);
  EXPECT_EQ(vlx_mid_add_terminator(&w), 0);
  EXPECT_EQ(vlx_mid_add_terminator(&w), -1);
  EXPECT_EQ(full.length, 1024);
  EXPECT_EQ(vlx_mid_add_string(&w, 1, ""), -1);
}

TEST(MidFormat, AddressEquality) {
  vlx_mid_address a{}, b{};
  a.device = b.device = 0xA0;
  EXPECT_TRUE(vlx_mid_address_equal(&a, &b));
  b.device = 0xA8;
  EXPECT_FALSE(vlx_mid_address_equal(&a, &b));
  EXPECT_LT(vlx_mid_address_compare(&a, &b), 0);
  vlx_mid_address n1{}, n2{};
  n1.kind = n2.kind = 1;
  n1.node.len = n2.node.len = 2;
  n1.node.path[0] = n2.node.path[0] = 3;
  n1.node.path[1] = n2.node.path[1] = 4;
  n1.node.path[5] = 9;  // beyond the path length: ignored
  n1.node.selector = n2.node.selector = 1;
  EXPECT_TRUE(vlx_mid_address_equal(&n1, &n2));
  n2.node.selector = 2;
  EXPECT_FALSE(vlx_mid_address_equal(&n1, &n2));
  EXPECT_FALSE(vlx_mid_address_equal(&a, &n1));
}

// ---------------------------------------------------------------------------
// Over the card's I2C bus.

class MidCard : public mediatest::BoardChannelTest {
 protected:
  void SetUp() override {
    BoardChannelTest::SetUp();
    main = card.board.add_eeprom(0xA0);
    addr.device = 0xA0;
  }
  void put(const Image &img) { std::copy(img.begin(), img.end(), main->bytes().begin()); }
  std::shared_ptr<card::Eeprom> main;
  vlx_mid_address addr{};
};

TEST_F(MidCard, ReadsTheRecordOnceAndServesItFromTheCache) {
  Image img = encode(describe(CardDescription{}));
  put(img);
  vlx_mid_record r;
  ASSERT_EQ(vlx_mid_read_record(ch, &addr, &r), 0);
  EXPECT_EQ(0, memcmp(r.data, img.data(), 1024));
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(section_ids(r), (std::vector<uint8_t>{1, 2, 3, 5}));
  unsigned starts = card.board.bus().starts();
  vlx_mid_cache_entry *e1 = nullptr, *e2 = nullptr;
  ASSERT_EQ(vlx_mid_cache_lookup(ch, &addr, &e1), 0);
  ASSERT_EQ(vlx_mid_cache_lookup(ch, &addr, &e2), 0);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(card.board.bus().starts(), starts) << "no I/O for a cached record";
  // A second pipeline of the card shares the primary's cache.
  vortel_nand_device *second = device(1);
  vlx_mid_cache_entry *e3 = nullptr;
  ASSERT_EQ(vlx_mid_cache_lookup(&second->channel, &addr, &e3), 0);
  EXPECT_EQ(e3, e1);
}

TEST_F(MidCard, MissingEepromLeavesNoEntry) {
  vlx_mid_address other{};
  other.device = 0xB0;
  vlx_mid_record r;
  EXPECT_EQ(vlx_mid_read_record(ch, &other, &r), -14);
  card.board.add_eeprom(0xB0);
  EXPECT_EQ(vlx_mid_read_record(ch, &other, &r), 0) << "the next lookup tries again";
  EXPECT_EQ(kelvane_mid_eeprom_read(ch, 0, r.data, 0, 1), -14);
}

TEST_F(MidCard, LockModeServesOnlyCachedRecords) {
  put(encode(describe(CardDescription{})));
  vlx_mid_record r;
  ASSERT_EQ(vlx_mid_read_record(ch, &addr, &r), 0);
  kvlx_atomic_set(&dev->lock_count, 1);
  EXPECT_EQ(vlx_mid_read_record(ch, &addr, &r), 0);
  vlx_mid_address other{};
  other.device = 0xA8;
  card.board.add_eeprom(0xA8);
  unsigned starts = card.board.bus().starts();
  vlx_mid_cache_entry *e = nullptr;
  EXPECT_EQ(vlx_mid_cache_lookup(ch, &other, &e), -22);
  EXPECT_EQ(vlx_mid_read_record(ch, &other, &r), -14);
  EXPECT_EQ(card.board.bus().starts(), starts);
  EXPECT_EQ(count_lines("<6>vlxinf Cannot read non-cached MID in lock mode.\n"), 2);
}

TEST_F(MidCard, WriteReachesTheEepromAndTheNextReadSeesIt) {
  put(encode(describe(CardDescription{})));
  vlx_mid_record r;
  ASSERT_EQ(vlx_mid_read_record(ch, &addr, &r), 0);  // cached

  CardDescription d;
  d.product_name = "Rewritten";
  Image img = encode(describe(d));
  vlx_mid_record w{};
  memcpy(w.data, img.data(), 1024);
  w.length = 200;
  ASSERT_EQ(vlx_mid_write_record(ch, &addr, &w), 0);
  EXPECT_EQ(0, memcmp(main->bytes().data(), img.data(), 200));
  EXPECT_EQ(main->bytes()[200], 0xFF) << "only `length` bytes written";
  EXPECT_EQ(main->byte_writes(), 200u);
  EXPECT_TRUE(card.board.write_protect_closed());
  ASSERT_EQ(vlx_mid_read_record(ch, &addr, &r), 0);
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  char name[129];
  ASSERT_EQ(vlx_mid_section_find(&c, VLX_MID_SECTION_PRODUCT), 0);
  ASSERT_EQ(vlx_mid_item_find(&c, 1), 0);
  ASSERT_EQ(vlx_mid_item_string(&c, name, sizeof name), 0);
  EXPECT_STREQ(name, "Rewritten");
}

TEST_F(MidCard, WritesStayInsideTheEeprom) {
  auto next = card.board.add_eeprom(0xA8);  // the device right after 0xA0's last page
  vlx_mid_record w{};
  memset(w.data, 0x11, sizeof w.data);
  w.length = 1025;
  EXPECT_EQ(vlx_mid_write_record(ch, &addr, &w), -22);
  uint8_t data[64];
  memset(data, 0x22, sizeof data);
  ASSERT_EQ(kelvane_i2c_bus_acquire(ch), 0);
  unsigned starts = card.board.bus().starts();
  EXPECT_EQ(kelvane_eeprom_write_bytes(ch, 0xA0, 1000, data, 25), -1);
  EXPECT_EQ(kelvane_eeprom_write_bytes(ch, 0xA0, 1025, data, 1), -1);
  EXPECT_EQ(kelvane_eeprom_write_bytes(ch, 0xA0, 0, data, 0), -1);
  uint8_t back[64];
  EXPECT_EQ(kelvane_eeprom_read_bytes(ch, 0xA0, 1025, back, 0), -1);
  EXPECT_EQ(kelvane_eeprom_read_bytes(ch, 0xA0, 1024, back, 0), 0);
  EXPECT_EQ(kelvane_eeprom_read_bytes(ch, 0xA0, 1024, back, 1), -1);
  kelvane_i2c_bus_release(ch);
  EXPECT_EQ(card.board.bus().starts(), starts) << "refused before any bus traffic";
  // The last byte of the EEPROM is reachable; nothing lands in the next one.
  EXPECT_EQ(kelvane_mid_eeprom_write(ch, 0xA0, data, 1000, 24), 0);
  EXPECT_EQ(main->bytes()[1023], 0x22);
  EXPECT_EQ(next->byte_writes(), 0u);
  uint8_t one = 0;
  EXPECT_EQ(kelvane_mid_eeprom_read(ch, 0xA0, &one, 1023, 1), 0);
  EXPECT_EQ(one, 0x22);
  // A read running past the end takes the bytes inside the EEPROM and fails
  // at the first byte past it, without asking the next device for it.
  next->bytes()[0] = 0x77;
  memset(back, 0x55, sizeof back);
  EXPECT_EQ(kelvane_mid_eeprom_read(ch, 0xA0, back, 1000, 25), -1);
  for (int i = 0; i < 24; i++) EXPECT_EQ(back[i], 0x22) << i;
  EXPECT_EQ(back[24], 0x55) << "nothing from the next device";
}

TEST_F(MidCard, DeviceWordsBeyondEightBitsAreNoDevice) {
  Image img = encode(describe(CardDescription{}));
  put(img);
  vlx_mid_address wide{};
  wide.device = 0x1A0;  // would reach 0xA0 if cut to a byte
  vlx_mid_record r;
  EXPECT_EQ(vlx_mid_read_record(ch, &wide, &r), -14);
  vlx_mid_record w{};
  w.length = 4;
  EXPECT_EQ(vlx_mid_write_record(ch, &wide, &w), -14);
  EXPECT_EQ(main->byte_writes(), 0u);
  EXPECT_EQ(0, memcmp(main->bytes().data(), img.data(), 1024));
}

TEST_F(MidCard, AFlushFromASecondPipelineEmptiesTheCardsCache) {
  put(encode(describe(CardDescription{})));
  vlx_mid_record r;
  ASSERT_EQ(vlx_mid_read_record(ch, &addr, &r), 0);
  vortel_nand_device *second = device(1);
  vlx_mid_cache_flush(&second->channel);
  EXPECT_EQ(dev->mid_cache.head, nullptr);
  unsigned starts = card.board.bus().starts();
  ASSERT_EQ(vlx_mid_read_record(&second->channel, &addr, &r), 0);
  EXPECT_GT(card.board.bus().starts(), starts) << "loaded again after the flush";
}

TEST_F(MidCard, ALinkRecordWriteReportsAShortWrite) {
  // The link node at path length 0 is written like any other; the link
  // writes nothing here, which is a short write.
  vlx_mid_address node{};
  node.kind = 1;
  vlx_mid_record w{};
  w.length = 16;
  EXPECT_EQ(vlx_mid_write_record(ch, &node, &w), -5);
  node.node.len = 2;
  EXPECT_EQ(vlx_mid_write_record(ch, &node, &w), -5);
  w.length = 0;
  EXPECT_EQ(vlx_mid_write_record(ch, &node, &w), 0) << "nothing asked, nothing missing";
}

// The record of an entry may only be read under the cache lock: a flush or
// a write frees the entry as soon as it holds the lock. The entry here is
// the test's own, its record on a page that faults on first touch; the fault
// tells whether the lock was held at that moment.
namespace guard {
uint8_t *page = nullptr;
size_t size = 0;
const int *lock_count = nullptr;  // the cache semaphore's count: 0 while held
int faults = 0;
int count_at_fault = -1;
struct sigaction previous;
void on_segv(int, siginfo_t *si, void *) {
  auto *a = static_cast<uint8_t *>(si->si_addr);
  if (a >= page && a < page + size) {
    faults++;
    count_at_fault = __atomic_load_n(lock_count, __ATOMIC_SEQ_CST);
    mprotect(page, size, PROT_READ | PROT_WRITE);
    return;
  }
  sigaction(SIGSEGV, &previous, nullptr);  // not ours: the fault comes again to the handler before
}
}  // namespace guard

TEST_F(MidCard, TheRecordIsCopiedUnderTheCacheLock) {
  const size_t pg = size_t(sysconf(_SC_PAGESIZE));
  ASSERT_GE(pg, sizeof(vlx_mid_record));
  auto *base = static_cast<uint8_t *>(mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // The list fields on the first page, the record's data on the second.
  static_assert(offsetof(vlx_mid_cache_entry, rec) <= 32, "entry head");
  auto *e = reinterpret_cast<vlx_mid_cache_entry *>(base + pg - 32);
  memset(e, 0, sizeof *e);
  e->addr = addr;
  memset(e->rec.data, 0x5A, sizeof e->rec.data);
  vlx_mid_cache *cache = &dev->mid_cache;
  vortel_rwsem_down_write(&cache->lock);
  cache->head = cache->tail = e;
  vortel_rwsem_up_write(&cache->lock);

  guard::page = base + pg;
  guard::size = pg;
  guard::lock_count = &reinterpret_cast<semaphore *>(cache->lock.sem)->count;
  guard::faults = 0;
  guard::count_at_fault = -1;
  struct sigaction sa {};
  sa.sa_sigaction = guard::on_segv;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &sa, &guard::previous), 0);
  ASSERT_EQ(mprotect(guard::page, pg, PROT_NONE), 0);
  vlx_mid_record r{};
  int rc = vlx_mid_read_record(ch, &addr, &r);
  mprotect(guard::page, pg, PROT_READ | PROT_WRITE);
  sigaction(SIGSEGV, &guard::previous, nullptr);

  EXPECT_EQ(rc, 0);
  EXPECT_GE(guard::faults, 1) << "the record was read";
  EXPECT_EQ(guard::count_at_fault, 0) << "the record was read with the cache lock released";
  EXPECT_EQ(r.data[0], 0x5A);
  EXPECT_EQ(r.data[1023], 0x5A);
  vortel_rwsem_down_write(&cache->lock);
  cache->head = cache->tail = nullptr;  // not the heap's: the flush must not free it
  vortel_rwsem_up_write(&cache->lock);
  munmap(base, 2 * pg);
}

// Records held by a node of the management network, read over the card's
// management link (kv 7).
TEST_F(MidCard, RecordsOfLinkNodes) {
  const int clock_was = vmk_sim_clock_mode();
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1000.0);  // unanswered tries wait host time
  card::MgmtProcessor &mp = card.board.enable_mgmt();
  mp.card_address = {1, 4, 9};
  mp.nodes.push_back(card::MgmtNode{});
  card::MgmtNode &nd = mp.nodes.back();
  nd.path = {1, 4};
  ASSERT_EQ(kelvane_pmp_init(dev), 0);
  vlx_mid_address node{};
  node.kind = 1;
  vlx_mid_cache_entry *e = nullptr;
  vlx_mid_record r;
  // No path: -14 from the fetch, no link traffic, no entry.
  size_t frames = mp.frames_seen.size();
  EXPECT_EQ(vlx_mid_fetch(ch, &node, &r), -14);
  EXPECT_EQ(vlx_mid_cache_lookup(ch, &node, &e), 1);
  EXPECT_EQ(vlx_mid_read_record(ch, &node, &r), -14);
  EXPECT_EQ(mp.frames_seen.size(), frames);
  EXPECT_EQ(dev->mid_cache.head, nullptr);

  // A selector the node does not hold goes unanswered: -5, and the next
  // lookup asks again.
  node.node.len = 2;
  node.node.path[0] = 1;
  node.node.path[1] = 4;
  node.node.selector = 6;
  EXPECT_EQ(vlx_mid_fetch(ch, &node, &r), -5);
  EXPECT_EQ(vlx_mid_cache_lookup(ch, &node, &e), 1);
  EXPECT_EQ(dev->mid_cache.head, nullptr) << "a failed fetch leaves no entry";
  frames = mp.frames_seen.size();
  EXPECT_EQ(vlx_mid_read_record(ch, &node, &r), -14);
  EXPECT_GT(mp.frames_seen.size(), frames);

  // A whole record, in pieces of 64 at selector x 2^24 + offset, used as
  // stored: the older layout (first byte 0 or 1) is converted only from a
  // card's own EEPROMs, so a node's copy stays as it came.
  for (uint8_t selector : {1, 2, 3, 4}) {
    auto &img = nd.mid[selector];
    for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i * 7 + selector);
    img[0] = uint8_t(selector == 1 ? 2 : selector == 2 ? 7 : selector - 3);
    node.node.selector = selector;
    e = nullptr;
    ASSERT_EQ(vlx_mid_cache_lookup(ch, &node, &e), 0) << int(selector);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->converted, 0) << int(selector);
    EXPECT_EQ(0, memcmp(e->rec.data, img.data(), img.size())) << "the last piece arrived, nothing changed";
  }
  // Writing one back goes out in 64-byte pieces and lands in the node.
  vlx_mid_record w{};
  w.length = 200;
  for (int i = 0; i < 200; i++) w.data[i] = uint8_t(0xC0 + i % 7);  // 'C' bytes among them
  node.node.selector = 2;
  ASSERT_EQ(vlx_mid_write_record(ch, &node, &w), 0);
  EXPECT_EQ(0, memcmp(nd.mid[2].data(), w.data, 200));
  size_t pieces = 0;
  for (auto &wr : mp.writes) pieces += wr.command == 7;
  EXPECT_EQ(pieces, 4u);
  kelvane_pmp_destroy(dev);
  vmk_sim_clock_set_mode(clock_was, 1.0);
}

TEST_F(MidCard, WriteProtectionThatDoesNotMove) {
  uint8_t data[4] = {1, 2, 3, 4};
  card.board.set_write_protect_stuck(true);  // stuck closed
  EXPECT_EQ(kelvane_mid_eeprom_write(ch, 0xA0, data, 0, 4), -1);
  EXPECT_EQ(main->byte_writes(), 0u);
  card.board.set_write_protect_stuck(false);
  card.board.write(0, card::Board::kWriteProtect, 0);
  card.board.set_write_protect_stuck(true);  // stuck open
  EXPECT_EQ(kelvane_mid_eeprom_write(ch, 0xA0, data, 0, 4), -2);
  EXPECT_EQ(main->bytes()[3], 4);
  EXPECT_EQ(vortel_mutex_trylock(&kelvane_i2c_adapter_mutex), 1) << "bus released";
  vortel_mutex_unlock(&kelvane_i2c_adapter_mutex);
}

}  // namespace
