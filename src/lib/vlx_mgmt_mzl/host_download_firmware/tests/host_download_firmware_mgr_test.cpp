// The firmware downloads' manager over a real data manager: the compound
// HOST manager (its lookups counted) with the management sub-host of this
// agent, or no HOST manager at all.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "host_test_support.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/tests/record_test_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt/host/mgmt_host_mgr.h"
#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_hnd.h"
#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/generated/nbm_attach.h"
#include "vlx_testing/capture_appender.h"

namespace {

using host_test::str;
using vlx::managed_object_type;
using vlx::sdk_product_type;

// The compound host manager, counting the handle lookups made of it.
class counting_hosts : public vlx::host_mgr {
 public:
  using host_mgr::host_mgr;
  // Counts before forwarding, so a lookup that finds no host is counted as well.
  vlx::hnd_base_ptr get_mobj_handle(const std::string& uuid) const override {
    ++lookups;
    return host_mgr::get_mobj_handle(uuid);
  }
  // Mutable because the lookup it counts is const.
  mutable std::atomic<int> lookups{0};
};

// SetUp prepares just the log. The data manager and the manager under test are made by start(),
// since a test chooses whether there is a HOST manager. refused_records calls SetUp and TearDown
// itself for each row, so both must bear being run repeatedly.
class download_mgr : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("host_download_firmware_mgr");
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
  }
  void TearDown() override {
    // The manager was made over *dm_ and goes before it. The pointers are left empty, so hosts_ is
    // null in a following row that has no HOST manager.
    mgr_.reset();
    dm_.reset();
    hosts_.reset();
    // A static of the process: without the reset, a row without hosts would still see "U" as this
    // agent's parent.
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
    logger_->removeAllAppenders();
  }

  // The data manager, with this agent's host "U" under a HOST manager or
  // without any HOST manager.
  void start(bool with_hosts) {
    // Products stay registered for the process: the management product is
    // registered afresh either way, without managers when there is no host.
    auto mgmt = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MGMT, std::vector<sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    // The hook is added to the same shared object after this call, which is in time because the
    // data manager is made further down.
    vlx::vortel_data_mgr::register_product(mgmt);
    if (with_hosts) {
      vlx::vortel_data_mgr::parent_agent_uuid_ = str("U");
      mgmt->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
        // The manager is kept in hosts_ as well as returned, so the test reads the counter of the
        // very object the data manager uses.
        dm.register_manager_creator(managed_object_type::HOST, [this](const vlx::vortel_data_mgr& d) {
          hosts_ = boost::make_shared<counting_hosts>(d.get_update_interval_parser());
          return hosts_;
        });
        // The sub-manager is attached after creation, because get_manager can hand out the HOST
        // manager only once it has been made.
        dm.register_post_create_fn([this](const vlx::vortel_data_mgr& d) {
          vlx::get_manager<managed_object_type::HOST>(d)->register_sub_mgr(
              boost::make_shared<vlx::mgmt_host_mgr>(mgmt_api_, d));
        });
      };
    }
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    // This pass brings the host in; the assertion on the handle of "U" below relies on it.
    dm_->update_cache();
    if (with_hosts) {
      ASSERT_TRUE(hosts_);
      ASSERT_TRUE(hosts_->get_mobj_handle("U"));
      // The set-up and the assertion above look hosts up too. Starting again from 0 leaves just
      // the lookups of the call under test.
      hosts_->lookups = 0;
    }
    mgr_ = boost::make_shared<vlx::host_download_firmware_mgr>(nullptr, *dm_);
  }

  static boost::shared_ptr<vlx::host_download_firmware_priv> request(const char* host_uuid) {
    auto r = boost::make_shared<vlx::host_download_firmware_priv>();
    // A null argument leaves the parent field unset, while "" sets it to an empty text. The
    // manager refuses the two with different lines.
    if (host_uuid) r->set_op_parent_obj(str(host_uuid));
    r->set_firmware_file_host(str("fw.example"));
    r->set_firmware_file_path(str("/fw/a.nzr"));
    r->set_firmware_file_port(8080);
    return r;
  }
  std::vector<std::string> errors() const {
    return mgmt_test::logged_at(*capture_, log4cxx::Level::ERROR_INT);
  }

  host_test::clock_scope clock_;
  boost::shared_ptr<host_test::counting_mgmt_api> mgmt_api_ =
      boost::make_shared<host_test::counting_mgmt_api>();
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<counting_hosts> hosts_;
  boost::shared_ptr<vlx::host_download_firmware_mgr> mgr_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
};

