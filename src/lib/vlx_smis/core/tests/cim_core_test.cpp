// The provider core over fake managers at the manager interfaces and
// records the test builds: what the cache holds after a rebuild and across
// rebuilds, the driver identity's version rules, find_device, and the
// following of a module's format or firmware update to its end (scripted
// operation handles, the landed format and update operation managers).
#include <gtest/gtest.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "context.h"
#include "model_fixture.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"
#include "vlx_smis/core/production_vlx_provider.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/methods/method_frame.h"
#include "vlx_smis/model/quillon.h"
#include "vlx_testing/capture_appender.h"

namespace {

using namespace cimple;
using model_test::txt;
using vlx::managed_object_type;

// The object-manager half every fake manager shares: handles by uuid.
template <class Interface>
class fake_manager : public Interface {
 public:
  // Adds to the caller's set without clearing it. What is listed here is what a rebuild takes as
  // present, so a test makes a module vanish by erasing its handle, even while its record stays
  // behind.
  void get_mobj_uuids(std::set<std::string>& uuids) const override {
    for (const auto& h : handles_) uuids.insert(h.first);
  }
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string&) override { return {}; }
  vlx::mobj_bucket_ptr get_generic_cached_private_data(const std::string&) override { return {}; }
  boost::signals2::connection register_mobj_availability(
      const vlx::mobj_availability_fn_t& fn) override {
    // The connection is a real one, but no test here emits the signal: they change the maps and
    // call request_rebuild() themselves, which keeps the moment of a rebuild in the test's hand.
    return availability_.connect(fn);
  }
  boost::signals2::connection register_mobj_changes(const vlx::mobj_changes_fn_t&) override {
    return {};
  }
  void unregister(boost::signals2::connection& c) override { c.disconnect(); }
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::NBM; }
  void init() override {}
  bool discover_objects() override { return false; }
  void update_cache(bool) override {}
  // Answers null for an unknown uuid. Tests use this both to take a module's handle away and to
  // check that a finished operation has left its manager.
  vlx::hnd_base_ptr get_mobj_handle(const std::string& uuid) const override {
    auto it = handles_.find(uuid);
    return it == handles_.end() ? vlx::hnd_base_ptr() : it->second;
  }
  vlx::sdk_product_type::enumeration get_sdk_type() override {
    return vlx::sdk_product_type::MZL;
  }
  vlx::mobj_handle_map_t& get_handles() override { return handles_; }
  void register_pass_through(vlx::hnd_base_ptr) override {}
  vlx_error_code_t lookup_handle(void**, const std::string&, vlx_error_t&) override { return 1; }
  bool remove_handle(const std::string& uuid) override { return handles_.erase(uuid) > 0; }

  vlx::mobj_handle_map_t handles_;
  vlx::mobj_availability_signal_t availability_;
};

// Flash-module manager whose records and handles are kept in two maps, so that a test can remove
// one and leave the other: without its handle a module is no longer listed, and without its record
// it is listed but cannot be read.
class fake_nbms : public fake_manager<vlx::nbm_manager> {
 public:
  void get_mobj_uuids(std::set<std::string>& uuids) const override {
    // Thrown before anything is inserted, so a failed listing hands out no partial set of uuids.
    if (fail_listing) throw std::runtime_error("module list unreadable");
    fake_manager::get_mobj_uuids(uuids);
  }
  boost::shared_ptr<vlx::nbm> get_cached_data(const std::string& uuid) override {
    auto it = records.find(uuid);
    return it == records.end() ? nullptr : it->second;
  }
  boost::shared_ptr<vlx::nbm_priv> get_cached_private_data(const std::string&) override {
    return {};
  }
  // A module with its record and a handle of the flash-module class.
  void add(const boost::shared_ptr<vlx::nbm>& record) {
    // The record must carry a uuid, which becomes the key in both maps. Adding the same uuid again
    // replaces record and handle, which is how a test brings a module back.
    const std::string uuid = *record->get_uuid();
    records[uuid] = record;
    // The handle has to be a real nbm_hnd, since tests cast it down to set the applied firmware
    // version or to ask for format limits. It has no device behind it.
    handles_[uuid] = boost::make_shared<vlx::nbm_hnd>(nullptr, txt(uuid.c_str()), nullptr,
                                                      nullptr);
  }
  std::map<std::string, boost::shared_ptr<vlx::nbm>> records;
  // Every listing throws, and so every rebuild.
  bool fail_listing = false;
};

// Finds an adapter by the uuid of the module it carries, not by its own uuid; a lookup by the
// adapter's uuid answers null. Erasing an entry of by_module makes that module incomplete for the
// next rebuild.
class fake_adapters : public fake_manager<vlx::adapter_manager> {
 public:
  boost::shared_ptr<vlx::adapter> get_cached_data(const std::string&) override { return {}; }
  boost::shared_ptr<vlx::adapter_priv> get_cached_private_data(const std::string&) override {
    return {};
  }
  boost::shared_ptr<vlx::adapter> get_cached_data_for_nbm(const std::string& nbm_uuid) override {
    auto it = by_module.find(nbm_uuid);
    return it == by_module.end() ? nullptr : it->second;
  }
  std::map<std::string, boost::shared_ptr<vlx::adapter>> by_module;
};

// The core with its one device-dependent question answered from a member. A test may set format to
// null or to an empty record before a rebuild to see how missing limits are shown.
class test_core : public cimple::vlx_provider {
 public:
  boost::shared_ptr<vlx::nbm_format> get_format_info(
      const boost::shared_ptr<vlx::nbm_hnd>&) const override {
    return format;
  }
  boost::shared_ptr<vlx::nbm_format> format = model_test::full_format();
};

// Two records made here differ in uuid and device name alone. Everything else comes from the same
// full record, so two ports share one ElementName, a fact the diagnostic test relies on.
boost::shared_ptr<vlx::nbm> module_record(const char* uuid, const char* device) {
  auto n = model_test::full_nbm();
  n->set_uuid(txt(uuid));
  n->set_device_name(txt(device));
  return n;
}

// The OEM is the one field that tests vary: it decides the vendor name a module and the
// provider-wide instances carry.
boost::shared_ptr<vlx::adapter> adapter_record(vlx_oem_t oem) {
  auto a = model_test::full_adapter();
  a->set_oem(oem);
  return a;
}

// The operation the test scripts: its status, progress and result.
class scripted_op : public vlx::op_hnd_base {
 public:
  // Registers as an operation of the given type under its own uuid, which is the operation's and
  // not the module's. The test moves it along by writing the public fields between passes; nothing
  // here advances by itself.
  scripted_op(const char* uuid, managed_object_type::enumeration type)
      : op_hnd_base(txt(uuid), type, false) {}
  vlx::operation_status::enumeration get_status() const override {
    // Stands for a device that is gone while its operation runs: the status cannot be read at all,
    // which is a different case from an operation that stopped with an error.
    if (unreadable) throw std::runtime_error("no such device");
    return status;
  }
  bool has_progress_percent() const override { return true; }
  std::uint32_t get_progress_percent() const override { return progress; }
  // Returns at once whatever the status is, so a pass that asks for the result cannot block the
  // test.
  vlx_error_t wait_for_result() override { return result; }
  vlx_error_t start_compound_or_sdk_op() override { return {}; }
  vlx_error_t wait_for_compound_or_sdk_op_result() override { return result; }
  bool is_compound_or_sdk_op_running() const override { return false; }
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t&) const override {
    return progress;
  }
  void init() override {}
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return {}; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }

  vlx::operation_status::enumeration status = vlx::operation_status::INIT;
  bool unreadable = false;
  std::uint32_t progress = 0;
  // All zero, which counts as success: a test that sets STOPPED and leaves the result alone gets a
  // completed job.
  vlx_error_t result{};
};

// Starts from a zeroed record so that fields not named here hold no leftovers. snprintf cuts a
// message that is too long and always terminates it, and the "%s" keeps percent signs in the
// message as plain text.
vlx_error_t error_of(std::uint32_t code, std::uint32_t domain, const char* message) {
  vlx_error_t e{};
  e.code = code;
  e.domain = domain;
  snprintf(e.message, sizeof e.message, "%s", message);
  return e;
}

