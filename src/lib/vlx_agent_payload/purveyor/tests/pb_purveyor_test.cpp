// The protobuf purveyor's object updates (order, full updates, missing
// records, identifying attributes, failures), the purveyor factory and the
// products' type lists and transform lookups, and one purveyor over the
// storage-unit manager of the device product through its refresh passes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "nbm_manager_support.h"
#include "purveyor_test_support.h"
#include "vlx_agent_payload/purveyor/create_purveyors.h"
#include "vlx_agent_payload/purveyor/ip_address_decider.h"
#include "vlx_agent_payload/purveyor/pb_purveyor.h"
#include "vlx_agent_payload/purveyor/purveyor_factory.h"
#include "vlx_agent_payload/transforms/generated/pb_transforms.h"
#include "vlx_mgmt/command/generated/command.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

namespace {

using namespace purveyor_test;
using strings = std::vector<std::string>;
using mot = managed_object_type;
using vlx::sdk_product_type;
namespace oa = vlx::object_attributes;

mobj_bucket_ptr command(const std::string& uuid) {
  auto r = boost::make_shared<vlx::command_priv>();
  r->set_string_val(1, str(uuid));
  r->set_string_val(315, str("cm"));
  return r;
}

class pb_purveyor_fixture : public providers {
 protected:
  void make(mot::enumeration type, vlx::pb_transform_fn_t transform, bool drop = false) {
    mgr_ = boost::make_shared<test_manager>(type);
    type_ = type;
    p_ = boost::make_shared<vlx::pb_purveyor>(type, mgr_, transform, drop);
  }
  void TearDown() override {
    p_.reset();
    mgr_.reset();
    providers::TearDown();
  }
  strings build(bool send_all = false) {
    vlx::AgentPayload payload;
    EXPECT_TRUE(p_->construct_protobuf_payload(payload, send_all));
    return describe_payload(payload, type_);
  }
  std::string pending(const std::string& uuid) {
    const auto changed = p_->get_changed_object_attributes_for_payload();
    const auto it = changed.find(uuid);
    if (it == changed.end()) return "(none)";
    std::string out;
    for (unsigned k : keys_of(*it->second)) out += (out.empty() ? "" : ",") + std::to_string(k);
    return out;
  }

  mot::enumeration type_ = mot::NONE;
  boost::shared_ptr<test_manager> mgr_;
  boost::shared_ptr<vlx::pb_purveyor> p_;
};

TEST_F(pb_purveyor_fixture, changed_objects_in_uuid_order_then_removals) {
  make(mot::COMMAND, &vlx::command_pb_transform::transform_to_pb);
  for (const char* u : {"C", "A", "B", "Z", "Y"}) mgr_->add(u, command(u), false);
  p_->init();
  EXPECT_EQ(build(), strings{}) << "nothing pending: nothing appended";
  mgr_->remove("Z");
  mgr_->change("C", bits({315}), bits({}));
  mgr_->add("D", command("D"));
  mgr_->remove("Y");
  mgr_->change("A", bits({1, 315}), bits({}));
  mgr_->change("B", bits({}), bits({315}));
  p_->prepare_for_payload_population();
  // full_update exactly when the changed set holds the uuid attribute.
  EXPECT_EQ(build(), (strings{"A full 315u 1u", "B part 315r", "C part 315u", "D full 315u 1u",
                              "Y remove", "Z remove"}));
  EXPECT_TRUE(os_errors().empty());
}

TEST_F(pb_purveyor_fixture, a_type_without_a_uuid_attribute_never_gives_a_full_update) {
  make(mot::PORT, &vlx::port_pb_transform::transform_to_pb);
  ASSERT_EQ(vlx::attribute_table::get_uuid_attribute(mot::PORT), nullptr);
  p_->init();
  mgr_->add("P", command("P"));  // any record: the port list reads nothing of it
  p_->prepare_for_payload_population();
  EXPECT_EQ(pending("P").substr(0, 5), "0,1,2");
  EXPECT_EQ(build(), strings{"P part"});
}

TEST_F(pb_purveyor_fixture, a_missing_record_is_skipped_and_stays_pending) {
  make(mot::COMMAND, &vlx::command_pb_transform::transform_to_pb);
  for (const char* u : {"A", "B"}) mgr_->add(u, command(u), false);
  p_->init();
  mgr_->change("A", bits({315}), bits({}));
  mgr_->change("B", bits({315}), bits({}));
  mgr_->drop_record("A");
  p_->prepare_for_payload_population();
  EXPECT_EQ(build(), strings{"B part 315u"});
  EXPECT_EQ(os_errors(), strings{"constructing outbound data for object A (type 5) but could not "
                                 "get object reference from object manager"});
  p_->payload_sent_successfully();
  EXPECT_EQ(pending("A"), "") << "a confirmed send clears it";
  mgr_->change("A", bits({315}), bits({}));
  p_->prepare_for_payload_population();
  vlx::AgentPayload skipped;
  EXPECT_TRUE(p_->construct_protobuf_payload(skipped, false));
  EXPECT_EQ(pending("A"), "315") << "left pending by the skip";
  mgr_->add("A", command("A"), false);
  EXPECT_EQ(build(), strings{"A part 315u"}) << "the next payload carries it";
}

TEST_F(pb_purveyor_fixture, the_drop_flag_keeps_identifying_attributes_out) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    make(mot::HOST, &vlx::host_pb_transform::transform_to_pb, drop);
    p_->add_identifying_attribute(&oa::host_hostname);
    p_->add_identifying_attribute(&oa::host_ip_address);
    p_->add_identifying_attribute(&oa::host_hostname);
    auto h = boost::make_shared<vlx::host_priv>();
    h->set_string_val(oa::host_uuid.key, str("H"));
    h->set_string_val(oa::host_hostname.key, str("box"));
    h->set_string_val(oa::host_ip_address.key, str("10.0.0.1"));
    ASSERT_TRUE(h->has_val(oa::host_ip_address.key));
    mgr_->add("H", h, false);
    p_->init();
    mgr_->change("H", bits({26, 27, 23}), bits({}));
    p_->prepare_for_payload_population();
    EXPECT_EQ(build(), strings{drop ? "H full 23u" : "H full 26u 27u 23u"});
    EXPECT_EQ(pending("H"), drop ? "23" : "23,26,27") << "cleared in the pending set too";
    TearDown();
    providers::SetUp();
  }
}

