// The flash-module operation managers over the scripted device API, with a
// data manager holding a real flash-module manager: records refused and
// accepted, one operation at a time per module, and operations run on two
// modules at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nbm_manager_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_hnd.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_hnd.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_hnd.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_hnd.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"

namespace {

using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
using vlx::sdk_product_type;

std::string message_of(vlx_error_code_t code) {
  vlx_error_t e{};
  set_error(code, &e);
  return e.message;
}

class operations_fixture : public nbm_mgr_test::module_fixture {
 protected:
  void SetUp() override {
    module_fixture::SetUp();
    for (const char* name : {"nbm_attach_mgr", "nbm_detach_mgr", "nbm_format_mgr", "nbm_update_mgr",
                             "nbm_attach_mgr_gen", "nbm_detach_mgr_gen", "nbm_format_mgr_gen",
                             "nbm_update_mgr_gen", "nbm_attach_hnd_gen", "nbm_detach_hnd_gen",
                             "nbm_format_hnd_gen", "nbm_update_hnd_gen", "nbm_update_hnd"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
    auto product = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(api_, d.get_update_interval_parser(), false);
      });
    };
    vlx::vortel_data_mgr::register_product(product);
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    nbms_ = boost::dynamic_pointer_cast<vlx::nbm_mgr>(vlx::get_manager<managed_object_type::NBM>(*dm_));
    ASSERT_TRUE(nbms_);
    mapi_->module("m1", "SN-A");
    mapi_->module("m2", "SN-B");
    // SN-A states its part number; SN-B's comes from its adapter.
    api_->field_text("m1", "part_number_legacy", "PN-A");
    api_->creates("adapter_create", "m2", "adp2");
    api_->field_text("adp2", "part_number_legacy", "PN-ADP");
    api_->iterates("nbm_iterate", "", {"m1", "m2"});
    for (const char* m : {"m1", "m2"}) {
      const std::string o = m;
      api_->creates("nbm_attach_create", o, "attach-" + o);
      api_->creates("nbm_detach_create", o, "detach-" + o);
      api_->creates("nbm_format_create", o, "format-" + o);
    }
    ASSERT_TRUE(nbms_->discover_objects());
    attach_ = boost::make_shared<vlx::nbm_attach_mgr>(api_, *dm_);
    detach_ = boost::make_shared<vlx::nbm_detach_mgr>(api_, *dm_);
    format_ = boost::make_shared<vlx::nbm_format_mgr>(api_, *dm_);
    update_ = boost::make_shared<vlx::nbm_update_mgr>(api_, *dm_);
    for (vlx::op_mgr_base* m : {static_cast<vlx::op_mgr_base*>(attach_.get()),
                                static_cast<vlx::op_mgr_base*>(detach_.get()),
                                static_cast<vlx::op_mgr_base*>(format_.get()),
                                static_cast<vlx::op_mgr_base*>(update_.get())}) {
      m->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
        std::lock_guard<std::mutex> lock(announced_mutex_);
        announced_.push_back((up ? "+" : "-") + *h->get_uuid());
      });
    }
    capture_->clear();
  }
  void release_handles() override {
    attach_.reset();
    detach_.reset();
    format_.reset();
    update_.reset();
    nbms_.reset();
    dm_.reset();
  }
  boost::shared_ptr<vlx::nbm_hnd> module(const std::string& uuid) const {
    return boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle(uuid));
  }
  template <class Priv>
  static boost::shared_ptr<Priv> record_for(const std::string& module_uuid) {
    auto r = boost::make_shared<Priv>();
    r->set_op_parent_obj(text(module_uuid));
    return r;
  }

  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::nbm_mgr> nbms_;
  boost::shared_ptr<vlx::nbm_attach_mgr> attach_;
  boost::shared_ptr<vlx::nbm_detach_mgr> detach_;
  boost::shared_ptr<vlx::nbm_format_mgr> format_;
  boost::shared_ptr<vlx::nbm_update_mgr> update_;
  std::mutex announced_mutex_;
  std::vector<std::string> announced_;
};

// One kind of operation as the refusal table sees it.
struct kind {
  const char* word;  // attach, detach, format
  std::function<vlx::op_mgr_base&()> mgr;
  std::function<vlx::mobj_bucket_ptr(const std::string& module)> record;
  std::function<vlx::mobj_bucket_ptr()> bare;  // of the kind, naming no module
  std::function<vlx::mobj_bucket_ptr()> other_kind;
};

