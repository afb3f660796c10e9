// The OS-storage pool-volume manager in a data manager with the compound
// pool and pool-volume managers, over the scripted OS-storage API: scans
// per pool, volumes that come and go with their pool, the forced refresh on
// a pool change, volumes made by name, removal, persistent paths.
#include <gtest/gtest.h>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_hnd.h"

namespace {

using os_manager_test::uuids_of;
using uuid_set = std::set<std::string>;
using events = std::vector<std::string>;

// Scripts two pools: P1 with volumes a and b around one without a uid, P2 with c. The tests change
// the script and refresh the managers, then read the volume manager's state and its announcements.
class mzl_pool_volume_mgr_test : public os_manager_test::manager_fixture {
 protected:
  void SetUp() override {
    manager_fixture::SetUp();
    world_ = std::make_unique<os_manager_test::os_storage_world>(os_, hosts_, true);
    pools_ = world_->pools();
    compound_ = world_->volumes();
    volumes_ = world_->os_volumes();
    ASSERT_TRUE(pools_ && compound_ && volumes_);
    announced_.watch(*volumes_);
    object("p1", "P1");
    object("p2", "P2");
    os_->iterates("pool_iterate", "", {"p1", "p2"});
    object("va", "a");
    object("vb", "b");
    object("vc", "c");
    object("anon", "");
    os_->iterates("pool_volume_iterate_from_pool", "p1", {"va", "anon", "vb"});
    os_->iterates("pool_volume_iterate_from_pool", "p2", {"vc"});
  }
  // The fixture's own pointers go before world_, so no manager lives on past it through the
  // fixture.
  void release_handles() override {
    pools_.reset();
    compound_.reset();
    volumes_.reset();
    world_.reset();
  }

  // A marker stands for null, so a pool never scanned and a scanned pool without volumes compare
  // as different.
  uuid_set volumes_of(const std::string& pool) {
    auto set = volumes_->get_volume_uuids(pool);
    return set ? *set : uuid_set{"(no entry)"};
  }
  boost::shared_ptr<vlx::mzl_pool_volume_hnd> volume(const std::string& uuid) {
    return boost::dynamic_pointer_cast<vlx::mzl_pool_volume_hnd>(volumes_->get_mobj_handle(uuid));
  }
  // The pools' first refresh: each new pool is scanned as it is announced.
  void pools_appear() {
    // No volume refresh is called: the pool manager's availability signals bring the scans about.
    pools_->update_cache(false);
    ASSERT_EQ(announced_.take(), (events{"+a", "+b", "+c"}));
  }
  // Sets the id on the OS-storage pool handle; the forced refresh carries it into the record,
  // where get_pool_uuid looks for it.
  void name_pool(const std::string& uuid, const std::string& id) {
    auto pool = boost::dynamic_pointer_cast<vlx::mzl_pool_hnd>(
        world_->os_pools()->get_mobj_handle(uuid));
    ASSERT_TRUE(pool);
    pool->set_pool_id(text(id), nullptr);
    pools_->update_cache(true);
  }
  // Scripts the create call and returns the values for it. For uuid "n1" the library object is
  // "vn1" and the volume's name "lv-n1".
  std::map<std::string, std::string> made_by_name(const std::string& uuid,
                                                  const std::string& pool_id) {
    os_->creates("pool_volume_create_handle_by_name", "", "v" + uuid);
    object("v" + uuid, uuid);
    return {{"uuid", uuid}, {"pool", pool_id}, {"name", "lv-" + uuid}};
  }

