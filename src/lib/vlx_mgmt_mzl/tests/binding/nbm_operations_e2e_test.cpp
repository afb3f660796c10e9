// Detach, format, attach and firmware update of the served card's module
// through their operation managers, over the in-process device API, the
// bound forwarders and the system's own libmzl.so. Each runs to STOPPED
// within a bound; a result of 0 comes only with its effect on the module's
// record, any other result with its message and without the effect.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "binding_support.h"
#include "served_library_fixture.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_hnd.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_dir.h"
#include "vlx/tests/zip_builder.h"

namespace {

using vlx::managed_object_type;
using vlx::operation_status;

class NbmOperationsServed : public binding_test::served_library_test {
 protected:
  void SetUp() override {
    const std::string features = card_features();
    if (!features.empty()) host_.set_card_features(features);
    ASSERT_NO_FATAL_FAILURE(start_served_library("/tmp/vlx-nbm-ops-XXXXXX"));
    ASSERT_NO_FATAL_FAILURE(start_module_manager(module_));
  }
  void TearDown() override {
    attach_.reset();
    detach_.reset();
    format_.reset();
    nbms_.reset();
    stop_served_library();
  }
  // Board features of the served card (vlx-host --card-feature).
  virtual std::string card_features() const { return std::string(); }

  // Starts the operation and refreshes it until it has stopped; fails the
  // test after the bound.
  template <class Mgr, class Record>
  boost::shared_ptr<Record> run(Mgr& mgr, const vlx::mobj_bucket_ptr& record, const std::string& uuid) {
    vlx_error_t err{};
    auto op = mgr.create_operation_from_bucket(record, boost::make_shared<const std::string>(uuid), err);
    EXPECT_TRUE(op) << err.message;
    if (!op) return {};
    const vlx_error_t started = op->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    boost::shared_ptr<Record> rec;
    for (;;) {
      mgr.update_cache(false);
      rec = mgr.get_cached_private_data(uuid);
      if (rec && rec->has_status() && rec->get_status() == operation_status::STOPPED &&
          rec->has_result_code()) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << uuid << " did not stop within the bound (start: " << started.message << ")";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    vlx::op_hnd_base_ptr retired = op;
    mgr.destroy_operation(retired);
    if (rec && rec->has_result_code() && rec->get_result_code() != 0) {
      EXPECT_TRUE(rec->has_result_msg());
      if (rec->has_result_msg()) {
        EXPECT_FALSE(rec->get_result_msg()->empty());
      }
    }
    if (rec && rec->has_result_code() && rec->get_result_code() == 0) {
      EXPECT_FALSE(rec->has_result_msg());
    }
    return rec;
  }
  boost::shared_ptr<vlx::nbm_hnd> module_handle() const {
    return boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle(module_));
  }
  boost::shared_ptr<vlx::nbm_priv> module_record() {
    nbms_->update_cache(true);
    auto h = module_handle();
    return h ? h->get_cached_data() : boost::shared_ptr<vlx::nbm_priv>();
  }
  // The module's applied firmware: major, minor, micro, revision.
  static std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> applied_firmware(
      vlx::nbm_hnd& module) {
    return std::make_tuple(module.get_applied_fw_version_major(), module.get_applied_fw_version_minor(),
                           module.get_applied_fw_version_micro(), module.get_applied_fw_revision());
  }
  template <class Priv>
  boost::shared_ptr<Priv> record() {
    auto r = boost::make_shared<Priv>();
    r->set_op_parent_obj(boost::make_shared<const std::string>(module_));
    return r;
  }

