// The OS-storage pool and RAID managers' walks over the scripted OS-storage
// API (the same walk for both kinds), the pool manager's LVM recache and the
// pool handles it makes.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <boost/thread/thread.hpp>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/handles/os_uid_walk.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace {

using os_manager_test::uuids_of;

// Builds the pool and RAID managers over one scripted API, so the calls of both land in the same
// log and the same count of live handles.
class mzl_pool_mgr_test : public os_manager_test::manager_fixture {
 protected:
  void SetUp() override {
    manager_fixture::SetUp();
    pools_ = boost::make_shared<vlx::mzl_pool_mgr>(os_, hosts_, intervals());
    raids_ = boost::make_shared<vlx::mzl_raid_mgr>(os_, intervals());
  }
  void release_handles() override {
    pools_.reset();
    raids_.reset();
  }

  boost::shared_ptr<vlx::mzl_pool_mgr> pools_;
  boost::shared_ptr<vlx::mzl_raid_mgr> raids_;
};

// Runs one table through both managers by calling the discovery step directly, so the raw handles
// found and the destroyer returned can be checked.
TEST_F(mzl_pool_mgr_test, pools_and_raid_sets_are_kept_by_persistent_uid) {
  struct kind_t {
    const char* iterate;
    vlx::mobj_mgr_base* mgr;
  };
  struct walk_case {
    const char* name;
    std::vector<std::string> objects;
    std::map<std::string, std::string> kept;  // uid -> object
    std::size_t destroys;
  };
  // In the third case "a" is stored under U1 first; "a-twin" then answers U1 too and takes its
  // place, so the map ends with two entries and one destroy call, for "a".
  const std::vector<walk_case> cases = {
      {"two with a uid, one without", {"a", "b", "anon"}, {{"U1", "a"}, {"U2", "b"}}, 0},
      {"one without between", {"a", "anon", "b"}, {{"U1", "a"}, {"U2", "b"}}, 0},
      {"one uid twice", {"a", "a-twin", "b"}, {{"U1", "a-twin"}, {"U2", "b"}}, 1},
      {"none", {}, {}, 0},
  };
  // "a" and "a-twin" share U1 on purpose; "anon" gets no uid here, which is what makes the walk
  // skip it.
  object("a", "U1");
  object("a-twin", "U1");
  object("b", "U2");
  for (const kind_t& kind : {kind_t{"pool_iterate", pools_.get()},
                             kind_t{"raid_iterate", raids_.get()}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.iterate) + ": " + c.name);
      os_->iterates(kind.iterate, "", c.objects);
      // Call counts run from the last clearing, so the destroy count below belongs to this case
      // alone.
      os_->clear_log();
      auto found = boost::make_shared<vlx::sdk_handle_map_t>();
      vlx::sdk_handle_destroyer_t destroy = kind.mgr->discover_current_sdk_handles(found);
      EXPECT_EQ(objects_of(*found), c.kept);
      // The displaced handle went back at once; the skipped one with the next
      // step (a kept handle passed with the release flag would be destroyed
      // twice by the end, which the ownership check reports).
      EXPECT_EQ(os_->calls("destroy"), c.destroys);
      EXPECT_EQ(os_->live_handles(), c.kept.size());
      ASSERT_FALSE(destroy.empty());
      // The map holds raw library handles, so its receiver needs a destroyer that really works;
      // with the no-op one they would never go back.
      EXPECT_FALSE(destroy.contains(&vlx::mobj_mgr_base::no_op_handle_destroyer));
      // Destroys each kept handle once: a case with two entries goes from 2 live handles to 0.
      for (const auto& e : *found) destroy(e.second);
      EXPECT_EQ(os_->live_handles(), 0u);
    }
  }
}

TEST_F(mzl_pool_mgr_test, every_pool_walk_first_recaches_the_lvm_data) {
  // No pools, as on this platform: nothing held, the recache still asked
  // each time, before the walk.
  os_->iterates("pool_iterate", "", {});
  for (int i = 0; i < 3; ++i) pools_->update_cache(true);
  EXPECT_TRUE(uuids_of(*pools_).empty());
  EXPECT_EQ(os_->calls("pool_set_immediate_recache"), 3u);
  EXPECT_EQ(count_logged(log4cxx::Level::DEBUG_INT, "Wiping mzl_os' lvm cache"), 3u);
  const auto entries = os_->entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], "pool_set_immediate_recache");
  EXPECT_EQ(entries[1], "pool_iterate");

  // A failing recache is not looked at.
  os_->fail("", "pool_set_immediate_recache", 11);
  object("a", "U1");
  os_->iterates("pool_iterate", "", {"a"});
  pools_->update_cache(true);
  EXPECT_EQ(uuids_of(*pools_), (std::set<std::string>{"U1"}));
}