// Runs a real core over the fakes above. A test fills the fakes, builds the cache with
// init_cim_classes(), then drives it by hand through refresh() or follow_operations(); no update
// thread runs, so each pass happens exactly where the test calls it. Logger and unload permission
// are shared by the whole process, so set-up and tear-down bring both to a known state.
class CimCore : public ::testing::Test {
 protected:
  // A kit context of a server that offers nothing: enough for the unload
  // permission, which the kit changes only inside one.
  CimCore() : scope_(&broker_, &context_) {}

  // Also called by tests that loop over cases, after a TearDown(). It then gives new fakes and an
  // empty log, but core_ stays the same object and keeps the cache of the case before until the
  // test rebuilds or replaces it.
  void SetUp() override {
    nbms_ = boost::make_shared<fake_nbms>();
    adapters_ = boost::make_shared<fake_adapters>();
    core_.host_name_ = "hostA";
    // With this false the driver identity would report no version even though modules are listed.
    core_.device_available_ = true;
    core_.nbm_mgr_ = nbms_;
    core_.adapter_mgr_ = adapters_;
    // The permission outlives a test, so one that ended with an update still counted must not
    // decide the next one's result.
    cimple::allow_unload(true);
    log_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("vlx-smis");
    // Several tests look for debug lines, or for their absence, which would prove nothing at a
    // higher level.
    logger_->setLevel(log4cxx::Level::getDebug());
    logger_->addAppender(log_);
  }
  void TearDown() override {
    // The logger is found by name and lives on after the fixture; an appender left on it would go
    // on collecting the lines of later tests.
    logger_->removeAppender(log_);
    cimple::allow_unload(true);
  }

  // Gives a module all a rebuild asks for: record, handle and adapter record. Called again with
  // the same uuid it restores whatever a test has erased.
  void add_module(const char* uuid, const char* device, vlx_oem_t oem = OEM_VLX) {
    nbms_->add(module_record(uuid, device));
    adapters_->by_module[uuid] = adapter_record(oem);
  }

  // The data manager with the landed format and update operation managers.
  void with_operation_managers() {
    // The managers reach the core by way of a product, whose hook registers one creator for each
    // operation type. The hook is set before the product is registered, and the product is
    // registered before the data manager is made and initialised.
    auto product = boost::make_shared<dm_test::fake_product>(
        vlx::sdk_product_type::MZL, std::vector<vlx::sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = [](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::NBM_FORMAT,
                                  [](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::nbm_format_mgr>(nullptr, d);
                                  });
      dm.register_manager_creator(managed_object_type::NBM_UPDATE,
                                  [](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::nbm_update_mgr>(nullptr, d);
                                  });
    };
    vlx::vortel_data_mgr::register_product(product);
    core_.data_mgr_ = boost::make_shared<vlx::vortel_data_mgr>(nullptr, false, false);
    core_.data_mgr_->init();
    // The core keeps the format manager as a member of its own, while updates_ belongs to the
    // fixture, which needs it to register operations and to look up whether they have gone.
    core_.format_mgr_ = vlx::get_manager<managed_object_type::NBM_FORMAT>(*core_.data_mgr_);
    updates_ = vlx::get_manager<managed_object_type::NBM_UPDATE>(*core_.data_mgr_);
    // A failed ASSERT returns from this helper alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test ends too.
    ASSERT_TRUE(core_.format_mgr_);
    ASSERT_TRUE(updates_);
  }

  // A running operation of the module, registered with its manager.
  boost::shared_ptr<scripted_op> start_operation(Quillon& q, const char* uuid,
                                                 managed_object_type::enumeration type) {
    // Leaves the state that a started operation has: the handle is held by the manager of its type
    // and by the module. Reusing a uuid replaces the manager's entry, so a test that reuses one
    // lets the former operation finish first.
    auto op = boost::make_shared<scripted_op>(uuid, type);
    if (type == managed_object_type::NBM_FORMAT) core_.format_mgr_->get_handles()[uuid] = op;
    if (type == managed_object_type::NBM_UPDATE) {
      updates_->get_handles()[uuid] = op;
      // An update is also counted, which withdraws the unload permission until follow_operations()
      // has seen it end. A format is not counted.
      core_.note_update_started();
    }
    q.current_operation_ = op;
    return op;
  }

  // Unchecked: the index must lie below the module count. The reference belongs to the present
  // module set, so after a rebuild a test must call this again to see the new set.
  Quillon& module(std::size_t i) { return *(*core_.quillons_)[i]; }
  // The module's handle reports firmware 99.1.2.7 applied, as a finished
  // update leaves it.
  void apply_firmware_99_1_2_7(const char* uuid) {
    // The cast gives null both for an unknown uuid and for a handle of another class; the ASSERT
    // then ends this helper before the handle is used.
    auto handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle(uuid));
    ASSERT_TRUE(handle);
    handle->set_applied_fw_version_major(99);
    handle->set_applied_fw_version_minor(1);
    handle->set_applied_fw_version_micro(2);
    handle->set_applied_fw_revision(7);
  }
  // The module array as the cache holds it, and its slot count.
  cimple::quillon_array cached(std::uint32_t& count) const {
    // Returns a shared pointer, so an array taken before a rebuild stays whole afterwards and can
    // be compared with the new one.
    count = core_.quillon_count_;
    return core_.quillons_;
  }

  // Picks the messages logged at exactly this level, in the order they came; lines of higher
  // levels are not included.
  std::vector<std::string> lines(int level) const {
    std::vector<std::string> out;
    for (const auto& r : log_->records())
      if (r.first == level) out.push_back(r.second);
    return out;
  }

  CMPIBroker broker_{};
  CMPIContext context_{};
  // Declared after the broker and the context whose addresses it takes, and before the core.
  // Members are destroyed in reverse order, so the core goes first, while the context is still in
  // place, and the broker and context go last.
  cimple::detail::context_scope scope_;
  test_core core_;
  boost::shared_ptr<fake_nbms> nbms_;
  boost::shared_ptr<fake_adapters> adapters_;
  boost::shared_ptr<vlx::nbm_update_mgr> updates_;
  std::shared_ptr<vlx_testing::capture_appender> log_;
  vlx::vlx_logger logger_;
};

// The modules are added in reverse order, so finding A1 in slot 0 shows that the order comes from
// the uuids and not from the order of arrival.
TEST_F(CimCore, ARebuildHoldsEachModuleWithItsSeventeenInstancesInUuidOrder) {
  add_module("B2", "vxc1");
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  std::uint32_t count = 0;
  const cimple::quillon_array modules = cached(count);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(modules->size(), 2u);
  EXPECT_STREQ((*modules)[0]->uuid(), "A1");
  EXPECT_STREQ((*modules)[1]->uuid(), "B2");
  const Quillon& q = *(*modules)[0];
  const std::vector<bool> present = {
      bool(q.pci_device_),        bool(q.firmware_identity_), bool(q.physical_package_),
      bool(q.module_),            bool(q.port_),              bool(q.protocol_endpoint_),
      bool(q.logical_ssd_),       bool(q.statistics_),        bool(q.storage_extent_),
      bool(q.temperature_sensor_), bool(q.pci_slot_),         bool(q.installation_service_)};
  // Twelve single instances and the five power sensors make the seventeen; the sensors are counted
  // apart because they sit in a list.
  EXPECT_EQ(std::count(present.begin(), present.end(), true), 12);
  EXPECT_EQ(q.power_sensors_.size(), 5u);
  EXPECT_EQ(q.port_->DeviceID.value.str(), "vxc0");
  // The provider-wide instances are there too.
  EXPECT_TRUE(core_.system_ && core_.controller_ && core_.driver_identity_ &&
              core_.provider_identity_ && core_.diag_test_ && core_.diag_capabilities_ &&
              core_.diag_log_instance_ && core_.diag_settings_);
}

