// The extent manager in the whole chain: extents walked per disk, RAID set
// and pool as their managers announce them, kept while any of them lists
// them, and the two relation signals.
#include <gtest/gtest.h>

#include <functional>

#include "os_managers/storage_chain.h"

namespace {

using storage_chain::strings;
using vlx::managed_object_type;
using t = vlx::managed_object_type;

// Drives the storage managers over a scripted OS-storage library. A test first scripts what the
// library lists, then calls refresh() with the managers to run, in that order, and then compares
// the recorded events and signals.
class extent_mgr_test : public storage_chain::chain_fixture {
 protected:
  void SetUp() override {
    chain_fixture::SetUp();
    start();
  }
  // Disk D (object disk-D) with the extents E1, E2, E3.
  void disk_with_three() {
    // This only scripts the library. No extent handle appears until the test refreshes t::DISK and
    // the disk is announced.
    disks({{"disk-D", "D"}});
    extents("extent_iterate_allocated_from_disk", "disk-D",
            {{"ext-1", "E1"}, {"ext-2", "E2"}, {"ext-3", "E3"}});
  }
};

TEST_F(extent_mgr_test, a_disk_s_extents_come_and_go_with_the_disk) {
  disks({{"disk-D", "D"}});
  // An extent without a persistent uid between the others: never a handle.
  extents("extent_iterate_allocated_from_disk", "disk-D",
          {{"ext-1", "E1"}, {"ext-x", ""}, {"ext-2", "E2"}, {"ext-3", "E3"}});
  refresh({t::DISK});
  // take() also empties the log, so a later check sees only what happened since this one.
  EXPECT_EQ(extent_events_.take(), (strings{"+E1", "+E2", "+E3"}));
  EXPECT_EQ(os_manager_test::uuids_of(*extents_), (std::set<std::string>{"E1", "E2", "E3"}));
  for (const char* uuid : {"E1", "E2", "E3"}) {
    SCOPED_TRACE(uuid);
    auto record = extents_->get_cached_private_data(uuid);
    ASSERT_TRUE(record) << "refreshed when added";
    ASSERT_TRUE(record->has_allocated_from_obj());
    EXPECT_EQ(*record->get_allocated_from_obj(), "D");
    EXPECT_EQ(record->get_allocated_from_obj_type(), t::DISK);
    // uuid[1] is the digit of the uuid, so "E2" must be backed by the object "ext-2". A handle
    // paired with its neighbour's object would fail here.
    EXPECT_EQ(os_->object_of(extent(uuid)->get_backing_handle()), std::string("ext-") + uuid[1]);
    EXPECT_TRUE(extent(uuid)->is_allocated_from_disk());
    EXPECT_FALSE(extent(uuid)->get_allocated_from_raid_uuid()) << "a disk's slice";
  }

  // Holding the pointer keeps the object alive, so a replacement handle could not land on the same
  // address. The equality below therefore proves that the second walk kept the handle.
  auto e1 = extent("E1");
  EXPECT_FALSE(extents_->discover_objects()) << "the same walk again";
  EXPECT_TRUE(extent_events_.take().empty());
  EXPECT_EQ(extent("E1"), e1);

  disks({});
  refresh({t::DISK});
  EXPECT_EQ(extent_events_.take(), (strings{"-E1", "-E2", "-E3"}));
  EXPECT_TRUE(os_manager_test::uuids_of(*extents_).empty());
  // The walks so far have already called the disk's iterate function. The count of 0 below means
  // something only on a cleared log.
  os_->clear_log();
  EXPECT_FALSE(extents_->discover_objects());
  EXPECT_EQ(os_->calls("disk-D", "extent_iterate_allocated_from_disk"), 0u) << "its entry is gone";
  e1.reset();
}

// The member signal belongs to the walk, not to a change: discover_objects() returns false because
// no handle came or went, yet E1 and E2 are announced with R again.
TEST_F(extent_mgr_test, every_walk_of_a_raid_set_announces_each_member) {
  disk_with_three();
  raids({{"raid-R", "R"}});
  extents("extent_iterate_used_by_raid", "raid-R", {{"ext-1", "E1"}, {"ext-2", "E2"}});
  refresh({t::DISK, t::RAID});
  EXPECT_EQ(take_raid_signals(), (strings{"E1@R", "E2@R"}));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_FALSE(extents_->discover_objects());
    EXPECT_EQ(take_raid_signals(), (strings{"E1@R", "E2@R"}));
  }
  // The used-by fields come from the RAID walk, so E3, which only the disk lists, has none.
  EXPECT_EQ(text(extent("E1")->get_used_by_obj()), "R");
  EXPECT_EQ(extent("E1")->get_used_by_obj_type(), t::RAID);
  EXPECT_FALSE(extent("E3")->has_used_by_obj());
}

