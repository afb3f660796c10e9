// The management host manager over a real data manager: the agent uuid it
// makes when none is set, the enabled-commands default, the one handle it
// creates, its record accessors and its setters.
#include <gtest/gtest.h>

#include <regex>

#include "host_world.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"

namespace {

using host_test::host_world;
using host_test::str;
using vlx::host_online_status;
using vlx::managed_object_type;
using vlx::mgmt_host_mgr;
using vlx::sdk_product_type;

class mgmt_host_manager : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
    mgmt_host_mgr::set_enabled_commands(0);
  }
  void TearDown() override {
    mgmt_host_mgr::set_enabled_commands(0);
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
  }
  host_test::clock_scope clock_;
  boost::shared_ptr<host_test::counting_mgmt_api> api_ =
      boost::make_shared<host_test::counting_mgmt_api>();
};

TEST_F(mgmt_host_manager, without_an_agent_uuid_a_random_one_becomes_the_agents) {
  host_world w(api_);
  EXPECT_EQ(w.mgmt->get_sdk_type(), sdk_product_type::MGMT);
  EXPECT_EQ(w.mgmt->get_mobj_type(), managed_object_type::HOST);
  EXPECT_FALSE(w.mgmt->get_host_hnd()) << "no handle before the first refresh";
  w.dm->update_cache();

  auto agent = vlx::vortel_data_mgr::parent_agent_uuid_;
  ASSERT_TRUE(agent);
  EXPECT_TRUE(std::regex_match(*agent, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                  "[0-9a-f]{12}")))
      << *agent;
  auto h = w.mgmt->get_host_hnd();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h->get_uuid(), *agent);
  EXPECT_EQ(*w.mgmt->get_cached_data(*agent)->get_uuid(), *agent);

  // A second host manager of the same data manager takes the same uuid.
  vlx::mgmt_host_mgr second(api_, *w.dm);
  EXPECT_EQ(*second.create_host()->get_uuid(), *agent);
  EXPECT_EQ(vlx::vortel_data_mgr::parent_agent_uuid_, agent);
}

TEST_F(mgmt_host_manager, a_set_agent_uuid_is_the_hosts) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = str("agent-7");
  host_world w(api_);
  w.dm->update_cache();
  EXPECT_EQ(*w.mgmt->get_host_hnd()->get_uuid(), "agent-7");
  EXPECT_TRUE(w.hosts->get_mobj_handle("agent-7"));
}

TEST_F(mgmt_host_manager, enabled_commands_are_the_default_when_the_host_is_made) {
  struct row {
    bool set_before;
    std::uint64_t expected;
  };
  for (const row& r : {row{false, 0}, row{true, 0x5FEFC3F}}) {
    SCOPED_TRACE(r.set_before);
    mgmt_host_mgr::set_enabled_commands(r.set_before ? 0x5FEFC3F : 0);
    host_world w(api_);
    w.dm->update_cache();
    mgmt_host_mgr::set_enabled_commands(0x3);  // a later default changes no built host
    auto agent = *vlx::vortel_data_mgr::parent_agent_uuid_;
    auto record = w.mgmt->get_cached_data(agent);
    ASSERT_TRUE(record->has_enabled_commands()) << "present also when 0";
    EXPECT_EQ(record->get_enabled_commands(), r.expected);
    EXPECT_EQ(w.compound(agent)->get_enabled_commands(), r.expected);
    w.dm->update_cache();
    EXPECT_EQ(w.mgmt->get_host_hnd()->get_enabled_commands(), r.expected);
    EXPECT_EQ(w.hosts->get_host_cached_data()->get_enabled_commands(), r.expected);
    EXPECT_EQ(record->get_enabled_products(), 17u) << "the data manager's available products";
    mgmt_host_mgr::set_enabled_commands(0);
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
  }
}