TEST_F(operations_fixture, records_refused_and_accepted) {
  const std::vector<kind> kinds = {
      {"attach", [&]() -> vlx::op_mgr_base& { return *attach_; },
       [](const std::string& m) { return record_for<vlx::nbm_attach_priv>(m); },
       [] { return boost::make_shared<vlx::nbm_attach_priv>(); },
       [] { return boost::make_shared<vlx::nbm_detach_priv>(); }},
      {"detach", [&]() -> vlx::op_mgr_base& { return *detach_; },
       [](const std::string& m) { return record_for<vlx::nbm_detach_priv>(m); },
       [] { return boost::make_shared<vlx::nbm_detach_priv>(); },
       [] { return boost::make_shared<vlx::nbm_attach_priv>(); }},
      {"format", [&]() -> vlx::op_mgr_base& { return *format_; },
       [](const std::string& m) { return record_for<vlx::nbm_format_priv>(m); },
       [] { return boost::make_shared<vlx::nbm_format_priv>(); },
       [] { return boost::make_shared<vlx::nbm_attach_priv>(); }},
  };
  // A module whose device handle is gone.
  nbms_->add_new_handle(boost::make_shared<vlx::nbm_hnd>(
      api_, text("SN-N"), nullptr, boost::make_shared<handle_test::interval_settings>()));
  const vlx_error_code_t refused = vlx_make_error_code(7, 3);
  struct row {
    const char* what;
    std::function<vlx::mobj_bucket_ptr(const kind&)> record;
    std::function<void(const kind&)> before;
    vlx_error_code_t code;
    std::function<std::vector<std::string>(const kind&)> lines;
  };
  const std::vector<row> rows = {
      {"empty pointer", [](const kind&) { return vlx::mobj_bucket_ptr(); }, [](const kind&) {}, 11,
       [](const kind& k) {
         return std::vector<std::string>{std::string("Failed to cast mobj_bucket to nbm_") + k.word +
                                         "_priv. Unable to create " + k.word + " operation."};
       }},
      {"a record of another kind", [](const kind& k) { return k.other_kind(); }, [](const kind&) {}, 11,
       [](const kind& k) {
         return std::vector<std::string>{std::string("Failed to cast mobj_bucket to nbm_") + k.word +
                                         "_priv. Unable to create " + k.word + " operation."};
       }},
      {"no module named", [](const kind& k) { return k.bare(); }, [](const kind&) {}, 11,
       [](const kind& k) {
         return std::vector<std::string>{std::string("nbm_") + k.word +
                                         "_priv has no op_parent_obj field. Unable to create " + k.word +
                                         " operation."};
       }},
      {"a module that is not held", [](const kind& k) { return k.record("SN-X"); },
       [](const kind&) {}, 11,
       [](const kind& k) {
         return std::vector<std::string>{std::string("Cannot resolve an nbm_hnd from the nbm uuid: SN-X. "
                                                     "Unable to create ") +
                                         k.word + " operation."};
       }},
      {"a module without a device handle", [](const kind& k) { return k.record("SN-N"); },
       [](const kind&) {}, 11,
       [](const kind& k) {
         return std::vector<std::string>{std::string("create_operation failed. Unable to ") + k.word + "."};
       }},
      {"the device refuses the operation", [](const kind& k) { return k.record("SN-A"); },
       [&](const kind& k) { api_->fail("m1", std::string("nbm_") + k.word + "_create", refused, 1); }, 11,
       [&](const kind& k) {
         return std::vector<std::string>{
             std::string("nbm_") + k.word + "_create failed with: 12884901895 (" + message_of(refused) + ").",
             std::string("create_operation failed. Unable to ") + k.word + "."};
       }},
      {"the module runs an operation already", [](const kind& k) { return k.record("SN-A"); },
       [&](const kind&) {
         ASSERT_TRUE(module("SN-A")->try_claim("other-op", operation_type::UPDATE_FW_NBM,
                                               text("Erasing Old Firmware")));
       },
       32,
       [](const kind& k) {
         return std::vector<std::string>{std::string("An operation is already running on the flash module: "
                                                     "SN-A. Unable to ") +
                                         k.word + "."};
       }},
  };
  for (const auto& k : kinds) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(k.word) + ": " + r.what);
      capture_->clear();
      announced_.clear();
      module("SN-A")->release("other-op");
      const std::size_t creates = api_->calls(std::string("nbm_") + k.word + "_create");
      r.before(k);
      vlx_error_t err{};
      vlx::mobj_bucket_ptr record = r.record(k);
      auto op = k.mgr().create_operation_from_bucket(record, text("op-1"), err);
      EXPECT_FALSE(op);
      EXPECT_EQ(vlx_error_code_of(err), r.code);
      EXPECT_EQ(std::string(err.message), message_of(r.code));
      EXPECT_EQ(logged(k_error), r.lines(k));
      EXPECT_TRUE(announced_.empty());
      std::set<std::string> held;
      k.mgr().get_mobj_uuids(held);
      EXPECT_TRUE(held.empty());
      if (std::string(r.what) != "the device refuses the operation") {
        EXPECT_EQ(api_->calls(std::string("nbm_") + k.word + "_create"), creates) << "no device object";
      }
    }
    // Accepted: listed under the operation uuid on its module, refreshed
    // once, not started.
    SCOPED_TRACE(std::string(k.word) + ": accepted");
    module("SN-A")->release("other-op");
    announced_.clear();
    vlx_error_t err{};
    auto op = k.mgr().create_operation_from_bucket(k.record("SN-A"), text("op-ok"), err);
    ASSERT_TRUE(op);
    EXPECT_EQ(vlx_error_code_of(err), 0u);
    EXPECT_EQ(k.mgr().get_mobj_handle("op-ok"), op);
    EXPECT_EQ(*op->get_op_parent_obj(), "SN-A");
    EXPECT_EQ(announced_, std::vector<std::string>{"+op-ok"});
    EXPECT_TRUE(k.mgr().get_generic_cached_data("op-ok")) << "refreshed once";
    EXPECT_EQ(op->vlx::op_hnd_base_gen::get_status(), operation_status::INIT);
    EXPECT_FALSE(op->has_timestamp_start());
    EXPECT_FALSE(module("SN-A")->is_claimed()) << "a created operation holds nothing";
    vlx::op_hnd_base_ptr retired = op;
    k.mgr().destroy_operation(retired);
  }
}

