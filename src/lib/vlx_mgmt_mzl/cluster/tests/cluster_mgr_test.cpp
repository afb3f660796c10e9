// The cluster manager over the scripted OS-storage API: no cluster, a
// cluster without a usable address, an address that changes or stays, the
// lookups without a uuid, and the device product's host handle asking it
// for the host's cluster.
#include <gtest/gtest.h>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/cluster/cluster_hnd.h"
#include "vlx_mgmt_mzl/host/mzl_host_hnd.h"

namespace {

using os_manager_test::uuids_of;

// Holds a cluster manager over the scripted API, and a device-product host handle for the one test
// that needs it.
class cluster_mgr_test : public os_manager_test::manager_fixture {
 protected:
  void SetUp() override {
    manager_fixture::SetUp();
    // Made before the cluster manager, whose constructor takes it by reference.
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    clusters_ = boost::make_shared<vlx::cluster_mgr>(os_, *dm_, intervals());
    announced_.watch(*clusters_);
  }
  // Users go before what they use: host_ was built with clusters_ as its source of the cluster
  // uuid, so it is dropped first.
  void release_handles() override {
    host_.reset();
    clusters_.reset();
    dm_.reset();
  }
  // The library makes a handle of object "c" whose address is `address`
  // (nullptr: it says it has none).
  void cluster_at(const char* address) {
    os_->creates("create_cluster_handle", "", "c");
    if (address == nullptr) {
      os_->remove_field("c", "ip_address");
    } else {
      os_->field_text("c", "ip_address", address);
    }
  }
  // Checks every lookup, as each has its own way to null, and then that no library handle is left.
  // A test that still holds a cluster handle must drop it before calling this.
  void expect_no_cluster() {
    EXPECT_TRUE(uuids_of(*clusters_).empty());
    EXPECT_FALSE(clusters_->get_cluster_hnd());
    EXPECT_FALSE(clusters_->get_cluster_uuid());
    EXPECT_FALSE(clusters_->get_cached_data());
    EXPECT_FALSE(clusters_->get_cached_private_data());
    EXPECT_FALSE(clusters_->get_generic_cached_data("10.0.0.1"));
    EXPECT_EQ(os_->live_handles(), 0u) << "the library's handle went back";
  }

  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::cluster_mgr> clusters_;
  boost::shared_ptr<vlx::mzl_host_hnd> host_;
};

// Runs one manager through all the cases. Only an address that is there but empty or null is
// logged as an error; a missing handle or a missing address is a normal state and stays silent.
TEST_F(cluster_mgr_test, a_host_without_a_usable_cluster_address_has_no_cluster) {
  // The two spaces after "Result:" are right: the error record is still empty, so the text is
  // "Result: ", then an empty message, then " (0)".
  const std::string empty_line =
      "cluster found with empty uuid (ip address), skipping. Result:  (0)";
  struct case_t {
    const char* name;
    std::function<void()> script;
    bool error_line;
  };
  const std::vector<case_t> cases = {
      {"no cluster handle", [] {}, false},
      {"cluster creation fails",
       [this] {
         // The address is usable here, so the failing creation alone must be what leaves the host
         // without a cluster.
         cluster_at("10.0.0.1");
         os_->fail("", "create_cluster_handle", 11);
       },
       false},
      {"no address", [this] { cluster_at(nullptr); }, false},
      {"empty address", [this] { cluster_at(""); }, true},
      {"null address", [this] {
         cluster_at("10.0.0.1");
         os_->set_text_null("c", "ip_address");
       }, true},
  };
  // In this order: the first runs before any creator is scripted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes back the failure that the creation case scripted; otherwise the address cases after it
    // would stop at creation and never reach their own branch.
    os_->heal("", "create_cluster_handle");
    c.script();
    // Both records are emptied so that the expected list, one line or none, covers this case's
    // update alone.
    capture_->clear();
    vlx_testing::os_calls.clear();
    clusters_->update_cache(true);
    expect_no_cluster();
    EXPECT_EQ(logged(log4cxx::Level::ERROR_INT),
              c.error_line ? std::vector<std::string>{empty_line} : std::vector<std::string>{});
    EXPECT_EQ(os_texts(),
              c.error_line ? std::vector<std::string>{empty_line} : std::vector<std::string>{});
  }
  // Nothing was announced in any of the cases, neither a cluster coming nor one going.
  EXPECT_TRUE(announced_.take().empty());
}