  boost::shared_ptr<vlx::nbm_attach_mgr> attach_;
  boost::shared_ptr<vlx::nbm_detach_mgr> detach_;
  boost::shared_ptr<vlx::nbm_format_mgr> format_;
  std::string module_;
};

TEST_F(NbmOperationsServed, DetachFormatAttachEachEndTruthfully) {
  attach_ = boost::make_shared<vlx::nbm_attach_mgr>(api_, *dm_);
  detach_ = boost::make_shared<vlx::nbm_detach_mgr>(api_, *dm_);
  format_ = boost::make_shared<vlx::nbm_format_mgr>(api_, *dm_);
  auto before = module_record();
  ASSERT_TRUE(before);

  auto detached = run<vlx::nbm_detach_mgr, vlx::nbm_detach_priv>(
      *detach_, record<vlx::nbm_detach_priv>(), "op-detach");
  ASSERT_TRUE(detached);
  auto m = module_record();
  if (detached->get_result_code() == 0) {
    ASSERT_TRUE(m->has_nbm_state());
    EXPECT_EQ(m->get_nbm_state(), NBM_STATE_DETACHED);
  } else if (before->has_nbm_state()) {
    EXPECT_EQ(m->get_nbm_state(), before->get_nbm_state()) << "a refused detach changes nothing";
  }
  EXPECT_FALSE(m->has_current_command());

  auto formatted = run<vlx::nbm_format_mgr, vlx::nbm_format_priv>(
      *format_, record<vlx::nbm_format_priv>(), "op-format");
  ASSERT_TRUE(formatted);
  auto after_format = module_record();
  if (formatted->get_result_code() == 0) {
    ASSERT_TRUE(after_format->has_format_uuid());
    if (m->has_format_uuid()) {
      EXPECT_NE(*after_format->get_format_uuid(), *m->get_format_uuid());
    }
  } else if (m->has_format_uuid() && after_format->has_format_uuid()) {
    EXPECT_EQ(*after_format->get_format_uuid(), *m->get_format_uuid()) << "no format happened";
  }

  auto attached = run<vlx::nbm_attach_mgr, vlx::nbm_attach_priv>(
      *attach_, record<vlx::nbm_attach_priv>(), "op-attach");
  ASSERT_TRUE(attached);
  auto after_attach = module_record();
  if (attached->get_result_code() == 0) {
    ASSERT_TRUE(after_attach->has_nbm_state());
    EXPECT_EQ(after_attach->get_nbm_state(), NBM_STATE_ATTACHED);
  } else if (after_format->has_nbm_state()) {
    EXPECT_EQ(after_attach->get_nbm_state(), after_format->get_nbm_state())
        << "a refused attach changes nothing";
  }
  EXPECT_FALSE(after_attach->has_current_command());
  // What each ended with, kept in the test's report.
  RecordProperty("detach_result", std::to_string(detached->get_result_code()));
  RecordProperty("format_result", std::to_string(formatted->get_result_code()));
  RecordProperty("attach_result", std::to_string(attached->get_result_code()));
  for (const auto& [name, msg] : {std::pair{"detach_message", detached->get_result_msg()},
                                  std::pair{"format_message", formatted->get_result_msg()},
                                  std::pair{"attach_message", attached->get_result_msg()}}) {
    if (msg) RecordProperty(name, *msg);
  }
  if (before->has_nbm_state()) RecordProperty("state_before", static_cast<int>(before->get_nbm_state()));
}

// An archive of zeros in the firmware store never passes for an update:
// the library refuses it when the update is made or when it ends, and the
// module's applied firmware stays as it was.
TEST_F(NbmOperationsServed, AnArchiveOfZerosIsNoUpdate) {
  vlx_testing::temp_dir store{"vlx_nbm_ops_fw_"};
  { std::ofstream(store / "zeros.nzr", std::ios::binary) << std::string(64 * 1024, '\0'); }
  ASSERT_NO_FATAL_FAILURE(use_firmware_store(store.str()));
  auto updates = boost::make_shared<vlx::nbm_update_mgr>(api_, *dm_);
  auto module = module_handle();
  ASSERT_TRUE(module);
  const auto before = applied_firmware(*module);
  auto op = updates->create_operation(module, (store / "zeros.nzr").string(), "op-zeros");
  if (op) {
    ASSERT_EQ(vlx_error_code_of(op->start()), 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    boost::shared_ptr<vlx::nbm_update_priv> rec;
    for (;;) {
      updates->update_cache(false);
      rec = updates->get_cached_private_data("op-zeros");
      if (rec && rec->has_result_code()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the update did not stop";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(rec->get_result_code(), 0u);
    EXPECT_TRUE(rec->has_result_msg());
    vlx::op_hnd_base_ptr retired = op;
    op.reset();
    updates->destroy_operation(retired);
  }
  EXPECT_EQ(applied_firmware(*module), before);
  std::set<std::string> listed;
  updates->get_mobj_uuids(listed);
  EXPECT_TRUE(listed.empty());
  updates.reset();
  reset_firmware_store();
}

// The served card with the board processor's link and the controller's
// programming port, which a firmware update writes through.
class NbmUpdateServed : public NbmOperationsServed {
 protected:
  std::string card_features() const override { return "smp,jtag"; }
};

// A firmware archive in the library's format, built into a temporary
// firmware store, updates the module's controller image through the update
// manager and the library: the update runs to its end with result 0, and
// the archive's version is the module's applied firmware after a forced
// refresh. The served module's part number is not the archive's, so the update
// is given the archive's, and the ECC check is bypassed as for any generated
// archive.
TEST_F(NbmUpdateServed, AnArchiveUpdatesTheModulesFirmware) {
  vlx_testing::temp_dir store{"vlx_nbm_ops_fw_"};
  std::string image(64, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char(uint8_t(0xA0 ^ (i * 5)));
  zip_builder::write((store / "a.nzr").string(),
                     {{"INFO", "[general]\nversion = 1\n[PN-1]\nfile = ctl.bin\nformat = bin\n"
                               "version = 99.1.2.7\n"},
                      {"ctl.bin", image}});
  ASSERT_NO_FATAL_FAILURE(use_firmware_store(store.str()));
  auto updates = boost::make_shared<vlx::nbm_update_mgr>(api_, *dm_);
  auto module = module_handle();
  ASSERT_TRUE(module);
  const auto applied = [&] { return applied_firmware(*module); };
  const auto before = applied();

  auto op = updates->create_operation(module, "a.nzr", "op-update");
  ASSERT_TRUE(op) << "the library refused the archive";
  auto settings = boost::make_shared<vlx::nbm_update_priv>();
  settings->set_override_part_number(boost::make_shared<const std::string>("PN-1"));
  settings->set_bypass_check(static_cast<nbm_update_bypass_check_t>(2));
  settings->set_nor_address(0x800000);
  vlx_error_t err{};
  ASSERT_EQ(op->apply_all_settable_fields(settings.get(), err), 0u) << err.message;
  const vlx_error_t started = op->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  boost::shared_ptr<vlx::nbm_update_priv> rec;
  for (;;) {
    updates->update_cache(false);
    rec = updates->get_cached_private_data("op-update");
    if (rec && rec->has_status() && rec->get_status() == operation_status::STOPPED &&
        rec->has_result_code()) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the update did not stop (start: " << started.message << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  vlx::op_hnd_base_ptr retired = op;
  op.reset();
  updates->destroy_operation(retired);
  retired.reset();

  auto m = module_record();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_current_command());
  // The served card takes the controller image, so the update succeeds.
  ASSERT_EQ(rec->get_result_code(), 0u)
      << (rec->has_result_msg() ? *rec->get_result_msg() : std::string("(no message)"));
  EXPECT_FALSE(rec->has_result_msg());
  EXPECT_NE(applied(), before);
  EXPECT_EQ(applied(), std::make_tuple(99u, 1u, 2u, 7u));
  ASSERT_TRUE(m->has_applied_fw_version_major());
  EXPECT_EQ(m->get_applied_fw_version_major(), 99u);
  EXPECT_EQ(m->get_applied_fw_version_minor(), 1u);
  EXPECT_EQ(m->get_applied_fw_version_micro(), 2u);
  EXPECT_EQ(m->get_applied_fw_revision(), 7u);
  updates.reset();
  reset_firmware_store();
}

}  // namespace
