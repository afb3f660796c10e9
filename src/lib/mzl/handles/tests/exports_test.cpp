// The exported names of the built libmzl.so against the generated list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> read_list(const char *path) {
  std::set<std::string> names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

// Defined symbols of the dynamic table.
std::set<std::string> exported(const char *library) {
  std::set<std::string> names;
  std::string cmd = std::string("nm -D --defined-only '") + library + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return names;
}

TEST(exports, the_library_exports_exactly_the_generated_list) {
  const std::set<std::string> want = read_list(MZL_EXPORTS_PATH);
  ASSERT_EQ(want.size(), 823u + 113u);
  const std::set<std::string> got = exported(MZL_SHARED_PATH);
  for (const auto &n : want) EXPECT_TRUE(got.count(n)) << "not exported: " << n;
  for (const auto &n : got) EXPECT_TRUE(want.count(n)) << "exported but not listed: " << n;
  // Some names that must stay inside.
  for (const char *hidden : {"mzl_nbm_validate_handle", "mzl_vsu_init", "mzl_sdk_get_uint8", "mzl_sdk_has",
                             "mzl_sdk_get_field_name", "uvxc_probe_driver", "_ZN3mzl9set_errorEmP11vlx_error_t",
                             "_ZN3mzl17get_error_messageEm", "_ZN3mzl10copy_errorEP11vlx_error_tPKS0_"})
    EXPECT_FALSE(got.count(hidden)) << hidden;
}

// The provider loads an OS-storage library of its own whose C names carry
// the prefix mzl_os_; this library's class operations of the same names stay
// inside it. The only exported names with that prefix are the host's two
// attribute getters of the operating system's trim state.
TEST(exports, no_os_storage_library_name_is_exported) {
  const std::set<std::string> got = exported(MZL_SHARED_PATH);
  ASSERT_TRUE(got.count("mzl_disk_iterate"));
  std::set<std::string> prefixed;
  for (const auto &n : got)
    if (n.rfind("mzl_os_", 0) == 0) prefixed.insert(n);
  EXPECT_EQ(prefixed, (std::set<std::string>{"mzl_os_trim_active", "mzl_os_trim_supported"}));
  for (const char *inside : {"mzl_os_disk_iterate", "mzl_os_is_extent", "mzl_os_create_cluster_handle"})
    EXPECT_FALSE(got.count(inside)) << inside;
}

TEST(exports, no_absent_entry_point_is_exported) {
  const std::set<std::string> absent = read_list(MZL_ABSENT_PATH);
  ASSERT_EQ(absent.size(), 97u);
  const std::set<std::string> got = exported(MZL_SHARED_PATH);
  const std::set<std::string> listed = read_list(MZL_EXPORTS_PATH);
  for (const auto &n : absent) {
    EXPECT_FALSE(got.count(n)) << n;
    EXPECT_FALSE(listed.count(n)) << n;
  }
}

}  // namespace
