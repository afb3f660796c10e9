// With no libmzl.so on the library path, mzl_init finds no back end, and a
// library put there afterwards is never opened: a failed open is final.
#include <gtest/gtest.h>

#include <filesystem>

#include "binding_support.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

TEST(MissingLibrary, InitGives21AndALibraryInstalledLaterIsNeverOpened) {
  ASSERT_TRUE(binding_test::on_library_path(VLX_LIBDIR)) << "run through CTest";
  mzl_base_init_error_strings();
  const std::filesystem::path installed = std::filesystem::path(VLX_LIBDIR) / "libmzl.so";
  std::filesystem::remove(installed);

  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 21u);
  EXPECT_STREQ(e.message, "A shared library was unavailable or could not be loaded.");
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  e = vlx_error{};
  EXPECT_EQ(mzl_sector_count(nullptr, &e), 0u);
  EXPECT_EQ(e.code, 18u);

  std::filesystem::copy_file(VLX_FIXTURE_LIBMZL, installed,
                             std::filesystem::copy_options::overwrite_existing);
  e = vlx_error{};
  EXPECT_EQ(mzl_init(0, &e), 21u);
  EXPECT_FALSE(binding_test::is_resident());
  EXPECT_EQ(vlx::libmzl_binding().handle(), nullptr);  // failed, not "not loaded"
  std::filesystem::remove(installed);
  mzl_fini();
}

}  // namespace
