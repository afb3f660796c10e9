// The three product plug-ins over a real data manager: the device product
// over the in-process device API and the exported forwarders, bound to a
// back end that records every call and answers init as a case scripts it;
// the OS-storage product over the scripted OS-storage API; the management
// product over the in-process management API with a scripted init.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "forwarder_harness.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/tests/ini_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"
#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_mgr.h"
#include "vlx_mgmt_mzl/pool/pool_mgr.h"
#include "vlx_mgmt_mzl/pool_volume/pool_volume_mgr.h"
#include "vlx_mgmt_mzl/product/mzl_os_product.h"
#include "vlx_mgmt_mzl/product/mzl_product.h"
#include "vlx_mgmt_mzl/raid/raid_mgr.h"
#include "vlx_mgmt_mzl/testing/scripted_mzl_os_api.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"

namespace {

using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
using vlx::sdk_product_type;
using t = vlx::managed_object_type;

vlx::const_string_ptr_t str(const std::string& s) { return boost::make_shared<const std::string>(s); }

// ---------------------------------------------------------------- the device library

// The recording back end with a scripted init record and no flash modules.
class device_library : public fwd_test::recording_backend {
 public:
  explicit device_library(fwd_test::call_record* log) : recording_backend(log) {}
  vlx_error_code_t mzl_init(uintptr_t access, vlx_error_t* err) override {
    given_access = access;
    ++inits;
    if (err) {
      set_error(0, err);
      err->code = init_code;
      err->domain = init_domain;
      std::snprintf(err->message, sizeof err->message, "scripted init %u/%u", init_code, init_domain);
    }
    return 0;  // the product decides by the record, not by this
  }
  uint8_t mzl_nbm_iterate(void**, uint8_t, vlx_error_t* err) override {
    ++nbm_walks;
    set_error(0, err);
    return 0;
  }

  static inline std::uint32_t init_code = 0;
  static inline std::uint32_t init_domain = 0;
  static inline std::uintptr_t given_access = 0;
  static inline int inits = 0;
  static inline int nbm_walks = 0;
};

fwd_test::call_record g_calls;
vlx::mzl_interface* make_device_library() { return new device_library(&g_calls); }
vlx::mzl_interface* make_none() { return nullptr; }

// The in-process management API with an init a case scripts.
class scripted_init_mgmt_api : public vlx::production_mgmt_api {
 public:
  explicit scripted_init_mgmt_api(vlx_error_code_t code) : code_(code) {}
  vlx_error_code_t init(void*, vlx_error_t* err) override {
    if (code_ == 0) return set_error(0, err);
    set_error(code_, err);
    return code_;
  }

 private:
  vlx_error_code_t code_;
};

// One logger's lines for the life of the object.
class log_lines {
 public:
  explicit log_lines(const std::string& name)
      : logger_(vlx::get_logger(name)), capture_(std::make_shared<vlx_testing::capture_appender>()) {
    logger_->addAppender(capture_);
    logger_->setLevel(log4cxx::Level::getTrace());
  }
  ~log_lines() { logger_->removeAppender(capture_); }
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records())
      if (r.first == level) out.push_back(r.second);
    return out;
  }
  std::size_t count() const { return capture_->records().size(); }

 private:
  vlx::vlx_logger logger_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
};

// A data manager that counts the registrations a product makes on it.
class counting_data_mgr : public vlx::vortel_data_mgr {
 public:
  explicit counting_data_mgr(bool volume_information)
      : vortel_data_mgr(nullptr, volume_information, false) {}
  void register_manager_creator(t::enumeration type, vlx::manager_creator_fn_t fn) override {
    creators.push_back(type);
    vortel_data_mgr::register_manager_creator(type, std::move(fn));
  }
  void register_mobj_dependency(t::enumeration base, t::enumeration dependant) override {
    pairs.emplace_back(base, dependant);
    vortel_data_mgr::register_mobj_dependency(base, dependant);
  }
  void register_post_create_fn(vlx::post_create_fn_t fn) override {
    ++post_creates;
    vortel_data_mgr::register_post_create_fn(std::move(fn));
  }
  void register_operation_mobj_dependency(t::enumeration type, t::enumeration dependant) override {
    operation_pairs.emplace_back(type, dependant);
    vortel_data_mgr::register_operation_mobj_dependency(type, dependant);
  }
  std::vector<t::enumeration> creators;
  std::vector<std::pair<t::enumeration, t::enumeration>> pairs;
  std::vector<std::pair<t::enumeration, t::enumeration>> operation_pairs;
  int post_creates = 0;
};