// A rebuild makes new module sets but updates the provider-wide instances in place, so their
// addresses must be the same before and after.
TEST_F(CimCore, ARebuildReplacesEveryModuleSetAndKeepsTheProviderWideInstances) {
  add_module("A1", "vxc0");
  add_module("B2", "vxc1");
  core_.init_cim_classes();
  std::uint32_t count = 0;
  // Holding the old array does more than allow the checks at the end. Its module sets stay alive,
  // so the new set for A1 cannot be given the old address, and unequal pointers really mean a new
  // object.
  const cimple::quillon_array before = cached(count);
  const auto* system = core_.system_.get();
  const auto* driver = core_.driver_identity_.get();
  const auto* diag = core_.diag_test_.get();
  nbms_->handles_.erase("B2");
  // This sets a flag and nothing more; the refresh that follows does the rebuild.
  core_.request_rebuild();
  core_.refresh();
  const cimple::quillon_array after = cached(count);
  ASSERT_EQ(count, 1u);
  EXPECT_NE((*after)[0].get(), (*before)[0].get()) << "a module set survived the rebuild";
  EXPECT_EQ(core_.system_.get(), system);
  EXPECT_EQ(core_.driver_identity_.get(), driver);
  EXPECT_EQ(core_.diag_test_.get(), diag);
  // The copy taken before is whole: both modules, every instance alive.
  ASSERT_EQ(before->size(), 2u);
  EXPECT_STREQ((*before)[1]->uuid(), "B2");
  EXPECT_EQ((*before)[1]->port_->DeviceID.value.str(), "vxc1");
}

// The enumeration copies under the mutex: what it delivered is the
// client's, and a later rebuild rewrites the cached identity, not the copy.
TEST_F(CimCore, AnEnumerationDeliversCopiesThatALaterRebuildLeavesAlone) {
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  std::vector<Ref<VLX_SoftwareIdentity>> delivered;
  Enum_Instances_Handler<VLX_SoftwareIdentity> handler;
  // A lambda that goes into a plain function pointer cannot capture, so the list travels through
  // client_data. The call without an instance is skipped.
  handler.proc = [](Instance* inst, int, void* out) {
    if (inst)
      static_cast<std::vector<Ref<VLX_SoftwareIdentity>>*>(out)->emplace_back(
          cast<VLX_SoftwareIdentity>(inst));
    return true;
  };
  handler.client_data = &delivered;
  core_.software_identity_enum_instances(nullptr, &handler);
  ASSERT_EQ(delivered.size(), 3u) << "driver, provider, the module's firmware";
  const Ref<VLX_SoftwareIdentity>& driver = delivered[0];
  EXPECT_NE(driver.get(), core_.driver_identity_.get()) << "the cached one handed out";
  EXPECT_EQ(driver->InstanceID.value.str(), core_.driver_identity_->InstanceID.value.str());
  // The record had no driver version when the copy was delivered, so the copy's VersionString is
  // null. After the rebuild the cached identity reads "5.0.0"; were the client holding the cached
  // instance, its null would have changed too.
  nbms_->records["A1"]->set_driver_version(txt("5.0.0"));
  core_.request_rebuild();
  core_.refresh();
  EXPECT_EQ(core_.driver_identity_->VersionString.value.str(), "5.0.0");
  EXPECT_TRUE(driver->VersionString.null);
}

// Takes a module through three states: incomplete at the first build, complete at a later pass,
// then without its record while already in the cache. The first is left out, the second is added,
// the third stays as it was.
TEST_F(CimCore, AModuleWithoutItsRecordsIsLeftOutAndTheRestBuilt) {
  add_module("A1", "vxc0");
  add_module("B2", "vxc1");
  adapters_->by_module.erase("A1");
  core_.init_cim_classes();
  std::uint32_t count = 0;
  const auto modules = cached(count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ((*modules)[0]->uuid(), "B2");
  EXPECT_TRUE(core_.rebuild_needed_) << "the module left out is not tried again";
  adapters_->by_module["A1"] = adapter_record(OEM_VLX);
  // No rebuild is requested here: the flag left set by the incomplete build is enough to make this
  // pass try again.
  core_.refresh();
  const auto both = cached(count);
  ASSERT_EQ(count, 2u);
  // A refresh pass that finds a record missing leaves that module as it was.
  nbms_->records.erase("B2");
  // A record missing during a plain refresh does not cause a rebuild, so the very same array must
  // still be cached, with B2 in it.
  core_.refresh();
  EXPECT_EQ(cached(count), both);
}

// An alert handler that keeps the message ids it is given.
struct alert_ids {
  std::vector<std::string> ids;
  static bool proc(Instance* indication, void* self) {
    // A handler is also called without an indication when it ends; there is no message id to keep
    // then.
    if (!indication) return true;
    Ref<VLX_AlertIndication> a(cast<VLX_AlertIndication>(indication));
    static_cast<alert_ids*>(self)->ids.push_back(a->MessageID.value.str());
    return true;
  }
  Indication_Handler<VLX_AlertIndication>* handler() {
    return new Indication_Handler<VLX_AlertIndication>(&alert_ids::proc, this);
  }
};

// A pass whose rebuild cannot build everything: the module left out comes
// back at a later pass without another availability signal, and in the
// meantime (as when the rebuild throws) the modules the cache has are
// refreshed and raise their alerts.
TEST_F(CimCore, APassWhoseRebuildFailsOrLeavesAModuleOutKeepsRefreshingAndRetries) {
  struct pass_case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::uint32_t modules_while_broken;
    const char* level_line;  // what the broken passes log, once each or once in all
    int level;
    bool once;
  };
  // The two failures leave different caches. A missing adapter record lets the rebuild finish with
  // one module and is warned about once. A listing that throws stops the rebuild before anything
  // is replaced, so both modules stay and the error is logged at every pass.
  const std::vector<pass_case> cases = {
      {"a module without its adapter record", [&] { adapters_->by_module.erase("B2"); },
       [&] { adapters_->by_module["B2"] = adapter_record(OEM_VLX); }, 1,
       "Module B2 has no record, adapter record or handle yet; left out of the CIM classes and "
       "tried again each pass",
       log4cxx::Level::WARN_INT, true},
      {"a rebuild that throws", [&] { nbms_->fail_listing = true; },
       [&] { nbms_->fail_listing = false; }, 2,
       "Rebuilding CIM classes failed (module list unreadable); refreshing the cache as it is",
       log4cxx::Level::ERROR_INT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own fakes and an empty log, which the exact line counts below depend on.
    TearDown();
    SetUp();
    add_module("A1", "vxc0");
    add_module("B2", "vxc1");
    core_.init_cim_classes();
    alert_ids alerts;
    ASSERT_EQ(core_.enable_indications(alerts.handler()), ENABLE_INDICATIONS_OK);
    // Broken after a good build, so that there is a cache of two modules for the passes to keep
    // refreshing.
    c.break_it();
    core_.request_rebuild();
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      // What the module reports changes from pass to pass.
      nbms_->records["A1"]->set_current_errors(pass == 1 ? 0xC : 0);
      alerts.ids.clear();
      EXPECT_NO_THROW(core_.refresh());
      std::uint32_t count = 0;
      cached(count);
      EXPECT_EQ(count, c.modules_while_broken);
      EXPECT_STREQ(module(0).uuid(), "A1");
      EXPECT_TRUE(core_.rebuild_needed_) << "not retried";
      EXPECT_EQ(module(0).current_errors_, pass == 1 ? 0xCu : 0u) << "the cache froze";
      const std::vector<std::string> raised =
          pass == 1 ? std::vector<std::string>{"VLX_0005", "VLX_0006"} : std::vector<std::string>{};
      EXPECT_EQ(alerts.ids, raised);
      // For a line logged once the count stays at 1 through all three passes; for one logged each
      // time it is 1, 2 and 3.
      EXPECT_EQ(lines(c.level).size(), c.once ? 1u : std::size_t(pass) + 1);
      if (!lines(c.level).empty()) {
        EXPECT_EQ(lines(c.level).back(), c.level_line);
      }
    }
    c.mend_it();
    core_.refresh();
    std::uint32_t count = 0;
    cached(count);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(module(1).uuid(), "B2");
    EXPECT_FALSE(core_.rebuild_needed_);
    // The same array after another pass shows that the retry flag was cleared. Otherwise each pass
    // would throw the module sets away and build them again.
    const auto built = core_.quillons_;
    core_.refresh();
    EXPECT_EQ(core_.quillons_, built) << "rebuilt without a cause";
    // The handler points at alerts, which lives for one turn of the loop, so it has to be ended
    // before alerts goes away.
    core_.disable_indications();
  }
}