TEST_F(pb_purveyor_fixture, no_manager_or_no_transform_cannot_build) {
  const std::string fatal =
      "No object manager or pb conversion (type = COMMAND -- cannot create payload.  File a bug "
      "if you see this message.";
  make(mot::COMMAND, nullptr);
  vlx::AgentPayload payload;
  EXPECT_FALSE(p_->construct_protobuf_payload(payload, true));
  EXPECT_EQ(payload.mobj_update_size(), 0);
  vlx::pb_purveyor no_manager(mot::COMMAND, nullptr,
                              &vlx::command_pb_transform::transform_to_pb, false);
  no_manager.init();
  EXPECT_FALSE(no_manager.construct_protobuf_payload(payload, false));
  EXPECT_EQ(payload.mobj_update_size(), 0);
  EXPECT_EQ(os_errors(), (strings{fatal, fatal}));
}

// ------------------------------------------------------------- the factory

// A data manager with no products of its own: the test says which products
// are available and which managers exist, and reads what was asked.
class scripted_data_mgr : public vlx::vortel_data_mgr {
 public:
  scripted_data_mgr() : vortel_data_mgr(nullptr, false, false) {}
  bool is_product_available(sdk_product_type::enumeration type) const override {
    asked.push_back("product " + std::to_string(type));
    return available.count(type) != 0;
  }
  vlx::object_manager_ptr get_mgr(mot::enumeration type) const override {
    asked.push_back("mgr " + mot::to_string(type));
    auto it = managers.find(type);
    return it == managers.end() ? vlx::object_manager_ptr() : it->second;
  }
  std::set<sdk_product_type::enumeration> available;
  std::map<mot::enumeration, vlx::object_manager_ptr> managers;
  mutable strings asked;
};

class factory : public providers {
 protected:
  void SetUp() override {
    providers::SetUp();
    dm_ = boost::make_shared<scripted_data_mgr>();
    all_ = boost::make_shared<vlx::mobj_type_set_t>();
    const auto types = mot::all_types();
    for (auto t : *types) {
      all_->insert(t);
      dm_->managers[t] = boost::make_shared<test_manager>(t);
    }
  }
  void TearDown() override {
    map_.clear();
    dm_.reset();
    providers::TearDown();
  }
  boost::shared_ptr<vlx::pb_purveyor_factory> make(
      boost::shared_ptr<const vlx::mobj_type_set_t> wanted) {
    return boost::make_shared<vlx::pb_purveyor_factory>(dm_, std::move(wanted), true, &map_);
  }

  boost::shared_ptr<scripted_data_mgr> dm_;
  boost::shared_ptr<vlx::mobj_type_set_t> all_;
  vlx::purveyor_map_t map_;
};

