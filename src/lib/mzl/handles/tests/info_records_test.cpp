// The manufacturing-information decoders over records built with the
// record codec's writers: what each item of the board, product and
// module-configuration records stores, the skip set and the OEM fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/info_records.h"
#include "vlx/tlv.h"

namespace {

// A handle whose groups are never loaded from anywhere: the fallback's
// subsystem vendor id is whatever the test stored.
class record_handle : public mzl::product_handle {
 public:
  uint64_t get_handle_type() const override { return MZL_HANDLE_NBM; }
  const char *get_object_name() const override { return "records"; }
  // Reports success for whatever group is asked for and stores nothing, so a value the test did
  // not store or decode stays absent.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override {
    return set_group_result(group, vlx_error_code_t(0), err);
  }
  // Uses the real nbm mapping, so attribute ids belong to the same groups as on an nbm handle.
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override {
    return mzl_nbm_convert_id_to_group(id, group, err);
  }
};

struct item {
  uint8_t type;
  std::vector<uint8_t> value;
};
item text(uint8_t type, const std::string &s) { return {type, std::vector<uint8_t>(s.begin(), s.end())}; }
item u8(uint8_t type, uint8_t v) { return {type, {v}}; }
// Values are laid out with the low byte first: u16 of 0x1234 gives 34 12, and u32 of 8000 (0x1F40)
// gives 40 1F 00 00.
item u16(uint8_t type, uint16_t v) { return {type, {uint8_t(v), uint8_t(v >> 8)}}; }
item u32(uint8_t type, uint32_t v) { return {type, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}}; }

struct record {
  uint8_t type;
  std::vector<item> items;
};

// Builds a complete area in memory. Each record must be closed before the next begins. The checks
// are EXPECT, since a fatal assertion cannot be used in a function that returns a value.
std::vector<uint8_t> area(const std::vector<record> &records) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  for (const auto &r : records) {
    uint8_t *rec = tlv_begin_record(&buf, r.type);
    EXPECT_NE(rec, nullptr);
    for (const auto &i : r.items) EXPECT_EQ(tlv_add_bytes(rec, &buf, i.type, i.value.data(), i.value.size()), 0);
    EXPECT_EQ(tlv_close_record(&buf, rec), 0);
  }
  // Copies the whole fixed-size area, not just the used part, because the decoders get a bare
  // pointer without a length.
  return std::vector<uint8_t>(buf.data, buf.data + TLV_AREA_BYTES);
}

class InfoRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mzl_nbm_init(), 0u); }
  std::string str(uint32_t id) {
    const char *s = nullptr;
    // The marker keeps a missing string apart from one that is stored but empty.
    return h.get_string_value(id, &s) ? s : "<absent>";
  }
  record_handle h;
};

TEST_F(InfoRecords, BoardKindsHoldUpAndPower) {
  // The record counts board kinds from 1 and the attribute from 0, so code 9 is stored as 8. Codes
  // 0 and 17 lie outside and store nothing.
  const struct {
    uint16_t kind_code;
    bool stored;
    uint64_t kind;
  } kinds[] = {{1, true, 0}, {9, true, 8}, {16, true, 15}, {17, false, 0}, {0, false, 0}};
  for (const auto &k : kinds) {
    // A new handle for each case, so that a value stored by an earlier case cannot pass for this
    // one's.
    record_handle fresh;
    auto a = area({{mzl::INFO_RECORD_BOARD, {u16(3, k.kind_code)}}});
    mzl::decode_info_records(&fresh, a.data(), {});
    uint64_t v = 99;
    EXPECT_EQ(fresh.get_uint64_value(5, &v), k.stored) << k.kind_code;
    if (k.stored) {
      EXPECT_EQ(v, k.kind);
    }
  }
  // The same raw byte goes into items 7 and 8. Item 7 swaps two values on its way to attribute 293
  // (1 becomes 2, 2 becomes 1), while item 8 reaches attribute 52 unchanged. Raw 3 is stored for
  // neither.
  const struct {
    uint8_t raw;
    bool stored;
    uint64_t holdup;
  } holdups[] = {{0, true, 0}, {1, true, 2}, {2, true, 1}, {3, false, 0}};
  for (const auto &c : holdups) {
    record_handle fresh;
    auto a = area({{mzl::INFO_RECORD_BOARD, {u8(7, c.raw), u8(8, c.raw)}}});
    mzl::decode_info_records(&fresh, a.data(), {});
    uint64_t v = 99;
    EXPECT_EQ(fresh.get_uint64_value(293, &v), c.stored) << int(c.raw);
    if (c.stored) {
      EXPECT_EQ(v, c.holdup);
    }
    EXPECT_EQ(fresh.get_uint64_value(52, &v), c.stored) << int(c.raw);
    if (c.stored) {
      EXPECT_EQ(v, c.raw);
    }
  }
}