// A refused settable field retires the operation: its last record stays
// readable under its uuid, and the caller gets the device's error.
TEST_F(operations_fixture, a_refused_field_retires_the_operation) {
  const vlx_error_code_t refused = vlx_make_error_code(7, 0);
  api_->fail("detach-m1", "nbm_detach_set_force", refused);
  auto r = record_for<vlx::nbm_detach_priv>("SN-A");
  r->set_force(1);
  vlx_error_t err{};
  EXPECT_FALSE(detach_->create_operation_from_bucket(r, text("op-d"), err));
  EXPECT_EQ(vlx_error_code_of(err), refused);
  EXPECT_EQ(std::string(err.message), message_of(refused));
  EXPECT_FALSE(detach_->get_mobj_handle("op-d"));
  auto last = detach_->get_cached_data("op-d");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last->get_op_parent_obj(), "SN-A");
  EXPECT_EQ(logged(k_error), (std::vector<std::string>{
                                 "Failed to set_force. Result: " + message_of(refused) + " (7)",
                                 "apply_all_settable_fields failed. Unable to detach."}));
  EXPECT_EQ(api_->calls("detach-m1", "destroy"), 1u);
}

// One operation at a time per module: a second start is refused and changes
// nothing; once the first one's result is taken the second one starts.
// Other modules, and steps of a compound operation, are not held up.
TEST_F(operations_fixture, one_operation_at_a_time_per_module) {
  vlx_error_t err{};
  auto format = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>("SN-A"),
                                                      text("op-format"), err);
  auto attach = attach_->create_operation_from_bucket(record_for<vlx::nbm_attach_priv>("SN-A"),
                                                      text("op-attach"), err);
  ASSERT_TRUE(format);
  ASSERT_TRUE(attach);
  api_->op_running("attach-m1", {1});
  ASSERT_EQ(vlx_error_code_of(attach->start()), 0u);
  attach_->update_cache(false);
  const auto attach_record = attach_->get_cached_data("op-attach");

  const vlx_error_t busy = format->start();
  EXPECT_EQ(vlx_error_code_of(busy), 32u);
  EXPECT_EQ(std::string(busy.message), message_of(32));
  format_->update_cache(false);
  EXPECT_EQ(format_->get_cached_data("op-format")->get_status(), operation_status::INIT);
  EXPECT_EQ(attach_->get_cached_data("op-attach"), attach_record) << "the attach is untouched";
  auto m = module("SN-A");
  m->update_data_cache(true);
  EXPECT_EQ(m->get_cached_data()->get_current_command(), operation_type::ATTACH_NBM);
  EXPECT_EQ(*m->get_cached_data()->get_current_command_phase(), "Attaching");

  // Another module runs its own format meanwhile.
  auto other = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>("SN-B"),
                                                     text("op-format-b"), err);
  ASSERT_TRUE(other);
  api_->op_running("format-m2", {1});
  EXPECT_EQ(vlx_error_code_of(other->start()), 0u);

  // A step of a compound operation runs under the compound's claim.
  auto step = attach_->create_sub_operation(m, text("op-step"));
  ASSERT_TRUE(step);
  EXPECT_FALSE(attach_->get_mobj_handle("op-step")) << "steps are not listed";
  api_->op_running("attach-m1", {1});
  EXPECT_EQ(vlx_error_code_of(step->start()), 0u);

  // The attach ends; the refresh that takes its result lets the module go.
  api_->op_running("attach-m1", {0});
  attach_->update_cache(false);
  EXPECT_EQ(attach_->get_cached_data("op-attach")->get_result_code(), 0u);
  EXPECT_FALSE(m->is_claimed());
  api_->op_running("format-m1", {1});
  EXPECT_EQ(vlx_error_code_of(format->start()), 0u);
  m->update_data_cache(true);
  EXPECT_EQ(m->get_cached_data()->get_current_command(), operation_type::FORMAT_NBM);
  EXPECT_EQ(*m->get_cached_data()->get_current_command_phase(), "Formatting");
}