// Follows the claims on E1: disk D and pool P both list it, then only D, then nobody. Only the
// last step may remove the handle.
TEST_F(extent_mgr_test, an_extent_stays_while_any_container_lists_it) {
  disk_with_three();
  pools({{"pool-P", "P"}});
  extents("extent_iterate_used_by_pool", "pool-P", {{"ext-1", "E1"}, {"ext-2", "E2"}});
  refresh({t::DISK, t::POOL});
  // Discards the arrivals, so that the empty logs expected below speak of the pool's changes
  // alone.
  extent_events_.take();
  const auto e1 = extent("E1");
  ASSERT_TRUE(e1);
  EXPECT_EQ(text(e1->get_used_by_obj()), "P") << "the last writer";
  // Used-by and allocated-from are separate relations: the pool's walk fills the first and leaves
  // the disk's entry in the second.
  EXPECT_EQ(text(e1->get_allocated_from_obj()), "D");

  // The pool lets go of E1; the disk still lists it.
  extents("extent_iterate_used_by_pool", "pool-P", {{"ext-2", "E2"}});
  // A lost claim is not a lost handle, so the walk reports no change.
  EXPECT_FALSE(extents_->discover_objects());
  EXPECT_TRUE(extent_events_.take().empty());
  EXPECT_EQ(extent("E1"), e1) << "the same handle object";

  // The pool goes: its extents stay while the disk lists them.
  pools({});
  refresh({t::POOL});
  EXPECT_TRUE(extent_events_.take().empty());
  EXPECT_EQ(os_manager_test::uuids_of(*extents_), (std::set<std::string>{"E1", "E2", "E3"}));

  // Now the disk drops E1 too.
  extents("extent_iterate_allocated_from_disk", "disk-D", {{"ext-2", "E2"}, {"ext-3", "E3"}});
  // E1 loses its last claim and goes. E2 and E3 are still listed by the disk, so "-E1" must be the
  // only event.
  EXPECT_TRUE(extents_->discover_objects());
  EXPECT_EQ(extent_events_.take(), strings{"-E1"});
}