// A module seen for the first time without a format record of its own: no
// record at all, or an empty one, builds every instance with the format
// limits unset; the full record sets them.
TEST_F(CimCore, AMissingOrEmptyFormatRecordLeavesTheBlockSizesUnset) {
  struct format_case {
    const char* name;
    boost::shared_ptr<vlx::nbm_format> format;
    bool limits;
  };
  const std::vector<format_case> cases = {
      {"no record", nullptr, false},
      {"an empty record", boost::make_shared<vlx::nbm_format>(), false},
      {"the full record", model_test::full_format(), true},
  };
  add_module("A1", "vxc0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.format = c.format;
    // A rebuild is forced because format limits are read while a module's instances are built; the
    // new record would not be looked at otherwise.
    core_.request_rebuild();
    core_.refresh();
    ASSERT_EQ(core_.quillon_count_, 1u);
    const VLX_LogicalSSD& ssd = *module(0).logical_ssd_;
    EXPECT_EQ(ssd.MinBlockSize.null, !c.limits);
    EXPECT_EQ(ssd.MaxBlockSize.null, !c.limits);
    EXPECT_EQ(ssd.BlockSizeMultiplier.null, !c.limits);
    EXPECT_EQ(ssd.PowerOfTwoBlockSize.null, !c.limits);
    EXPECT_EQ(module(0).statistics_->UsableDataMByteCapacity.null, !c.limits);
    // Values that come from the module's own record must be there in all three cases, so a missing
    // format record costs the limits and nothing more.
    EXPECT_FALSE(ssd.DefaultBlockSize.null) << "the module's own record gives it";
    EXPECT_FALSE(module(0).statistics_->TotalDataMByteCapacity.null);
    EXPECT_EQ(module(0).port_->DeviceID.value.str(), "vxc0");
  }
  // The singleton's own answer for a module it has no format manager for.
  cimple::production_vlx_provider singleton;
  // The object is made directly and not through instance(), so it has no managers and no update
  // thread. It must still answer with an empty record, not null, even when asked about a null
  // module, because callers read fields from the answer without asking for a device first.
  const auto handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle("A1"));
  const auto record = singleton.get_format_info(handle);
  ASSERT_TRUE(record) << "a null format record";
  EXPECT_FALSE(record->has_max_size_bytes());
  EXPECT_TRUE(singleton.get_format_info(nullptr));
}

// One expected outcome of the version rules. An empty optional means that the property must be
// null, except for large, where it means that the test does not look at the value.
struct driver_case {
  const char* name;
  bool device;
  bool has_version;
  std::optional<std::uint32_t> build;
  const char* version_text;
  const char* version_string;  // nullptr: null
  std::optional<std::uint16_t> build_number;
  std::optional<std::uint64_t> large_build_number;
  std::optional<bool> large;
};