// Two operations given one uuid (each manager keeps its own uuids) are two
// claimants: the second is refused while the first runs, cannot clear the
// first's command, and starts once the first's result is collected.
TEST_F(operations_fixture, one_uuid_does_not_make_two_operations_one) {
  vlx_error_t err{};
  auto attach = attach_->create_operation_from_bucket(record_for<vlx::nbm_attach_priv>("SN-A"),
                                                      text("op-same"), err);
  auto format = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>("SN-A"),
                                                      text("op-same"), err);
  ASSERT_TRUE(attach);
  ASSERT_TRUE(format);
  api_->op_running("attach-m1", {1});
  ASSERT_EQ(vlx_error_code_of(attach->start()), 0u);
  EXPECT_EQ(vlx_error_code_of(format->start()), 32u);
  format_->update_cache(false);
  EXPECT_EQ(format_->get_cached_data("op-same")->get_status(), operation_status::INIT);

  // The refused one's phase and end never touch the attach's command.
  format->set_phase(text("Formatting"));
  vlx::op_hnd_base_ptr retired = format;
  format.reset();
  format_->destroy_operation(retired);
  retired.reset();
  auto m = module("SN-A");
  m->update_data_cache(true);
  EXPECT_TRUE(m->is_claimed());
  EXPECT_EQ(m->get_cached_data()->get_current_command(), operation_type::ATTACH_NBM);
  EXPECT_EQ(*m->get_cached_data()->get_current_command_phase(), "Attaching");

  api_->op_running("attach-m1", {0});
  attach_->update_cache(false);
  EXPECT_FALSE(m->is_claimed());
  auto again = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>("SN-A"),
                                                     text("op-same"), err);
  ASSERT_TRUE(again);
  api_->op_running("format-m1", {1});
  EXPECT_EQ(vlx_error_code_of(again->start()), 0u);
  m->update_data_cache(true);
  EXPECT_EQ(m->get_cached_data()->get_current_command(), operation_type::FORMAT_NBM);
}

// Operations started and polled from several threads while the update
// thread refreshes the managers: the claim never goes to two operations at
// once, readers see whole records, every device object ends once.
TEST_F(operations_fixture, operations_beside_the_update_pass) {
  // The operations keep running until they are destroyed, so each one
  // holds its module from its start to its end.
  for (const char* o : {"attach-m1", "detach-m1", "format-m1", "attach-m2", "detach-m2", "format-m2"}) {
    api_->op_running(o, {1});
  }
  std::atomic<bool> stop{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> started{0};
  std::thread updater([&] {
    while (!stop.load()) {
      nbms_->update_cache(false);
      attach_->update_cache(false);
      detach_->update_cache(false);
      format_->update_cache(false);
      update_->update_cache(false);
    }
  });
  // Every operation has a uuid of its own: the claim is held by uuid.
  auto worker = [&](const std::string& module_uuid, const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string uuid = module_uuid + "-" + tag + "-" + std::to_string(i);
      vlx_error_t err{};
      vlx::op_hnd_base_ptr op;
      vlx::op_mgr_base* mgr = nullptr;
      switch (i % 3) {
        case 0:
          mgr = attach_.get();
          op = attach_->create_operation_from_bucket(record_for<vlx::nbm_attach_priv>(module_uuid),
                                                     text(uuid), err);
          break;
        case 1:
          mgr = detach_.get();
          op = detach_->create_operation_from_bucket(record_for<vlx::nbm_detach_priv>(module_uuid),
                                                     text(uuid), err);
          break;
        default:
          mgr = format_.get();
          op = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>(module_uuid),
                                                     text(uuid), err);
          break;
      }
      if (!op) continue;  // the other thread's operation holds the module
      const bool running = vlx_error_code_of(op->start()) == 0;
      if (running) started.fetch_add(1);
      (void)op->get_progress_percent();
      auto rec = module(module_uuid)->get_cached_data();
      if (rec) (void)rec->has_current_command();
      if (running && module(module_uuid)->read_current_command().owner != uuid) overlaps.fetch_add(1);
      mgr->destroy_operation(op);
    }
  };
  std::thread a(worker, "SN-A", "a", 200);
  std::thread b(worker, "SN-A", "b", 200);
  std::thread c(worker, "SN-B", "c", 200);
  a.join();
  b.join();
  c.join();
  stop.store(true);
  updater.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(started.load(), 0);
  EXPECT_FALSE(module("SN-A")->is_claimed());
  EXPECT_FALSE(module("SN-B")->is_claimed());
}

