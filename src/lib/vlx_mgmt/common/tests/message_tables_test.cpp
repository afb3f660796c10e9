// The three message tables: which codes each holds, exact texts, the
// lookups' own answers and refilling.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/error_messages.h"

namespace {

// Checks the message tables themselves and their own lookup functions, without going through the
// registry. The fixture fills the global tables before each test. A table is reduced to its set of
// codes and compared with a set built from spans, so one comparison finds missing and surplus
// codes alike; further tests read single texts, ask the lookups for foreign codes and fill the
// tables a second time.
std::set<uint64_t> codes_of(const std::map<uint64_t, std::string>& map) {
  std::set<uint64_t> codes;
  for (const auto& entry : map) codes.insert(entry.first);
  return codes;
}

// Both ends of a span belong to it: {11, 21} gives eleven codes and {23, 23} one. A span must not
// end at the largest uint64_t, because the loop counter would wrap around to 0 and the loop would
// not end.
std::set<uint64_t> ranges(std::initializer_list<std::pair<uint64_t, uint64_t>> spans) {
  std::set<uint64_t> codes;
  for (const auto& span : spans) {
    for (uint64_t c = span.first; c <= span.second; ++c) codes.insert(c);
  }
  return codes;
}

class VlxMgmtMessageTables : public ::testing::Test {
 protected:
  // The same global maps are filled again for each test, so a test should read them and not change
  // them.
  void SetUp() override {
    mzl_base_init_error_strings();
    mzl_init_error_strings();
    mgmt_init_error_strings();
  }
};

TEST_F(VlxMgmtMessageTables, EachTableHoldsItsCodesAndNoOthers) {
  EXPECT_EQ(codes_of(mzl_base_errstring_map),
            ranges({{0, 7}, {11, 21}, {23, 23}, {25, 25}, {27, 28}, {32, 32}, {34, 36},
                    {73, 73}, {85, 85}, {101, 101}}));
  EXPECT_EQ(codes_of(mzl_errstring_map),
            ranges({{8, 10}, {22, 22}, {24, 24}, {26, 26}, {29, 31}, {33, 33}, {37, 72},
                    {74, 84}, {86, 99}, {5000, 5008}}));
  EXPECT_EQ(codes_of(mgmt_errstring_map), ranges({{90000, 90016}}));
  // The totals repeat the spans above as plain numbers: 8 + 11 + 1 + 1 + 2 + 1 + 3 + 1 + 1 + 1 =
  // 30. A new message has to be added in both places.
  EXPECT_EQ(mzl_base_errstring_map.size(), 30u);
  EXPECT_EQ(mzl_errstring_map.size(), 80u);
  EXPECT_EQ(mgmt_errstring_map.size(), 17u);
}

TEST_F(VlxMgmtMessageTables, TextsAreStoredByteForByte) {
  struct row {
    const std::map<uint64_t, std::string>* map;
    uint64_t code;
    const char* text;
  };
  const row rows[] = {
      {&mzl_base_errstring_map, 0, ""},
      {&mzl_base_errstring_map, 11, "Internal failure. %s"},
      {&mzl_base_errstring_map, 12, "Missing %s required to perform function. %s."},
      {&mzl_base_errstring_map, 101, "The system cannot find the file or directory %s."},
      {&mzl_errstring_map, 10,
       "Failed to lock channel.  Make sure the device is detached (by running vlx-detach) "
       "and not running another configuration operation."},
      {&mzl_errstring_map, 39,
       "Proposed format size %.3f %sytes is larger than the default size %.3f %sytes.  "
       "Try again, specifying a valid format size."},
      {&mzl_errstring_map, 84,
       "The Nubrim has a fixed format percentage and cannot be formatted to the specified "
       "size."},
      {&mzl_errstring_map, 5000, ""},
      {&mzl_errstring_map, 5008, "Device '%s' is busy, some resources are unavailable."},
      {&mgmt_errstring_map, 90008,
       "Unable to locate a needed handle for the the requested operation."},
      {&mgmt_errstring_map, 90013, "Connection to API failed.  Is API service running?"},
      {&mgmt_errstring_map, 90016, "Could not copy the service report."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    auto it = r.map->find(r.code);
    // Leaves the test before the end iterator would be dereferenced below.
    ASSERT_NE(it, r.map->end());
    EXPECT_EQ(it->second, r.text);
  }
  // Only 0 and 5000 are empty; no text is near the record's field size.
  for (const auto* map : {&mzl_base_errstring_map, &mzl_errstring_map, &mgmt_errstring_map}) {
    for (const auto& [code, text] : *map) {
      EXPECT_EQ(text.empty(), code == 0 || code == 5000) << code;
      EXPECT_LE(text.size(), 156u) << code;
    }
  }
}

TEST_F(VlxMgmtMessageTables, LookupsAnswerOnlyForTheirOwnTable) {
  // Code 18 belongs to the base table, 100 to none of the three and 90000 to the management table.
  // The answer is null and not the unknown text, so that the registry can ask elsewhere.
  EXPECT_EQ(mzl_get_error_message(18), nullptr);
  EXPECT_EQ(mzl_get_error_message(100), nullptr);
  EXPECT_EQ(mzl_get_error_message(90000), nullptr);
  // The low half is the device code 8, but bit 32 is set: the lookup has to compare all 64 bits.
  EXPECT_EQ(mzl_get_error_message((uint64_t{1} << 32) | 8), nullptr);
  // Null and empty are different answers: 5000 is held with an empty text and so counts as found.
  ASSERT_NE(mzl_get_error_message(5000), nullptr);
  EXPECT_STREQ(mzl_get_error_message(5000), "");
  EXPECT_STREQ(mzl_get_error_message(8), "Device is not in a valid state to handle request.");

  // 89999 and 90017 lie just outside the table's range, and the last value is 90000 with domain 1.
  for (uint64_t code : {uint64_t{0}, uint64_t{8}, uint64_t{18}, uint64_t{89999},
                        uint64_t{90017}, (uint64_t{1} << 32) | 90000}) {
    EXPECT_EQ(mgmt_get_error_message(code), nullptr) << code;
  }
  for (uint64_t code = 90000; code <= 90016; ++code) {
    EXPECT_NE(mgmt_get_error_message(code), nullptr) << code;
  }
  EXPECT_STREQ(mgmt_get_error_message(90015), "Operation was cancelled.");
}

TEST_F(VlxMgmtMessageTables, RefillingChangesNothingAndKeepsHandedOutTexts) {
  // Copies, since the fills below work on the global maps themselves.
  const auto base = mzl_base_errstring_map;
  const auto device = mzl_errstring_map;
  const auto mgmt = mgmt_errstring_map;
  const char* device_text = mzl_get_error_message(39);
  const char* mgmt_text = mgmt_get_error_message(90001);

  mzl_base_init_error_strings();
  mzl_init_error_strings();
  mgmt_init_error_strings();

  EXPECT_EQ(mzl_base_errstring_map, base);
  EXPECT_EQ(mzl_errstring_map, device);
  EXPECT_EQ(mgmt_errstring_map, mgmt);
  // Compares addresses. Callers may keep a text they were given, so a refill must leave the stored
  // strings where they are; clearing and rebuilding the map could leave such pointers dangling.
  EXPECT_EQ(mzl_get_error_message(39), device_text);
  EXPECT_EQ(mgmt_get_error_message(90001), mgmt_text);
  EXPECT_STREQ(device_text,
               "Proposed format size %.3f %sytes is larger than the default size %.3f %sytes.  "
               "Try again, specifying a valid format size.");
}

}  // namespace