class products : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    mzl_fini();
    before_ = vlx::set_mzl_backend_factories({&make_device_library, &make_none});
    device_library::init_code = 0;
    device_library::init_domain = 0;
    device_library::given_access = 0;
    device_library::inits = 0;
    device_library::nbm_walks = 0;
    forget_registrations();
    vlx_testing::os_calls.clear();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = &vlx_testing::record_os_call;
    saved_agent_ = vlx::vortel_data_mgr::parent_agent_uuid_;
    vlx::vortel_data_mgr::parent_agent_uuid_ = str("agent-1");
  }
  void TearDown() override {
    dm_.reset();
    vlx::vortel_data_mgr::parent_agent_uuid_ = saved_agent_;
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    forget_registrations();
    mzl_fini();
    vlx::set_mzl_backend_factories(before_);
  }

  // The process-wide registries as though no product had initialised.
  static void forget_registrations() {
    vlx::attribute_table::finalize();
    for (auto p : {sdk_product_type::MZL, sdk_product_type::MGMT, sdk_product_type::MZL_OS}) {
      vlx::register_new_bucket_provider(p, [](t::enumeration) { return vlx::mobj_bucket_ptr(); });
      vlx::mobj_type_registry::register_mgr_update_interval_provider(
          p, [](t::enumeration, vlx::ini_parser_ptr) { return std::uint32_t{0}; });
      vlx::mobj_type_registry::register_operation_types_provider(p, [](boost::shared_ptr<vlx::mobj_type_set_t>) {});
    }
    vlx::mobj_type_registry::operation_types()->clear();
    ::register_error_messages(8, [](std::uint64_t) -> const char* { return nullptr; });
  }

  boost::shared_ptr<vlx::mzl_product> device() {
    return boost::make_shared<vlx::mzl_product>(boost::make_shared<vlx::production_mzl_api>(os_));
  }
  boost::shared_ptr<vlx::mgmt_product> management(vlx_error_code_t init = 0) {
    return boost::make_shared<vlx::mgmt_product>(boost::make_shared<scripted_init_mgmt_api>(init));
  }
  // The provider's data manager over the given products, registered in the
  // provider's order.
  void build(std::vector<vlx::sdk_product_ptr> list, bool volume_information = false,
             boost::shared_ptr<const std::string> settings = nullptr) {
    for (auto& p : list) vlx::vortel_data_mgr::register_product(p);
    dm_ = std::make_unique<vlx::vortel_data_mgr>(settings, volume_information, false);
  }
  void build_all(bool volume_information = false) {
    build({management(), device(), boost::make_shared<vlx::mzl_os_product>(os_)}, volume_information);
  }
  static std::size_t position(const vlx::mobj_type_list_t& order, t::enumeration type) {
    return static_cast<std::size_t>(std::distance(order.begin(), std::find(order.begin(), order.end(), type)));
  }

  boost::shared_ptr<vlx_testing::scripted_mzl_os_api> os_ =
      boost::make_shared<vlx_testing::scripted_mzl_os_api>();
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  vlx::mzl_backend_factories before_{};
  boost::shared_ptr<const std::string> saved_agent_;
};

// ---------------------------------------------------------------- device product

