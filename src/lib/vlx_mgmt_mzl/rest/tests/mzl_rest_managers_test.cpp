// The flash-module manager and the format manager over the device API's REST
// form: what a console reaching a remote host's model sees. The manager lists
// the model's modules by serial number, and a format created through the
// format manager runs on the server to its result and ends STOPPED.
#include <chrono>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "mzl_rest_api_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_hnd.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_testing/temp_dir.h"

namespace {

using namespace rest_gen_testing;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::sdk_product_type;

const char* const k_two_modules = R"({
  "mzl": {
    "host": [{"uuid": "H1"}],
    "nbm": [{"uuid": "N1", "serial_number": "SN-A"},
            {"uuid": "N2", "serial_number": "SN-B"}],
    "vsu": [], "adapter": [],
    "nbm_attach": [], "nbm_detach": [], "nbm_format": [], "nbm_update": []
  }
})";

class rest_managers : public mzl_rest_env {
 protected:
  rest_managers() : mzl_rest_env(k_two_modules) {}

  void SetUp() override {
    mzl_rest_env::SetUp();
    // The simulated operation's bounded wait runs on a clock of the test's.
    wait_on_test_clock();

    // The deleter does nothing because the API is a member of the fixture; the managers need a
    // shared pointer but must not delete it.
    rest_api_ = boost::shared_ptr<vlx::mzl_rest_api>(&api, [](vlx::mzl_rest_api*) {});
    // This member, the slot numbers and the firmware store belong to the process, so an earlier
    // test's state would otherwise carry over.
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
    vlx::nbm_hnd::reset_slot_number_state();
    vlx::firmware_file_store::instance()->shutdown();
    vlx::firmware_file_store::initialize(rest_api_);
    ASSERT_TRUE(vlx::firmware_file_store::set_firmware_directory(fw_dir_.str()));

    auto product = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    // The hook must be in place before the product is registered and the data manager initialised,
    // or there would be no module manager to fetch below.
    product->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(rest_api_, d.get_update_interval_parser(), false);
      });
    };
    vlx::vortel_data_mgr::register_product(product);
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    nbms_ = boost::dynamic_pointer_cast<vlx::nbm_mgr>(vlx::get_manager<managed_object_type::NBM>(*dm_));
    // A fatal failure in SetUp keeps the test body from running, so the body may use nbms_
    // unchecked.
    ASSERT_TRUE(nbms_);
  }

  void TearDown() override {
    // The format manager was given a reference to the data manager, so it goes first.
    format_.reset();
    nbms_.reset();
    dm_.reset();
    vlx::firmware_file_store::instance()->shutdown();
    // The store is pointed away from fw_dir_, which ends with the fixture while the store's
    // setting does not.
    vlx::firmware_file_store::set_firmware_directory("/");
    vlx::firmware_file_store::instance()->shutdown();
    vlx::nbm_hnd::reset_slot_number_state();
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
  }

  boost::shared_ptr<vlx::mzl_rest_api> rest_api_;
  vlx_testing::temp_dir fw_dir_{"vlx_rest_mgr_fw_"};
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::nbm_mgr> nbms_;
  boost::shared_ptr<vlx::nbm_format_mgr> format_;
};

TEST_F(rest_managers, modules_are_listed_and_a_format_runs_to_its_result) {
  ASSERT_TRUE(nbms_->discover_objects());
  // The managed objects' ids are the serial numbers, not the model's N1 and N2.
  std::set<std::string> held;
  nbms_->get_mobj_uuids(held);
  EXPECT_EQ(held, (std::set<std::string>{"SN-A", "SN-B"}));
  EXPECT_FALSE(nbms_->discover_objects()) << "an unchanged model changes nothing";

  // The server's format takes four polls at 25 % a step and ends with 7.
  server->set_operation_script("nbm_format", {25, Json::Value(7)});
  format_ = boost::make_shared<vlx::nbm_format_mgr>(rest_api_, *dm_);
  // Discovery has already sent requests; clearing them leaves only what creating the format sends.
  server->clear_requests();
  auto record = boost::make_shared<vlx::nbm_format_priv>();
  // The parent is given as a serial number, and the POST checked below must name it by its server
  // uuid, N2.
  record->set_op_parent_obj(boost::make_shared<const std::string>("SN-B"));
  vlx_error_t create_err{};
  auto op = format_->create_operation_from_bucket(record, boost::make_shared<const std::string>("fmt-1"),
                                                  create_err);
  ASSERT_TRUE(op) << create_err.message;
  const auto posts = server->requests("POST", "/mzl/nbm_format");
  ASSERT_EQ(posts.size(), 1u) << posts[0].body << posts[1].body;
  EXPECT_NE(posts[0].body.find("\"op_parent_obj\":\"N2\""), std::string::npos)
      << "the operation is made on the module the serial number names: " << posts[0].body;

  ASSERT_EQ(vlx_error_code_of(op->start()), 0u);
  // This reads the manager's cache, so the status can change only after update_cache has run.
  auto status = [&] { return format_->get_cached_data("fmt-1")->get_status(); };
  // Each pass starts as the data manager's update starts one: the API reads
  // its documents afresh once per pass.
  std::vector<std::uint32_t> progress;
  // The limit of ten passes ends the loop if the operation never stops; four steps of 25 % leave
  // ample room.
  for (int poll = 0; poll < 10 && status() != operation_status::STOPPED; ++poll) {
    api.update_starting();
    format_->update_cache(false);
    progress.push_back(format_->get_cached_data("fmt-1")->get_progress_percent());
  }
  auto done = format_->get_cached_data("fmt-1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->get_status(), operation_status::STOPPED);
  EXPECT_EQ(done->get_result_code(), 7u);
  // Three entries also make the index size() - 2 below valid, as the subtraction is unsigned.
  ASSERT_GE(progress.size(), 3u);
  // The next-to-last entry is compared because the last belongs to the pass that saw the end. With
  // 25, 50, 75 and 100 the comparison is 25 < 75.
  EXPECT_LT(progress.front(), progress[progress.size() - 2]) << "progress is seen while it runs";
  vlx::op_hnd_base_ptr retired = op;
  // Dropping op leaves retired as the test's only reference when the operation is destroyed.
  op.reset();
  format_->destroy_operation(retired);
  EXPECT_FALSE(nbms_->get_mobj_handle("SN-B") &&
               boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle("SN-B"))->is_claimed())
      << "the finished format holds its module no longer";
}

}  // namespace
