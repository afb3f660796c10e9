// The manufacturing-information writer: layout, CRC and broken records.
#include "card/mid_gen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <stdexcept>

namespace {

using namespace card::mid;

TEST(MidGen, CrcIsCcittFalse) {
  const char *s = "123456789";
  // 0x29B1 is the published check value of this CRC for the nine ASCII digits.
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t *>(s), 9), 0x29B1);
  // With no bytes the start value 0xFFFF comes back unchanged, which also shows that there is no
  // final inversion.
  EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

TEST(MidGen, SectionLayout) {
  // An item takes two bytes of tag and length plus its value, so "AB" and the u16 take 4 bytes
  // each and the u32 takes 6.
  Record r{{Section{kProduct, {Item::str(1, "AB"), Item::u16(3, 0x1234)}}, Section{kNand, {Item::u32(2, 7)}}}};
  Image img = encode(r);
  // Section 1: tag, id, L = items (4 + 4) + 2.
  EXPECT_EQ(img[0], 2);
  EXPECT_EQ(img[1], kProduct);
  EXPECT_EQ(img[2] | img[3] << 8, 10);
  const uint8_t items[] = {1, 2, 'A', 'B', 3, 2, 0x34, 0x12};
  for (size_t i = 0; i < sizeof(items); i++) EXPECT_EQ(img[4 + i], items[i]) << i;
  // The CRC covers the items alone; the section's tag, id and length stay outside it. It is stored
  // low byte first at 4 + 8 = 12.
  uint16_t crc = crc16(items, sizeof(items));
  EXPECT_EQ(img[12] | img[13] << 8, crc);
  // Section 2 follows at 4 + L.
  EXPECT_EQ(section_offsets(r), (std::vector<size_t>{0, 14}));
  EXPECT_EQ(img[14], 2);
  EXPECT_EQ(img[15], kNand);
  EXPECT_EQ(img[16] | img[17] << 8, 8);
  // The second section starts at 14, its items at 18; 6 item bytes and 2 CRC bytes put the
  // terminator at 26, and 0xFF fill follows.
  EXPECT_EQ(img[18 + 6 + 2], 0) << "terminator";
  EXPECT_EQ(img[18 + 6 + 3], 0xFF);
  EXPECT_EQ(img[1023], 0xFF);
}

TEST(MidGen, DescribedCardHasTheRequiredSections) {
  CardDescription c;
  c.external_power_override = true;
  Record r = describe(c);
  std::vector<uint8_t> ids;
  for (auto &s : r.sections) ids.push_back(s.id);
  // Comparing whole vectors pins the order of the sections as well as their presence.
  EXPECT_EQ(ids, (std::vector<uint8_t>{kProduct, kBoard, kController, kPower, kNand}));
  EXPECT_EQ(r.sections[0].items[0].value, std::vector<uint8_t>(c.product_name.begin(), c.product_name.end()));
}

TEST(MidGen, PartNumbersAreProductAndBoardItems) {
  // Gives the first matching item, or nullopt when there is none, so an absent item is told apart
  // from an empty one.
  auto text = [](const Record &r, uint8_t section, uint8_t tag) {
    for (auto &sec : r.sections)
      if (sec.id == section)
        for (auto &it : sec.items)
          if (it.tag == tag) return std::optional<std::string>(std::string(it.value.begin(), it.value.end()));
    return std::optional<std::string>();
  };
  const CardDescription c;
  const Record r = describe(c);
  const struct {
    uint8_t section, tag;
    // Refers to strings inside c, so c has to outlive the table.
    const std::string &want;
  } cases[] = {{kProduct, 3, c.part_number_sku}, {kProduct, 4, c.part_number_pa},
               {kProduct, 5, c.part_number_ma},  {kProduct, 9, c.oem_part_number_replacement},
               {kBoard, 4, c.part_number_ea},    {kBoard, 5, c.part_number_legacy}};
  for (const auto &k : cases) {
    SCOPED_TRACE(std::to_string(k.section) + "." + std::to_string(k.tag));
    ASSERT_FALSE(k.want.empty());
    EXPECT_EQ(text(r, k.section, k.tag), k.want);
  }
  CardDescription none;
  none.part_number_sku = none.part_number_pa = none.part_number_ma = none.oem_part_number_replacement = "";
  none.part_number_ea = none.part_number_legacy = "";
  const Record bare = describe(none);
  // An empty part number leaves its item out instead of writing one of length zero.
  for (const auto &k : cases)
    EXPECT_EQ(text(bare, k.section, k.tag), std::nullopt) << int(k.section) << "." << int(k.tag);
}

TEST(MidGen, ControllerGivesTheBlockRangeOfTheGoldenCard) {
  auto item = [](const Record &r, uint8_t tag) {
    for (auto &sec : r.sections)
      if (sec.id == kController)
        for (auto &it : sec.items)
          if (it.tag == tag) return std::optional<uint32_t>(it.value.at(0) | it.value.at(1) << 8);
    return std::optional<uint32_t>();
  };
  Record golden = describe(CardDescription{});
  EXPECT_EQ(item(golden, 11), 0u);
  EXPECT_EQ(item(golden, 12), 64u) << "the golden card's array has 64 erase blocks";
  CardDescription d;
  d.block_range_base = 3;
  d.block_range_count = 40;
  Record r = describe(d);
  EXPECT_EQ(item(r, 11), 3u);
  EXPECT_EQ(item(r, 12), 40u);
}

TEST(MidGen, BrokenRecords) {
  Record r = describe(CardDescription{});
  Image good = encode(r);
  Image bad = with_bad_crc(r, 1);
  size_t s = section_offsets(r)[1];
  // L counts the CRC, so s + 4 + L - 2 is the CRC's low byte; everything before it must match the
  // good image.
  size_t L = good[s + 2] | good[s + 3] << 8;
  EXPECT_NE(good[s + 4 + L - 2], bad[s + 4 + L - 2]);
  EXPECT_EQ(std::vector<uint8_t>(good.begin(), good.begin() + long(s + 4 + L - 2)),
            std::vector<uint8_t>(bad.begin(), bad.begin() + long(s + 4 + L - 2)));
  Record missing = without_section(r, kController);
  for (auto &sec : missing.sections) EXPECT_NE(sec.id, kController);
  Image cut = truncated(r, 20);
  EXPECT_EQ(cut[19], good[19]);
  EXPECT_EQ(cut[20], 0xFF);
  Record huge{{Section{kProduct, {}}}};
  // Each item fits its one-byte length, but five of 252 bytes make 1260, more than the image
  // holds, and encode must throw rather than cut.
  for (int i = 0; i < 5; i++) huge.sections[0].items.push_back(Item::bytes(1, std::vector<uint8_t>(250, 1)));
  EXPECT_THROW(encode(huge), std::length_error);
}

}  // namespace