// Follows one manager through four states: a first address, the same address again, a new address,
// and none. The address is the key, so a changed address counts as one cluster gone and another
// come.
TEST_F(cluster_mgr_test, the_cluster_follows_its_address) {
  cluster_at("10.0.0.1");
  os_->field_text("c", "cluster_name", "north");
  clusters_->update_cache(false);
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"+10.0.0.1"}));
  auto handle = clusters_->get_cluster_hnd();
  ASSERT_TRUE(handle);
  EXPECT_EQ(*clusters_->get_cluster_uuid(), "10.0.0.1");
  auto record = clusters_->get_cached_private_data();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->get_uuid(), "10.0.0.1");
  // The public and the private lookup give the same record object, not two equal ones.
  EXPECT_EQ(clusters_->get_cached_data(), record);
  // Any uuid names the one cluster.
  for (const char* any : {"10.0.0.1", "10.9.9.9", ""}) {
    EXPECT_EQ(clusters_->get_generic_cached_data(any), record) << any;
    EXPECT_EQ(clusters_->get_generic_cached_private_data(any), record) << any;
  }

  // The same address again: the handle and its record stay; the library's
  // new handle goes back.
  EXPECT_FALSE(clusters_->discover_objects());
  EXPECT_EQ(clusters_->get_cluster_hnd(), handle);
  EXPECT_EQ(clusters_->get_cached_private_data(), record);
  EXPECT_TRUE(announced_.take().empty());
  // Two handles were created so far, one per discovery; the one left is that of the first, kept by
  // the cluster handle.
  EXPECT_EQ(os_->live_handles(), 1u);

  // A new address replaces the handle.
  os_->field_text("c", "ip_address", "10.0.0.2");
  EXPECT_TRUE(clusters_->discover_objects());
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"-10.0.0.1", "+10.0.0.2"}));
  EXPECT_EQ(*clusters_->get_cluster_uuid(), "10.0.0.2");
  EXPECT_NE(clusters_->get_cluster_hnd(), handle);
  EXPECT_EQ(*clusters_->get_cached_data()->get_uuid(), "10.0.0.2");

  // The host leaves the cluster.
  os_->remove_field("c", "ip_address");
  EXPECT_TRUE(clusters_->discover_objects());
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"-10.0.0.2"}));
  handle.reset();
  expect_no_cluster();
  EXPECT_EQ(clusters_->get_mobj_type(), vlx::managed_object_type::CLUSTER);
  EXPECT_EQ(clusters_->get_sdk_type(), vlx::sdk_product_type::MZL_OS);
}

// Joins the two products: the host handle comes from the device API, its parent cluster from the
// cluster manager passed in as the source.
TEST_F(cluster_mgr_test, the_device_products_host_learns_its_cluster_here) {
  api_->creates("host_create", "", "host");
  // Each call creates a fresh library handle and a fresh host handle on it, so a host can be built
  // both before and after the cluster is known.
  auto make_host = [this] {
    void* first = nullptr;
    EXPECT_EQ(api_->host_create(&first, nullptr), 0u);
    return boost::make_shared<vlx::mzl_host_hnd>(api_, text("agent-1"), first, clusters_,
                                                 intervals());
  };
  host_ = make_host();
  host_->init();
  EXPECT_FALSE(host_->get_cached_data()->has_parent_cluster()) << "no cluster yet";

  cluster_at("10.0.0.7");
  clusters_->update_cache(false);
  host_ = make_host();
  host_->init();
  auto r = host_->get_cached_data();
  ASSERT_TRUE(r->has_parent_cluster());
  EXPECT_EQ(*r->get_parent_cluster(), "10.0.0.7");
}

}  // namespace