  std::unique_ptr<os_manager_test::os_storage_world> world_;
  boost::shared_ptr<vlx::pool_mgr> pools_;
  boost::shared_ptr<vlx::pool_volume_mgr> compound_;
  boost::shared_ptr<vlx::mzl_pool_volume_mgr> volumes_;
};

TEST_F(mzl_pool_volume_mgr_test, each_pool_is_scanned_and_a_second_scan_without_change_is_silent) {
  pools_appear();
  EXPECT_EQ(volumes_of("P1"), (uuid_set{"a", "b"}));
  EXPECT_EQ(volumes_of("P2"), (uuid_set{"c"}));
  EXPECT_EQ(uuids_of(*volumes_), (uuid_set{"a", "b", "c"}));
  // Held so that the comparison after the second scan proves the same handles stayed, not new ones
  // in their place.
  auto a = volume("a");
  auto b = volume("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*volumes_->get_cached_private_data("a")->get_parent_pool(), "P1");
  EXPECT_EQ(*volumes_->get_cached_private_data("c")->get_parent_pool(), "P2");
  EXPECT_EQ(volumes_->get_generic_cached_data("a"), volumes_->get_cached_data("a"));
  EXPECT_FALSE(volumes_->get_cached_data("P1"));
  EXPECT_EQ(compound_->get_volume_uuid("P1"), volumes_->get_volume_uuids("P1"))
      << "the compound manager hands out the sub-manager's set";
  // Taken before the second scan: that scan gets a handle for each volume again and must give each
  // back, leaving the count equal.
  const std::size_t live = os_->live_handles();

  EXPECT_FALSE(volumes_->discover_objects());
  EXPECT_TRUE(announced_.take().empty());
  EXPECT_EQ(volume("a"), a);
  EXPECT_EQ(volume("b"), b);
  EXPECT_EQ(os_->live_handles(), live) << "the scan's handles of known volumes went back";
  EXPECT_EQ(volumes_of("P1"), (uuid_set{"a", "b"}));
  EXPECT_FALSE(volumes_->get_volume_uuids("P9"));
}

TEST_F(mzl_pool_volume_mgr_test, volumes_leave_with_the_scan_that_misses_them_and_with_their_pool) {
  pools_appear();
  // The script for p1 now lacks vb, so b is left over after the scan and goes.
  os_->iterates("pool_volume_iterate_from_pool", "p1", {"va"});
  EXPECT_TRUE(volumes_->discover_objects());
  EXPECT_EQ(announced_.take(), (events{"-b"}));
  EXPECT_EQ(volumes_of("P1"), (uuid_set{"a"}));
  EXPECT_EQ(uuids_of(*volumes_), (uuid_set{"a", "c"}));

  // P1 goes: its volumes and its entry go, P2's stay.
  os_->iterates("pool_volume_iterate_from_pool", "p1", {"va", "vb"});
  // vb is back in p1's script, yet only "-a" follows: p1 is not listed, so it is taken away
  // instead of scanned, and b had left before.
  os_->iterates("pool_iterate", "", {"p2"});
  pools_->update_cache(true);
  EXPECT_EQ(announced_.take(), (events{"-a"}));
  EXPECT_FALSE(volumes_->get_volume_uuids("P1"));
  EXPECT_EQ(volumes_of("P2"), (uuid_set{"c"}));
  EXPECT_EQ(uuids_of(*volumes_), (uuid_set{"c"}));
  // Its return is a new pool, scanned whole.
  os_->iterates("pool_iterate", "", {"p1", "p2"});
  // The entry went with the pool, so there is no earlier set to compare with and both volumes are
  // new again.
  pools_->update_cache(true);
  EXPECT_EQ(announced_.take(), (events{"+a", "+b"}));
  EXPECT_EQ(volumes_of("P1"), (uuid_set{"a", "b"}));
}

TEST_F(mzl_pool_volume_mgr_test, a_pool_record_change_forces_a_full_refresh) {
  pools_appear();
  // Set after the first refresh, the size is a marker: it shows in a's record only once the
  // volumes are refreshed again.
  os_->field_number("va", "size_bytes", 4096);
  const auto recaches = [this] { return os_->calls("pool_volume_set_immediate_recache"); };
  const std::size_t before = recaches();
  // A pool refresh that changes no record leaves the volumes alone.
  pools_->update_cache(true);
  EXPECT_EQ(recaches(), before);
  EXPECT_FALSE(volumes_->get_cached_private_data("a")->has_size_bytes());

  os_->field_text("p1", "device_name", "vg-renamed");
  pools_->update_cache(true);
  EXPECT_EQ(recaches(), before + 1);
  EXPECT_EQ(volumes_->get_cached_private_data("a")->get_size_bytes(), 4096u)
      << "every volume was refreshed, forced";

  // A change of another type does nothing at all.
  os_->clear_log();
  volumes_->pool_changed(vlx::managed_object_type::DISK, "P1", vlx::attribute_bitset(),
                         vlx::attribute_bitset());
  EXPECT_TRUE(os_->entries().empty());
  volumes_->pool_changed(vlx::managed_object_type::POOL, "P1", vlx::attribute_bitset(),
                         vlx::attribute_bitset());
  // The log was cleared above, so the count starts over and is 1, not before + 2.
  EXPECT_EQ(recaches(), 1u);
}

TEST_F(mzl_pool_volume_mgr_test, a_volume_made_by_name_joins_the_pool_its_id_names) {
  pools_appear();
  name_pool("P1", "vg-one");
  struct case_t {
    const char* name;
    std::string uuid;
    std::string pool_id;
    std::string parent;  // the record's parent pool, present in both cases
    uuid_set p1;
  };
  // The cases build on each other: the second expects n1 of the first still in P1, and n2 in
  // neither pool's set.
  for (const case_t& c :
       {case_t{"known pool id", "n1", "vg-one", "P1", {"a", "b", "n1"}},
        case_t{"unknown pool id", "n2", "vg-none", "", {"a", "b", "n1"}}}) {
    SCOPED_TRACE(c.name);
    auto values = made_by_name(c.uuid, c.pool_id);
    // Cleared so that the first two entries are the creation's own: recache, then lookup by name.
    os_->clear_log();
    compound_->create_from_sdk_handle(nullptr, values);
    const auto entries = os_->entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], "pool_volume_set_immediate_recache");
    EXPECT_EQ(entries[1], "pool_volume_create_handle_by_name");
    auto record = volumes_->get_cached_private_data(c.uuid);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->has_parent_pool());
    EXPECT_EQ(*record->get_parent_pool(), c.parent);
    EXPECT_EQ(volumes_of("P1"), c.p1);
    EXPECT_EQ(volumes_of("P2"), (uuid_set{"c"}));
    EXPECT_EQ(announced_.take(), (events{"+" + c.uuid}));
    EXPECT_TRUE(compound_->get_cached_data(c.uuid)) << "the compound object exists at once";
  }

  // A lookup by name that fails makes nothing.
  auto values = made_by_name("n3", "vg-one");
  // Overrides the creation scripted just before, so the values are good and only the library call
  // fails.
  os_->fail("", "pool_volume_create_handle_by_name", 11);
  capture_->clear();
  compound_->create_from_sdk_handle(nullptr, values);
  EXPECT_FALSE(volumes_->get_mobj_handle("n3"));
  EXPECT_FALSE(compound_->get_mobj_handle("n3"));
  EXPECT_TRUE(announced_.take().empty());
  // The failure passes in silence: no error is logged.
  EXPECT_TRUE(logged(log4cxx::Level::ERROR_INT).empty());
}

