// Each translator over every status it lists and one it does not: the code
// it returns, and the code and message it leaves in the caller's record.
#include <gtest/gtest.h>

#include <vector>

#include "sdk_test_support.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace {

using translator = vlx_error_code_t (*)(int32_t, vlx_error*);

struct table {
  const char* name;
  translator fn;
  std::vector<std::pair<int32_t, uint32_t>> rows;  // status -> code; the last is unlisted
};

const std::vector<table>& tables() {
  static const std::vector<table> t = {
      {"general", &vlx::map_vlx_status_to_mzl_error,
       {{0, 0}, {1, 2}, {2, 11}, {3, 3}, {4, 18}, {5, 6}, {6, 15}, {7, 7}, {-1, 7}}},
      {"volume management", &vlx::map_vlx_volmgmt_status_to_mzl_error,
       {{0, 0}, {1, 6}, {2, 34}, {4, 2}, {5, 2}, {6, 8}, {8, 18}, {9, 72}, {3, 7}}},
      {"format", &vlx::map_vlx_format_status_to_mzl_error,
       {{0, 0},   {2, 39},  {3, 22},  {4, 22},  {5, 9},   {6, 10},  {7, 22},
        {8, 2},   {10, 31}, {11, 6},  {15, 18}, {16, 45}, {17, 45}, {18, 44},
        {19, 43}, {20, 20}, {21, 1},  {22, 3},  {23, 37}, {1, 11}}},
      {"preallocation", &vlx::map_vlx_prealloc_status_to_mzl_error,
       {{0, 0}, {1, 2}, {2, 11}, {3, 3}, {4, 18}, {5, 13}, {6, 7}}},
      {"detach", &vlx::map_vlx_detach_status_to_mzl_error,
       {{0, 0}, {2, 2}, {4, 32}, {5, 3}, {6, 26}, {7, 18}, {1, 11}}},
      {"extender", &vlx::map_vlx_extender_status_to_mzl_error,
       {{0, 0}, {1, 2}, {3, 3}, {6, 25}, {7, 25}, {8, 25}, {9, 18}, {2, 11}}},
      {"update", &vlx::map_vlx_update_status_to_mzl_error,
       {{0, 0},   {13, 0},  {15, 0},  {1, 2},   {2, 50},  {3, 52},  {4, 51},  {5, 57},
        {6, 58},  {7, 53},  {8, 53},  {9, 8},   {10, 57}, {11, 3},  {12, 30}, {14, 18},
        {16, 56}, {17, 56}, {18, 59}, {20, 54}, {21, 55}, {22, 55}, {19, 11}}},
      {"attach", &vlx::map_vlx_attach_status_to_mzl_error,
       {{0, 0}, {1, 2}, {2, 47}, {3, 31}, {5, 3}, {6, 26}, {7, 18}, {4, 11}}},
      {"archive version", &vlx::map_vlx_nzr_ver_status_to_mzl_error,
       {{0, 0}, {1, 2}, {2, 50}, {3, 52}, {4, 51}, {6, 18}, {5, 11}}},
  };
  return t;
}

TEST(Translators, EveryStatusGivesItsCodeInTheResultAndTheRecord) {
  sdk_test::register_messages();
  for (const table& t : tables()) {
    for (auto [status, code] : t.rows) {
      SCOPED_TRACE(std::string(t.name) + " status " + std::to_string(status));
      vlx_error e = sdk_test::untouched();
      EXPECT_EQ(t.fn(status, &e), vlx_make_error_code(code, 0));
      EXPECT_EQ(e.code, code);
      EXPECT_EQ(e.domain, 0u);
      vlx_error want{};
      set_error(code, &want);
      EXPECT_STREQ(e.message, want.message);
      // A null record is a pass-through.
      EXPECT_EQ(t.fn(status, nullptr), vlx_make_error_code(code, 0));
    }
  }
}

// A failed call never leaves a record that reads as success: statuses 2
// and 6 of the general translator fill it like any other.
TEST(Translators, GeneralStatusesTwoAndSixFillTheRecord) {
  sdk_test::register_messages();
  struct {
    int32_t status;
    uint32_t code;
    const char* message;
  } cases[] = {{2, 11, "Internal failure."}, {6, 15, "Not supported on current OS."}};
  for (const auto& c : cases) {
    vlx_error e{};  // as a successful earlier call leaves it
    EXPECT_EQ(vlx::map_vlx_status_to_mzl_error(c.status, &e), c.code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(e.message, c.message);
  }
}

TEST(Translators, UpdateStatusesThirteenAndFifteenAreSuccess) {
  sdk_test::register_messages();
  for (int32_t status : {13, 15}) {
    vlx_error e = sdk_test::untouched();
    EXPECT_EQ(vlx::map_vlx_update_status_to_mzl_error(status, &e), 0u);
    EXPECT_EQ(e.code, 0u);
    EXPECT_STREQ(e.message, "");
  }
}

}  // namespace
