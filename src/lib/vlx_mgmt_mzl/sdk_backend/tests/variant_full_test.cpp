// The provider's mzl_init with no libmzl.so and the full stand-in SDK on
// the library path: the SDK back end is bound and answers enumeration.
#include <gtest/gtest.h>

#include "sdk_test_support.h"
#include "end_to_end.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

// Follows the back end's whole life: init, a walk over three modules, then mzl_fini, which has to
// leave nothing bound and no references.
TEST(FullVariant, InitStoresTheVersionAndThreeModulesEnumerateInOrder) {
  ASSERT_TRUE(sdk_test::on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
  sdk_test::register_messages();
  fake_vlx_reset();
  // The version is scripted before mzl_init because init is when the back end reads and stores it;
  // the 5 has to come back from sdk_api_version() below.
  fake_vlx_set_api_version(5);
  for (const char* name : {"vxc0", "vxc1", "vxc2"}) fake_vlx_add_module(name, 1, 0x1aed, 0x1005, 4);

  vlx_error e = sdk_test::untouched();
  ASSERT_EQ(mzl_init(0, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  // The cast gives null if nothing is bound or if another kind of back end is, so this also proves
  // which back end was chosen.
  auto* backend = dynamic_cast<vlx::mzl_libvlx*>(vlx::mzl_bound_backend());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->sdk_api_version(), 5u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_sdk_init), FAKE_VLX_HOST), 1u);

  void* cursor = nullptr;
  std::vector<std::string> order;
  for (int step = 0; step < 3; ++step) {
    // The release flag is 0 while the cursor is still empty and 1 afterwards, so each step frees
    // the module the previous one returned.
    ASSERT_EQ(mzl_nbm_iterate(&cursor, step == 0 ? 0 : 1, &e), 1) << step;
    const char* pci = mzl_pci_addr(cursor, &e);
    ASSERT_NE(pci, nullptr);
    // The text is copied into a std::string here because the next step destroys the module it was
    // read from.
    order.push_back(pci);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"01:00.0", "02:00.0", "03:00.0"}));
  // The fourth call frees the third module and empties the cursor, so no mzl_destroy is needed;
  // reaching the end is not an error.
  EXPECT_EQ(mzl_nbm_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(e.code, 0u);

  mzl_fini();
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
  EXPECT_EQ(vlx::libvlx_binding().references(), 0);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_vol_mgmt_fini), FAKE_VLX_HOST), 1u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_sdk_fini), FAKE_VLX_HOST), 1u);
}

// Through the provider's forwarders: every step succeeds and the format
// asks for the default size.
TEST(FullVariant, EndToEndThroughTheForwarders) {
  sdk_test::end_to_end r;
  // A fatal failure inside the helper returns only from the helper, so the macro is needed to stop
  // this test before it checks an unfilled result.
  ASSERT_NO_FATAL_FAILURE(sdk_test::run_end_to_end_over(VLX_LIBVLX_DIR, &r));
  EXPECT_EQ(r.init, 0u);
  EXPECT_EQ(r.found, 1u);
  EXPECT_EQ(r.serial, "4242");
  EXPECT_EQ(r.serial_error, 0u);
  EXPECT_EQ(r.state, 0u);  // NBM_STATE_DETACHED
  EXPECT_EQ(r.state_error, 0u);
  EXPECT_EQ(r.format, 0u);
  EXPECT_EQ(r.attach, 0u);
  EXPECT_EQ(r.detach, 0u);
  vlx_quillon_format_request sent{};
  ASSERT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_format_quillon2), &sent, sizeof sent), sizeof sent);
  EXPECT_EQ(vlx::sdk_field<uint64_t>(&sent, VLX_FORMAT_REQUEST_SIZE_MIB), 400000u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_attach_quillon2), FAKE_VLX_ANY), 1u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_detach_quillon2), FAKE_VLX_ANY), 1u);
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
}

}  // namespace