TEST_F(products, the_device_product_goes_on_only_when_the_record_says_no_error_or_no_driver) {
  struct init_case {
    std::uint32_t code, domain;
    bool available;
  };
  const init_case cases[] = {{0, 0, true}, {27, 0, true}, {27, 1, false}, {21, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.domain));
    forget_registrations();
    mzl_fini();
    device_library::init_code = c.code;
    device_library::init_domain = c.domain;
    log_lines lines("mzl_product");
    build({management(), device()});

    EXPECT_EQ(device_library::given_access, std::uintptr_t{VLX_MZL_UNLOCK_CODE});
    EXPECT_EQ(dm_->is_product_available(sdk_product_type::MZL), c.available);
    const bool nbm_factory = static_cast<bool>(vlx::new_bucket(t::NBM));
    const bool nbm_interval =
        vlx::mobj_type_registry::get_mobj_update_interval(t::NBM, dm_->get_update_interval_parser()) == 15;
    const auto ops = vlx::mobj_type_registry::operation_types();
    const bool device_text = ::get_error_message(5002) != nullptr &&
                             std::string(::get_error_message(5002)) != "Unrecognized internal error.";
    const bool schema = vlx::attribute_table::get_attributes_for_objtype(t::NBM) != nullptr;
    if (c.available) {
      EXPECT_EQ(lines.at(log4cxx::Level::INFO_INT),
                std::vector<std::string>{"SDK: MZL library located and initialized."});
      EXPECT_TRUE(nbm_factory && nbm_interval && device_text && schema);
      EXPECT_EQ(*ops, (vlx::mobj_type_set_t{t::BUG_REPORT, t::NBM_ATTACH, t::NBM_DETACH, t::NBM_FORMAT,
                                            t::NBM_UPDATE, t::HOST_DOWNLOAD_FIRMWARE}));
      EXPECT_TRUE(dm_->get_mgr(t::NBM));
    } else {
      EXPECT_EQ(lines.count(), 1u);
      EXPECT_EQ(lines.at(log4cxx::Level::DEBUG_INT),
                std::vector<std::string>{
                    "Failed to initialize SDK. MZL functionality will not be available. Detail: scripted init " +
                    std::to_string(c.code) + "/" + std::to_string(c.domain)});
      EXPECT_FALSE(nbm_factory || nbm_interval || device_text || schema);
      EXPECT_EQ(*ops, vlx::mobj_type_set_t{t::BUG_REPORT});
      // Neither managers nor starters: nothing of the product's exists.
      for (auto type : {t::NBM, t::ADAPTER, t::VSU, t::NBM_ATTACH, t::HOST_DOWNLOAD_FIRMWARE}) {
        EXPECT_FALSE(dm_->get_mgr(type)) << managed_object_type::to_string(type);
      }
      auto attach = boost::make_shared<vlx::command_priv>();
      attach->set_uuid(str("c-1"));
      attach->set_type(operation_type::ATTACH_NBM);
      attach->set_op_parent_obj_type(t::NBM);
      EXPECT_FALSE(dm_->get_command_mgr()->start_command(attach));
    }
    dm_.reset();
  }
}

