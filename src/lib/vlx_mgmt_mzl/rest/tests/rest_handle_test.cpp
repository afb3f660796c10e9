// The REST handle's own state and its string arrays (the arrays are checked
// for leaks by the sanitizer build's leak check at exit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlx_mgmt_mzl/rest/rest_handle.h"

namespace {

using vlx::rest_handle;

std::vector<std::string> strings_of(const char** array) {
  std::vector<std::string> out;
  for (; array != nullptr && *array != nullptr; ++array) {
    out.emplace_back(*array);
  }
  return out;
}

TEST(rest_handle, a_default_handle_is_empty) {
  const rest_handle h;
  EXPECT_TRUE(h.uuid.empty());
  EXPECT_TRUE(h.escaped_uuid.empty());
  EXPECT_TRUE(h.url_path.empty());
  EXPECT_FALSE(h.data || h.pending_changes || h.put_reply || h.iteration_uuids);
  EXPECT_FALSE(h.delete_on_destroy || h.exists_on_server);
  EXPECT_EQ(h.open_count, 0u);
  EXPECT_EQ(h.loaded_generation, 0u);
  EXPECT_TRUE(h.key_to_strings.empty());
  const rest_handle op("u", true, false);
  EXPECT_EQ(op.uuid, "u");
  EXPECT_TRUE(op.delete_on_destroy);
  EXPECT_FALSE(op.exists_on_server);
}

TEST(rest_handle, csv_splits_at_commas_dropping_empty_pieces) {
  const struct {
    const char* csv;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {",,,", {}},
      {",a,,b,", {"a", "b"}},
      {"/dev/a, /dev/b", {"/dev/a", " /dev/b"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    rest_handle h;
    const char** array = nullptr;
    std::uint16_t count = 99;
    EXPECT_EQ(h.csv_to_persistent_array("persistent_paths", c.csv, &array, &count), 0u);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(count, c.expected.size());
    EXPECT_EQ(strings_of(array), c.expected);
    EXPECT_EQ(array[count], nullptr);
    EXPECT_EQ(h.key_to_strings.count("persistent_paths"), 1u);
  }
}

TEST(rest_handle, a_repeated_key_frees_its_old_array_and_leaves_other_keys) {
  rest_handle h;
  const char** paths = nullptr;
  const char** mounts = nullptr;
  std::uint16_t count = 0;
  ASSERT_EQ(h.csv_to_persistent_array("persistent_paths", "a,b", &paths, &count), 0u);
  ASSERT_EQ(h.csv_to_persistent_array("mount_points", "/m", &mounts, &count), 0u);
  const char** again = nullptr;
  ASSERT_EQ(h.csv_to_persistent_array("persistent_paths", "c", &again, &count), 0u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(strings_of(again), std::vector<std::string>{"c"});
  EXPECT_EQ(h.key_to_strings.size(), 2u);
  EXPECT_EQ(h.key_to_strings["persistent_paths"], const_cast<char**>(again));
  EXPECT_EQ(strings_of(mounts), std::vector<std::string>{"/m"});
  h.remove_key_to_strings_entry("mount_points");
  h.remove_key_to_strings_entry("absent");
  EXPECT_EQ(h.key_to_strings.size(), 1u);
}

TEST(rest_handle, more_strings_than_the_count_holds_are_refused) {
  std::string csv;
  for (std::size_t i = 0; i < rest_handle::MAX_LIST_STRINGS; ++i) {
    csv += "p,";
  }
  rest_handle h;
  const char** array = nullptr;
  std::uint16_t count = 0;
  ASSERT_EQ(h.csv_to_persistent_array("persistent_paths", csv, &array, &count), 0u);
  EXPECT_EQ(count, 65535);
  EXPECT_EQ(array[65534], std::string("p"));
  EXPECT_EQ(array[65535], nullptr);

  csv += "q";
  EXPECT_EQ(h.csv_to_persistent_array("persistent_paths", csv, &array, &count), 11u);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(h.key_to_strings.count("persistent_paths"), 0u);
}

}  // namespace