// -- firmware update ---------------------------------------------------------

class update_fixture : public operations_fixture {
 protected:
  void SetUp() override {
    operations_fixture::SetUp();
    archive("fw.nzr", 7, 1, 15, 118);
    ASSERT_TRUE(vlx::firmware_file_store::set_firmware_directory(fw_dir_.str()));
    offer_to("SN-A");
    offer_to("SN-B");
    exits_ = vlx::op_mgr_base::register_objects_preventing_exit(
        [this](const std::set<std::string>& set) {
          std::lock_guard<std::mutex> lock(exits_mutex_);
          preventing_ = set;
        });
  }
  void TearDown() override {
    exits_.disconnect();
    operations_fixture::TearDown();
  }
  // The store is asked for the module's firmware as its refresh does.
  void offer_to(const std::string& module_uuid) { module(module_uuid)->update_data_cache(true); }
  boost::shared_ptr<vlx::nbm_update_priv> update_record(const std::string& module_uuid,
                                                        const char* version, bool revision) {
    auto r = record_for<vlx::nbm_update_priv>(module_uuid);
    if (version) r->set_firmware_version(text(version));
    if (revision) r->set_firmware_revision(118);
    return r;
  }
  std::set<std::string> preventing() {
    std::lock_guard<std::mutex> lock(exits_mutex_);
    return preventing_;
  }
  std::string store_path(const std::string& name) const { return (fw_dir_ / name).string(); }

  boost::signals2::connection exits_;
  std::mutex exits_mutex_;
  std::set<std::string> preventing_;
};

// Which archive an update record leads to, and the paths refused.
TEST_F(update_fixture, archive_lookup) {
  const std::string full = store_path("fw.nzr");
  struct row {
    const char* what;
    std::function<vlx::op_hnd_base_ptr(vlx_error_t&)> create;
    bool created;
    std::vector<std::string> paths;  // given to the library, in order
    std::string line;                // the ERROR line, or ""
  };
  const std::vector<row> rows = {
      {"7.1.15/118 under the module's part number",
       [&](vlx_error_t& e) { return update_->create_operation_from_bucket(update_record("SN-A", "7.1.15", true), text("u1"), e); },
       true, {full}, ""},
      {"the adapter's part number for a module without one",
       [&](vlx_error_t& e) { return update_->create_operation_from_bucket(update_record("SN-B", "7.1.15", true), text("u2"), e); },
       true, {full}, ""},
      {"no revision: not looked up",
       [&](vlx_error_t& e) { return update_->create_operation_from_bucket(update_record("SN-A", "7.1.15", false), text("u3"), e); },
       false, {}, "Cannot find firmware file"},
      {"a version the store does not offer",
       [&](vlx_error_t& e) { return update_->create_operation_from_bucket(update_record("SN-A", "7.1.16", true), text("u4"), e); },
       false, {}, "Cannot find firmware file"},
      {"a store file by name: its full path, never the bare name",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "fw.nzr", "u5"); }, true,
       {full}, ""},
      {"the store's file by its full path",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), full, "u10"); }, true,
       {full}, ""},
      {"a relative path up and out",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "../x", "u11"); }, false,
       {}, "Firmware file is not in the firmware store: ../x"},
      {"a relative path with a separator",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "a/b", "u12"); }, false,
       {}, "Firmware file is not in the firmware store: a/b"},
      {"a parent directory name", [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "..", "u13"); },
       false, {}, "Firmware file is not in the firmware store: .."},
      {"a path out of the store",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "../../etc/passwd", "u6"); },
       false, {}, "Firmware file is not in the firmware store: ../../etc/passwd"},
      {"an absolute path elsewhere",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "/etc/passwd", "u7"); }, false,
       {}, "Firmware file is not in the firmware store: /etc/passwd"},
      {"a link in the store to a file elsewhere",
       [&](vlx_error_t&) {
         std::filesystem::create_symlink("/etc/passwd", fw_dir_ / "link.nzr");
         return update_->create_operation(module("SN-A"), store_path("link.nzr"), "u8");
       },
       false, {}, "Firmware file is not in the firmware store: " + store_path("link.nzr")},
      {"a name the store does not list",
       [&](vlx_error_t&) { return update_->create_operation(module("SN-A"), "other.nzr", "u9"); }, false,
       {}, "Firmware file is not in the firmware store: other.nzr"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    const std::size_t before = mapi_->nzr_paths().size();
    vlx_error_t err{};
    auto op = r.create(err);
    EXPECT_EQ(static_cast<bool>(op), r.created);
    auto paths = mapi_->nzr_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()), r.paths);
    if (!r.line.empty()) {
      const auto errors = logged(k_error);
      EXPECT_NE(std::find(errors.begin(), errors.end(), r.line), errors.end()) << r.line;
    }
    if (!r.created && std::string(r.what).rfind("no revision", 0) == 0) {
      EXPECT_EQ(vlx_error_code_of(err), 11u);
    }
    if (op) update_->destroy_operation(op);
  }
}