// Both modules get a driver version but different ones, "4.3.1" on A1 and "9.9.9" on B2. B2 is
// added first, so an identity that took the first module added would show the wrong text.
TEST_F(CimCore, TheDriverIdentityFollowsTheModuleOfTheSmallestUuid) {
  const std::vector<driver_case> cases = {
      {"no device", false, true, 7, "N/A", nullptr, {}, {}, {}},
      {"no driver_version", true, false, {}, "Unavailable", nullptr, {}, {}, {}},
      {"build 65535", true, true, 65535, "4.3.1", "4.3.1", 65535, {}, false},
      {"build 65536", true, true, 65536, "4.3.1", "4.3.1", {}, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A core of its own for each case, because the identity is kept across rebuilds and could
    // carry a field over from the case before.
    test_core core;
    auto nbms = boost::make_shared<fake_nbms>();
    auto adapters = boost::make_shared<fake_adapters>();
    core.host_name_ = "hostA";
    core.device_available_ = c.device;
    core.nbm_mgr_ = nbms;
    core.adapter_mgr_ = adapters;
    for (const char* uuid : {"B2", "A1"}) {
      auto n = module_record(uuid, uuid);
      n->clear_driver_version();
      // Compares text: uuid is a char pointer, and comparing it with a literal directly would
      // compare addresses.
      if (c.has_version) n->set_driver_version(txt(uuid == std::string("A1") ? "4.3.1" : "9.9.9"));
      // 0x10004 does not fit 16 bits; the identity must show 0x10004 & 0xFFFF = 4.
      n->set_driver_major_ver(0x10004);
      if (c.build) n->set_driver_build_ver(*c.build);
      nbms->add(n);
      adapters->by_module[uuid] = adapter_record(OEM_VLX);
    }
    core.init_cim_classes();
    const VLX_SoftwareIdentity& id = *core.driver_identity_;
    if (c.version_string) {
      EXPECT_EQ(id.VersionString.value.str(), c.version_string);
    } else {
      EXPECT_TRUE(id.VersionString.null);
    }
    EXPECT_EQ(id.MajorVersion.null, !c.device);
    if (c.device) {
      EXPECT_EQ(id.MajorVersion.value, 4) << "the low 16 bits";
    }
    // A build number up to 65535 fits the 16-bit BuildNumber. From 65536 on that property stays
    // null, the value goes to LargeBuildNumber and IsLargeBuildNumber turns true, so one of the
    // two is set and never both.
    EXPECT_EQ(id.BuildNumber.null, !c.build_number.has_value());
    if (c.build_number) {
      EXPECT_EQ(id.BuildNumber.value, *c.build_number);
    }
    EXPECT_EQ(id.LargeBuildNumber.null, !c.large_build_number.has_value());
    if (c.large_build_number) {
      EXPECT_EQ(id.LargeBuildNumber.value, *c.large_build_number);
    }
    if (c.large) {
      EXPECT_EQ(id.IsLargeBuildNumber.value, *c.large);
    }
    // The version text and whether a module was found, as identity info.
    ASSERT_EQ(id.IdentityInfoValue.value.size(), 2u);
    EXPECT_EQ(id.IdentityInfoValue.value[0].str(), c.version_text);
    // The second value tells whether a module was found, apart from the version text: a device
    // without a driver version still gives "2, 6".
    EXPECT_EQ(id.IdentityInfoValue.value[1].str(), c.device ? "2, 6" : "0");
  }
}

// Modules are built in uuid order and each one sets the provider's vendor name, so the name that
// remains is that of B2, the last one.
TEST_F(CimCore, EachModuleCarriesItsAdaptersVendorAndTheProviderWideOnesTheLastOnes) {
  add_module("A1", "vxc0", OEM_AVONEL);
  add_module("B2", "vxc1", OEM_TARQUIN);
  core_.init_cim_classes();
  const std::string avonel = vlx::vlx_oem::get_description(OEM_AVONEL);
  const std::string tarquin = vlx::vlx_oem::get_description(OEM_TARQUIN);
  // Checks the test's own ground: were the two descriptions equal, the comparisons below could not
  // tell the adapters apart.
  ASSERT_NE(avonel, tarquin);
  EXPECT_EQ(module(0).manufacturer(), avonel);
  EXPECT_EQ(module(1).manufacturer(), tarquin);
  EXPECT_EQ(core_.vendor_name_, tarquin);
  // rfind with position 0 can match at the start alone, so this asks whether the id begins with
  // the vendor name.
  EXPECT_EQ(core_.system_->InstanceID.value.str().rfind(tarquin, 0), 0u)
      << core_.system_->InstanceID.value.str();
}

// The misses are a different case, a prefix and a longer name that begins with a real one. A miss
// must also leave the uuid argument as it was, so a caller must look at the returned module before
// using the uuid.
TEST_F(CimCore, FindDeviceMatchesTheDeviceIdExactly) {
  add_module("A1", "vxc0");
  add_module("B2", "vxc1");
  core_.init_cim_classes();
  std::string uuid = "unchanged";
  EXPECT_EQ(core_.find_device("VXC0", uuid), nullptr);
  EXPECT_EQ(core_.find_device("vxc", uuid), nullptr);
  EXPECT_EQ(core_.find_device("vxc10", uuid), nullptr);
  EXPECT_EQ(uuid, "unchanged");
  const auto found = core_.find_device("vxc1", uuid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(uuid, "B2");
}

// Follows one update through INIT, RUNNING and STOPPED, one pass for each, and checks the job
// after every step. At the end the module, the manager and the unload count must all have let go
// of the operation, while the job stays for clients to read.
TEST_F(CimCore, AFollowedUpdateRunsItsJobToCompletionAndLeavesItsManager) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  Quillon& q = module(0);
  q.current_job_ = Ref<CIM_ConcreteJob>(create<CIM_ConcreteJob>(true));
  // The job is made by hand here, so it needs its submission time set for the elapsed time checked
  // below.
  q.current_job_->TimeSubmitted.set(cimple::Datetime::now());
  auto op = start_operation(q, "OP-1", managed_object_type::NBM_UPDATE);
  EXPECT_FALSE(cimple::unload_allowed());

  // An operation that has been created but does not run yet already counts as running for the
  // module and its job.
  core_.follow_operations();  // INIT
  EXPECT_TRUE(q.operation_running_);
  EXPECT_EQ(q.current_job_->JobState.value, 4);
  op->status = vlx::operation_status::RUNNING;
  op->progress = 40;
  core_.follow_operations();
  EXPECT_EQ(q.current_job_->JobState.value, 4);
  EXPECT_EQ(q.current_job_->PercentComplete.value, 40);
  EXPECT_FALSE(q.current_job_->ElapsedTime.null);
  EXPECT_TRUE(q.current_job_->ElapsedTime.value.is_interval());

  op->status = vlx::operation_status::STOPPED;
  op->progress = 100;
  // Code 5 in domain 1 is logged as one number with the domain in the upper 32 bits: 1 *
  // 4294967296 + 5 = 4294967301.
  op->result = error_of(5, 1, "verify failed");
  core_.follow_operations();
  const CIM_ConcreteJob& job = *q.current_job_;
  EXPECT_EQ(job.JobState.value, 10) << "a failure shown as a success";
  EXPECT_EQ(job.ErrorCode.value, 5) << "the low 16 bits of 0x10005";
  EXPECT_EQ(job.ErrorDescription.value.str(), "verify failed");
  EXPECT_EQ(job.PercentComplete.value, 100);
  EXPECT_FALSE(q.current_operation_);
  EXPECT_FALSE(q.operation_running_);
  EXPECT_FALSE(updates_->get_mobj_handle("OP-1")) << "the update manager still holds it";
  EXPECT_TRUE(cimple::unload_allowed());
  const auto debug = lines(log4cxx::Level::DEBUG_INT);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Result: 4294967301(verify failed)"), debug.end());
  // An operation that was seen running reports its failure through the job and a debug line. Error
  // lines are kept for one that had already stopped when a pass first saw it.
  EXPECT_TRUE(lines(log4cxx::Level::ERROR_INT).empty());
}

// How a job ends: a failed operation as an exception a client can tell
// from a success by its state alone, a successful one as completed; the
// next operation on the same job starts healthy again.
TEST_F(CimCore, AJobEndsAsExceptionWhenItsOperationFailedAndCompletedOtherwise) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  Quillon& q = module(0);
  struct end_case {
    const char* name;
    managed_object_type::enumeration type;
    vlx_error_t result;
    bool seen_running;
    uint16 state;
    std::vector<uint16> operational;
    uint16 health;
    uint16 code;
  };
  // The cases run in this order on one module, so a success follows each failure and would show
  // any error state left over in the job. The code 0x20005 is there for its width: ErrorCode has
  // 16 bits and must show 0x20005 & 0xFFFF = 5.
  const std::vector<end_case> cases = {
      {"a failed update", managed_object_type::NBM_UPDATE, error_of(0x20005, 3, "verify failed"),
       true, 10, {6, 17}, 20, 5},
      {"a successful update after it", managed_object_type::NBM_UPDATE, error_of(0, 0, ""), true,
       7, {2}, 5, 0},
      {"a format failed before any pass saw it", managed_object_type::NBM_FORMAT,
       error_of(9, 1, "no media"), false, 10, {6, 17}, 20, 9},
      {"a successful format", managed_object_type::NBM_FORMAT, error_of(0, 0, "done"), false, 7,
       {2}, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.create_job(&q, "VLX_SoftwareInstallationService");
    auto op = start_operation(q, "OP-1", c.type);
    // Without this pass the operation is met for the first time when it has already stopped, and
    // the job must reach the same final state by that way too.
    if (c.seen_running) core_.follow_operations();
    op->status = vlx::operation_status::STOPPED;
    op->result = c.result;
    core_.follow_operations();
    const CIM_ConcreteJob& job = *q.current_job_;
    EXPECT_EQ(job.JobState.value, c.state);
    std::vector<uint16> operational;
    for (std::size_t i = 0; i < job.OperationalStatus.value.size(); ++i)
      operational.push_back(job.OperationalStatus.value[i]);
    EXPECT_EQ(operational, c.operational);
    EXPECT_EQ(job.HealthState.value, c.health);
    EXPECT_EQ(job.ErrorCode.value, c.code);
    EXPECT_EQ(job.ErrorDescription.value.str(), message_of(c.result));
    EXPECT_FALSE(job.JobState.null || job.OperationalStatus.null || job.HealthState.null);
    EXPECT_FALSE(q.current_operation_);
  }
  EXPECT_EQ(core_.updates_running(), 0u);
}

// A rebuild while a module updates its firmware: the module's new set
// follows the same operation and shows the same job, through a rebuild
// without another module and one with it again; the busy refusal still
// sees the update; the update's end is followed once; a rebuild after it
// shows the firmware the module runs now.
TEST_F(CimCore, ARunningUpdateAndItsJobSurviveRebuildsOfTheCache) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  add_module("B2", "vxc1");
  core_.init_cim_classes();
  core_.create_job(&module(0), "VLX_SoftwareInstallationService");
  // Keeps a reference of the test's own, so that the job stays alive whatever the rebuild does and
  // the address comparison below is meaningful.
  const Ref<CIM_ConcreteJob> job = module(0).current_job_;
  const std::string key = job->InstanceID.value.str();
  auto op = start_operation(module(0), "OP-1", managed_object_type::NBM_UPDATE);
  core_.follow_operations();
  ASSERT_TRUE(module(0).operation_running_);

  // Erasing the handle is enough to take the module out of the listing. Each change concerns B2
  // alone, while the update runs on A1.
  auto second_gone = [&] { nbms_->handles_.erase("B2"); };
  auto second_back = [&] { add_module("B2", "vxc1"); };
  for (const auto& [what, change, count] :
       std::vector<std::tuple<const char*, std::function<void()>, std::uint32_t>>{
           {"the other module gone", second_gone, 1}, {"the other module back", second_back, 2}}) {
    SCOPED_TRACE(what);
    const auto before = core_.quillons_;
    change();
    core_.request_rebuild();
    core_.refresh();
    // Makes sure a rebuild took place; the checks that follow would hold trivially on the old
    // array.
    ASSERT_NE(core_.quillons_, before);
    ASSERT_EQ(core_.quillon_count_, count);
    Quillon& q = module(0);
    EXPECT_EQ(q.current_operation_, op);
    EXPECT_TRUE(q.operation_running_);
    EXPECT_EQ(q.current_job_.get(), job.get());
    EXPECT_EQ(q.current_job_->InstanceID.value.str(), key);
    // Gives 30 with one module and 60 with two, so the second round cannot pass on the value left
    // by the first.
    op->progress = 30 * count;
    core_.follow_operations();
    EXPECT_EQ(job->JobState.value, 4);
    EXPECT_EQ(job->PercentComplete.value, 30 * count);
    // A format over the running update is refused as busy.
    log_->clear();
    // A client sends its own copy of the port, so the core has to find the module by the port's
    // keys and not by its address.
    const Ref<VLX_NubrimPort> port(clone(q.port_.get()));
    Property<boolean> answer;
    // A refusal is not a failed call: the method itself answers OK and the returned false carries
    // the refusal.
    EXPECT_EQ(core_.quillon_format(port.get(), FORMAT_DEFAULT_SIZE, Property<uint64>(),
                                   Property<uint32>(), answer),
              INVOKE_METHOD_OK);
    EXPECT_FALSE(answer.value);
    EXPECT_EQ(lines(log4cxx::Level::ERROR_INT),
              std::vector<std::string>{"Format refused: an operation is in progress on device A1"});
    EXPECT_FALSE(cimple::unload_allowed());
    // Still one: a rebuild carries the update over and must not count it a second time, or
    // unloading would stay forbidden after its end.
    EXPECT_EQ(core_.updates_running(), 1u);
  }

  // The handle is given the new version before the update ends, since the pass that sees the end
  // reads it from there.
  ASSERT_NO_FATAL_FAILURE(apply_firmware_99_1_2_7("A1"));
  op->status = vlx::operation_status::STOPPED;
  core_.follow_operations();
  EXPECT_EQ(job->JobState.value, 7);
  EXPECT_FALSE(updates_->get_mobj_handle("OP-1")) << "the update manager still holds it";
  EXPECT_EQ(core_.updates_running(), 0u);
  EXPECT_TRUE(cimple::unload_allowed());
  core_.request_rebuild();
  // The records still hold the old firmware version, so this rebuild must prefer what the handle
  // says was applied.
  core_.refresh();
  EXPECT_EQ(module(0).firmware_identity_->VersionString.value.str(), "99.1.2.7")
      << "the rebuild showed the version first read";
  EXPECT_EQ(module(0).current_job_.get(), job.get());
}

