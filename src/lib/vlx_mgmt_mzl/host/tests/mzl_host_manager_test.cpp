// The device product's host manager over the scripted device API, joined
// to the compound host manager of a real data manager beside the
// management product's host manager, as the device product's post-create
// function joins it: the one handle under the agent uuid (set, or made
// random and shared), a failed library host handle retried, the record
// accessors, and the device record's place in the merged host.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "handle_test_support.h"
#include "host_world.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt_mzl/host/mzl_host_mgr.h"

namespace {

using vlx::managed_object_type;
using vlx::sdk_product_type;
namespace oa = vlx::object_attributes;

// A host manager of a product merged after the device product's.
class later_host_mgr : public host_test::device_host_mgr {
 public:
  using device_host_mgr::device_host_mgr;
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL_OS; }
};

class mzl_host_manager_test : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    api_->creates("host_create", "", "host");
    api_->field_number("host", "driver_loaded", 1);
    api_->field_number("host", "ram_total_physical_bytes", 1ULL << 34);
    api_->field_number("host", "os_trim_supported", 1);
  }
  void release_handles() override {
    second_.reset();
    mzl_.reset();
    world_.reset();
  }

  // The data manager with the compound host manager and the management
  // host manager, and the device product whose post-create function joins
  // its host manager to the compound one.
  void build() {
    auto product = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{sdk_product_type::MGMT},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
      dm.register_post_create_fn([this](const vlx::vortel_data_mgr& d) {
        mzl_ = vlx::mzl_host_mgr::join_host_manager(api_, d);
      });
    };
    vlx::vortel_data_mgr::register_product(product);
    world_ = std::make_unique<host_test::host_world>(mgmt_api_, false);
    ASSERT_TRUE(mzl_);
    mzl_->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      events_.push_back((up ? "+" : "-") + *h->get_uuid());
    });
  }

  boost::shared_ptr<host_test::counting_mgmt_api> mgmt_api_ =
      boost::make_shared<host_test::counting_mgmt_api>();
  std::unique_ptr<host_test::host_world> world_;
  boost::shared_ptr<vlx::mzl_host_mgr> mzl_;
  boost::shared_ptr<vlx::mzl_host_mgr> second_;
  std::vector<std::string> events_;
};

TEST_F(mzl_host_manager_test, one_handle_under_the_set_agent_uuid_made_once) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = text("U");
  build();
  EXPECT_EQ(mzl_->get_mobj_type(), managed_object_type::HOST);
  EXPECT_EQ(mzl_->get_sdk_type(), sdk_product_type::MZL);
  EXPECT_FALSE(mzl_->get_host_hnd()) << "no handle before the first refresh";

  EXPECT_TRUE(mzl_->discover_objects());
  EXPECT_EQ(events_, std::vector<std::string>{"+U"});
  auto h = mzl_->get_host_hnd();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h->get_uuid(), "U");
  EXPECT_EQ(mzl_->get_handles().size(), 1u);
  ASSERT_TRUE(h->get_cached_data()) << "announced, then loaded";

  for (int i = 0; i < 2; ++i) EXPECT_FALSE(mzl_->discover_objects());
  world_->dm->get_requests()->full_agent_refresh = true;
  world_->dm->update_cache();
  EXPECT_EQ(events_, std::vector<std::string>{"+U"}) << "later discoveries are silent";
  EXPECT_EQ(mzl_->get_host_hnd(), h);
}

