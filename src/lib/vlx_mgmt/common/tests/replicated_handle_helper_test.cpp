// The replicated-handle helper over a fake host manager: it finds this
// agent's host handle once, and answers the parent cluster and the master
// question from fresh copies of the host's merged record.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "mobj_test_support.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace {

using vlx::managed_object_type;
using vlx::sdk_product_type;
namespace oa = vlx::object_attributes;

// The host manager: a uuid-to-handle map and a count of lookups.
class fake_host_mgr : public vlx::object_manager {
 public:
  void get_mobj_uuids(std::set<std::string>&) const override {}
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string&) override { return {}; }
  vlx::mobj_bucket_ptr get_generic_cached_private_data(const std::string&) override { return {}; }
  boost::signals2::connection register_mobj_availability(const vlx::mobj_availability_fn_t&) override {
    return {};
  }
  boost::signals2::connection register_mobj_changes(const vlx::mobj_changes_fn_t&) override {
    return {};
  }
  void unregister(boost::signals2::connection&) override {}
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::HOST; }
  void init() override {}
  bool discover_objects() override { return true; }
  void update_cache(bool) override {}
  vlx::hnd_base_ptr get_mobj_handle(const std::string& uuid) const override {
    ++lookups;
    asked.push_back(uuid);
    auto it = handles.find(uuid);
    return it == handles.end() ? vlx::hnd_base_ptr() : it->second;
  }
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MGMT; }
  vlx::mobj_handle_map_t& get_handles() override { return handles; }
  void register_pass_through(vlx::hnd_base_ptr) override {}
  vlx_error_code_t lookup_handle(void**, const std::string&, vlx_error_t&) override { return 0; }
  bool remove_handle(const std::string&) override { return true; }

  vlx::mobj_handle_map_t handles;
  mutable int lookups = 0;
  mutable std::vector<std::string> asked;
};

// A product's view of the host: a handle whose record is set by the test.
class host_view : public vlx::hnd_base {
 public:
  host_view() : hnd_base(mobj_test::str("agent-1"), managed_object_type::HOST) {}
  void init() override {}
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return record; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }
  boost::shared_ptr<vlx::host_priv> record = boost::make_shared<vlx::host_priv>();
};

class VlxReplicatedHandleHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    vlx::vortel_data_mgr::parent_agent_uuid_ = mobj_test::str("agent-1");
    mgr_ = boost::make_shared<fake_host_mgr>();
  }
  void TearDown() override { vlx::vortel_data_mgr::parent_agent_uuid_.reset(); }

  // Makes the host object known to the manager, with one product's view.
  boost::shared_ptr<host_view> add_host() {
    auto host = boost::make_shared<vlx::host_hnd>(mobj_test::str("agent-1"));
    auto view = boost::make_shared<host_view>();
    host->add_sub_handle(sdk_product_type::MGMT, view);
    host->update_compound_handle();
    host_ = host;
    mgr_->handles["agent-1"] = host;
    return view;
  }
  // The host's record as the product now reports it.
  void set_record(host_view& view, const char* cluster, int master) {
    view.record = boost::make_shared<vlx::host_priv>();
    if (cluster != nullptr) view.record->set_parent_cluster(mobj_test::str(cluster));
    if (master >= 0) view.record->set_is_cluster_master(static_cast<std::uint8_t>(master));
    host_->update_compound_handle();
  }

  boost::shared_ptr<fake_host_mgr> mgr_;
  boost::shared_ptr<vlx::host_hnd> host_;
};

TEST_F(VlxReplicatedHandleHelper, SearchesUntilTheHostExistsThenStopsAsking) {
  vlx::replicated_handle_helper helper(mgr_);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(helper.get_parent_cluster_uuid(), vlx::EMPTY_PARENT_CLUSTER_UUID);
    EXPECT_FALSE(helper.is_host_cluster_master());
    EXPECT_FALSE(helper.get_host());
    EXPECT_EQ(mgr_->lookups, 3 * i) << "every call asks again before the host exists";
  }
  EXPECT_EQ(mgr_->asked.front(), "agent-1");
  EXPECT_TRUE(vlx::EMPTY_PARENT_CLUSTER_UUID->empty());

  auto view = add_host();
  set_record(*view, "cluster-9", 1);
  EXPECT_EQ(helper.get_host(), host_);
  const int lookups = mgr_->lookups;
  EXPECT_EQ(*helper.get_parent_cluster_uuid(), "cluster-9");
  EXPECT_TRUE(helper.is_host_cluster_master());
  // Gone from the manager: the helper keeps the handle and asks no more.
  mgr_->handles.clear();
  EXPECT_EQ(helper.get_host(), host_);
  EXPECT_EQ(mgr_->lookups, lookups);
}