// The refusals of the other kinds, in the update's words.
TEST_F(update_fixture, records_refused_in_the_updates_words) {
  const vlx_error_code_t refused = vlx_make_error_code(7, 3);
  struct row {
    const char* what;
    std::function<vlx::mobj_bucket_ptr()> record;
    std::function<void()> before;
    vlx_error_code_t code;
    std::vector<std::string> lines;
  };
  const std::vector<row> rows = {
      {"a record of another kind", [] { return boost::make_shared<vlx::nbm_attach_priv>(); }, [] {}, 11,
       {"Failed to cast mobj_bucket to nbm_update_priv. Unable to create update operation."}},
      {"no module named", [] { return boost::make_shared<vlx::nbm_update_priv>(); }, [] {}, 11,
       {"nbm_update_priv has no op_parent_obj field. Unable to create update operation."}},
      {"a module that is not held", [&] { return update_record("SN-X", "7.1.15", true); }, [] {}, 11,
       {"Cannot resolve an nbm_hnd from the nbm uuid: SN-X. Unable to create update operation."}},
      {"the device refuses the update", [&] { return update_record("SN-A", "7.1.15", true); },
       [&] { api_->fail("m1", "nbm_update_create_from_nzr", refused, 1); }, 11,
       {"nbm_update_create_from_nzr failed with: 12884901895 (" + message_of(refused) + ").",
        "create_operation failed. Unable to update."}},
      {"the module runs an operation already", [&] { return update_record("SN-A", "7.1.15", true); },
       [&] { ASSERT_TRUE(module("SN-A")->try_claim("other-op", operation_type::FORMAT_NBM, text("x"))); },
       32, {"An operation is already running on the flash module: SN-A. Unable to update."}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    module("SN-A")->release("other-op");
    r.before();
    vlx_error_t err{};
    EXPECT_FALSE(update_->create_operation_from_bucket(r.record(), text("u1"), err));
    EXPECT_EQ(vlx_error_code_of(err), r.code);
    EXPECT_EQ(logged(k_error), r.lines);
    std::set<std::string> held;
    update_->get_mobj_uuids(held);
    EXPECT_TRUE(held.empty());
  }
  module("SN-A")->release("other-op");
}

// One update through its life: phases from progress while it runs, the
// provider's exit held off, the applied firmware copied on success.
TEST_F(update_fixture, life_of_an_update) {
  vlx_error_t err{};
  auto rec_in = update_record("SN-A", "7.1.15", true);
  rec_in->set_firmware_filename(text("fw.nzr"));
  auto op = boost::dynamic_pointer_cast<vlx::nbm_update_hnd>(
      update_->create_operation_from_bucket(rec_in, text("u1"), err));
  ASSERT_TRUE(op);
  const std::string object = "update:" + store_path("fw.nzr");
  auto record = [&] { return update_->get_cached_data("u1"); };
  auto m = module("SN-A");
  // Created: not started, nothing held.
  update_->update_cache(false);
  EXPECT_EQ(record()->get_status(), operation_status::INIT);
  EXPECT_EQ(*record()->get_phase(), "Initializing");
  EXPECT_EQ(*record()->get_firmware_filename(), "fw.nzr");
  EXPECT_EQ(record()->get_firmware_revision(), 118u);
  EXPECT_FALSE(record()->has_fw_after_major_ver()) << "nothing read back yet";
  EXPECT_FALSE(m->read_current_command().has_command);
  EXPECT_TRUE(preventing().empty());

  api_->op_running(object, {1});
  ASSERT_EQ(vlx_error_code_of(op->start()), 0u);
  EXPECT_EQ(preventing(), std::set<std::string>{"SN-A"});
  auto state = m->read_current_command();
  EXPECT_EQ(state.command, operation_type::UPDATE_FW_NBM);
  EXPECT_EQ(*state.phase, "Erasing Old Firmware");
  struct step {
    std::uint8_t progress;
    const char* phase;
  };
  for (const step& st : {step{0, "Erasing Old Firmware"}, step{29, "Erasing Old Firmware"},
                         step{30, "Programming New Firmware"}, step{64, "Programming New Firmware"},
                         step{65, "Validating New Firmware"}, step{100, "Validating New Firmware"}}) {
    SCOPED_TRACE(+st.progress);
    api_->op_progress(object, {st.progress});
    update_->update_cache(false);
    EXPECT_EQ(record()->get_progress_percent(), st.progress);
    EXPECT_EQ(*record()->get_phase(), st.phase);
    EXPECT_EQ(*m->read_current_command().phase, st.phase);
    EXPECT_EQ(m->read_current_command().progress, st.progress);
  }
  // The library reports the new major and minor version only.
  api_->set_number(object, "nbm_update_has_fw_after_major_ver", 1);
  api_->set_number(object, "nbm_update_fw_after_major_ver", 8);
  api_->set_number(object, "nbm_update_has_fw_after_minor_ver", 1);
  api_->set_number(object, "nbm_update_fw_after_minor_ver", 2);
  api_->unset(object, "nbm_update_has_fw_after_micro_ver");
  api_->unset(object, "nbm_update_has_fw_after_revision");
  api_->op_running(object, {0});
  update_->update_cache(false);
  auto done = record();
  EXPECT_EQ(done->get_status(), operation_status::STOPPED);
  EXPECT_EQ(done->get_result_code(), 0u);
  EXPECT_FALSE(done->has_result_msg());
  EXPECT_FALSE(done->has_phase());
  EXPECT_EQ(done->get_fw_after_major_ver(), 8u);
  EXPECT_FALSE(m->read_current_command().has_command);
  EXPECT_TRUE(preventing().empty());
  EXPECT_EQ(m->get_applied_fw_version_major(), 8u);
  EXPECT_EQ(m->get_applied_fw_version_minor(), 2u);
  EXPECT_EQ(m->get_applied_fw_version_micro(), 0u);
  EXPECT_EQ(m->get_applied_fw_revision(), 0u);
  EXPECT_EQ(logged_with(20000, "Update operation finished with: 0"), 1u);
  vlx::op_hnd_base_ptr retired = op;
  op.reset();
  update_->destroy_operation(retired);
}

// Failures end STOPPED with the library's code and message; none passes
// for a success, none touches the applied firmware or keeps the exit held.
TEST_F(update_fixture, failures_are_reported_as_they_happened) {
  const std::string object = "update:" + store_path("fw.nzr");
  api_->set_number(object, "nbm_update_has_fw_after_major_ver", 1);
  api_->set_number(object, "nbm_update_fw_after_major_ver", 9);
  struct row {
    const char* what;
    std::function<void()> script;
    vlx_error_code_t start_code;
    vlx_error_code_t result;
  };
  const std::vector<row> rows = {
      {"the check refuses", [&] { api_->fail(object, "nbm_update_validate", 21, 1); }, 21, 21},
      {"op_start refuses", [&] { api_->fail(object, "op_start", 10, 1); }, 10, 10},
      {"the update ends with an error", [&] { api_->op_result(object, 13); }, 0, 13},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    api_->op_result(object, 0);
    api_->op_running(object, {0});
    vlx_error_t err{};
    const std::string uuid = "f" + std::to_string(n++);
    auto op = update_->create_operation_from_bucket(update_record("SN-A", "7.1.15", true), text(uuid), err);
    ASSERT_TRUE(op);
    r.script();
    EXPECT_EQ(vlx_error_code_of(op->start()), r.start_code);
    update_->update_cache(false);
    update_->update_cache(false);
    auto rec = update_->get_cached_data(uuid);
    EXPECT_EQ(rec->get_status(), operation_status::STOPPED);
    EXPECT_EQ(rec->get_result_code(), r.result);
    ASSERT_TRUE(rec->has_result_msg());
    EXPECT_EQ(*rec->get_result_msg(), message_of(r.result));
    EXPECT_TRUE(preventing().empty());
    EXPECT_EQ(module("SN-A")->get_applied_fw_version_major(), 0u);
    EXPECT_FALSE(module("SN-A")->is_claimed());
    update_->destroy_operation(op);
  }
}

// Updates of two modules run together; the exit stays held until both have
// ended.
TEST_F(update_fixture, two_updates_hold_the_exit_until_both_end) {
  const std::string object = "update:" + store_path("fw.nzr");
  api_->op_running(object, {1});
  vlx_error_t err{};
  // A format made before the update starts is refused at its own start.
  auto early_format = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>("SN-A"),
                                                            text("fe"), err);
  ASSERT_TRUE(early_format);
  auto a = update_->create_operation_from_bucket(update_record("SN-A", "7.1.15", true), text("ua"), err);
  auto b = update_->create_operation_from_bucket(update_record("SN-B", "7.1.15", true), text("ub"), err);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(vlx_error_code_of(a->start()), 0u);
  EXPECT_EQ(vlx_error_code_of(b->start()), 0u);
  EXPECT_EQ(preventing(), (std::set<std::string>{"SN-A", "SN-B"}));
  // A format of a module under update is refused and changes nothing.
  auto format = format_->create_operation_from_bucket(record_for<vlx::nbm_format_priv>("SN-A"),
                                                      text("fa"), err);
  EXPECT_FALSE(format);
  EXPECT_EQ(vlx_error_code_of(err), 32u);
  EXPECT_EQ(module("SN-A")->read_current_command().command, operation_type::UPDATE_FW_NBM);
  a->update_data_cache(false);
  const auto running = update_->get_cached_data("ua");
  EXPECT_EQ(vlx_error_code_of(early_format->start()), 32u);
  EXPECT_EQ(update_->get_cached_data("ua"), running) << "the update is untouched";
  EXPECT_EQ(module("SN-A")->read_current_command().command, operation_type::UPDATE_FW_NBM);
  api_->op_running(object, {0});
  a->update_data_cache(false);
  EXPECT_EQ(preventing(), std::set<std::string>{"SN-B"});
  // The update's result is collected: the format may start now.
  api_->op_running("format-m1", {1});
  EXPECT_EQ(vlx_error_code_of(early_format->start()), 0u);
  EXPECT_EQ(module("SN-A")->read_current_command().command, operation_type::FORMAT_NBM);
  format_->destroy_operation(early_format);
  b.reset();
  update_->destroy_operation(a);
  auto last = boost::dynamic_pointer_cast<vlx::op_hnd_base>(update_->get_mobj_handle("ub"));
  update_->destroy_operation(last);
  EXPECT_TRUE(preventing().empty()) << "a destroyed running update lets the exit go";
}

