// What the RAID manager does differently from the pool manager (no recache,
// no log), and the RAID handles it makes: their persistent paths and current
// errors and warnings.
#include <gtest/gtest.h>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace {

namespace oa = vlx::object_attributes;

class mzl_raid_mgr_test : public os_manager_test::manager_fixture {
 protected:
  void SetUp() override {
    manager_fixture::SetUp();
    raids_ = boost::make_shared<vlx::mzl_raid_mgr>(os_, intervals());
  }
  void release_handles() override { raids_.reset(); }

  boost::shared_ptr<vlx::mzl_raid_hnd> raid(const std::string& uuid) {
    return boost::dynamic_pointer_cast<vlx::mzl_raid_hnd>(raids_->get_mobj_handle(uuid));
  }

  boost::shared_ptr<vlx::mzl_raid_mgr> raids_;
};

TEST_F(mzl_raid_mgr_test, a_raid_walk_recaches_nothing_and_logs_nothing) {
  object("r1", "R1");
  os_->iterates("raid_iterate", "", {"r1", "anon"});
  capture_->clear();
  auto found = boost::make_shared<vlx::sdk_handle_map_t>();
  auto destroy = raids_->discover_current_sdk_handles(found);
  for (const auto& e : os_->entries()) {
    EXPECT_EQ(e.find("recache"), std::string::npos) << e;
  }
  EXPECT_EQ(os_->calls("raid_iterate"), 3u);
  EXPECT_TRUE(capture_->records().empty());
  for (const auto& e : *found) destroy(e.second);
}

TEST_F(mzl_raid_mgr_test, persistent_paths_are_joined_once_per_handle) {
  object("r1", "R1");
  object("r2", "R2");
  os_->paths("r1", {"/dev/a", "/dev/b"});
  os_->iterates("raid_iterate", "", {"r1", "r2"});
  raids_->update_cache(false);
  ASSERT_TRUE(raid("R1"));
  ASSERT_TRUE(raid("R2"));
  EXPECT_EQ(*raid("R1")->get_persistent_paths(), "/dev/a,/dev/b");
  EXPECT_TRUE(raid("R1")->has_persistent_paths());
  EXPECT_EQ(*raid("R2")->get_persistent_paths(), "");
  EXPECT_FALSE(raid("R2")->has_persistent_paths());
  os_->paths("r2", {"/dev/c"});
  raids_->update_cache(true);
  EXPECT_FALSE(raid("R2")->has_persistent_paths()) << "kept for the handle's life";
  EXPECT_EQ(os_->calls("r1", "persistent_paths"), 1u);
  EXPECT_EQ(os_->calls("r2", "persistent_paths"), 1u);
}

TEST_F(mzl_raid_mgr_test, current_errors_and_warnings_are_set_and_cleared) {
  object("r1", "R1");
  os_->iterates("raid_iterate", "", {"r1"});
  raids_->update_cache(false);
  auto h = raid("R1");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->has_raid_current_errors());
  EXPECT_FALSE(h->has_raid_current_warnings());

  vlx_error_t err{};
  err.code = 77;
  EXPECT_EQ(h->set_raid_current_errors(0x1234567890abcdefULL, &err), 0u);
  EXPECT_EQ(err.code, 0u) << "success is reported";
  EXPECT_EQ(h->set_raid_current_warnings(5, nullptr), 0u);
  EXPECT_TRUE(h->has_raid_current_errors());
  EXPECT_EQ(h->get_raid_current_errors(), 0x1234567890abcdefULL);
  EXPECT_EQ(h->get_raid_current_warnings(), 5u);
  raids_->update_cache(true);
  auto r = raids_->get_cached_private_data("R1");
  EXPECT_EQ(r->get_raid_current_errors(), 0x1234567890abcdefULL);
  EXPECT_EQ(r->get_raid_current_warnings(), 5u);

  h->clear_raid_current_errors();
  EXPECT_FALSE(h->has_raid_current_errors());
  EXPECT_TRUE(h->has_raid_current_warnings());
  raids_->update_cache(true);
  r = raids_->get_cached_private_data("R1");
  EXPECT_FALSE(r->has_val(oa::raid_raid_current_errors.key));
  EXPECT_TRUE(r->has_val(oa::raid_raid_current_warnings.key));
}

}  // namespace
