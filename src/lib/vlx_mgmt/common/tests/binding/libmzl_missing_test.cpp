// Without the device library on the loader's path the binding fails, and a
// failed open is final: installing the library later changes nothing.
#include <filesystem>

#include <gtest/gtest.h>

#include "binding_test_support.h"
#include "vlx_mgmt/common/shared_library.h"

struct vlx::libmzl_interface {
  binding_test::calls_fn calls;
};

vlx::libmzl_interface vlx::libmzl_table;

symbol_info libmzl_symbols[] = {
    {"fix_calls", reinterpret_cast<void**>(&vlx::libmzl_table.calls), nullptr},
};
const uint32_t libmzl_symbol_count = 1;

namespace {

namespace fs = std::filesystem;

TEST(VlxMgmtLibmzlMissing, FirstOpenFailsAndIsNeverRetried) {
  ASSERT_TRUE(binding_test::fixtures_on_path("late"))
      << "run through CTest, which sets LD_LIBRARY_PATH";
  const fs::path late_dir = fs::path(VLX_FIXTURE_DIR) / "late";
  const fs::path installed = late_dir / "libmzl.so";
  fs::create_directories(late_dir);
  fs::remove(installed);

  EXPECT_EQ(vlx::acquire_libmzl(), nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  EXPECT_EQ(vlx::libmzl_binding().handle(), nullptr);

  vlx::libmzl_interface* stray = &vlx::libmzl_table;
  vlx::release_libmzl(&stray);
  EXPECT_EQ(stray, nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);

  // Now a loadable library is on the path, but the first failure stands.
  fs::copy_file(fs::path(VLX_FIXTURE_DIR) / "mzl" / "libmzl.so", installed,
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(vlx::acquire_libmzl(), nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  EXPECT_EQ(vlx::libmzl_binding().handle(), nullptr);
  EXPECT_FALSE(binding_test::is_resident("libmzl.so"));

  // Proof that the copy would have loaded.
  void* direct = dlopen(installed.c_str(), RTLD_NOW);
  EXPECT_NE(direct, nullptr);
  if (direct) dlclose(direct);
  fs::remove(installed);
}

}  // namespace
