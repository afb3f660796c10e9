// A stand-in SDK without vlx_sdk_init: mzl_init reports error 18, the back
// end stays bound and no SDK API version is stored.
#include <gtest/gtest.h>

#include "sdk_test_support.h"
#include "end_to_end.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

TEST(NoInitVariant, InitGives18AndTheBackEndStaysBoundWithoutAVersion) {
  ASSERT_TRUE(sdk_test::on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
  sdk_test::register_messages();
  fake_vlx_reset();
  fake_vlx_set_api_version(4);
  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 18u);
  EXPECT_EQ(e.code, 18u);
  auto* backend = dynamic_cast<vlx::mzl_libvlx*>(vlx::mzl_bound_backend());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->sdk_api_version(), 0u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_get_sdk_api_version), FAKE_VLX_ANY), 0u);
  EXPECT_EQ(vlx::libvlx_binding().references(), 1);
  mzl_fini();
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
  EXPECT_EQ(vlx::libvlx_binding().references(), 0);
}

// Through the provider's forwarders: mzl_init answers 18 and no version is
// kept, yet the bound SDK serves the module and its operations.
TEST(NoInitVariant, EndToEndThroughTheForwarders) {
  sdk_test::end_to_end r;
  ASSERT_NO_FATAL_FAILURE(sdk_test::run_end_to_end_over(VLX_LIBVLX_DIR, &r));
  EXPECT_EQ(r.init, 18u);
  EXPECT_EQ(r.found, 1u);
  EXPECT_EQ(r.serial, "4242");
  EXPECT_EQ(r.state, 0u);
  EXPECT_EQ(r.state_error, 0u);
  EXPECT_EQ(r.format, 0u);
  EXPECT_EQ(r.attach, 0u);
  EXPECT_EQ(r.detach, 0u);
}

}  // namespace
