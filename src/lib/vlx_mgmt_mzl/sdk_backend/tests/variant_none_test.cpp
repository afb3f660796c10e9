// With neither libmzl.so nor libvlx.so on the library path, mzl_init
// reports error 21; a libvlx.so put there afterwards is never opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "sdk_test_support.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

TEST(NoSdk, InitGives21AndALibraryInstalledLaterIsNeverOpened) {
  ASSERT_TRUE(sdk_test::on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
  sdk_test::register_messages();
  const std::filesystem::path installed = std::filesystem::path(VLX_LIBVLX_DIR) / "libvlx.so";
  std::filesystem::remove(installed);

  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 21u);
  EXPECT_STREQ(e.message, "A shared library was unavailable or could not be loaded.");
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
  EXPECT_EQ(vlx::libvlx_binding().references(), 0);
  EXPECT_EQ(vlx::libvlx_binding().handle(), nullptr);  // failed, not "not loaded"

  std::filesystem::copy_file(VLX_LIBVLX_FULL, installed,
                             std::filesystem::copy_options::overwrite_existing);
  e = vlx_error{};
  EXPECT_EQ(mzl_init(0, &e), 21u);
  EXPECT_EQ(fake_vlx_loads(), 0u);
  EXPECT_EQ(vlx::libvlx_binding().handle(), nullptr);
  EXPECT_EQ(vlx::acquire_libvlx(), nullptr);
  std::filesystem::remove(installed);
  mzl_fini();
}

}  // namespace