TEST_F(mzl_host_manager_test, without_an_agent_uuid_a_random_one_is_stored_and_shared) {
  build();
  ASSERT_FALSE(vlx::vortel_data_mgr::parent_agent_uuid_);
  ASSERT_TRUE(mzl_->discover_objects());
  auto agent = vlx::vortel_data_mgr::parent_agent_uuid_;
  ASSERT_TRUE(agent);
  EXPECT_TRUE(std::regex_match(
      *agent, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << *agent;
  EXPECT_EQ(*mzl_->get_host_hnd()->get_uuid(), *agent);

  // The management host made afterwards is the same object.
  world_->dm->update_cache();
  ASSERT_TRUE(world_->mgmt->get_host_hnd());
  EXPECT_EQ(*world_->mgmt->get_host_hnd()->get_uuid(), *agent);
  std::set<std::string> compound;
  world_->hosts->get_mobj_uuids(compound);
  EXPECT_EQ(compound, std::set<std::string>{*agent});

  // So is a second device host manager of the same data manager.
  second_ = boost::make_shared<vlx::mzl_host_mgr>(api_, *world_->dm);
  ASSERT_TRUE(second_->discover_objects());
  EXPECT_EQ(*second_->get_host_hnd()->get_uuid(), *agent);
  EXPECT_EQ(vlx::vortel_data_mgr::parent_agent_uuid_, agent);
}

TEST_F(mzl_host_manager_test, a_failed_library_host_handle_is_retried_at_the_next_refresh) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = text("U");
  build();
  // The manager's own creation and the first refresh's.
  api_->fail("", "host_create", vlx_make_error_code(6, 0), 2);
  ASSERT_TRUE(mzl_->discover_objects());
  auto h = mzl_->get_host_hnd();
  ASSERT_TRUE(h) << "the handle exists all the same";
  EXPECT_EQ(h->get_backing_handle(), nullptr);
  auto first = mzl_->get_cached_private_data("U");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_val(oa::host_driver_loaded.key));
  EXPECT_EQ(first->get_all_set_attrs()->count(), 0);

  advance_s(1);
  mzl_->update_cache(false);
  EXPECT_EQ(mzl_->get_host_hnd(), h) << "the same handle, not a new one";
  auto now = mzl_->get_cached_private_data("U");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->get_uint8_val(oa::host_driver_loaded.key), 1);
  EXPECT_EQ(now->get_uint64_val(oa::host_ram_total_physical_bytes.key), 1ULL << 34);
  EXPECT_NE(h->get_backing_handle(), nullptr);
  EXPECT_EQ(events_, std::vector<std::string>{"+U"});
}

TEST_F(mzl_host_manager_test, the_device_record_is_the_handles_snapshot_without_identity) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = text("U");
  build();
  world_->dm->update_cache();
  auto h = mzl_->get_host_hnd();
  ASSERT_TRUE(h);
  auto rec = mzl_->get_cached_private_data("U");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec.get(), h->get_cached_data().get());
  EXPECT_EQ(mzl_->get_cached_data("U").get(), rec.get());
  EXPECT_EQ(mzl_->get_generic_cached_data("U").get(), rec.get());
  EXPECT_EQ(mzl_->get_generic_cached_private_data("U").get(), rec.get());
  EXPECT_FALSE(mzl_->get_cached_private_data("V"));
  EXPECT_FALSE(mzl_->get_generic_cached_data("V"));
  EXPECT_EQ(rec->get_uint8_val(oa::host_driver_loaded.key), 1);
  // The compound host gives the identity; the device product does not.
  for (auto key : {oa::host_uuid.key, oa::host_mobj_type.key, oa::host_is_available.key}) {
    EXPECT_FALSE(rec->has_val(key)) << key;
  }
}

TEST_F(mzl_host_manager_test, the_device_record_merges_first_and_is_not_overwritten) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = text("U");
  build();
  auto later = boost::make_shared<later_host_mgr>(world_->dm->get_update_interval_parser());
  host_test::device_values v;
  v.flags[oa::host_driver_loaded.key] = 0;
  v.flags[oa::host_os_trim_supported.key] = 0;
  v.texts[oa::host_existing_drivers.key] = "later";
  later->report("U", v);
  world_->hosts->register_sub_mgr(later);
  world_->dm->update_cache();

  auto merged = world_->hosts->get_cached_private_data("U");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->get_uint8_val(oa::host_driver_loaded.key), 1) << "the device product's";
  EXPECT_EQ(merged->get_uint8_val(oa::host_os_trim_supported.key), 1) << "the device product's";
  EXPECT_EQ(merged->get_uint64_val(oa::host_ram_total_physical_bytes.key), 1ULL << 34);
  ASSERT_TRUE(merged->get_string_val(oa::host_existing_drivers.key));
  EXPECT_EQ(*merged->get_string_val(oa::host_existing_drivers.key), "later")
      << "what the device product lacks comes from the later product";
  EXPECT_EQ(*merged->get_uuid(), "U");
}

TEST_F(mzl_host_manager_test, without_a_host_manager_nothing_is_made) {
  auto product = boost::make_shared<dm_test::fake_product>(
      sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{},
      std::make_shared<std::vector<std::string>>());
  bool ran = false;
  product->on_register_managers = [&](vlx::vortel_data_mgr& dm) {
    dm.register_post_create_fn([&](const vlx::vortel_data_mgr& d) {
      ran = true;
      mzl_ = vlx::mzl_host_mgr::join_host_manager(api_, d);
    });
  };
  vlx::vortel_data_mgr::register_product(product);
  auto dm = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(mzl_);
  EXPECT_EQ(api_->calls("host_create"), 0u);
}

}  // namespace
