// A stand-in SDK that exports only vlx_sdk_init, vlx_sdk_fini and
// vlx_get_sdk_api_version: binding and mzl_init succeed, every other entry
// answers its default, which the back end reports as error 18.
#include <gtest/gtest.h>

#include <functional>

#include "sdk_test_support.h"
#include "end_to_end.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"
#include "vlx_mgmt_mzl/sdk_backend/libvlx_plain_forms.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace {

class CoreVariant : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_test::on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
    sdk_test::register_messages();
    fake_vlx_reset();
    fake_vlx_add_module("vxc0", 1, 0x1aed, 0x1005, 4);
  }
};

TEST_F(CoreVariant, InitSucceedsEnumerationFindsNothingAndHostMemoryIs18) {
  vlx_error e = sdk_test::untouched();
  ASSERT_EQ(mzl_init(0, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  void* cursor = nullptr;
  EXPECT_EQ(mzl_nbm_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(cursor, nullptr);

  void* host = nullptr;
  ASSERT_EQ(mzl_host_create(&host, &e), 0u);
  EXPECT_EQ(mzl_ram_total_physical_bytes(host, &e), 0u);
  EXPECT_EQ(e.code, 18u);
  EXPECT_STREQ(e.message, "This capability is not currently implemented.");
  e = vlx_error{};
  EXPECT_EQ(mzl_has_ram_total_physical_bytes(host, &e), 0);
  EXPECT_EQ(e.code, 18u);
  // A module named by index reads as not implemented too; the stand-in's
  // own info calls are not exported, so none was made.
  void* module = nullptr;
  ASSERT_EQ(mzl_nbm_create_by_index(0, &module, &e), 0u);
  EXPECT_EQ(mzl_pci_addr(module, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(mzl_open(module, &e), 18u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_pci_info), FAKE_VLX_ANY), 0u);
  EXPECT_EQ(mzl_destroy(&module, nullptr), 0u);
  EXPECT_EQ(mzl_destroy(&host, nullptr), 0u);
  mzl_fini();
}

// An SDK lacking both forms of an operation: the extended slot holds the
// plain-form adapter, the plain slot its default, and the operation ends
// with error 18.
TEST_F(CoreVariant, AnOperationLackingBothFormsEndsWith18) {
  vlx::libvlx_interface* t = vlx::acquire_libvlx();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->vlx_format_quillon2, &vlx::libvlx_plain_vlx_format_quillon);
  EXPECT_EQ(t->vlx_get_nzr_firmware_ver2, &vlx::libvlx_plain_vlx_get_nzr_firmware_ver);
  vlx_quillon_handle h{};
  h.version = 7;
  h.by_index = 1;
  vlx_progress p{};
  p.version = 7;
  vlx_quillon_format_request format;
  vlx::reset_sdk_record(format);
  vlx_quillon_update_request update{};
  update.version = 7;
  vlx_quillon_attach_request attach;
  vlx::reset_sdk_record(attach);
  vlx_quillon_detach_request detach;
  vlx::reset_sdk_record(detach);
  vlx_nzr_ver_request archive{};
  archive.version = 7;
  vlx_firmware_version version{9, 9, 9, 9};
  struct {
    const char* name;
    int32_t status;
    std::function<vlx_error_code_t(int32_t, vlx_error*)> translate;
    std::function<int32_t()> run;
  } cases[] = {
      {"format", 15, vlx::map_vlx_format_status_to_mzl_error,
       [&] { return t->vlx_format_quillon2(&h, &format, &p); }},
      {"update", 14, vlx::map_vlx_update_status_to_mzl_error,
       [&] { return t->vlx_update_quillon_firmware2(&h, &update, &p); }},
      {"attach", 7, vlx::map_vlx_attach_status_to_mzl_error,
       [&] { return t->vlx_attach_quillon2(&h, &attach, &p); }},
      {"detach", 7, vlx::map_vlx_detach_status_to_mzl_error,
       [&] { return t->vlx_detach_quillon2(&h, &detach, &p); }},
      {"archive version", 6, vlx::map_vlx_nzr_ver_status_to_mzl_error,
       [&] { return t->vlx_get_nzr_firmware_ver2(&h, &archive, &version, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t status = c.run();
    EXPECT_EQ(status, c.status);
    vlx_error e{};
    EXPECT_EQ(c.translate(status, &e), 18u);
    EXPECT_EQ(e.code, 18u);
  }
  EXPECT_EQ(vlx::sdk_field<uint8_t>(&format, VLX_FORMAT_REQUEST_PLAIN_RESULT), 0);
  EXPECT_EQ(version.major, 9u);  // a failed archive version leaves the record
  vlx::release_libvlx(&t);
}

// Through the provider's forwarders: the module made by index answers 18
// for every record, so the format's validation stops it (error 11) and
// attach and detach end in the SDK's missing capability.
TEST_F(CoreVariant, EndToEndThroughTheForwarders) {
  fake_vlx_set_api_version(4);
  const sdk_test::end_to_end r = sdk_test::run_end_to_end();
  EXPECT_EQ(r.init, 0u);
  EXPECT_EQ(r.found, 0u);
  EXPECT_EQ(r.serial, "(null)");
  EXPECT_EQ(r.serial_error, 18u);
  EXPECT_EQ(r.state, 0u);
  EXPECT_EQ(r.state_error, 18u);
  EXPECT_EQ(r.format, 11u);
  EXPECT_EQ(r.attach, 18u);
  EXPECT_EQ(r.detach, 18u);
}

}  // namespace