TEST_F(products, the_device_product_registers_its_managers_and_their_order) {
  struct count_case {
    bool volume_information;
    std::size_t creators, pairs;
  };
  for (const auto& c : {count_case{false, 8, 13}, count_case{true, 10, 22}}) {
    SCOPED_TRACE(c.volume_information ? "volume information on" : "off");
    counting_data_mgr counted(c.volume_information);
    device()->register_managers(counted);
    EXPECT_EQ(counted.creators.size(), c.creators);
    EXPECT_EQ(counted.pairs.size(), c.pairs);
    EXPECT_EQ(counted.post_creates, 1);
    EXPECT_EQ(counted.operation_pairs,
              (std::vector<std::pair<t::enumeration, t::enumeration>>{{t::HOST_DOWNLOAD_FIRMWARE, t::NBM}}));

    // The order the three products give together, as the provider builds them.
    build_all(c.volume_information);
    const vlx::mobj_type_list_t order = *dm_->mobj_type_dependency_order();
    for (auto type : {t::NBM, t::ADAPTER, t::VSU, t::NBM_ATTACH, t::NBM_DETACH, t::NBM_FORMAT, t::NBM_UPDATE,
                      t::HOST_DOWNLOAD_FIRMWARE, t::HOST, t::BUG_REPORT, t::COMMAND}) {
      SCOPED_TRACE(managed_object_type::to_string(type));
      ASSERT_LT(position(order, type), order.size());
      EXPECT_TRUE(dm_->get_mgr(type));
    }
    for (auto later : {t::ADAPTER, t::VSU, t::NBM_ATTACH, t::NBM_DETACH, t::NBM_FORMAT, t::NBM_UPDATE}) {
      EXPECT_LT(position(order, t::NBM), position(order, later)) << managed_object_type::to_string(later);
    }
    EXPECT_LT(position(order, t::NBM_ATTACH), position(order, t::NBM_FORMAT));
    EXPECT_LT(position(order, t::NBM_DETACH), position(order, t::NBM_FORMAT));
    EXPECT_LT(position(order, t::NBM_DETACH), position(order, t::NBM_UPDATE));
    EXPECT_LT(position(order, t::HOST), position(order, t::BUG_REPORT));
    // The device host manager joined the compound host.
    auto hosts = vlx::get_manager<t::HOST>(*dm_);
    ASSERT_TRUE(hosts);
    EXPECT_EQ(hosts->get_sdk_type(), static_cast<std::uint32_t>(sdk_product_type::MZL | sdk_product_type::MGMT));
    if (c.volume_information) {
      for (auto type : {t::NBM_POOL_REL, t::NBM_RAID_REL, t::DISK, t::EXTENT, t::POOL, t::POOL_VOLUME,
                        t::FILE_SYSTEM, t::RAID, t::CLUSTER}) {
        EXPECT_TRUE(dm_->get_mgr(type)) << managed_object_type::to_string(type);
      }
      EXPECT_EQ(vlx::get_manager<t::RAID>(*dm_)->get_sub_managers().size(), 1u);
      EXPECT_EQ(vlx::get_manager<t::POOL>(*dm_)->get_sub_managers().size(), 1u);
      EXPECT_EQ(vlx::get_manager<t::POOL_VOLUME>(*dm_)->get_sub_managers().size(), 1u);
    } else {
      for (auto type : {t::NBM_POOL_REL, t::DISK, t::POOL, t::RAID, t::CLUSTER}) {
        EXPECT_FALSE(dm_->get_mgr(type)) << managed_object_type::to_string(type);
      }
    }
    dm_.reset();
  }
}

// Every (operation, target type) pair a command can name: exactly the
// device product's seven and the management product's two start.
TEST_F(products, exactly_the_nine_starters_of_the_products_are_registered) {
  build_all();
  auto cmds = dm_->get_command_mgr();
  const std::set<std::pair<std::uint64_t, std::uint32_t>> expected = {
      {operation_type::ATTACH_NBM, t::NBM},     {operation_type::DETACH_NBM, t::NBM},
      {operation_type::FORMAT_NBM, t::NBM},     {operation_type::UPDATE_FW_NBM, t::NBM},
      {operation_type::DOWNLOAD_FIRMWARE_FILE, t::HOST}, {operation_type::UPDATE_OBJ, t::NBM},
      {operation_type::UPDATE_OBJ, t::VSU},     {operation_type::CREATE_SYSTEM_LOG, t::HOST},
      {operation_type::UPDATE_OBJ, t::HOST}};
  std::set<std::pair<std::uint64_t, std::uint32_t>> started;
  int n = 0;
  const auto targets = managed_object_type::all_types();
  for (const auto& row : operation_type::rows) {
    for (t::enumeration target : *targets) {
      auto c = boost::make_shared<vlx::command_priv>();
      c->set_uuid(str("probe-" + std::to_string(++n)));
      c->set_type(static_cast<operation_type::enumeration>(row.value));
      c->set_op_parent_obj_type(target);
      if (cmds->start_command(c)) {
        started.emplace(row.value, target);
        // Without a target object every starter ends the command at once.
        EXPECT_EQ(c->get_status(), operation_status::STOPPED) << row.name;
        EXPECT_NE(c->get_result_code(), 0u) << row.name;
      }
    }
  }
  EXPECT_EQ(started, expected);
  cmds->update_cache(false);
  EXPECT_FALSE(cmds->has_running_commands());
}