// The module under a running update vanishes: the pass still follows the
// operation to its end, the job stays enumerated and ends failed, the
// operation leaves its manager and unloading is allowed again; when the
// module comes back its job is its own again.
TEST_F(CimCore, TheUpdateOfAModuleThatVanishedIsFollowedToItsEnd) {
  // Two ways for the update to end once its module is gone: with a result of its own, or with a
  // status that can no longer be read, which is reported as ENODEV and "device removed".
  struct vanish_case {
    const char* name;
    std::function<void(scripted_op&)> end;
    uint16 code;
    const char* description;
  };
  const std::vector<vanish_case> cases = {
      {"the update fails",
       [](scripted_op& op) {
         op.status = vlx::operation_status::STOPPED;
         op.result = error_of(5, 0, "I/O error");
       },
       5, "I/O error"},
      {"the operation cannot be read any more", [](scripted_op& op) { op.unreadable = true; },
       ENODEV, "device removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The core is the same object in both cases, and a rebuild carries jobs over from the module
    // sets it replaces. An empty array keeps the first case's finished job out of the second.
    core_.quillons_ = std::make_shared<std::vector<std::shared_ptr<Quillon>>>();
    ASSERT_NO_FATAL_FAILURE(with_operation_managers());
    add_module("A1", "vxc0");
    core_.init_cim_classes();
    core_.create_job(&module(0), "VLX_SoftwareInstallationService");
    const Ref<CIM_ConcreteJob> job = module(0).current_job_;
    auto op = start_operation(module(0), "OP-1", managed_object_type::NBM_UPDATE);
    core_.follow_operations();

    nbms_->handles_.erase("A1");
    core_.request_rebuild();
    core_.refresh();
    // From here on the cache has no module at all, so whatever is still known about the update
    // must be kept somewhere else in the core.
    ASSERT_EQ(core_.quillon_count_, 0u);
    std::vector<std::string> keys;
    Enum_Instances_Handler<CIM_ConcreteJob> handler;
    handler.proc = [](Instance* inst, int, void* out) {
      if (inst) {
        Ref<CIM_ConcreteJob> j(cast<CIM_ConcreteJob>(inst));
        static_cast<std::vector<std::string>*>(out)->push_back(j->InstanceID.value.str());
      }
      return true;
    };
    handler.client_data = &keys;
    core_.concrete_job_enum_instances(nullptr, &handler);
    // Exactly one key: the job must neither disappear with its module nor be listed twice.
    EXPECT_EQ(keys, std::vector<std::string>{job->InstanceID.value.str()}) << "the job vanished";

    core_.follow_operations();
    EXPECT_EQ(job->JobState.value, 4) << "still running: followed on";
    c.end(*op);
    core_.follow_operations();
    EXPECT_EQ(job->JobState.value, 10);
    EXPECT_EQ(job->ErrorCode.value, c.code);
    EXPECT_EQ(job->ErrorDescription.value.str(), c.description);
    EXPECT_FALSE(updates_->get_mobj_handle("OP-1")) << "the update manager still holds it";
    EXPECT_EQ(core_.updates_running(), 0u);
    EXPECT_TRUE(cimple::unload_allowed());
    // Another pass after the end must not touch the job or lower the update count again.
    core_.follow_operations();  // nothing left to follow

    add_module("A1", "vxc0");
    core_.request_rebuild();
    core_.refresh();
    ASSERT_EQ(core_.quillon_count_, 1u);
    // The job is found again for the returning module, and the entry kept for the vanished one is
    // dropped, so the job has one owner again.
    EXPECT_EQ(module(0).current_job_.get(), job.get());
    EXPECT_TRUE(core_.departed_.empty());
  }
}

// A refused firmware directory is an error the administrator must see.
TEST_F(CimCore, UpdateFirmwareDirectoryRefusesAMissingPathWithOneErrorLine) {
  Property<String> dir;
  dir.set(String("/nonexistent/vlx-firmware"));
  Property<boolean> answer;
  // The refusal is the false in answer; the method status stays OK. The answer must be set, not
  // left null, or a client could not tell a refusal from no reply.
  EXPECT_EQ(core_.update_fw_dir(nullptr, dir, answer), INVOKE_METHOD_OK);
  EXPECT_FALSE(answer.null);
  EXPECT_FALSE(answer.value);
  EXPECT_EQ(lines(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Cannot update firmware directory, /nonexistent/vlx-firmware "
                                     "is not a valid directory (No such file or directory)"});
  EXPECT_TRUE(lines(log4cxx::Level::DEBUG_INT).empty());
}

// A successful update leaves the module running what it wrote: the
// firmware identity shows that version; a failed one changes nothing.
TEST_F(CimCore, AFinishedUpdateShowsTheFirmwareItLeftRunning) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  Quillon& q = module(0);
  const std::string before = q.firmware_identity_->VersionString.value.str();
  // Checks that the record's own version differs from the one applied below; otherwise a change
  // could not be seen.
  ASSERT_NE(before, "99.1.2.7");
  // The handle shows the new version from the start, before either update. The failed update must
  // therefore leave the identity alone by its result and not for want of a new version.
  ASSERT_NO_FATAL_FAILURE(apply_firmware_99_1_2_7("A1"));

  auto failed = start_operation(q, "OP-1", managed_object_type::NBM_UPDATE);
  failed->status = vlx::operation_status::STOPPED;
  failed->result = error_of(5, 0, "verify failed");
  core_.follow_operations();
  EXPECT_EQ(q.firmware_identity_->VersionString.value.str(), before);

  // The result stays all zero, which is a success, and the update is first seen when it has
  // already stopped.
  auto done = start_operation(q, "OP-2", managed_object_type::NBM_UPDATE);
  done->status = vlx::operation_status::STOPPED;
  core_.follow_operations();
  const VLX_SoftwareIdentity& id = *q.firmware_identity_;
  EXPECT_EQ(id.VersionString.value.str(), "99.1.2.7");
  EXPECT_EQ(id.MajorVersion.value, 99);
  EXPECT_EQ(id.MinorVersion.value, 1);
  // The four parts land in different properties: 99 and 1 in major and minor, 2 in the revision
  // number, and the final 7 in the large build number.
  EXPECT_EQ(id.RevisionNumber.value, 2);
  EXPECT_EQ(id.LargeBuildNumber.value, 7u);
  EXPECT_FALSE(id.InstanceID.null) << "the key stays";
}

// Two updates and a format run side by side on three modules. The count goes from 2 to 1 when the
// first update and the format end in the same pass, and unloading is allowed when it reaches 0,
// not at the first update that ends.
TEST_F(CimCore, UnloadingStaysForbiddenUntilEveryStartedUpdateHasStopped) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  add_module("B2", "vxc1");
  add_module("C3", "vxc2");
  core_.init_cim_classes();
  auto first = start_operation(module(0), "OP-A", managed_object_type::NBM_UPDATE);
  auto second = start_operation(module(1), "OP-B", managed_object_type::NBM_UPDATE);
  auto format = start_operation(module(2), "OP-F", managed_object_type::NBM_FORMAT);
  core_.follow_operations();
  first->status = vlx::operation_status::STOPPED;
  format->status = vlx::operation_status::STOPPED;
  core_.follow_operations();
  EXPECT_FALSE(cimple::unload_allowed()) << "one update still flashes";
  EXPECT_FALSE(core_.format_mgr_->get_mobj_handle("OP-F")) << "the format manager still holds it";
  EXPECT_TRUE(updates_->get_mobj_handle("OP-B"));
  second->status = vlx::operation_status::STOPPED;
  core_.follow_operations();
  EXPECT_TRUE(cimple::unload_allowed());
  EXPECT_EQ(core_.updates_running(), 0u);
}