// Settable fields in their order; the firmware name, version and revision
// stay on the handle.
TEST_F(update_fixture, settable_fields) {
  const std::string object = "update:" + store_path("fw.nzr");
  auto with_all = [&] {
    auto r = update_record("SN-A", "7.1.15", true);
    r->set_attached_update_enabled(1);
    r->set_nor_address(0x1000);
    r->set_override_part_number(text("PN-OVR"));
    r->set_wipe_optrom(1);
    return r;
  };
  api_->clear_log();
  vlx_error_t err{};
  auto op = update_->create_operation_from_bucket(with_all(), text("s1"), err);
  ASSERT_TRUE(op);
  std::vector<std::string> sets;
  for (const auto& e : api_->entries()) {
    if (e.rfind("nbm_update_set_", 0) == 0) sets.push_back(e);
  }
  EXPECT_EQ(sets, (std::vector<std::string>{"nbm_update_set_attached_update_enabled",
                                            "nbm_update_set_nor_address",
                                            "nbm_update_set_override_part_number",
                                            "nbm_update_set_wipe_optrom"}));
  update_->destroy_operation(op);

  // nor_address refused: what comes before it is written, nothing after.
  api_->fail(object, "nbm_update_set_nor_address", 7, 1);
  api_->clear_log();
  EXPECT_FALSE(update_->create_operation_from_bucket(with_all(), text("s2"), err));
  EXPECT_EQ(vlx_error_code_of(err), 7u);
  sets.clear();
  for (const auto& e : api_->entries()) {
    if (e.rfind("nbm_update_set_", 0) == 0) sets.push_back(e);
  }
  EXPECT_EQ(sets, (std::vector<std::string>{"nbm_update_set_attached_update_enabled",
                                            "nbm_update_set_nor_address"}));

  // The file name alone: no library call, seen at the next refresh.
  auto bare = update_->create_operation_from_bucket(update_record("SN-A", "7.1.15", true), text("s3"), err);
  ASSERT_TRUE(bare);
  auto h = boost::dynamic_pointer_cast<vlx::nbm_update_hnd>(bare);
  api_->clear_log();
  auto name_only = boost::make_shared<vlx::nbm_update_priv>();
  name_only->set_firmware_filename(text("fw.nzr"));
  EXPECT_EQ(h->modify_object(name_only, err), 0u);
  EXPECT_TRUE(api_->entries().empty());
  EXPECT_FALSE(update_->get_cached_data("s3")->has_firmware_filename());
  h->update_data_cache(false);
  EXPECT_EQ(*update_->get_cached_data("s3")->get_firmware_filename(), "fw.nzr");
  h->clear_firmware_revision();
  h->update_data_cache(false);
  EXPECT_FALSE(update_->get_cached_data("s3")->has_firmware_revision());
  h.reset();
  update_->destroy_operation(bare);
}

}  // namespace
