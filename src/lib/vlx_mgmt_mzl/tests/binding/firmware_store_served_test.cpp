// The firmware store over the served card (vlx-host --serve --cards 1, its
// manufacturing information naming a board part number), the in-process
// device API, the bound forwarders and the system's own libmzl.so: an
// archive in the library's format, fetched from an HTTP server by the
// host's firmware download, is offered to the served module after the
// store's rescan.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "loopback_server.h"
#include "served_library_fixture.h"
#include "vlx/tests/zip_builder.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/host_download_firmware/firmware_download.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_testing/temp_dir.h"

namespace {

using vlx::managed_object_type;
using vlx_test::loopback_server;
using vlx_test::recorded_request;
using vlx_test::reply_text;
using vlx_test::scripted_reply;

constexpr char kPartNumber[] = "PN-1";

class FirmwareStoreServed : public binding_test::served_library_test {
 protected:
  void SetUp() override {
    host_.set_part_number(kPartNumber);
    ASSERT_NO_FATAL_FAILURE(start_served_library("/tmp/vlx-fw-store-XXXXXX"));
    std::string uuid;
    ASSERT_NO_FATAL_FAILURE(start_module_manager(uuid));
    module_ = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle(uuid));
    ASSERT_TRUE(module_);
    ASSERT_NO_FATAL_FAILURE(use_firmware_store(store_.str()));
  }
  void TearDown() override {
    reset_firmware_store();
    module_.reset();
    nbms_.reset();
    stop_served_library();
  }

  vlx_testing::temp_dir store_{"vlx_fw_store_served_"};
  vlx_testing::temp_dir scratch_{"vlx_fw_store_scratch_"};
  boost::shared_ptr<vlx::nbm_hnd> module_;
};

TEST_F(FirmwareStoreServed, ADownloadedArchiveIsOfferedToTheModule) {
  // The served module names the part number its board's information gives.
  auto m = module_->get_cached_data();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->has_part_number_legacy());
  const std::string part_number = *m->get_part_number_legacy();
  EXPECT_EQ(part_number, kPartNumber);

  // An archive for that part number and the module's ECC mode, served over
  // HTTP.
  void* nbm = module_->get_backing_handle();
  ASSERT_NE(nbm, nullptr);
  vlx_error_t err{};
  ASSERT_NE(api_->has_ecc_correctable_bits(nbm, &err), 0) << err.message;
  const std::string ecc = std::to_string(api_->ecc_correctable_bits(nbm, &err));
  const std::string built = (scratch_ / "built.nzr").string();
  zip_builder::write(built, {{"INFO", std::string("[general]\nversion = 1\n[") + kPartNumber +
                                          "]\nfile = ctl.bin\nformat = bin\nversion = 99.1.2.7\n"
                                          "ecc = " + ecc + "\n"},
                             {"ctl.bin", std::string(64, '\x5a')}});
  std::ifstream in(built, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(200, bytes)}; });

  auto store = vlx::firmware_file_store::instance();
  EXPECT_FALSE(store->get_firmware_versions(part_number, nbm)) << "nothing offered before";

  vlx::firmware_download_request request;
  request.host = "127.0.0.1";
  request.path = "/fw/new.nzr";
  request.port = static_cast<std::uint32_t>(server.port());
  vlx_error_code_t result = 99;
  vlx::firmware_download::run(request, [&](vlx_error_code_t code) { result = code; });
  ASSERT_EQ(result, 0u);

  // The download's rescan dropped the remembered empty answer.
  auto offered = store->get_firmware_versions(part_number, nbm);
  ASSERT_TRUE(offered);
  ASSERT_TRUE(offered->list);
  EXPECT_EQ(*offered->list, "99.1.2/7:new.nzr");
  EXPECT_EQ(offered->major, 99);
  EXPECT_EQ(offered->minor, 1);
  EXPECT_EQ(offered->micro, 2);
  EXPECT_EQ(offered->revision, 7);
  std::string name;
  ASSERT_TRUE(store->get_file_from_version("99.1.2", 7, part_number, name));
  EXPECT_EQ(name, "new.nzr");
}

}  // namespace