TEST_F(mzl_pool_volume_mgr_test, removing_a_volume_takes_it_from_its_pool_and_an_unknown_one_is_no_fault) {
  pools_appear();
  // True even for a uuid that is not held; the handles, the set and the announcements show that
  // nothing happened.
  EXPECT_TRUE(volumes_->remove_handle("zz"));
  EXPECT_EQ(uuids_of(*volumes_), (uuid_set{"a", "b", "c"}));
  EXPECT_EQ(volumes_of("P1"), (uuid_set{"a", "b"}));
  EXPECT_TRUE(announced_.take().empty());

  EXPECT_TRUE(volumes_->remove_handle("a"));
  EXPECT_EQ(announced_.take(), (events{"-a"}));
  // The set must shrink with the handle map, or the next scan would take a for known and make no
  // handle for it.
  EXPECT_EQ(volumes_of("P1"), (uuid_set{"b"}));
  EXPECT_EQ(uuids_of(*volumes_), (uuid_set{"b", "c"}));
}

TEST_F(mzl_pool_volume_mgr_test, persistent_paths_are_joined_by_one_comma_and_read_once) {
  os_->paths("va", {"/dev/vg0/a", "/dev/mapper/vg0-a"});
  pools_appear();
  // Both calls belong to the loop, joined by the comma operator: three forced refreshes of pools
  // and volumes.
  for (int i = 0; i < 3; ++i) pools_->update_cache(true), volumes_->update_cache(true);
  EXPECT_EQ(*volume("a")->get_persistent_paths(), "/dev/vg0/a,/dev/mapper/vg0-a");
  EXPECT_EQ(*volumes_->get_cached_private_data("a")->get_persistent_paths(),
            "/dev/vg0/a,/dev/mapper/vg0-a");
  EXPECT_FALSE(volume("b")->has_persistent_paths());
  // One read each despite all the refreshes; that b has no paths is remembered too, not asked for
  // again.
  EXPECT_EQ(os_->calls("va", "persistent_paths"), 1u);
  EXPECT_EQ(os_->calls("vb", "persistent_paths"), 1u);
}

}  // namespace