TEST_F(factory, create_files_one_purveyor_per_wanted_type_with_a_manager) {
  auto wanted = boost::make_shared<vlx::mobj_type_set_t>(
      vlx::mobj_type_set_t{mot::NBM, mot::COMMAND, mot::AGENT_PUSH_INFO});
  auto f = make(wanted);
  f->create(mot::HOST);  // not wanted
  EXPECT_TRUE(map_.empty());
  dm_->managers.erase(mot::COMMAND);
  f->create(mot::COMMAND);  // no manager
  EXPECT_TRUE(map_.empty());
  f->create(mot::NBM);
  ASSERT_EQ(map_.size(), 1u);
  auto first = map_.at(mot::NBM);
  EXPECT_EQ(first->get_mobj_type(), mot::NBM);
  f->create(mot::NBM);
  ASSERT_EQ(map_.size(), 1u);
  EXPECT_NE(map_.at(mot::NBM), first) << "a second create replaces the first";
  EXPECT_EQ(first.use_count(), 1) << "and releases it";
  auto nbm = boost::dynamic_pointer_cast<vlx::pb_purveyor>(map_.at(mot::NBM));
  ASSERT_TRUE(nbm);

  // AGENT_PUSH_INFO: no lookup knows it, so its purveyor has no transform.
  f->create(mot::AGENT_PUSH_INFO);
  auto push = boost::dynamic_pointer_cast<vlx::pb_purveyor>(map_.at(mot::AGENT_PUSH_INFO));
  ASSERT_TRUE(push);
  vlx::AgentPayload payload;
  EXPECT_FALSE(push->construct_protobuf_payload(payload, false));
  EXPECT_EQ(os_errors(), strings{"No object manager or pb conversion (type = AGENT_PUSH_INFO -- "
                                 "cannot create payload.  File a bug if you see this message."});
}

TEST_F(factory, create_purveyors_asks_the_products_in_order_and_creates_their_types) {
  const strings mgmt = {"mgr AGENT_PUSH_INFO", "mgr COMMAND", "mgr HOST"};
  const strings mzl = {"mgr ADAPTER", "mgr NBM", "mgr NBM_POOL_REL", "mgr NBM_RAID_REL",
                       "mgr VSU"};
  const strings os = {"mgr CLUSTER", "mgr DISK", "mgr EXTENT", "mgr FILE_SYSTEM", "mgr POOL",
                      "mgr POOL_VOLUME", "mgr RAID"};
  const strings pelk = {"mgr APPLIANCE", "mgr BOOT_RAID", "mgr CHASSIS", "mgr CNA", "mgr DRIVE",
                        "mgr FAN", "mgr INITIATOR", "mgr INITIATOR_GROUP", "mgr QEL_SOFTWARE",
                        "mgr QEL_SOFTWARE_APPLIANCE_REL", "mgr LUN", "mgr LUN_INITIATOR_REL",
                        "mgr PORT", "mgr PSU", "mgr SNMP_SETTINGS", "mgr T10PI", "mgr TARGET",
                        "mgr TEMP_SENSOR"};
  const strings hlv = {"mgr CACHE_INSTANCE_STATS", "mgr CACHE_PRIMARY", "mgr HLV_CACHE_INSTANCE",
                       "mgr HLV_DRIVER", "mgr PHYSICAL_CACHE_DEV", "mgr PHYSICAL_CACHE_POOL",
                       "mgr SOFTWARE", "mgr VCENTER", "mgr VM", "mgr VME", "mgr VME_HOST"};
  struct row {
    std::set<sdk_product_type::enumeration> available;
    std::vector<const strings*> created;
  };
  const std::vector<row> rows = {
      {{}, {}},
      {{sdk_product_type::MGMT, sdk_product_type::MZL, sdk_product_type::MZL_OS},
       {&mgmt, &mzl, &os}},
      {{sdk_product_type::HLV, sdk_product_type::MZL_PELK}, {&pelk, &hlv}},
      {{sdk_product_type::MGMT, sdk_product_type::MZL, sdk_product_type::MZL_OS,
        sdk_product_type::MZL_PELK, sdk_product_type::HLV},
       {&mgmt, &mzl, &os, &pelk, &hlv}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.created.size());
    map_.clear();
    dm_->available = r.available;
    dm_->asked.clear();
    vlx::create_purveyors(dm_, make(all_));
    strings expected, products;
    std::size_t made = 0;
    for (sdk_product_type::enumeration p :
         {sdk_product_type::MGMT, sdk_product_type::MZL, sdk_product_type::MZL_OS,
          sdk_product_type::MZL_PELK, sdk_product_type::HLV}) {
      expected.push_back("product " + std::to_string(p));
      if (!r.available.count(p)) continue;
      const strings* types = r.created[made++];
      expected.insert(expected.end(), types->begin(), types->end());
    }
    EXPECT_EQ(dm_->asked, expected);
    std::size_t types = 0;
    for (const strings* t : r.created) types += t->size();
    EXPECT_EQ(map_.size(), types);
  }
}

