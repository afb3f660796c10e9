// The flash-module/pool and flash-module/RAID relation managers in the
// whole chain: modules found by the flash-module manager, their units'
// disks linked by the storage-unit manager, the disks' extents walked by
// the extent manager, and pools and RAID sets announced by their managers.
#include <gtest/gtest.h>

#include <functional>

#include "os_managers/storage_chain.h"

namespace {

using storage_chain::strings;
using t = vlx::managed_object_type;

class nbm_relation_test : public storage_chain::chain_fixture {
 protected:
  void SetUp() override {
    chain_fixture::SetUp();
    start();
    // Module S1 behind disk D (extents E1, E2), module S2 behind disk F
    // (extent F1), and disk G (extent G1) of no module.
    module_behind(modules().first, "disk-D");
    module_behind(modules().second, "disk-F");
    disks({{"disk-D", "D"}, {"disk-F", "F"}, {"disk-G", "G"}});
    extents("extent_iterate_allocated_from_disk", "disk-D", {{"ext-1", "E1"}, {"ext-2", "E2"}});
    extents("extent_iterate_allocated_from_disk", "disk-F", {{"ext-f", "F1"}});
    extents("extent_iterate_allocated_from_disk", "disk-G", {{"ext-g", "G1"}});
    devices();
    pool_events_.watch(*pool_rels_);
  }
  // The serial numbers of the modules behind disks D and F.
  virtual std::pair<std::string, std::string> modules() const { return {"S1", "S2"}; }
  // A pool (object pool-<uuid>) on the extents, by object.
  void pool_on(const std::string& uuid, const strings& objects) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& o : objects) list.push_back({o, uid_of(o)});
    extents("extent_iterate_used_by_pool", "pool-" + uuid, list);
  }
  void raid_on(const std::string& uuid, const strings& objects) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& o : objects) list.push_back({o, uid_of(o)});
    extents("extent_iterate_used_by_raid", "raid-" + uuid, list);
  }
  static std::string uid_of(const std::string& object) {
    static const std::map<std::string, std::string> uids{
        {"ext-1", "E1"}, {"ext-2", "E2"}, {"ext-f", "F1"}, {"ext-g", "G1"}};
    return uids.at(object);
  }
  // "uuid=module/parent" for every relation the manager holds, from records.
  strings pool_relations() const {
    strings out;
    for (const auto& uuid : os_manager_test::uuids_of(*pool_rels_)) {
      auto r = pool_rels_->get_cached_private_data(uuid);
      out.push_back(uuid + "=" + (r ? text(r->get_parent_nbm()) + "/" + text(r->get_parent_pool())
                                     : std::string("(no record)")));
    }
    return out;
  }
  strings raid_relations() const {
    strings out;
    for (const auto& uuid : os_manager_test::uuids_of(*raid_rels_)) {
      auto r = raid_rels_->get_cached_private_data(uuid);
      out.push_back(uuid + "=" + (r ? text(r->get_parent_nbm()) + "/" + text(r->get_parent_raid())
                                     : std::string("(no record)")));
    }
    return out;
  }

  os_manager_test::availability_log pool_events_;
};

TEST_F(nbm_relation_test, the_storage_units_know_the_module_disks) {
  ASSERT_TRUE(extent("E1") && extent("F1") && extent("G1"));
  auto vsus = vlx::get_manager<t::VSU>(*world_->dm);
  EXPECT_EQ(text(vsus->get_parent_nbm_uuid_for_extent(extent("E1"))), "S1");
  EXPECT_EQ(text(vsus->get_parent_nbm_uuid_for_extent(extent("F1"))), "S2");
  EXPECT_FALSE(vsus->get_parent_nbm_uuid_for_extent(extent("G1")));
}

