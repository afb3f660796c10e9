// The disk manager over the scripted OS-storage API: which disks a walk
// keeps and under which uid, which library handles go back and how, what a
// known disk keeps, the records it answers, and the recache before each walk.
#include <gtest/gtest.h>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/disk/disk_hnd.h"

namespace {

using os_manager_test::uuids_of;

// Holds one disk manager over the scripted API; its announcements are collected in announced_ from
// the start.
class disk_mgr_test : public os_manager_test::manager_fixture {
 protected:
  void SetUp() override {
    manager_fixture::SetUp();
    disks_ = boost::make_shared<vlx::disk_mgr>(os_, intervals());
    announced_.watch(*disks_);
  }
  void release_handles() override { disks_.reset(); }

  boost::shared_ptr<vlx::disk_mgr> disks_;
};

// Calls discover_current_sdk_handles directly, without the base applying the result, so the raw
// map and the destroyer can be checked and the test itself owns the handles found.
TEST_F(disk_mgr_test, a_walk_keeps_one_handle_per_persistent_uid_and_gives_the_rest_back) {
  struct walk_case {
    const char* name;
    std::vector<std::string> disks;
    std::map<std::string, std::string> kept;  // uid -> object
    std::size_t destroys;  // through destroy; skipped disks go back by the next step
  };
  // "anon" is never given a uid below, while "blank" has an empty one; both are skipped. With two
  // disks under one uid the later one stays in the map and the earlier handle is destroyed, hence
  // the single destroy for "a-twin".
  const std::vector<walk_case> cases = {
      {"skipped disk between two", {"a", "anon", "c"}, {{"U1", "a"}, {"U2", "c"}}, 0},
      {"skipped disk last", {"a", "c", "anon"}, {{"U1", "a"}, {"U2", "c"}}, 0},
      {"skipped disk first", {"anon", "a", "c"}, {{"U1", "a"}, {"U2", "c"}}, 0},
      {"two disks, one uid", {"a", "a-twin"}, {{"U1", "a-twin"}}, 1},
      {"empty uid", {"blank", "a"}, {{"U1", "a"}}, 0},
      {"no disks", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    object("a", "U1");
    object("a-twin", "U1");
    object("c", "U2");
    object("blank", "");
    os_->iterates("disk_iterate", "", c.disks);
    // Leaves only this case's calls to be counted.
    os_->clear_log();
    auto found = boost::make_shared<vlx::sdk_handle_map_t>();
    vlx::sdk_handle_destroyer_t destroy = disks_->discover_current_sdk_handles(found);
    EXPECT_EQ(objects_of(*found), c.kept);
    EXPECT_EQ(os_->calls("destroy"), c.destroys);
    EXPECT_EQ(os_->live_handles(), c.kept.size()) << "every handle not kept is back";
    // One step per disk and a last one that reports the end: three disks take 4 calls, no disks
    // take 1.
    EXPECT_EQ(os_->calls("disk_iterate"), c.disks.size() + 1);
    // The walk hands back the manager's destroyer, also when it found nothing.
    ASSERT_FALSE(destroy.empty());
    // A no-op destroyer would leak whatever the caller gives back, so the test rules it out by
    // comparing the target.
    EXPECT_FALSE(destroy.contains(&vlx::mobj_mgr_base::no_op_handle_destroyer));
    // Gives back what the walk kept, which proves the destroyer works and brings the count to zero
    // for the next case.
    for (const auto& e : *found) destroy(e.second);
    EXPECT_EQ(os_->live_handles(), 0u);
  }
}

// Takes two disks through a first update, a walk that finds them again and a walk that finds none.
TEST_F(disk_mgr_test, disks_come_and_go_with_the_walks_and_a_known_disk_keeps_its_handle) {
  object("a", "U1");
  object("b", "U2");
  os_->field_text("a", "model", "m-a");
  os_->iterates("disk_iterate", "", {"a", "b"});
  EXPECT_FALSE(disks_->get_cached_data("U1")) << "nothing before the first update";
  disks_->update_cache(false);
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"+U1", "+U2"}));
  auto handle = disks_->get_mobj_handle("U1");
  auto record = disks_->get_cached_private_data("U1");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->get_model(), "m-a");
  EXPECT_EQ(*record->get_uuid(), "U1");
  // All four lookups answer with the same record object, and an unknown uid gives null.
  EXPECT_EQ(disks_->get_cached_data("U1"), record);
  EXPECT_EQ(disks_->get_generic_cached_data("U1"), record);
  EXPECT_EQ(disks_->get_generic_cached_private_data("U1"), record);
  EXPECT_FALSE(disks_->get_cached_data("U9"));
  EXPECT_FALSE(disks_->get_generic_cached_private_data("U9"));

  // Found again: the handle and its record stay, this walk's handle goes.
  os_->clear_log();
  // False means that the set of disks did not change. The walk still made new library handles for
  // both, and each has to go back once, as the destroy counts below show.
  EXPECT_FALSE(disks_->discover_objects());
  EXPECT_EQ(disks_->get_mobj_handle("U1"), handle);
  EXPECT_EQ(disks_->get_cached_private_data("U1"), record);
  EXPECT_EQ(os_->calls("a", "destroy"), 1u);
  EXPECT_EQ(os_->calls("b", "destroy"), 1u);
  EXPECT_TRUE(announced_.take().empty());

  // No disks at all: every handle goes.
  os_->iterates("disk_iterate", "", {});
  EXPECT_TRUE(disks_->discover_objects());
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"-U1", "-U2"}));
  EXPECT_TRUE(uuids_of(*disks_).empty());
  EXPECT_FALSE(disks_->get_cached_data("U1"));
  // The manager has let go of both disks, but the reference taken above keeps the U1 handle, and
  // with it the library handle, alive.
  EXPECT_EQ(os_->live_handles(), 1u) << "only the handle this test still holds";
  handle.reset();
}