TEST_F(products, a_storage_unit_update_is_a_field_update_and_a_download_an_operation) {
  build_all();
  auto cmds = dm_->get_command_mgr();
  // A field update of an unknown storage unit: only the settable starter
  // answers "Object not found.".
  auto set = boost::make_shared<vlx::command_priv>();
  set->set_uuid(str("c-set"));
  set->set_type(operation_type::UPDATE_OBJ);
  set->set_op_parent_obj_type(t::VSU);
  set->set_op_parent_obj(str("100001_nothing"));
  ASSERT_TRUE(cmds->start_command(set));
  EXPECT_EQ(set->get_result_code(), 85u);
  ASSERT_TRUE(set->get_result_msg());
  EXPECT_EQ(*set->get_result_msg(), "Object not found.");

  // A download to the host runs as a download operation; without a source
  // it ends at once, then the modules are looked at again.
  dm_->get_mgr(t::HOST)->update_cache(true);
  ASSERT_TRUE(dm_->get_mgr(t::HOST)->get_mobj_handle("agent-1"));
  auto download = boost::make_shared<vlx::command_priv>();
  download->set_uuid(str("c-dl"));
  download->set_type(operation_type::DOWNLOAD_FIRMWARE_FILE);
  download->set_op_parent_obj_type(t::HOST);
  download->set_op_parent_obj(str("agent-1"));
  // The worker may end before the first refresh, which start_command makes.
  const int walks_before = device_library::nbm_walks;
  ASSERT_TRUE(cmds->start_command(download));
  auto downloads = vlx::get_manager<t::HOST_DOWNLOAD_FIRMWARE>(*dm_);
  ASSERT_TRUE(downloads);
  ASSERT_TRUE(downloads->get_mobj_handle("c-dl")) << "listed under the command's uuid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(download->has_status() && download->get_status() == operation_status::STOPPED &&
           download->has_timestamp_end())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cmds->update_cache(false);
  }
  EXPECT_EQ(download->get_result_code(), 12u);
  ASSERT_TRUE(download->get_result_msg());
  EXPECT_NE(download->get_result_msg()->find("Missing"), std::string::npos) << *download->get_result_msg();
  EXPECT_GT(device_library::nbm_walks, walks_before) << "the module manager was refreshed";
  cmds->update_cache(false);
  EXPECT_FALSE(downloads->get_mobj_handle("c-dl"));
}

TEST_F(products, product_types_names_and_dependencies) {
  EXPECT_EQ(sdk_product_type::to_string(sdk_product_type::MZL | sdk_product_type::MGMT), "MZL, MGMT");
  auto d = device();
  auto m = management();
  auto o = boost::make_shared<vlx::mzl_os_product>(os_);
  EXPECT_EQ(d->get_product_type(), sdk_product_type::MZL);
  EXPECT_EQ(m->get_product_type(), sdk_product_type::MGMT);
  EXPECT_EQ(o->get_product_type(), sdk_product_type::MZL_OS);
  for (vlx::sdk_product* p : {static_cast<vlx::sdk_product*>(d.get()), static_cast<vlx::sdk_product*>(o.get())}) {
    auto first = p->get_product_dependencies();
    EXPECT_EQ(*first, std::vector<sdk_product_type::enumeration>{sdk_product_type::MGMT});
    first->push_back(sdk_product_type::HLV);
    EXPECT_EQ(*p->get_product_dependencies(), std::vector<sdk_product_type::enumeration>{sdk_product_type::MGMT});
  }
  auto none = m->get_product_dependencies();
  EXPECT_TRUE(none->empty());
  none->push_back(sdk_product_type::MZL);
  EXPECT_TRUE(m->get_product_dependencies()->empty());
  // The API outlives the product that handed it out.
  boost::shared_ptr<vlx::api> api = d->get_api();
  d.reset();
  EXPECT_EQ(api->get_api_type(), 0);
}

// ---------------------------------------------------------------- OS-storage product

TEST_F(products, the_os_product_hands_the_intervals_one_second_shorter_to_the_library) {
  struct interval_case {
    const char* settings;
    std::uint32_t pool_volume, pool, file_system;
  };
  const interval_case cases[] = {
      {"[mzl_os]\npool_volume = 0\npool = 1\nfile_system = 2\n", 0, 1, 1},
      {"[mzl_os]\n", 3599, 3599, 3599},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    forget_registrations();
    os_ = boost::make_shared<vlx_testing::scripted_mzl_os_api>();
    ini_test::ini_file settings(c.settings);
    log_lines lines("mzl_os_product");
    build({management(), boost::make_shared<vlx::mzl_os_product>(os_)}, false, settings.path());
    EXPECT_TRUE(dm_->is_product_available(sdk_product_type::MZL_OS));
    std::uint64_t v = 0;
    ASSERT_TRUE(os_->last_set("", "pool_volume_set_recache_interval_seconds", &v));
    EXPECT_EQ(v, c.pool_volume);
    ASSERT_TRUE(os_->last_set("", "pool_set_recache_interval_seconds", &v));
    EXPECT_EQ(v, c.pool);
    ASSERT_TRUE(os_->last_set("", "file_system_set_recache_interval_seconds", &v));
    EXPECT_EQ(v, c.file_system);
    EXPECT_TRUE(lines.at(log4cxx::Level::WARN_INT).empty());
    EXPECT_EQ(lines.at(log4cxx::Level::INFO_INT), std::vector<std::string>{"SDK: mzl os library initialized."});
    dm_.reset();
  }
}

