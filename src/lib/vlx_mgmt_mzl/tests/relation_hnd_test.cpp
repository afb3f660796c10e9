// The flash-module relation handles: no library handle, a record of the
// uuid, the module and the pool or RAID set their manager gives, re-read on
// every refresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os_handle_test_support.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_hnd.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/nbm_raid_rel_hnd.h"

namespace {

namespace oa = vlx::object_attributes;

class relation_hnd_test : public os_handle_test::os_fixture {
 protected:
  void release_handles() override {
    pool_rel_.reset();
    raid_rel_.reset();
  }
  boost::shared_ptr<vlx::nbm_pool_rel_hnd> pool_rel(bool with_pool) {
    auto h = boost::make_shared<vlx::nbm_pool_rel_hnd>(api_, text("nbm-1pool-7"));
    h->parent_nbm_ = text("nbm-1");
    if (with_pool) {
      EXPECT_EQ(h->set_parent_pool(text("pool-7"), nullptr), 0u);
    }
    return h;
  }

  boost::shared_ptr<vlx::nbm_pool_rel_hnd> pool_rel_;
  boost::shared_ptr<vlx::nbm_raid_rel_hnd> raid_rel_;
};

TEST_F(relation_hnd_test, a_pool_never_set_gives_uuid_and_module_only) {
  pool_rel_ = pool_rel(false);
  pool_rel_->init();
  auto r = pool_rel_->get_cached_data();
  ASSERT_TRUE(r);
  EXPECT_EQ(handle_test::keys_of(*r->get_all_set_attrs()),
            (std::vector<std::uint16_t>{oa::nbm_pool_rel_parent_nbm.key, oa::nbm_pool_rel_uuid.key}));
  // The manager's uuid verbatim: the two uuids run together.
  EXPECT_EQ(*r->get_uuid(), "nbm-1pool-7");
  EXPECT_EQ(*r->get_parent_nbm(), "nbm-1");
  EXPECT_EQ(pool_rel_->get_backing_handle(), nullptr);
  EXPECT_FALSE(pool_rel_->rescan_required());
}

TEST_F(relation_hnd_test, a_cleared_pool_is_removed_and_modify_is_not_implemented) {
  pool_rel_ = pool_rel(true);
  pool_rel_->init();
  ASSERT_TRUE(pool_rel_->get_cached_data()->has_parent_pool());
  EXPECT_EQ(*pool_rel_->get_cached_data()->get_parent_pool(), "pool-7");
  watch(*pool_rel_);

  // The same text set again is no change, also unforced: no interval holds it.
  pool_rel_->set_parent_pool(text("pool-7"), nullptr);
  pool_rel_->update_data_cache(false);
  EXPECT_TRUE(take_changes().empty());

  pool_rel_->clear_parent_pool();
  pool_rel_->update_data_cache(false);
  EXPECT_FALSE(pool_rel_->get_cached_data()->has_parent_pool());
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].changed.empty());
  EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{oa::nbm_pool_rel_parent_pool.key});

  auto before = pool_rel_->get_cached_data();
  auto request = boost::make_shared<vlx::nbm_pool_rel_priv>();
  request->set_parent_pool(text("pool-8"));
  vlx_error_t err{};
  EXPECT_EQ(pool_rel_->modify_object(request, err), vlx_make_error_code(18, 0));
  EXPECT_EQ(pool_rel_->get_cached_data(), before);
  EXPECT_TRUE(take_changes().empty());
}

TEST_F(relation_hnd_test, the_raid_relation_is_the_same_over_its_own_record) {
  raid_rel_ = boost::make_shared<vlx::nbm_raid_rel_hnd>(api_, text("nbm-2raid-3"));
  raid_rel_->parent_nbm_ = text("nbm-2");
  raid_rel_->set_parent_raid(text("raid-3"), nullptr);
  raid_rel_->init();
  auto r = raid_rel_->get_cached_data();
  EXPECT_EQ(raid_rel_->get_mobj_type(), vlx::managed_object_type::NBM_RAID_REL);
  EXPECT_EQ(*r->get_parent_raid(), "raid-3");
  watch(*raid_rel_);
  raid_rel_->set_parent_raid(text("raid-4"), nullptr);
  raid_rel_->update_data_cache(false);
  EXPECT_EQ(*raid_rel_->get_cached_data()->get_parent_raid(), "raid-4");
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].changed, std::vector<std::uint16_t>{oa::nbm_raid_rel_parent_raid.key});
}

TEST_F(relation_hnd_test, relations_call_no_library_and_destroy_nothing) {
  pool_rel_ = pool_rel(true);
  raid_rel_ = boost::make_shared<vlx::nbm_raid_rel_hnd>(api_, text("nbm-2raid-3"));
  pool_rel_->init();
  raid_rel_->init();
  pool_rel_->update_data_cache(true);
  raid_rel_->update_data_cache(true);
  pool_rel_.reset();
  raid_rel_.reset();
  EXPECT_TRUE(api_->log().empty());
  EXPECT_TRUE(os_->log().empty());
  for (const auto& line : logged(log4cxx::Level::ERROR_INT)) {
    EXPECT_EQ(line.find("Failed to destroy handle"), std::string::npos) << line;
  }
}

}  // namespace