// Checks the order of the calls: a recache that came after the walk had started would leave that
// walk with the older data.
TEST_F(disk_mgr_test, each_walk_first_recaches_the_blkid_data_and_says_so) {
  object("a", "U1");
  os_->iterates("disk_iterate", "", {"a"});
  disks_->discover_objects();
  disks_->discover_objects();
  const auto entries = os_->entries();
  std::vector<std::string> order;
  for (const auto& e : entries) {
    if (e == "file_system_set_immediate_recache" || e == "disk_iterate") {
      // Runs of the same call are folded into one. A walk over one disk steps twice, so two walks
      // log recache, step, step, recache, step, step, which becomes the four entries expected.
      if (order.empty() || order.back() != e) order.push_back(e);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"file_system_set_immediate_recache", "disk_iterate",
                                             "file_system_set_immediate_recache",
                                             "disk_iterate"}));
  EXPECT_EQ(os_->calls("file_system_set_immediate_recache"), 2u);
  EXPECT_EQ(count_logged(log4cxx::Level::DEBUG_INT, "Wiping mzl_os' blkid cache"), 2u);
  // Its failure changes nothing.
  os_->fail("", "file_system_set_immediate_recache", 11);
  object("b", "U2");
  os_->iterates("disk_iterate", "", {"a", "b"});
  // True because U2 is new: the walk ran to its end although the recache failed.
  EXPECT_TRUE(disks_->discover_objects());
  EXPECT_EQ(uuids_of(*disks_), (std::set<std::string>{"U1", "U2"}));
}

// A step that fails looks to the walk like the end of the list, so the manager drops the disks it
// knew and finds them again on the next good walk.
TEST_F(disk_mgr_test, a_failing_first_step_ends_the_walk_as_its_end_does) {
  object("a", "U1");
  object("b", "U2");
  os_->iterates("disk_iterate", "", {"a", "b"});
  disks_->discover_objects();
  // The failure holds for one call, so the second discovery below can succeed.
  os_->fail("", "disk_iterate", 11, 1);
  EXPECT_TRUE(disks_->discover_objects());
  EXPECT_TRUE(uuids_of(*disks_).empty());
  // The list holds both walks, as nothing was taken in between: two disks come with the first and
  // go with the failed one.
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"+U1", "+U2", "-U1", "-U2"}));
  EXPECT_TRUE(disks_->discover_objects());
  EXPECT_EQ(uuids_of(*disks_), (std::set<std::string>{"U1", "U2"}));
  EXPECT_EQ(disks_->get_mobj_type(), vlx::managed_object_type::DISK);
  EXPECT_EQ(disks_->get_sdk_type(), vlx::sdk_product_type::MZL_OS);
}

}  // namespace