TEST_F(products, a_failing_file_system_setter_gives_one_warning_and_the_product_goes_on) {
  os_->fail("", "file_system_set_recache_interval_seconds", 11);
  log_lines lines("mzl_os_product");
  build({management(), boost::make_shared<vlx::mzl_os_product>(os_)});
  EXPECT_TRUE(dm_->is_product_available(sdk_product_type::MZL_OS));
  const std::string text = "Failed to set cache interval on mzl_os sdk for FILE_SYSTEM.  Updates may not properly work.";
  EXPECT_EQ(lines.at(log4cxx::Level::WARN_INT), std::vector<std::string>{text});
  int warnings_to_os = 0;
  for (const auto& call : vlx_testing::os_calls) {
    if (call.logger == "mzl_os_product") {
      ++warnings_to_os;
      EXPECT_EQ(call.text, text);
      EXPECT_EQ(call.level, vlx::VLX_LOGGER_LVL_WARNING);
      EXPECT_EQ(call.code, 0x80000001u);
    }
  }
  EXPECT_EQ(warnings_to_os, 1);
  // Pool volume, pool, file system, after the two scan switches.
  std::vector<std::string> setters;
  for (const auto& call : os_->log()) {
    if (call.entry.find("set_") != std::string::npos) setters.push_back(call.entry);
  }
  EXPECT_EQ(setters, (std::vector<std::string>{"set_blkid_async_enabled", "set_lvm_async_enabled",
                                               "pool_volume_set_recache_interval_seconds",
                                               "pool_set_recache_interval_seconds",
                                               "file_system_set_recache_interval_seconds"}));
}

// A system that keeps no file-system cache answers the setter "not
// supported on this OS": nothing is wrong, so there is no warning, only a
// DEBUG line, and the product goes on.
TEST_F(products, a_file_system_cache_this_system_lacks_is_no_warning) {
  os_->fail("", "file_system_set_recache_interval_seconds", 15);
  log_lines lines("mzl_os_product");
  build({management(), boost::make_shared<vlx::mzl_os_product>(os_)});
  EXPECT_TRUE(dm_->is_product_available(sdk_product_type::MZL_OS));
  EXPECT_TRUE(lines.at(log4cxx::Level::WARN_INT).empty());
  const std::vector<std::string> debug = lines.at(log4cxx::Level::DEBUG_INT);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "No cache interval to set for FILE_SYSTEM on this system"),
            debug.end());
  for (const auto& call : vlx_testing::os_calls) EXPECT_NE(call.logger, "mzl_os_product") << call.text;
}

TEST_F(products, an_os_library_that_does_not_start_registers_nothing) {
  os_->fail("", "init", vlx_make_error_code(6, 0));
  log_lines lines("mzl_os_product");
  build({management(), boost::make_shared<vlx::mzl_os_product>(os_)}, true);
  EXPECT_FALSE(dm_->is_product_available(sdk_product_type::MZL_OS));
  EXPECT_EQ(lines.at(log4cxx::Level::DEBUG_INT).size(), 1u);
  EXPECT_FALSE(os_->last_set("", "pool_set_recache_interval_seconds", nullptr));
  EXPECT_FALSE(dm_->get_mgr(t::DISK));
}

// ---------------------------------------------------------------- management product