TEST_F(mzl_pool_mgr_test, the_managers_make_their_own_handles_and_answer_their_records) {
  // The cluster name and the master flag given here come back in the pool's record: "cl-1" joined
  // to the device name "vg0" is the replication uuid "cl-1vg0", and 1 is the master state.
  host_known("cl-1", 1);
  object("a", "U1");
  os_->field_text("a", "device_name", "vg0");
  os_->iterates("pool_iterate", "", {"a"});
  object("r", "R1");
  os_->iterates("raid_iterate", "", {"r"});
  // Watched before the first refresh, which would otherwise announce U1 and R1 to no one.
  announced_.watch(*pools_);
  announced_.watch(*raids_);
  pools_->update_cache(false);
  raids_->update_cache(false);
  EXPECT_EQ(announced_.take(), (std::vector<std::string>{"+U1", "+R1"}));

  auto pool = boost::dynamic_pointer_cast<vlx::mzl_pool_hnd>(pools_->get_mobj_handle("U1"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(os_->object_of(pool->get_backing_handle()), "a");
  auto record = pools_->get_cached_private_data("U1");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->get_uuid(), "U1");
  EXPECT_EQ(record->get_is_master(), 1) << "the host is its cluster's master";
  EXPECT_EQ(*record->get_replication_uuid(), "cl-1vg0");
  // The getters must hand out one and the same record, not equal copies, so pointers are compared.
  EXPECT_EQ(pools_->get_cached_data("U1"), record);
  EXPECT_EQ(pools_->get_generic_cached_data("U1"), record);
  EXPECT_EQ(pools_->get_generic_cached_private_data("U1"), record);
  // A uid of the other manager is unknown here and gives null.
  EXPECT_FALSE(pools_->get_cached_data("R1"));

  auto raid = boost::dynamic_pointer_cast<vlx::mzl_raid_hnd>(raids_->get_mobj_handle("R1"));
  ASSERT_TRUE(raid);
  EXPECT_EQ(os_->object_of(raid->get_backing_handle()), "r");
  auto raid_record = raids_->get_cached_private_data("R1");
  ASSERT_TRUE(raid_record);
  EXPECT_EQ(*raid_record->get_uuid(), "R1");
  EXPECT_EQ(raids_->get_cached_data("R1"), raid_record);
  EXPECT_EQ(raids_->get_generic_cached_private_data("R1"), raid_record);
  EXPECT_FALSE(raids_->get_generic_cached_data("U1"));

  EXPECT_EQ(pools_->get_mobj_type(), vlx::managed_object_type::POOL);
  EXPECT_EQ(raids_->get_mobj_type(), vlx::managed_object_type::RAID);
  EXPECT_EQ(pools_->get_sdk_type(), vlx::sdk_product_type::MZL_OS);
  EXPECT_EQ(raids_->get_sdk_type(), vlx::sdk_product_type::MZL_OS);
}

// A walk stopped by the update thread's interruption gives back every
// handle it holds: the one being stepped and those already kept.
TEST_F(mzl_pool_mgr_test, an_interrupted_walk_gives_every_handle_back) {
  object("a", "U1");
  object("b", "U2");
  object("c", "U3");
  os_->iterates("pool_iterate", "", {"a", "b", "c"});
  // Filled in only after the thread object exists; the walker waits for `go` before it reads the
  // pointer.
  boost::thread* self = nullptr;
  std::promise<void> go;
  auto started = go.get_future().share();
  bool interrupted = false;
  std::size_t steps = 0;
  vlx::sdk_handle_map_t found;
  boost::thread walker([&] {
    started.wait();
    try {
      vlx::walk_by_persistent_uid(
          *os_, *pools_,
          [&](void** cursor, std::uint8_t release, vlx_error_t* err) {
            const std::uint8_t more = os_->pool_iterate(cursor, release, err);
            // The walker interrupts itself within the second step. That only records a request,
            // which throws at the next interruption point, so the step still returns its handle to
            // the walk.
            if (++steps == 2) self->interrupt();
            return more;
          },
          found);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  self = &walker;
  go.set_value();
  // Joined before the checks, as the thread writes these locals by reference.
  walker.join();
  EXPECT_TRUE(interrupted);
  // With "a" kept and "b" just stepped onto, two handles are out; the third step, for "c", never
  // comes.
  EXPECT_EQ(steps, 2u);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(os_->handed_out(), 2u);
  EXPECT_EQ(os_->live_handles(), 0u);
}

}  // namespace
