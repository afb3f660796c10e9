// The in-process device API over the bound forwarders and the system's own
// libmzl.so, with a served card: the access code reaches the library, the
// module is found and reads as the card it is, and a fini through one back
// end leaves the other's calls unbound until its own init.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "binding_support.h"
#include "card/mid_gen.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_testing/served_host.h"

namespace {

void* access_code() { return reinterpret_cast<void*>(uintptr_t{VLX_MZL_UNLOCK_CODE}); }

class ProductionApiServed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(binding_test::on_library_path(VLX_LIBDIR)) << "run through CTest";
    mzl_base_init_error_strings();
    char dir[] = "/tmp/vlx-production-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    // A card whose manufacturing information gives the module a serial
    // number of its own.
    host_.set_board_class(7);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
  }
  void TearDown() override {
    first_.fini();
    second_.fini();
    host_.stop();
    unsetenv("VLX_DEV_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  vlx_testing::served_host host_;
  vlx::production_mzl_api first_, second_;
};

TEST_F(ProductionApiServed, FindsTheServedModuleAndFiniUnbindsTheOtherBackEnd) {
  vlx_error e{};
  ASSERT_EQ(first_.init(access_code(), &e), 0u) << e.message;
  void* cursor = nullptr;
  ASSERT_TRUE(first_.nbm_iterate(&cursor, 1, &e)) << e.message;
  ASSERT_NE(cursor, nullptr);
  EXPECT_STREQ(first_.device_name(cursor, &e), "vxc0");
  // The serial number the host's generator wrote for its first card.
  EXPECT_EQ(std::string(first_.serial_number(cursor, &e)), card::mid::CardDescription{}.board_serial);
  // A private attribute is settable: the access code arrived unchanged.
  e = vlx_error{};
  EXPECT_EQ(first_.set_selected_leb(cursor, 0, &e), 0u) << e.message;
  EXPECT_FALSE(first_.nbm_iterate(&cursor, 1, &e)) << "one card";
  EXPECT_EQ(cursor, nullptr);

  // The second back end reaches the same bound library.
  void* nbm = nullptr;
  ASSERT_EQ(second_.nbm_create_by_index(0, &nbm, &e), 0u) << e.message;
  EXPECT_EQ(second_.destroy(&nbm, &e), 0u);

  first_.fini();
  e = binding_test::untouched();
  EXPECT_EQ(second_.nbm_create_by_index(0, &nbm, &e), 18u);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(nbm, nullptr);
  EXPECT_FALSE(second_.nbm_iterate(&cursor, 1, &e));
  EXPECT_EQ(e.code, 18u);

  // Without the access code the private attribute is refused.
  ASSERT_EQ(second_.init(nullptr, &e), 0u) << e.message;
  ASSERT_EQ(second_.nbm_create_by_index(0, &nbm, &e), 0u) << e.message;
  e = vlx_error{};
  EXPECT_EQ(second_.set_selected_leb(nbm, 0, &e), 17u);
  EXPECT_STREQ(e.message, "selected_leb is not available.");
  EXPECT_EQ(std::string(second_.serial_number(nbm, &e)), card::mid::CardDescription{}.board_serial);
  EXPECT_EQ(second_.destroy(&nbm, &e), 0u);
}

}  // namespace