TEST_F(extent_mgr_test, a_pool_is_announced_with_its_leaf_disk_extents) {
  struct row {
    const char* name;
    std::function<void(extent_mgr_test&)> script;
    // The order of refreshing decides whether the pool is seen before or after the RAID set it
    // rests on.
    std::vector<managed_object_type::enumeration> order;
    // The expected announcements in order, as pool:leaf,leaf; "P:" is an announcement with no
    // leaves. The last one must also match the manager's answer at the end, so a row needs at
    // least one.
    strings signals;
  };
  // The descent goes from P to its extent X, from X to the set R it is a slice of, and from R to
  // its members E1 and E2. Three rows share this script and differ only in the refresh order.
  const auto one_raid = [](extent_mgr_test& f) {
    f.raids({{"raid-R", "R"}});
    f.extents("extent_iterate_used_by_raid", "raid-R", {{"ext-1", "E1"}, {"ext-2", "E2"}});
    f.extents("extent_iterate_allocated_from_raid", "raid-R", {{"ext-r", "X"}});
    f.extents("extent_iterate_used_by_pool", "pool-P", {{"ext-r", "X"}});
  };
  // With the pool refreshed before the RAID set, X leads nowhere yet and the first signal is "P:".
  // When R becomes available the pool is announced again, now with E1 and E2. If R is never
  // refreshed, the first signal stays the only one.
  const row rows[] = {
      {"a pool on a disk's extents",
       [](extent_mgr_test& f) {
         // The disk also has E2, but the pool does not list it, so it must stay out of the set.
         f.extents("extent_iterate_used_by_pool", "pool-P", {{"ext-1", "E1"}, {"ext-3", "E3"}});
       },
       {t::DISK, t::POOL}, {"P:E1,E3"}},
      {"a pool on a RAID set over two disk extents", one_raid, {t::DISK, t::RAID, t::POOL},
       {"P:E1,E2"}},
      {"a pool announced before its RAID set", one_raid, {t::DISK, t::POOL, t::RAID},
       {"P:", "P:E1,E2"}},
      {"a pool on a RAID set never announced", one_raid, {t::DISK, t::POOL}, {"P:"}},
      // A library reporting a set as a member of itself must not send the
      // descent round for ever.
      {"a RAID set listed among its own members",
       [](extent_mgr_test& f) {
         f.raids({{"raid-R", "R"}});
         // X is both a slice of R and a member of R, so the descent meets X again below itself. It
         // has to stop there and still collect the other member, E1.
         f.extents("extent_iterate_used_by_raid", "raid-R", {{"ext-r", "X"}, {"ext-1", "E1"}});
         f.extents("extent_iterate_allocated_from_raid", "raid-R", {{"ext-r", "X"}});
         f.extents("extent_iterate_used_by_pool", "pool-P", {{"ext-r", "X"}});
       },
       {t::DISK, t::RAID, t::POOL}, {"P:E1"}},
      {"a pool on a second RAID layer",
       [](extent_mgr_test& f) {
         // X2 leads to R2 with the members X1 and E3, and X1 leads on to R1 with E1 and E2. The
         // leaves are E1, E2 and E3; X1 and X2 are slices of RAID sets and must not appear.
         f.raids({{"raid-R1", "R1"}, {"raid-R2", "R2"}});
         f.extents("extent_iterate_used_by_raid", "raid-R1", {{"ext-1", "E1"}, {"ext-2", "E2"}});
         f.extents("extent_iterate_allocated_from_raid", "raid-R1", {{"ext-r1", "X1"}});
         f.extents("extent_iterate_used_by_raid", "raid-R2", {{"ext-r1", "X1"}, {"ext-3", "E3"}});
         f.extents("extent_iterate_allocated_from_raid", "raid-R2", {{"ext-r2", "X2"}});
         f.extents("extent_iterate_used_by_pool", "pool-P", {{"ext-r2", "X2"}});
       },
       {t::DISK, t::RAID, t::POOL}, {"P:E1,E2,E3"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework has already run SetUp() once, so the loop tears down before it sets up. No row
    // sees the handles or signals of another, and the last row's fixture remains for the checks
    // after the loop.
    TearDown();
    SetUp();
    disk_with_three();
    pools({{"pool-P", "P"}});
    r.script(*this);
    refresh(r.order);
    EXPECT_EQ(take_pool_signals(), r.signals);
    // Later walks do not announce the pool again.
    extents_->discover_objects();
    EXPECT_TRUE(take_pool_signals().empty());
    EXPECT_EQ(leaves("P"), r.signals.back()) << "the set as the manager answers it now";
  }
  // What a RAID set's slice says of where it came from (the last row's).
  ASSERT_TRUE(extent("X2"));
  EXPECT_EQ(text(extent("X2")->get_allocated_from_raid_uuid()), "R2");
  EXPECT_TRUE(extent("X2")->is_allocated_from_raid());
  // X1 is cut from R1 but used by R2, so its used-by field names the upper set.
  EXPECT_EQ(text(extent("X1")->get_used_by_obj()), "R2");
}

// The pool signal follows the pool's arrival: it is sent when P appears, not when P is refreshed
// unchanged or goes, and sent again when P returns.
TEST_F(extent_mgr_test, a_pool_that_comes_back_is_announced_again) {
  disk_with_three();
  pools({{"pool-P", "P"}});
  extents("extent_iterate_used_by_pool", "pool-P", {{"ext-2", "E2"}});
  refresh({t::DISK, t::POOL});
  EXPECT_EQ(take_pool_signals(), strings{"P:E2"});
  refresh({t::POOL});
  EXPECT_TRUE(take_pool_signals().empty()) << "a pool that stays is announced once";
  pools({});
  refresh({t::POOL});
  EXPECT_TRUE(take_pool_signals().empty()) << "not when it goes";
  pools({{"pool-P", "P"}});
  refresh({t::POOL});
  EXPECT_EQ(take_pool_signals(), strings{"P:E2"});
  EXPECT_EQ(leaves("Q"), "Q:") << "a pool not tracked";
}

}  // namespace