TEST_F(factory, each_lookup_knows_exactly_the_types_of_its_product) {
  using lookup_fn = vlx::pb_transform_fn_t (*)(mot::enumeration);
  const std::vector<std::pair<const char*, lookup_fn>> lookups = {
      {"mgmt", vlx::mgmt_lookup_pb_transform},
      {"mzl", vlx::mzl_lookup_pb_transform},
      {"mzl_os", vlx::mzl_os_lookup_pb_transform},
      {"mzl_pelk", vlx::mzl_pelk_lookup_pb_transform},
      {"hlv", vlx::hlv_lookup_pb_transform}};
  const std::map<std::string, std::map<mot::enumeration, vlx::pb_transform_fn_t>> expected = {
      {"mgmt",
       {{mot::HOST, vlx::host_pb_transform::transform_to_pb},
        {mot::COMMAND, vlx::command_pb_transform::transform_to_pb}}},
      {"mzl",
       {{mot::NBM, vlx::nbm_pb_transform::transform_to_pb},
        {mot::ADAPTER, vlx::adapter_pb_transform::transform_to_pb},
        {mot::VSU, vlx::vsu_pb_transform::transform_to_pb},
        {mot::NBM_POOL_REL, vlx::nbm_pool_rel_pb_transform::transform_to_pb},
        {mot::NBM_RAID_REL, vlx::nbm_raid_rel_pb_transform::transform_to_pb}}},
      {"mzl_os",
       {{mot::DISK, vlx::disk_pb_transform::transform_to_pb},
        {mot::EXTENT, vlx::extent_pb_transform::transform_to_pb},
        {mot::RAID, vlx::raid_pb_transform::transform_to_pb},
        {mot::POOL, vlx::pool_pb_transform::transform_to_pb},
        {mot::POOL_VOLUME, vlx::pool_volume_pb_transform::transform_to_pb},
        {mot::FILE_SYSTEM, vlx::file_system_pb_transform::transform_to_pb},
        {mot::CLUSTER, vlx::cluster_pb_transform::transform_to_pb}}},
      {"mzl_pelk",
       {{mot::APPLIANCE, vlx::appliance_pb_transform::transform_to_pb},
        {mot::TARGET, vlx::target_pb_transform::transform_to_pb},
        {mot::INITIATOR, vlx::initiator_pb_transform::transform_to_pb},
        {mot::LUN, vlx::lun_pb_transform::transform_to_pb},
        {mot::LUN_INITIATOR_REL, vlx::lun_initiator_rel_pb_transform::transform_to_pb},
        {mot::INITIATOR_GROUP, vlx::initiator_group_pb_transform::transform_to_pb},
        {mot::CNA, vlx::cna_pb_transform::transform_to_pb},
        {mot::PORT, vlx::port_pb_transform::transform_to_pb},
        {mot::SNMP_SETTINGS, vlx::snmp_settings_pb_transform::transform_to_pb},
        {mot::QEL_SOFTWARE, vlx::qel_software_pb_transform::transform_to_pb},
        {mot::QEL_SOFTWARE_APPLIANCE_REL,
         vlx::qel_software_appliance_rel_pb_transform::transform_to_pb},
        {mot::DRIVE, vlx::drive_pb_transform::transform_to_pb},
        {mot::CHASSIS, vlx::chassis_pb_transform::transform_to_pb},
        {mot::FAN, vlx::fan_pb_transform::transform_to_pb},
        {mot::PSU, vlx::psu_pb_transform::transform_to_pb},
        {mot::TEMP_SENSOR, vlx::temp_sensor_pb_transform::transform_to_pb},
        {mot::BOOT_RAID, vlx::boot_raid_pb_transform::transform_to_pb},
        {mot::T10PI, vlx::t10pi_pb_transform::transform_to_pb}}},
      {"hlv",
       {{mot::CACHE_PRIMARY, vlx::cache_primary_pb_transform::transform_to_pb},
        {mot::HLV_CACHE_INSTANCE, vlx::hlv_cache_instance_pb_transform::transform_to_pb},
        {mot::HLV_DRIVER, vlx::hlv_driver_pb_transform::transform_to_pb},
        {mot::PHYSICAL_CACHE_DEV, vlx::physical_cache_dev_pb_transform::transform_to_pb},
        {mot::PHYSICAL_CACHE_POOL, vlx::physical_cache_pool_pb_transform::transform_to_pb},
        {mot::VCENTER, vlx::vcenter_pb_transform::transform_to_pb},
        {mot::VM, vlx::vm_pb_transform::transform_to_pb},
        {mot::SOFTWARE, vlx::software_pb_transform::transform_to_pb},
        {mot::VME_HOST, vlx::vme_host_pb_transform::transform_to_pb},
        {mot::CACHE_INSTANCE_STATS, vlx::cache_instance_stats_pb_transform::transform_to_pb},
        {mot::VME, vlx::vme_pb_transform::transform_to_pb}}},
  };
  const auto types = mot::all_types();
  EXPECT_EQ(types->size(), 70u);
  std::size_t known = 0;
  for (mot::enumeration t : *types) {
    for (const auto& [product, lookup] : lookups) {
      const auto& row = expected.at(product);
      const auto it = row.find(t);
      EXPECT_EQ(lookup(t), it == row.end() ? nullptr : it->second)
          << product << " " << mot::to_string(t);
      known += it != row.end();
    }
  }
  EXPECT_EQ(known, 43u) << "every transform but the push information's";
}