TEST_F(download_mgr, refused_records) {
  // Shared by two rows: a record of another kind and a null record both fail at the cast.
  const std::string cast_text =
      "Failed to cast mobj_bucket to host_download_firmware.  Unable to download firmware file.";
  // The record is given as a function so that it is made after the row's own set-up. The last
  // field tells how far the call got: a record refused at the cast or for its missing parent must
  // not cause a host lookup.
  struct row {
    const char* name;
    bool with_hosts;
    std::function<vlx::mobj_bucket_ptr()> record;
    std::string line;
    bool host_manager_asked;
  };
  const row rows[] = {
      {"an attach record", true, [] { return boost::make_shared<vlx::nbm_attach_priv>(); },
       cast_text, false},
      {"no record", true, [] { return vlx::mobj_bucket_ptr(); }, cast_text, false},
      {"no op_parent_obj", true, [] { return request(nullptr); },
       "host_download_firmware_priv has no op_parent_obj field. Unable to download firmware file.",
       false},
      {"an empty host uuid", true, [] { return request(""); },
       "Cannot resolve a host_hnd from the host uuid: . Unable to download firmware file.", true},
      {"an unknown host uuid", true, [] { return request("V"); },
       "Cannot resolve a host_hnd from the host uuid: V. Unable to download firmware file.", true},
      {"no HOST manager", false, [] { return request("U"); },
       "Cannot resolve a host_hnd from the host uuid: U. Unable to download firmware file.", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh log and data manager. The first pass takes down what gtest set up, and
    // gtest takes down what the last row leaves.
    TearDown();
    SetUp();
    start(r.with_hosts);
    vlx_error_t err{};
    EXPECT_FALSE(mgr_->create_operation_from_bucket(r.record(), str("OP1"), err));
    EXPECT_EQ(err.code, 11u);
    // Comparing the whole list also proves that a refusal logs exactly one line, with the uuid it
    // could not resolve written out.
    EXPECT_EQ(errors(), std::vector<std::string>{r.line});
    EXPECT_TRUE(mgr_->get_handles().empty());
    // Without a HOST manager there is no counter to read. Otherwise the check is for some or no
    // lookups, so the number needed for one record stays open.
    if (hosts_) {
      EXPECT_EQ(hosts_->lookups > 0, r.host_manager_asked);
    }
  }
}

TEST_F(download_mgr, a_valid_record_becomes_a_listed_unstarted_download_of_the_host) {
  start(true);
  vlx_error_t err{};
  // The record supplies the host and the three request fields; the uuid comes from the caller.
  vlx::op_hnd_base_ptr made = mgr_->create_operation_from_bucket(request("U"), str("OP1"), err);
  EXPECT_EQ(err.code, 0u);
  EXPECT_TRUE(errors().empty());
  auto op = boost::dynamic_pointer_cast<vlx::host_download_firmware_hnd>(made);
  ASSERT_TRUE(op);
  // The returned pointer and the listed handle are the same object.
  EXPECT_EQ(mgr_->get_mobj_handle("OP1"), made);
  EXPECT_EQ(*op->get_firmware_file_host(), "fw.example");
  EXPECT_EQ(*op->get_firmware_file_path(), "/fw/a.nzr");
  EXPECT_EQ(op->get_firmware_file_port(), 8080u);
  auto record = mgr_->get_cached_private_data("OP1");
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->has_op_parent_obj());
  EXPECT_EQ(*record->get_op_parent_obj(), "U");
  EXPECT_FALSE(op->is_compound_or_sdk_op_running());
  // Making the operation does not start it, so there is no result to wait for and the answer is
  // 11.
  EXPECT_EQ(op->wait_for_compound_or_sdk_op_result().code, 11u) << "never started";

  // Publishes once more, so that last is the newest record when it is compared after the
  // retirement.
  op->update_data_cache(false);
  auto last = op->get_cached_data();
  // The overload for the concrete type empties op itself. made is a second reference to the same
  // handle and is let go by hand below.
  mgr_->destroy_operation(op);
  EXPECT_FALSE(op);
  made.reset();
  EXPECT_TRUE(mgr_->get_handles().empty());
  EXPECT_FALSE(mgr_->get_mobj_handle("OP1"));
  // The handle can no longer be looked up, but its last record still answers for the uuid.
  EXPECT_EQ(mgr_->get_cached_data("OP1"), last);
}

TEST_F(download_mgr, fields_the_record_lacks_stay_unset) {
  start(true);
  auto r = boost::make_shared<vlx::host_download_firmware_priv>();
  r->set_op_parent_obj(str("U"));
  // Path and port are left out on purpose. An incomplete record is no reason to refuse the
  // operation: absent fields are skipped here, and the download itself reports missing data when
  // it runs.
  r->set_firmware_file_host(str("fw.example"));
  vlx_error_t err{};
  auto op = boost::dynamic_pointer_cast<vlx::host_download_firmware_hnd>(
      mgr_->create_operation_from_bucket(r, str("OP2"), err));
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->has_firmware_file_host());
  EXPECT_FALSE(op->has_firmware_file_path());
  EXPECT_FALSE(op->has_firmware_file_port());
  mgr_->destroy_operation(op);
}

}  // namespace