TEST_F(InfoRecords, ProductBoardAndModuleValues) {
  // Stored before decoding and named in the skip set below, so the board record's "BOARD-SERIAL"
  // must not replace it.
  h.store_string_value(331, "from-the-driver", 129);
  auto a = area({
      {mzl::INFO_RECORD_PRODUCT,
       {text(1, "Flash Module 3200"), text(3, "SKU-77"), text(4, "AB-1234_X2"), text(8, "30002"), text(10, "VS99")}},
      {mzl::INFO_RECORD_BOARD, {text(1, "BOARD-SERIAL"), text(2, "board two"), u32(6, 8000), u8(9, 1)}},
      {mzl::INFO_RECORD_MODULE, {u32(1, 3200), {2, {0x00, 0x02, 0x00}}, u8(15, 0x0B), u32(23, 4000)}},
  });
  // The result is true because the area holds a module record; an area with only a product record
  // returns false.
  EXPECT_TRUE(mzl::decode_info_records(&h, a.data(), {331}));
  EXPECT_EQ(str(331), "from-the-driver");
  EXPECT_EQ(str(298), "Flash Module 3200");
  EXPECT_EQ(str(269), "SKU-77");
  EXPECT_EQ(str(268), "AB-1234_X2");
  // Derived from the part number in 268: the dash is dropped and the text ends at the underscore,
  // so "AB-1234_X2" becomes "AB1234".
  EXPECT_EQ(str(266), "AB1234");
  EXPECT_EQ(str(58), "VS99");
  EXPECT_EQ(str(6), "board two");
  uint64_t u64 = 0;
  uint32_t u32v = 0;
  uint16_t u16v = 0;
  uint8_t u8v = 9;
  ASSERT_TRUE(h.get_uint64_value(242, &u64));
  // The product record's item 8 holds the text "30002", which is turned into the OEM code 2.
  EXPECT_EQ(u64, 2u);
  ASSERT_TRUE(h.get_uint32_value(318, &u32v));
  EXPECT_EQ(u32v, 8000u);
  ASSERT_TRUE(h.get_uint8_value(121, &u8v));
  EXPECT_EQ(u8v, 1);
  ASSERT_TRUE(h.get_uint64_value(336, &u64));
  // The record's figure is multiplied by 1000000, so 3200 becomes 3200000000.
  EXPECT_EQ(u64, 3200000000ull);
  ASSERT_TRUE(h.get_uint64_value(226, &u64));
  EXPECT_EQ(u64, 4000000000ull);
  ASSERT_TRUE(h.get_uint32_value(337, &u32v));
  // The first two bytes, 00 02 with the low byte first, make 0x0200, which is 512.
  EXPECT_EQ(u32v, 512u) << "a 3-byte value reads 16 bits";
  ASSERT_TRUE(h.get_uint64_value(235, &u64));
  // The mask 0x0B has bits 0, 1 and 3 set, and attribute 234 holds the number of set bits, 3.
  EXPECT_EQ(u64, 11u);
  ASSERT_TRUE(h.get_uint16_value(234, &u16v));
  EXPECT_EQ(u16v, 3);
  ASSERT_TRUE(h.get_uint8_value(42, &u8v));
  EXPECT_EQ(u8v, 0) << "dual plane defaults to 0";
}