TEST_F(mgmt_host_manager, only_the_first_discovery_makes_the_host) {
  host_world w(api_, false);
  std::vector<bool> availability;
  w.mgmt->register_mobj_availability(
      [&](boost::shared_ptr<vlx::hnd_identity>, bool up) { availability.push_back(up); });
  mobj_test::change_recorder changes;
  w.mgmt->register_mobj_changes(changes.slot());

  EXPECT_TRUE(w.mgmt->discover_objects());
  auto h = w.mgmt->get_host_hnd();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->get_cached_data()) << "the new handle was loaded";
  EXPECT_EQ(availability, std::vector<bool>{true});
  EXPECT_FALSE(w.mgmt->discover_objects());
  w.dm->update_cache();
  w.dm->update_cache();
  EXPECT_EQ(w.mgmt->get_host_hnd(), h) << "the handle is never replaced";
  EXPECT_EQ(w.mgmt->get_handles().size(), 1u);
  EXPECT_EQ(availability, std::vector<bool>{true});
  EXPECT_EQ(w.dm->get_available_products(), 16u);
  EXPECT_EQ(w.mgmt->get_cached_data(*h->get_uuid())->get_enabled_products(), 16u);

  // The handle's changes reach the manager's change signal.
  w.mgmt->set_zrs_enabled(true);
  w.dm->update_cache();
  ASSERT_EQ(changes.events.size(), 1u);
  EXPECT_EQ(changes.events[0].changed,
            std::vector<std::uint32_t>{vlx::object_attributes::host_zrs_enabled.key});
}

TEST_F(mgmt_host_manager, setters_reach_the_handle_and_do_nothing_without_one) {
  host_world w(api_, false);
  w.mgmt->set_zrs_datasets(-1);
  w.mgmt->set_zrs_enabled(true);
  w.mgmt->set_online_status(host_online_status::OFFLINE);
  w.dm->update_cache();
  auto h = w.mgmt->get_host_hnd();
  EXPECT_FALSE(h->has_zrs_data()) << "set before the host existed: nothing stored";
  EXPECT_FALSE(h->has_zrs_enabled());
  EXPECT_EQ(h->get_online_status(), host_online_status::ONLINE);

  w.mgmt->set_zrs_datasets(-1);
  w.mgmt->set_zrs_enabled(false);
  w.mgmt->set_online_status(host_online_status::DISCONNECTED);
  EXPECT_EQ(h->get_zrs_data(), 0xFFFFFFFFFFFFFFFFull) << "sign-extended";
  EXPECT_EQ(h->get_zrs_enabled(), 0);
  EXPECT_TRUE(h->has_zrs_enabled());
  w.mgmt->set_zrs_datasets(5);
  w.dm->update_cache();
  auto r = w.mgmt->get_cached_private_data(*h->get_uuid());
  EXPECT_EQ(r->get_zrs_data(), 5u);
  EXPECT_EQ(r->get_online_status(), host_online_status::DISCONNECTED);
}

TEST_F(mgmt_host_manager, record_accessors) {
  host_world w(api_, false);
  EXPECT_FALSE(w.mgmt->get_cached_data("nobody"));
  w.dm->update_cache();
  const std::string agent = *vlx::vortel_data_mgr::parent_agent_uuid_;
  auto priv = w.mgmt->get_cached_private_data(agent);
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv, w.mgmt->get_host_hnd()->get_cached_data()) << "the handle's own record";
  EXPECT_EQ(w.mgmt->get_cached_data(agent), priv);
  EXPECT_EQ(w.mgmt->get_generic_cached_data(agent), priv);
  EXPECT_EQ(w.mgmt->get_generic_cached_private_data(agent), priv);
  for (const char* unknown : {"nobody", ""}) {
    EXPECT_FALSE(w.mgmt->get_cached_data(unknown));
    EXPECT_FALSE(w.mgmt->get_cached_private_data(unknown));
    EXPECT_FALSE(w.mgmt->get_generic_cached_data(unknown));
    EXPECT_FALSE(w.mgmt->get_generic_cached_private_data(unknown));
  }
}

}  // namespace