TEST_F(VlxReplicatedHandleHelper, AHandleOfAnotherClassKeepsItSearching) {
  mgr_->handles["agent-1"] = boost::make_shared<host_view>();
  vlx::replicated_handle_helper helper(mgr_);
  EXPECT_FALSE(helper.get_host());
  EXPECT_FALSE(helper.is_host_cluster_master());
  EXPECT_EQ(helper.get_parent_cluster_uuid(), vlx::EMPTY_PARENT_CLUSTER_UUID);
  EXPECT_EQ(mgr_->lookups, 3);
  add_host();
  EXPECT_EQ(helper.get_host(), host_);
  EXPECT_EQ(mgr_->lookups, 4);
}

TEST_F(VlxReplicatedHandleHelper, ParentClusterAndMasterFromTheHostRecord) {
  auto view = add_host();
  vlx::replicated_handle_helper helper(mgr_);
  const struct {
    const char* cluster;  // null: attribute absent
    int master;           // -1: attribute absent
    bool is_master;
  } cases[] = {
      {nullptr, -1, true},  // in no cluster: its own master
      {nullptr, 0, true},
      {"", -1, true},       // an empty cluster is none
      {"", 0, true},
      {"c1", -1, false},    // in a cluster: master only when it says so
      {"c1", 0, false},
      {"c1", 1, true},
      {"c1", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cluster ? c.cluster : "(absent)") + " " + std::to_string(c.master));
    set_record(*view, c.cluster, c.master);
    EXPECT_EQ(helper.is_host_cluster_master(), c.is_master);
    auto uuid = helper.get_parent_cluster_uuid();
    ASSERT_TRUE(uuid);
    if (c.cluster == nullptr) {
      EXPECT_EQ(uuid, vlx::EMPTY_PARENT_CLUSTER_UUID);
    } else {
      EXPECT_EQ(*uuid, c.cluster);
    }
  }
  // A parent cluster present without a string: no cluster, and no empty
  // pointer handed to callers that build on the answer.
  set_record(*view, nullptr, 0);
  view->record->set_parent_cluster(vlx::const_string_ptr_t());
  host_->update_compound_handle();
  ASSERT_TRUE(host_->get_cached_data()->has_parent_cluster());
  EXPECT_EQ(helper.get_parent_cluster_uuid(), vlx::EMPTY_PARENT_CLUSTER_UUID);
  EXPECT_TRUE(helper.is_host_cluster_master());
  // Each answer reads the record as it is now.
  set_record(*view, "c2", 0);
  EXPECT_EQ(*helper.get_parent_cluster_uuid(), "c2");
  EXPECT_FALSE(helper.is_host_cluster_master());
}

TEST_F(VlxReplicatedHandleHelper, HostRecordMergesProductsFirstWins) {
  auto host = boost::make_shared<vlx::host_hnd>(mobj_test::str("agent-1"));
  EXPECT_FALSE(host->get_generic_cached_data());
  EXPECT_FALSE(host->get_cached_data()->has_parent_cluster()) << "empty before the first rebuild";
  auto device = boost::make_shared<host_view>();
  auto mgmt = boost::make_shared<host_view>();
  device->record->set_parent_cluster(mobj_test::str("from-device"));
  mgmt->record->set_parent_cluster(mobj_test::str("from-mgmt"));
  mgmt->record->set_is_cluster_master(1);
  host->add_sub_handle(sdk_product_type::MGMT, mgmt);
  host->add_sub_handle(sdk_product_type::MZL, device);
  host->update_compound_handle();
  auto copy = host->get_cached_data();
  EXPECT_EQ(*copy->get_parent_cluster(), "from-device");
  EXPECT_EQ(copy->get_is_cluster_master(), 1);
  EXPECT_EQ(host->get_generic_cached_data()->get_type(), managed_object_type::HOST);
  // The copy is the caller's own.
  copy->set_parent_cluster(mobj_test::str("changed"));
  EXPECT_EQ(*host->get_cached_data()->get_parent_cluster(), "from-device");
  EXPECT_EQ(host->get_generic_cached_data()->get_string_val(oa::host_parent_cluster.key)->compare(
                "from-device"),
            0);
}

}  // namespace