TEST_F(InfoRecords, ModuleRecordsAloneAndWithoutMask) {
  auto a = area({{mzl::INFO_RECORD_PRODUCT, {text(1, "name")}}, {mzl::INFO_RECORD_MODULE, {u32(3, 7)}}});
  // This entry point reads module records only, so the product name in the same area must stay
  // absent.
  EXPECT_TRUE(mzl::decode_module_records(&h, a.data(), {}));
  EXPECT_FALSE(h.has_string_value(298));
  uint64_t mask = 9;
  uint16_t count = 9;
  ASSERT_TRUE(h.get_uint64_value(235, &mask));
  ASSERT_TRUE(h.get_uint16_value(234, &count));
  // A module record without item 15 still stores both the mask and the count, as 0, so they are
  // present and not missing.
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(count, 0);
  auto none = area({{mzl::INFO_RECORD_PRODUCT, {text(1, "name")}}});
  record_handle fresh;
  EXPECT_FALSE(mzl::decode_module_records(&fresh, none.data(), {}));
  EXPECT_FALSE(mzl::decode_info_records(&fresh, none.data(), {}));
}

TEST_F(InfoRecords, OemItemsAndFallback) {
  // An unknown enterprise number stops a later OEM item of the record.
  auto a = area({{mzl::INFO_RECORD_PRODUCT, {text(8, "12345"), text(8, "30001")}}});
  // This vendor id maps to code 2. Had the second item, "30001", been used, the result would be a
  // different code.
  h.store_uint16_value(278, 0x7E53);
  mzl::decode_info_records(&h, a.data(), {});
  uint64_t oem = 99;
  ASSERT_TRUE(h.get_uint64_value(242, &oem));
  EXPECT_EQ(oem, 2u) << "the subsystem vendor's code, not the second item's";

  // The codes do not simply follow the vendor ids: 0x7E52 gives 1, but 0x7E57 gives 7. An id that
  // is not known stores nothing.
  const struct {
    uint16_t vendor;
    bool stored;
    uint64_t code;
  } vendors[] = {{0x7E51, true, 0}, {0x7E52, true, 1}, {0x7E57, true, 7}, {0x1234, false, 0}};
  for (const auto &v : vendors) {
    record_handle fresh;
    fresh.store_uint16_value(278, v.vendor);
    // The fallback needs no product record: an area without records still takes the OEM from the
    // vendor id.
    auto empty = area({});
    mzl::decode_info_records(&fresh, empty.data(), {});
    EXPECT_EQ(fresh.get_uint64_value(242, &oem), v.stored) << v.vendor;
    if (v.stored) {
      EXPECT_EQ(oem, v.code);
    }
  }
  // Skipped, the OEM is left alone entirely.
  record_handle skipped;
  skipped.store_uint16_value(278, 0x7E51);
  auto b = area({{mzl::INFO_RECORD_PRODUCT, {text(8, "30000")}}});
  // Both sources are at hand, an item "30000" and a vendor id that maps to 0, and the skip set
  // must hold back both.
  mzl::decode_info_records(&skipped, b.data(), {242});
  EXPECT_FALSE(skipped.has_uint64_value(242));
}

TEST_F(InfoRecords, DamagedRecordsAreNotRead) {
  auto a = area({{mzl::INFO_RECORD_BOARD, {text(2, "first")}}, {mzl::INFO_RECORD_PRODUCT, {text(1, "second")}}});
  // The board record's check no longer matches: neither record is read.
  a[4 + 2] ^= 0x20;
  // The product record itself is intact. It goes unread because the walk ends at the first record
  // whose check fails.
  mzl::decode_info_records(&h, a.data(), {});
  EXPECT_FALSE(h.has_string_value(6));
  EXPECT_FALSE(h.has_string_value(298));
}

}  // namespace