TEST_F(products, the_management_product_goes_on_for_no_error_and_for_no_driver) {
  struct init_case {
    vlx_error_code_t code;
    bool available;
  };
  for (const auto& c : {init_case{0, true}, init_case{vlx_make_error_code(27, 0), true},
                        init_case{21, false}}) {
    SCOPED_TRACE(c.code);
    forget_registrations();
    log_lines lines("mgmt_product");
    vlx_testing::os_calls.clear();
    build({management(c.code)});
    EXPECT_EQ(dm_->is_product_available(sdk_product_type::MGMT), c.available);
    if (c.available) {
      EXPECT_EQ(lines.at(log4cxx::Level::INFO_INT),
                std::vector<std::string>{"SDK: management library initialized."});
      EXPECT_EQ(vlx::mobj_type_registry::operation_types()->count(t::BUG_REPORT), 1u);
      EXPECT_TRUE(vlx::new_bucket(t::COMMAND));
      EXPECT_TRUE(dm_->get_mgr(t::HOST));
      EXPECT_TRUE(dm_->get_mgr(t::BUG_REPORT));
      EXPECT_EQ(vlx::get_manager<t::HOST>(*dm_)->get_sdk_type(),
                static_cast<std::uint32_t>(sdk_product_type::MGMT));
    } else {
      const std::string text =
          "Failed to initialize SDK: A shared library was unavailable or could not be loaded.";
      EXPECT_EQ(lines.at(log4cxx::Level::ERROR_INT), std::vector<std::string>{text});
      ASSERT_EQ(vlx_testing::os_calls.size(), 1u);
      EXPECT_EQ(vlx_testing::os_calls[0].text, text);
      EXPECT_EQ(vlx_testing::os_calls[0].code, 0xC0000001u);
      EXPECT_FALSE(dm_->get_mgr(t::HOST));
      EXPECT_FALSE(dm_->get_mgr(t::BUG_REPORT));
      EXPECT_FALSE(vlx::new_bucket(t::COMMAND));
    }
    dm_.reset();
  }
}

// The service-log manager answers the command: a target it refuses ends
// the command before any log is made.
TEST_F(products, a_service_log_command_reaches_the_service_log_manager) {
  build_all();
  auto c = boost::make_shared<vlx::command_priv>();
  c->set_uuid(str("c-log"));
  c->set_type(operation_type::CREATE_SYSTEM_LOG);
  c->set_op_parent_obj_type(t::HOST);
  c->set_op_parent_obj(str("agent-1"));
  c->set_params(str("2109:ftp://elsewhere/x"));
  dm_->update_cache();
  ASSERT_TRUE(dm_->get_command_mgr()->start_command(c));
  EXPECT_EQ(c->get_status(), operation_status::STOPPED);
  EXPECT_EQ(c->get_result_code(), 36u);
  EXPECT_EQ(*c->get_result_msg(), "Invalid input.");
}

TEST_F(products, the_blacklist_grows_by_exactly_the_missing_loopback_entries) {
  struct blacklist_case {
    std::set<std::string> before;
    std::size_t added;
  };
  const blacklist_case cases[] = {{{}, 3},
                                  {{"::1"}, 2},
                                  {{"127.0.0.1", "127.0.1.1", "::1"}, 0},
                                  {{"10.0.0.1"}, 3}};
  for (const auto& c : cases) {
    std::set<std::string> s = c.before;
    management()->populate_ip_blacklist(s);
    EXPECT_EQ(s.size(), c.before.size() + c.added);
    for (const char* a : {"127.0.0.1", "127.0.1.1", "::1"}) EXPECT_EQ(s.count(a), 1u);
    std::set<std::string> unchanged = c.before;
    device()->populate_ip_blacklist(unchanged);
    boost::make_shared<vlx::mzl_os_product>(os_)->populate_ip_blacklist(unchanged);
    EXPECT_EQ(unchanged, c.before);
  }
}

// Each successful initialisation adds one more device schema provider; the
// products are never re-initialised by the provider itself.
TEST_F(products, a_second_device_initialisation_adds_a_second_schema_provider) {
  build({management()});
  auto d = device();
  ASSERT_TRUE(d->initialize(*dm_));
  const std::size_t once = vlx::attribute_table::providers_.size();
  ASSERT_TRUE(d->initialize(*dm_));
  EXPECT_EQ(vlx::attribute_table::providers_.size(), once + 1);
}

}  // namespace