TEST_F(nbm_relation_test, pools_relate_to_the_modules_under_their_leaf_extents) {
  struct row {
    const char* name;
    strings extents;
    strings relations;
  };
  const row rows[] = {
      {"two extents of one module", {"ext-1", "ext-2"}, {"S1P=S1/P"}},
      {"extents of two modules", {"ext-1", "ext-f"}, {"S1P=S1/P", "S2P=S2/P"}},
      {"no module under its extents", {"ext-g"}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pools({{"pool-P", "P"}});
    pool_on("P", r.extents);
    refresh({t::POOL});
    EXPECT_EQ(pool_relations(), r.relations);
    pools({});
    refresh({t::POOL});
    EXPECT_EQ(pool_relations(), strings{}) << "they go with the pool";
  }
}

TEST_F(nbm_relation_test, removals_take_exactly_what_rested_on_the_vanished_object) {
  pools({{"pool-P", "P"}, {"pool-Q", "Q"}});
  pool_on("P", {"ext-1"});
  pool_on("Q", {"ext-2", "ext-f"});
  raids({{"raid-R", "R"}, {"raid-T", "T"}});
  raid_on("R", {"ext-1", "ext-f"});
  raid_on("T", {"ext-f"});
  refresh({t::RAID, t::POOL});
  EXPECT_EQ(pool_relations(), (strings{"S1P=S1/P", "S1Q=S1/Q", "S2Q=S2/Q"}));
  EXPECT_EQ(raid_relations(), (strings{"S1R=S1/R", "S2R=S2/R", "S2T=S2/T"}));
  pool_events_.take();

  // Announced again, or an object announced available: nothing changes.
  pool_rels_->pool_with_disk_extents_available("P", {"E1"});
  pool_rels_->parent_availablity_changed(extent("E2"), true);
  raid_rels_->parent_availablity_changed(extent("E2"), true);
  EXPECT_FALSE(extents_->discover_objects());
  EXPECT_EQ(pool_relations(), (strings{"S1P=S1/P", "S1Q=S1/Q", "S2Q=S2/Q"}));
  EXPECT_EQ(raid_relations(), (strings{"S1R=S1/R", "S2R=S2/R", "S2T=S2/T"}));
  EXPECT_TRUE(pool_events_.take().empty());

  // E2 vanishes (no container lists it any more): only the relations made
  // through it go, not the module's others.
  extents("extent_iterate_allocated_from_disk", "disk-D", {{"ext-1", "E1"}});
  pool_on("Q", {"ext-f"});
  EXPECT_TRUE(extents_->discover_objects());
  EXPECT_FALSE(extent("E2"));
  EXPECT_EQ(pool_relations(), (strings{"S1P=S1/P", "S2Q=S2/Q"}));
  EXPECT_EQ(raid_relations(), (strings{"S1R=S1/R", "S2R=S2/R", "S2T=S2/T"}));
  EXPECT_EQ(pool_events_.take(), strings{"-S1Q"});

  // A pool goes: exactly its relations; a RAID set likewise.
  pools({{"pool-P", "P"}});
  refresh({t::POOL});
  EXPECT_EQ(pool_relations(), strings{"S1P=S1/P"});
  raids({{"raid-T", "T"}});
  refresh({t::RAID});
  EXPECT_EQ(raid_relations(), strings{"S2T=S2/T"});
}

// Modules A1 and A: A1 with pool P7 and A with pool 1P7 meet on "A1P7".
class relation_uuid_test : public nbm_relation_test {
 protected:
  std::pair<std::string, std::string> modules() const override { return {"A1", "A"}; }
};

TEST_F(relation_uuid_test, a_uuid_two_pairs_share_is_kept_by_the_first_and_reported) {
  pools({{"pool-P7", "P7"}});
  extents("extent_iterate_used_by_pool", "pool-P7", {{"ext-1", "E1"}});
  extents("extent_iterate_used_by_pool", "pool-1P7", {{"ext-f", "F1"}});
  refresh({t::POOL});
  pools({{"pool-P7", "P7"}, {"pool-1P7", "1P7"}});
  refresh({t::POOL});
  EXPECT_EQ(pool_relations(), strings{"A1P7=A1/P7"});
  std::size_t warned = 0;
  for (const auto& line : logged(k_warn)) {
    warned += line.find("A1P7") != std::string::npos &&
              line.find("flash module A and parent 1P7") != std::string::npos &&
              line.find("flash module A1 and parent P7") != std::string::npos;
  }
  EXPECT_EQ(warned, 1u);
}

}  // namespace
