// The flash-module and adapter managers on the provider's real path: a
// data manager holding both, over the in-process device API, the bound
// forwarders and the system's own libmzl.so, with a served card. The
// module appears under its serial number and goes when the host stops.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "binding_support.h"
#include "served_card_reads.h"
#include "served_library_fixture.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_testing/served_host.h"

namespace {

using vlx::managed_object_type;

class NbmManagersServed : public binding_test::served_library_test {
 protected:
  void SetUp() override {
    // A card whose manufacturing information gives the module and its
    // adapter serial numbers of their own.
    ASSERT_NO_FATAL_FAILURE(start_served_library("/tmp/vlx-nbm-mgr-XXXXXX"));
    // The device product as a test product: the two managers, the adapter
    // manager after the module manager it follows.
    ASSERT_NO_FATAL_FAILURE(start_module_and_adapter_managers());
  }
  void TearDown() override { stop_served_library(); }

};

TEST_F(NbmManagersServed, TheServedModuleIsManagedByItsSerialNumberAndGoesWithTheHost) {
  std::string module, adapter;
  binding_test::read_serials(api_, module, adapter);
  ASSERT_FALSE(module.empty());

  auto nbms = vlx::get_manager<managed_object_type::NBM>(*dm_);
  auto adapters = vlx::get_manager<managed_object_type::ADAPTER>(*dm_);
  ASSERT_TRUE(nbms);
  ASSERT_TRUE(adapters);
  std::vector<std::string> events;
  nbms->register_mobj_availability([&](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
    events.push_back((up ? "+" : "-") + *h->get_uuid());
  });

  dm_->update_cache();
  EXPECT_EQ(events, std::vector<std::string>{"+" + module});
  auto record = nbms->get_cached_data(module);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->get_uuid(), module);
  EXPECT_EQ(record->get_is_available(), 1);
  ASSERT_TRUE(record->has_driver_version());
  EXPECT_FALSE(record->get_driver_version()->empty());
  ASSERT_TRUE(record->has_parent_adapter());
  EXPECT_EQ(*record->get_parent_adapter(), adapter);

  std::set<std::string> adapter_uuids;
  adapters->get_mobj_uuids(adapter_uuids);
  EXPECT_EQ(adapter_uuids, std::set<std::string>{adapter});
  EXPECT_TRUE(adapters->get_cached_data(adapter));
  EXPECT_TRUE(adapters->get_cached_data_for_nbm(module));

  events.clear();
  host_.stop();
  dm_->get_requests()->full_agent_refresh = true;
  dm_->update_cache();
  EXPECT_EQ(events, std::vector<std::string>{"-" + module});
  EXPECT_FALSE(nbms->get_cached_data(module));
  adapter_uuids.clear();
  adapters->get_mobj_uuids(adapter_uuids);
  EXPECT_TRUE(adapter_uuids.empty());
}

}  // namespace
