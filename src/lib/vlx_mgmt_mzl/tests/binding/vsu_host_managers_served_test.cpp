// The storage-unit manager and the device product's host manager on the
// provider's real path: a data manager with the flash-module, storage-unit
// and compound host managers (the device host manager joined to the
// compound one by the post-create function), over the in-process device
// API, the bound forwarders and the system's own libmzl.so, with a served
// card, as it leaves the factory and once formatted and attached (when the
// library reports the module's unit). What the managers list is checked
// against what the library reports when asked directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "served_library_fixture.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt_mzl/host/mzl_host_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

namespace {

using vlx::managed_object_type;
namespace oa = vlx::object_attributes;

class VsuHostManagersServed : public binding_test::served_library_test {
 protected:
  void SetUp() override {
    vlx::vortel_data_mgr::parent_agent_uuid_ = boost::make_shared<const std::string>("agent-e2e");
    ASSERT_NO_FATAL_FAILURE(start_served_library("/tmp/vlx-vsu-host-XXXXXX"));
    ASSERT_NO_FATAL_FAILURE(start_data_mgr([this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(api_, d.get_update_interval_parser(), d.get_debug());
      });
      dm.register_manager_creator(managed_object_type::VSU, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::vsu_mgr>(api_, d);
      });
      dm.register_manager_creator(managed_object_type::HOST, [](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::host_mgr>(d.get_update_interval_parser());
      });
      dm.register_mobj_dependency(managed_object_type::NBM, managed_object_type::VSU);
      dm.register_mobj_dependency(managed_object_type::DISK, managed_object_type::VSU);
      dm.register_post_create_fn([this](const vlx::vortel_data_mgr& d) {
        device_host_ = vlx::mzl_host_mgr::join_host_manager(api_, d);
      });
    }));
  }
  void TearDown() override {
    device_host_.reset();
    stop_served_library();
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
  }

  // The card's module serial number and, in uuid order, the uuid of each
  // unit that has a persistent uid, read through the forwarders without
  // the managers.
  void read_units(std::string& module, std::vector<std::string>& units) {
    vlx_error e{};
    void* nbm = nullptr;
    ASSERT_TRUE(api_->nbm_iterate(&nbm, 1, &e)) << e.message;
    const char* sn = api_->serial_number(nbm, &e);
    ASSERT_NE(sn, nullptr);
    module = sn;
    void* unit = nullptr;
    while (api_->vsu_iterate(nbm, &unit, 1, &e)) {
      if (!api_->has_persistent_uid(unit, &e)) continue;
      const char* uid = api_->persistent_uid(unit, &e);
      if (uid != nullptr && *uid != '\0') units.push_back(module + "_" + uid);
    }
    std::sort(units.begin(), units.end());
    EXPECT_FALSE(api_->nbm_iterate(&nbm, 1, &e)) << "one card";
  }

  // Formats the card's module and attaches it through the library, each
  // operation run to its end.
  void format_and_attach() {
    vlx_error e{};
    void* nbm = nullptr;
    ASSERT_TRUE(api_->nbm_iterate(&nbm, 1, &e)) << e.message;
    using create_fn = vlx_error_code_t (vlx::mzl_api::*)(void*, void**, vlx_error_t*);
    for (auto [name, create] : {std::pair<const char*, create_fn>{"format", &vlx::mzl_api::nbm_format_create},
                                std::pair<const char*, create_fn>{"attach", &vlx::mzl_api::nbm_attach_create}}) {
      SCOPED_TRACE(name);
      void* op = nullptr;
      ASSERT_EQ(((*api_).*create)(nbm, &op, &e), 0u) << e.message;
      ASSERT_EQ(api_->op_start(op, &e), 0u) << e.message;
      vlx_error result{};
      EXPECT_EQ(api_->op_wait_for_result(op, &result), 0u) << result.message;
      EXPECT_EQ(api_->destroy(&op, &e), 0u);
    }
    EXPECT_FALSE(api_->nbm_iterate(&nbm, 1, &e));
  }
  // Checks the managers against what the library reports.
  void check_listing();

  boost::shared_ptr<vlx::mzl_host_mgr> device_host_;
};

void VsuHostManagersServed::check_listing() {
  std::string module;
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(read_units(module, expected));
  ASSERT_FALSE(module.empty());
  if (expected.empty()) {
    std::cout << "the device library reports no storage unit for the served card yet; "
                 "the manager must list none\n";
  }
  std::string units;
  for (const std::string& u : expected) units += (units.empty() ? "" : ",") + u;
  RecordProperty("units", units);

  dm_->update_cache();
  auto nbms = vlx::get_manager<managed_object_type::NBM>(*dm_);
  auto vsus = vlx::get_manager<managed_object_type::VSU>(*dm_);
  ASSERT_TRUE(nbms);
  ASSERT_TRUE(vsus);
  std::set<std::string> modules;
  nbms->get_mobj_uuids(modules);
  EXPECT_EQ(modules, std::set<std::string>{module});

  std::set<std::string> held;
  vsus->get_mobj_uuids(held);
  EXPECT_EQ(held, std::set<std::string>(expected.begin(), expected.end()));
  auto handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms->get_mobj_handle(module));
  ASSERT_TRUE(handle);
  std::list<std::string> listed = vsus->get_vsu_uuids_for_nbm(handle);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), expected);
  for (const std::string& uuid : expected) {
    auto rec = vsus->get_cached_data(uuid);
    ASSERT_TRUE(rec) << uuid;
    EXPECT_EQ(*rec->get_parent_nbm(), module);
  }
}

TEST_F(VsuHostManagersServed, TheModulesUnitsAndTheDeviceHostAreListed) {
  ASSERT_NO_FATAL_FAILURE(check_listing());

  // The device product's part of the host, alone and in the merged host.
  ASSERT_TRUE(device_host_);
  auto host = device_host_->get_host_hnd();
  ASSERT_TRUE(host);
  EXPECT_EQ(*host->get_uuid(), "agent-e2e");
  auto device_record = device_host_->get_cached_private_data("agent-e2e");
  ASSERT_TRUE(device_record);
  ASSERT_TRUE(device_record->has_val(oa::host_driver_loaded.key));
  EXPECT_EQ(device_record->get_uint8_val(oa::host_driver_loaded.key), 1);
  auto hosts = vlx::get_manager<managed_object_type::HOST>(*dm_);
  ASSERT_TRUE(hosts);
  auto merged = hosts->get_cached_private_data("agent-e2e");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->get_uint8_val(oa::host_driver_loaded.key), 1);
}

TEST_F(VsuHostManagersServed, AnAttachedModulesUnitsAreListed) {
  ASSERT_NO_FATAL_FAILURE(format_and_attach());
  ASSERT_NO_FATAL_FAILURE(check_listing());
}

}  // namespace