TEST_F(CimCore, AFormatLeavesTheUnloadPermissionAlone) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  // The permission is withdrawn by hand while no update is counted. If the end of a format
  // restored it, a format finishing beside a running update would let the server unload the
  // provider in the middle of that update.
  cimple::allow_unload(false);
  auto format = start_operation(module(0), "OP-F", managed_object_type::NBM_FORMAT);
  format->status = vlx::operation_status::STOPPED;
  core_.follow_operations();
  EXPECT_FALSE(cimple::unload_allowed());
  EXPECT_FALSE(module(0).current_operation_);
}

struct first_seen_stopped_case {
  const char* name;
  vlx_error_t result;
  bool error_lines;
};

// An operation that stops between two passes is never seen running, so its failure is reported
// here with two error lines: the device, then the number 1 * 4294967296 + 5 with its message. A
// success in the same position logs at debug level.
TEST_F(CimCore, AnOperationFirstSeenStoppedLogsAnErrorOnlyWhenItFailed) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  const std::vector<first_seen_stopped_case> cases = {
      {"success", error_of(0, 0, "done"), false},
      {"failure", error_of(5, 1, "no media"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one log and one module, so lines of the case before must go before they are
    // counted.
    log_->clear();
    auto op = start_operation(module(0), "OP-F", managed_object_type::NBM_FORMAT);
    op->status = vlx::operation_status::STOPPED;
    op->result = c.result;
    core_.follow_operations();
    const auto errors = lines(log4cxx::Level::ERROR_INT);
    if (c.error_lines) {
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0], "Operation failed on device A1");
      EXPECT_EQ(errors[1], "Error: 4294967301(no media)");
    } else {
      EXPECT_TRUE(errors.empty());
      const auto debug = lines(log4cxx::Level::DEBUG_INT);
      EXPECT_NE(std::find(debug.begin(), debug.end(), "Operation Completed on device A1"),
                debug.end());
    }
  }
}

// What InstallFromURI answers before it asks the update manager for an
// operation: a module whose operation has not stopped is busy, whatever
// the operation; one that stopped is retired first, as the pass would.
TEST_F(CimCore, InstallFromURIRefusesABusyModuleAndRetiresAStoppedOperationFirst) {
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  Quillon& q = module(0);
  const VLX_SoftwareInstallationService* service = q.installation_service_.get();
  Property<String> uri;
  uri.set(String("a.nzr"));
  const Property<Array<uint16>> options;
  struct busy_case {
    vlx::operation_status::enumeration status;
    managed_object_type::enumeration type;
  };
  // Every status but STOPPED counts as busy, an operation not yet begun and one being cancelled
  // among them. The last row shows that a running format blocks an update just as well.
  const busy_case busy[] = {
      {vlx::operation_status::INIT, managed_object_type::NBM_UPDATE},
      {vlx::operation_status::RUNNING, managed_object_type::NBM_UPDATE},
      {vlx::operation_status::WAITING, managed_object_type::NBM_UPDATE},
      {vlx::operation_status::QUEUED, managed_object_type::NBM_UPDATE},
      {vlx::operation_status::BEING_CANCELED, managed_object_type::NBM_UPDATE},
      {vlx::operation_status::RUNNING, managed_object_type::NBM_FORMAT},
  };
  for (const busy_case& c : busy) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.type));
    log_->clear();
    auto op = start_operation(q, "OP-1", c.type);
    op->status = c.status;
    CIM_ConcreteJob* job = nullptr;
    Property<uint32> answer;
    EXPECT_EQ(core_.quillon_update(service, uri, job, options, answer), INVOKE_METHOD_OK);
    // The method status is OK and the return value carries the refusal. No job is handed out, so
    // the caller has nothing to release.
    EXPECT_EQ(answer.value, 6u);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(q.current_operation_, op) << "the running operation stays the module's";
    EXPECT_EQ(lines(log4cxx::Level::ERROR_INT),
              std::vector<std::string>{"Firmware update not started, device A1 busy"});
    // The test retires it as the pass would.
    op->status = vlx::operation_status::STOPPED;
    // These operations have no job attached; the pass retires them all the same and leaves the
    // module idle for the next row.
    core_.follow_operations();
  }
  EXPECT_TRUE(cimple::unload_allowed());

  // Stopped, not yet retired: retired, and the update goes on to look for
  // the module's handle, which this module has lost.
  log_->clear();
  // A job is attached this time, so that its state 7 below proves the stopped operation was really
  // followed to its end and not simply dropped.
  q.current_job_ = Ref<CIM_ConcreteJob>(create<CIM_ConcreteJob>(true));
  auto stopped = start_operation(q, "OP-2", managed_object_type::NBM_UPDATE);
  stopped->status = vlx::operation_status::STOPPED;
  // Without a handle the call ends with 4 after the retirement and before a new operation is made,
  // which lets the test see the retirement by itself.
  nbms_->handles_.erase("A1");
  CIM_ConcreteJob* job = nullptr;
  Property<uint32> answer;
  EXPECT_EQ(core_.quillon_update(service, uri, job, options, answer), INVOKE_METHOD_OK);
  EXPECT_EQ(answer.value, 4u);
  EXPECT_EQ(job, nullptr);
  EXPECT_FALSE(q.current_operation_);
  EXPECT_FALSE(updates_->get_mobj_handle("OP-2")) << "the update manager still holds it";
  EXPECT_EQ(q.current_job_->JobState.value, 7);
  EXPECT_TRUE(cimple::unload_allowed());
  EXPECT_EQ(lines(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{
                "Firmware update not started on device A1: no handle for the module"});
}