TEST(ip_address_decider, knows_no_address) {
  vlx::ip_address_decider decider(nullptr);
  EXPECT_EQ(decider.get_ip_addr(), "");
}

// ------------------------------------------------- over a real manager

// The storage-unit manager of the device product over the scripted device
// API, in a data manager whose update passes refresh it.
class over_vsu_manager : public nbm_mgr_test::module_fixture {
 protected:
  void SetUp() override {
    module_fixture::SetUp();
    vlx::attribute_table::finalize();
    vlx::attribute_table::providers_.push_back(
        boost::make_shared<vlx::mgmt_attribute_table_provider>());
    vlx::attribute_table::providers_.push_back(
        boost::make_shared<vlx::mzl_attribute_table_provider>());
    auto product = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(mot::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(api_, d.get_update_interval_parser(),
                                                d.get_debug());
      });
      dm.register_manager_creator(mot::VSU, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::vsu_mgr>(api_, d);
      });
      dm.register_mobj_dependency(mot::NBM, mot::VSU);
    };
    vlx::vortel_data_mgr::register_product(product);
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
  }
  void release_handles() override {
    p_.reset();
    dm_.reset();
  }
  void TearDown() override {
    release_handles();
    vlx::attribute_table::finalize();
    module_fixture::TearDown();
  }
  void pass() {
    advance_s(2);
    dm_->update_cache();
  }
  strings payload() {
    p_->prepare_for_payload_population();
    vlx::AgentPayload payload;
    EXPECT_TRUE(p_->construct_protobuf_payload(payload, false));
    p_->payload_sent_successfully();
    return describe_payload(payload, mot::VSU);
  }

  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::pb_purveyor> p_;
};

TEST_F(over_vsu_manager, reports_what_the_refresh_passes_find) {
  mapi_->module("m1", "S1");
  api_->iterates("nbm_iterate", "", {"m1"});
  api_->field_text("v1", "persistent_uid", "a");
  api_->field_number("v1", "vsu_state", 1);
  api_->iterates("vsu_iterate", "m1", {"v1"});
  p_ = boost::make_shared<vlx::pb_purveyor>(mot::VSU, dm_->get_mgr(mot::VSU),
                                            &vlx::vsu_pb_transform::transform_to_pb, false);
  p_->init();

  pass();
  const strings first = payload();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(0, 9), "S1_a full") << first[0];
  EXPECT_NE(first[0].find(" 658u"), std::string::npos) << "its state among its attributes";

  api_->field_number("v1", "vsu_state", 2);
  pass();
  EXPECT_EQ(payload(), strings{"S1_a part 658u"});

  pass();
  EXPECT_EQ(payload(), strings{}) << "nothing after a confirmed send without change";

  // Its module vanishes, and with it the unit, at the next discovery (a full
  // pass asks for one at once).
  api_->iterates("nbm_iterate", "", {});
  dm_->get_requests()->full_agent_refresh = true;
  pass();
  EXPECT_EQ(payload(), strings{"S1_a remove"});
}

}  // namespace