// Without the managers the update names what is missing and touches nothing.
TEST_F(CimCore, InstallFromURIWithoutItsManagersAnswersFailed) {
  // No data manager is set up at first, so the operation manager is what is missing; later that
  // one is there and the flash-module manager is taken away. Each time the error line must name
  // the right one.
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  const VLX_SoftwareInstallationService* service = module(0).installation_service_.get();
  Property<String> uri;
  uri.set(String("a.nzr"));
  const Property<Array<uint16>> options;
  CIM_ConcreteJob* job = nullptr;
  Property<uint32> answer;
  EXPECT_EQ(core_.quillon_update(service, uri, job, options, answer), INVOKE_METHOD_OK);
  EXPECT_EQ(answer.value, 4u);
  EXPECT_EQ(lines(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{
                "Firmware update not started on device A1: no firmware-update operation manager"});
  log_->clear();
  ASSERT_NO_FATAL_FAILURE(with_operation_managers());
  // Drops the core's pointer alone; the fixture still holds the fake.
  core_.nbm_mgr_.reset();
  EXPECT_EQ(core_.quillon_update(service, uri, job, options, answer), INVOKE_METHOD_OK);
  EXPECT_EQ(answer.value, 4u);
  EXPECT_EQ(job, nullptr);
  EXPECT_EQ(lines(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{
                "Firmware update not started on device A1: no flash-module manager"});
  EXPECT_TRUE(cimple::unload_allowed());

  // A service that names no module: unspecified error, the request failed.
  const Ref<VLX_SoftwareInstallationService> other(create<VLX_SoftwareInstallationService>(true));
  other->Name.set(String("vxc9"));
  // Unlike a missing manager, which gives an OK status with the answer 4, a service that matches
  // no module makes the call itself fail.
  EXPECT_EQ(core_.quillon_update(other.get(), uri, job, options, answer), INVOKE_METHOD_FAILED);
  EXPECT_EQ(answer.value, 2u);
}

// The diagnosed module: a port by its DeviceID, any other element by the
// first port with its ElementName; the answers when the element or the
// log instance is missing.
TEST_F(CimCore, RunDiagnosticChoosesItsModuleAndNeedsTheLogInstance) {
  add_module("A1", "vxc0");
  add_module("B2", "vxc1");
  core_.init_cim_classes();
  // Both ports must carry the same name for the lookup by name to have two candidates; that the
  // first one is taken is the point of the third case.
  ASSERT_EQ(module(0).port_->ElementName.value.str(), module(1).port_->ElementName.value.str())
      << "both modules' records carry one label";
  const Ref<VLX_NubrimPort> second_port(clone(module(1).port_.get()));
  Ref<VLX_LogicalSSD> named(create<VLX_LogicalSSD>(true));
  named->ElementName = module(1).port_->ElementName;
  Ref<VLX_LogicalSSD> unnamed(create<VLX_LogicalSSD>(true));
  unnamed->ElementName.set(String("no port's name"));
  struct diag_case {
    const char* name;
    const CIM_ManagedElement* element;
    uint32 answer;
    const char* diagnosed;  // the DeviceID of the port diagnosed last
  };
  // The order of the rows matters, since the last diagnosed port is kept between calls. A name
  // that no port has must leave it at "vxc0" from the row before, and with no element on the first
  // call no job exists yet.
  const diag_case cases[] = {
      {"no element", nullptr, 5, nullptr},
      {"the second port", cast<CIM_ManagedElement>(second_port.get()), 0, "vxc1"},
      {"another class by name", cast<CIM_ManagedElement>(named.get()), 0, "vxc0"},
      {"a name no port has", cast<CIM_ManagedElement>(unnamed.get()), 5, "vxc0"},
  };
  for (const diag_case& c : cases) {
    SCOPED_TRACE(c.name);
    CIM_ConcreteJob* job = nullptr;
    Property<uint32> answer;
    core_.quillon_run_diagnostic(nullptr, c.element, nullptr, nullptr, job, answer);
    EXPECT_EQ(answer.value, c.answer);
    EXPECT_EQ(job != nullptr, c.answer == 0);
    // A returned job carries a reference that now belongs to the caller, so it is released here.
    if (job) unref(job);
    if (c.diagnosed) {
      ASSERT_TRUE(core_.diag_job_port_);
      EXPECT_EQ(core_.diag_job_port_->DeviceID.value.str(), c.diagnosed);
      EXPECT_EQ(core_.diag_job_->JobState.value, 7);
    } else {
      EXPECT_FALSE(core_.diag_job_) << "no element: no job made";
    }
  }
  // Four calls, two of them successful: a call that answers 5 writes no entry.
  ASSERT_EQ(core_.diag_log_->num_entries(), 2u);
  // Entries are counted from 0, so 1 is the second and last one, made for the port found by name.
  // Its two records carry the same 1 in their ids.
  const auto last = core_.diag_log_->get_entry(1);
  EXPECT_EQ(last->port->DeviceID.value.str(), "vxc0");
  const std::string vendor = core_.vendor_name_;
  const VLX_DiagnosticSettingDataRecord& setting = *last->setting;
  EXPECT_EQ(setting.InstanceID.value.str(), vendor + ":hostA:diag setting log 1");
  EXPECT_EQ(setting.Caption.value.str(), vendor + " diag setting entry.");
  EXPECT_EQ(setting.Description.value.str(),
            "A class derived from CIM_DiagnosticSettingDataRecord used to record a " + vendor +
                " diag settings entry.");
  EXPECT_EQ(setting.RecordType.value, 0);
  EXPECT_EQ(setting.RecordData.value.str(), "Device status.");
  const VLX_DiagnosticCompletionRecord& result = *last->completion;
  EXPECT_EQ(result.InstanceID.value.str(), vendor + ":hostA:diag result log 1");
  EXPECT_EQ(result.Caption.value.str(), vendor + " diag log entry.");
  EXPECT_EQ(result.Description.value.str(),
            "A class derived from CIM_DiagnosticCompletionRecord used to record a " + vendor +
                " diag log entry.");
  EXPECT_EQ(result.ElementName.value.str(), "A " + vendor + " diagnostic status result record");
  EXPECT_EQ(result.RecordType.value, 2);
  EXPECT_EQ(result.ManagedElementName.value, module(0).port_->ElementName.value);
  EXPECT_EQ(result.ServiceName.value, core_.diag_test_->Name.value);
  EXPECT_EQ(result.CreationTimeStamp.value, setting.CreationTimeStamp.value);

  // Without the log instance: failed, no record, the counter unchanged.
  core_.diag_log_instance_ = Ref<VLX_DiagnosticLog>();
  CIM_ConcreteJob* job = nullptr;
  Property<uint32> answer;
  core_.quillon_run_diagnostic(nullptr, cast<CIM_ManagedElement>(second_port.get()), nullptr,
                               nullptr, job, answer);
  EXPECT_EQ(answer.value, 4u);
  EXPECT_EQ(job, nullptr);
  EXPECT_EQ(core_.diag_log_->num_entries(), 2u);
  EXPECT_EQ(core_.diag_record_count_, 2u);
  const auto errors = lines(log4cxx::Level::ERROR_INT);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Diagnostic log unavailable"), 1);
  // Two of the rows answered 5 but this line appears once, so the two refusals are not logged
  // alike.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Nubrim device not found for diagnostics"), 1);
}

// Error bits decide before warning bits.
TEST_F(CimCore, TheCompletionStateFollowsTheMasks) {
  add_module("A1", "vxc0");
  core_.init_cim_classes();
  struct mask_case {
    uint64 errors, warnings;
    uint16 state;
    uint32 passed, failed;
  };
  // A warning alone changes the state to 3 but the run still counts as passed. With an error bit
  // beside the same warning the state is 5 and the run counts as failed.
  const mask_case cases[] = {{0, 0, 2, 1, 0}, {0, 0x800, 3, 1, 0}, {0x4, 0x800, 5, 0, 1}};
  const Ref<VLX_NubrimPort> port(clone(module(0).port_.get()));
  for (const mask_case& c : cases) {
    // Written straight into the cached module set. No refresh comes between this and the
    // diagnostic, so the values are not read over from the record.
    module(0).current_errors_ = c.errors;
    module(0).current_warnings_ = c.warnings;
    CIM_ConcreteJob* job = nullptr;
    Property<uint32> answer;
    core_.quillon_run_diagnostic(nullptr, cast<CIM_ManagedElement>(port.get()), nullptr, nullptr,
                                 job, answer);
    ASSERT_EQ(answer.value, 0u);
    unref(job);
    // The log grows by one entry for each row, so the newest is always at num_entries() - 1.
    const auto entry = core_.diag_log_->get_entry(core_.diag_log_->num_entries() - 1);
    EXPECT_EQ(entry->completion->CompletionState.value, c.state) << c.errors << " " << c.warnings;
    EXPECT_EQ(entry->completion->LoopsPassed.value, c.passed);
    EXPECT_EQ(entry->completion->LoopsFailed.value, c.failed);
  }
}

// The count is static and so shared by the whole process; the test can start only from 0 and has
// to end there. instance() is never called, so the counting is seen without a provider being
// created or destroyed.
TEST_F(CimCore, TheUserCountCountsEveryLoadAndUnloadAndNeverGoesBelowZero) {
  using cimple::production_vlx_provider;
  ASSERT_EQ(production_vlx_provider::loaded_count(), 0);
  ASSERT_EQ(production_vlx_provider::existing(), nullptr);
  // An unload with nothing loaded is logged and leaves the count at 0. Were it to reach -1, the
  // next load would bring it to 0 and a provider in use would look unused.
  production_vlx_provider::unload();
  EXPECT_EQ(production_vlx_provider::loaded_count(), 0);
  const auto errors = lines(log4cxx::Level::ERROR_INT);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Provider unloaded more often than loaded; unload ignored");
  // Without a singleton, unloads count down all the same.
  for (int i = 0; i < 3; ++i) production_vlx_provider::load();
  EXPECT_EQ(production_vlx_provider::loaded_count(), 3);
  for (int i = 0; i < 3; ++i) production_vlx_provider::unload();
  EXPECT_EQ(production_vlx_provider::loaded_count(), 0);
  // Still the one line from the first unload: three unloads after three loads are in balance and
  // log no error.
  EXPECT_EQ(lines(log4cxx::Level::ERROR_INT).size(), 1u);
}

}  // namespace
