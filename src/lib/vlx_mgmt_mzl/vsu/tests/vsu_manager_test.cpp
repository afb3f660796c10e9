// The storage-unit manager in a data manager, beside the real flash-module
// manager over the scripted device API, and (for the disk linking) the
// fake disk manager: discovery of each module's units, the per-module and
// device-path indexes, child disks, and which module lies behind a disk or
// an extent. Every library handle the scripted API hands out is destroyed
// exactly once by the end of each case.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "fake_disk_mgr.h"
#include "nbm_manager_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/testing/scripted_mzl_os_api.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

namespace {

using vlx::managed_object_type;
using strings = std::vector<std::string>;

// Cases script the device through api_ and mapi_, run discover_objects(), then compare the
// announced events, held uuids and indexes. The unit manager sees modules only through nbms_, so a
// changed module list needs a pass of nbms_ before one of vsus_.
class vsu_manager_test : public nbm_mgr_test::module_fixture {
 protected:
  void SetUp() override {
    module_fixture::SetUp();
    // The name has to match the one vsu_mgr::logger() asks for; otherwise capture_ would miss the
    // manager's error lines and the cases that expect zero errors would prove nothing.
    vlx::vlx_logger l = vlx::get_logger("vsu_mgr");
    l->removeAllAppenders();
    l->addAppender(capture_);
    l->setLevel(log4cxx::Level::getDebug());
    loggers_.push_back(l);
  }
  void release_handles() override { stop(); }

  // The data manager with the flash-module and unit managers, and the fake
  // disk manager when asked.
  void start(bool with_disks) {
    auto product = boost::make_shared<dm_test::fake_product>(
        vlx::sdk_product_type::MZL, std::vector<vlx::sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = [this, with_disks](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(api_, d.get_update_interval_parser(), d.get_debug());
      });
      if (with_disks) {
        // The creator keeps its fake in disks_, so a case can put disks in while the unit manager
        // uses the same object. After start(false) disks_ stays null.
        dm.register_manager_creator(managed_object_type::DISK, [this](const vlx::vortel_data_mgr&) {
          disks_ = boost::make_shared<vsu_test::fake_disk_mgr>();
          return disks_;
        });
      }
      dm.register_manager_creator(managed_object_type::VSU, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::vsu_mgr>(api_, d);
      });
      // vsu_mgr's constructor looks up the NBM and DISK managers once and keeps the results, so
      // they have to exist before it is built. The DISK pair is registered even when that type has
      // no creator.
      dm.register_mobj_dependency(managed_object_type::NBM, managed_object_type::VSU);
      dm.register_mobj_dependency(managed_object_type::DISK, managed_object_type::VSU);
    };
    vlx::vortel_data_mgr::register_product(product);
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    nbms_ = boost::dynamic_pointer_cast<vlx::nbm_mgr>(dm_->get_mgr(managed_object_type::NBM));
    vsus_ = boost::dynamic_pointer_cast<vlx::vsu_mgr>(vlx::get_manager<managed_object_type::VSU>(*dm_));
    ASSERT_TRUE(nbms_);
    ASSERT_TRUE(vsus_);
    // Only announcements made after this point are recorded, in their order: "+S1_a" when a unit
    // appears and "-S1_a" when it goes.
    vsus_->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      events_.push_back((up ? "+" : "-") + *h->get_uuid());
    });
  }
  // The fixture's own references go before the data manager, so they keep no manager alive past
  // it. events_ is cleared last, which drops whatever the teardown announced. A second call finds
  // nulls and an empty list and does nothing more.
  void stop() {
    nbms_.reset();
    vsus_.reset();
    disks_.reset();
    dm_.reset();
    events_.clear();
  }

  // The modules the device reports, as (library object, serial number).
  void modules(std::vector<std::pair<std::string, std::string>> list) {
    strings objects;
    for (const auto& m : list) {
      objects.push_back(m.first);
      mapi_->module(m.first, m.second);
    }
    // This only rewrites the script. Held modules change at the next nbms_->discover_objects(),
    // and their units at the next pass of vsus_ after that.
    api_->iterates("nbm_iterate", "", objects);
  }
  // The units a module's library object yields, in order.
  void units(const std::string& module, strings objects) {
    api_->iterates("vsu_iterate", module, objects);
  }
  // A unit with its persistent uid and (when not empty) its device path.
  void unit(const std::string& object, const std::string& uid, const std::string& path = "") {
    api_->field_text(object, "persistent_uid", uid);
    // An empty path makes no call at all, so it does not clear a path that an earlier call gave
    // the same object.
    if (!path.empty()) api_->field_text(object, "device_path", path);
  }
  // Module m1 "S1" with units a (v1) and b (v2), listed in one pass.
  void first_pass() {
    // The module's uuid is its serial number and a unit's uuid is that plus "_" and the persistent
    // uid, so v1 becomes "S1_a" and v2 "S1_b". Only the module manager runs here; the case itself
    // starts the first pass of the units.
    modules({{"m1", "S1"}});
    unit("v1", "a", "/dev/vxa");
    unit("v2", "b", "/dev/vxb");
    units("m1", {"v1", "v2"});
    nbms_->discover_objects();
  }

  // Swapping leaves events_ empty, so each comparison covers just what was announced since the
  // previous call.
  strings take_events() {
    strings out;
    out.swap(events_);
    return out;
  }
  std::set<std::string> held() const {
    std::set<std::string> out;
    vsus_->get_mobj_uuids(out);
    return out;
  }
  boost::shared_ptr<vlx::nbm_hnd> module(const std::string& uuid) const {
    return boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle(uuid));
  }
  boost::shared_ptr<vlx::vsu_hnd> vsu(const std::string& uuid) const {
    return boost::dynamic_pointer_cast<vlx::vsu_hnd>(vsus_->get_mobj_handle(uuid));
  }
  strings listed(boost::shared_ptr<vlx::nbm_hnd> m) const {
    auto l = vsus_->get_vsu_uuids_for_nbm(std::move(m));
    return strings(l.begin(), l.end());
  }
  strings handles_of(boost::shared_ptr<vlx::nbm_hnd> m) const {
    strings out;
    // The range expression is evaluated once, before the loop, so m is moved from a single time.
    for (const auto& h : vsus_->get_vsus_for_nbm(std::move(m))) out.push_back(*h->get_uuid());
    return out;
  }
  // The library object behind a held unit.
  std::string object_of(const std::string& uuid) const {
    // The uuid alone cannot tell which of two library units with one persistent uid was kept; the
    // object's name can.
    auto h = vsu(uuid);
    return h ? api_->object_of(h->get_backing_handle()) : std::string("(none)");
  }
  // The child disk a unit's handle holds, "" for none.
  std::string child_of(const std::string& uuid) const {
    // This asks the handle, not the cached record, so a link shows as soon as link_vsus_to_disks()
    // has set it.
    auto h = vsu(uuid);
    return h && h->has_child_disk() ? *h->get_child_disk() : std::string();
  }
  static vlx::const_string_ptr_t text(const std::string& s) {
    return boost::make_shared<const std::string>(s);
  }
  static std::string or_empty(const vlx::const_string_ptr_t& s) { return s ? *s : std::string(); }

  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::nbm_mgr> nbms_;
  boost::shared_ptr<vlx::vsu_mgr> vsus_;
  boost::shared_ptr<vsu_test::fake_disk_mgr> disks_;
  strings events_;
};

// Each row gets a new data manager and the same checked first pass (S1_a, S1_b). Then "before"
// alters the device, a second pass runs, and its return value, events and held uuids are compared
// before "check" looks at the details.
TEST_F(vsu_manager_test, discovery_scenarios) {
  struct row {
    const char* what;
    std::function<void()> before;  // the device state of the second pass
    bool changed;
    strings events;
    std::set<std::string> held;
    std::function<void()> check;
  };
  // Holding the first pass's module handle lets a row ask about a module that the module manager
  // has already dropped.
  boost::shared_ptr<vlx::nbm_hnd> s1;
  void* old_a = nullptr;
  const std::vector<row> rows = {
      {"same again", [] {}, false, {}, {"S1_a", "S1_b"},
       [&] {
         // The second pass's fresh handles were dropped, each once; the
         // first pass's handles stay.
         EXPECT_EQ(api_->calls("v1", "destroy"), 1u);
         EXPECT_EQ(api_->calls("v2", "destroy"), 1u);
         EXPECT_EQ(api_->live_handles(), 3u) << "the module and its two units";
         // This call serves as the mark of a handle's refresh. add_vsus() skips a uuid it already
         // holds, so the second handle for v1 never reaches add_new_handle() and the count stays
         // at 1.
         EXPECT_EQ(api_->calls("v1", "has_sector_count"), 1u) << "no second first refresh";
       }},
      {"a unit without persistent uid",
       [&] {
         api_->remove_field("v3", "persistent_uid");
         // v3 stands between the two good units, so the walk has to step past it and still reach
         // v2. release_previous stays true after v3, and the step that yields v2 releases it.
         units("m1", {"v1", "v3", "v2"});
       },
       false, {}, {"S1_a", "S1_b"},
       [&] {
         // The step past it released it: no destroy call, nothing live.
         EXPECT_EQ(api_->calls("v3", "destroy"), 0u);
         EXPECT_EQ(api_->live_handles(), 3u);
         EXPECT_EQ(api_->calls("v3", "has_sector_count"), 0u) << "no handle was made";
       }},
      {"two units of one module with one persistent uid",
       [&] {
         unit("v3", "c");
         unit("v4", "c");
         units("m1", {"v1", "v2", "v3", "v4"});
       },
       true, {"+S1_c"}, {"S1_a", "S1_b", "S1_c"},
       [&] {
         // Both units give the uuid "S1_c". In get_current_vsus() the handle for v4 replaces the
         // one for v3 in the map, which drops v3's handle and destroys it once. add_vsus() then
         // sees a single entry, so the uuid is listed and announced once.
         EXPECT_EQ(object_of("S1_c"), "v4") << "the later one";
         EXPECT_EQ(api_->calls("v3", "destroy"), 1u);
         EXPECT_EQ(listed(module("S1")), (strings{"S1_a", "S1_b", "S1_c"}));
       }},
      {"the module vanishes from the module manager",
       [&] {
         // m1's unit list is still scripted, but the unit manager walks only modules that nbms_
         // holds, so both units count as vanished.
         modules({});
         nbms_->discover_objects();
       },
       true, {"-S1_a", "-S1_b"}, {},
       [&] {
         EXPECT_TRUE(listed(s1).empty());
         EXPECT_TRUE(handles_of(s1).empty());
         EXPECT_FALSE(vsus_->discover_objects()) << "nothing held, nothing found";
       }},
      {"a module that never had a unit",
       [&] {
         modules({{"m1", "S1"}, {"m2", "S2"}});
         nbms_->discover_objects();
       },
       false, {}, {"S1_a", "S1_b"},
       [&] {
         ASSERT_TRUE(module("S2"));
         // No unit was ever added for S2, so the per-module index has no entry for it; the look-up
         // misses and gives an empty list.
         EXPECT_TRUE(handles_of(module("S2")).empty());
         EXPECT_TRUE(listed(module("S2")).empty());
       }},
      {"the unit walk of the module fails",
       [&] {
         old_a = vsu("S1_a")->get_backing_handle();
         // A failed walk ends the loop just as a module without units does. The pass therefore
         // finds nothing and remove_vsus() drops both held units.
         api_->fail("m1", "vsu_iterate", 5, 1);
       },
       true, {"-S1_a", "-S1_b"}, {},
       [&] {
         // It answers again: new handles, announced again in order.
         EXPECT_TRUE(vsus_->discover_objects());
         EXPECT_EQ(take_events(), (strings{"+S1_a", "+S1_b"}));
         // old_a serves only as a value to compare; the handle it named was destroyed when the
         // units were removed.
         EXPECT_NE(vsu("S1_a")->get_backing_handle(), old_a);
         EXPECT_EQ(api_->calls("v1", "has_sector_count"), 2u) << "a new handle's first refresh";
         EXPECT_EQ(listed(module("S1")), (strings{"S1_a", "S1_b"}));
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Call counts start again for each row, but scripted fields and lists carry over. first_pass()
    // rewrites those of m1, v1 and v2.
    api_->clear_log();
    start(false);
    first_pass();
    s1 = module("S1");
    ASSERT_TRUE(vsus_->discover_objects());
    ASSERT_EQ(take_events(), (strings{"+S1_a", "+S1_b"}));
    ASSERT_EQ(listed(s1), (strings{"S1_a", "S1_b"}));
    ASSERT_EQ(handles_of(s1), (strings{"S1_a", "S1_b"}));
    ASSERT_EQ(api_->calls("v1", "has_sector_count"), 1u) << "one first refresh each";
    ASSERT_EQ(api_->calls("v2", "has_sector_count"), 1u);

    r.before();
    EXPECT_EQ(vsus_->discover_objects(), r.changed);
    EXPECT_EQ(take_events(), r.events);
    EXPECT_EQ(held(), r.held);
    r.check();
    // The module handle has to go before the count below, or it would still be live there.
    s1.reset();
    stop();
    EXPECT_EQ(api_->live_handles(), 0u);
    EXPECT_TRUE(api_->ownership_faults(false).empty());
  }
}

TEST_F(vsu_manager_test, records_uuids_and_parents) {
  start(false);
  first_pass();
  // No discover_objects() is called on vsus_ in this case; the records are there after an unforced
  // update.
  vsus_->update_cache(false);
  auto rec = vsus_->get_cached_data("S1_a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->get_uuid(), "S1_a");
  EXPECT_EQ(*rec->get_parent_nbm(), "S1");
  // The pointers are compared, not the contents: all three getters hand out one shared record.
  EXPECT_EQ(rec.get(), vsus_->get_cached_private_data("S1_a").get());
  EXPECT_EQ(rec.get(), vsus_->get_generic_cached_data("S1_a").get());
  EXPECT_FALSE(vsus_->get_cached_data("S1_x"));
  // "S1" is the module's uuid and only the start of its units' uuids; the look-up wants the whole
  // uuid.
  EXPECT_FALSE(vsus_->get_cached_data("S1"));
  EXPECT_EQ(vsus_->get_mobj_type(), managed_object_type::VSU);
  EXPECT_EQ(vsus_->get_sdk_type(), vlx::sdk_product_type::MZL);

  // The uuid of a library unit, with and without a persistent uid.
  void* h = api_->make_handle("v1");
  EXPECT_EQ(or_empty(vsus_->get_vsu_uuid(h, "S9")), "S9_a");
  void* bare = api_->make_handle("v9");
  EXPECT_FALSE(vsus_->get_vsu_uuid(bare, "S9"));
  api_->field_text("v8", "persistent_uid", "");
  void* empty = api_->make_handle("v8");
  EXPECT_FALSE(vsus_->get_vsu_uuid(empty, "S9")) << "an empty uid names nothing";
  // No vsu_hnd owns these three handles, so the test has to give them back itself.
  for (void* p : {h, bare, empty}) api_->destroy(&p, nullptr);
  EXPECT_TRUE(listed(nullptr).empty());
}

// -- disks -----------------------------------------------------------------------

class vsu_disk_test : public vsu_manager_test {
 protected:
  void SetUp() override {
    vsu_manager_test::SetUp();
    os_ = boost::make_shared<vlx_testing::scripted_mzl_os_api>();
  }
  void TearDown() override {
    vsu_manager_test::TearDown();
    EXPECT_EQ(os_->ownership_faults(), std::vector<std::string>());
  }
  // An extent as its manager would have set it up, after its first refresh.
  boost::shared_ptr<vlx::extent_hnd> extent(managed_object_type::enumeration from,
                                            const std::string& obj) {
    // The parent look-up reads the extent's cached record, not the handle, so both values are set
    // before init().
    auto e = boost::make_shared<vlx::extent_hnd>(os_, text("ext-1"), os_->make_handle("ext"));
    e->set_allocated_from_obj_type(from, nullptr);
    e->set_allocated_from_obj(text(obj), nullptr);
    e->init();
    return e;
  }
  std::size_t errors_naming(const std::string& uuid) const {
    return logged_with(k_error, "unable to retrieve VSU uuid '" + uuid + "'");
  }

  boost::shared_ptr<vlx_testing::scripted_mzl_os_api> os_;
};

TEST_F(vsu_disk_test, a_changed_pass_refreshes_the_disks_by_force_and_every_pass_relinks) {
  start(true);
  first_pass();
  ASSERT_TRUE(disks_);
  struct step {
    const char* what;
    std::function<void()> before;
    int forced, listings;  // totals after the pass
  };
  // The first pass adds two units, which forces one refresh. The second changes nothing and only
  // relinks. The third loses S1_b, which forces the second refresh. Each pass lists the disks
  // once.
  const step steps[] = {
      {"the first units", [] {}, 1, 1},
      {"nothing changed", [] {}, 1, 2},
      {"a unit vanished", [&] { units("m1", {"v1"}); }, 2, 3},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.before();
    vsus_->discover_objects();
    EXPECT_EQ(disks_->forced, s.forced);
    EXPECT_EQ(disks_->refreshes, s.forced) << "only forced refreshes";
    EXPECT_EQ(disks_->listings, s.listings);
  }
}

TEST_F(vsu_disk_test, flash_module_disks_become_child_disks_at_the_units_next_refresh) {
  start(true);
  first_pass();
  unit("v3", "c", "/dev/vxc");
  unit("v4", "d", "/dev/vxd");
  units("m1", {"v1", "v2", "v3", "v4"});
  // The disks go in before the pass because linking runs at its end. D4 has no path and D5 a path
  // no unit shows, so both are passed over.
  disks_->disk("D1", "/dev/vxa", 1);
  disks_->disk("D2", "/dev/vxb", 0);
  disks_->disk("D3", "/dev/vxc", -1);
  disks_->disk("D4", "", 1);
  disks_->disk("D5", "/dev/other", 1);
  // The record carries v4's path, so only its type keeps it from being linked.
  auto foreign = boost::make_shared<vlx::vsu_priv>();
  foreign->set_device_path(text("/dev/vxd"));
  disks_->foreign("D6", foreign);
  vsus_->discover_objects();

  struct row {
    const char* unit;
    const char* child;  // "" for none
  };
  const row rows[] = {
      {"S1_a", "D1"},  // is_nbm 1 and its path
      {"S1_b", ""},    // is_nbm 0
      {"S1_c", ""},    // is_nbm absent
      {"S1_d", ""},    // a record of another kind with its path
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.unit);
    EXPECT_EQ(child_of(r.unit), r.child);
  }
  // The record shows it from the unit's next refresh on.
  EXPECT_FALSE(vsus_->get_cached_data("S1_a")->has_child_disk());
  vsus_->update_cache(false);
  ASSERT_TRUE(vsus_->get_cached_data("S1_a")->has_child_disk());
  EXPECT_EQ(*vsus_->get_cached_data("S1_a")->get_child_disk(), "D1");
  EXPECT_FALSE(vsus_->get_cached_data("S1_b")->has_child_disk());

  // Which module lies behind a disk, or an extent of one.
  EXPECT_EQ(or_empty(vsus_->get_parent_nbm_uuid_for_disk(text("D1"))), "S1");
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_disk(nullptr));
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_disk(text("D2"))) << "no unit's child disk";
  // A mere prefix of "D1" finds nothing, as uuids are compared whole.
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_disk(text("D")));
  EXPECT_EQ(or_empty(vsus_->get_parent_nbm_uuid_for_extent(extent(managed_object_type::DISK, "D1"))),
            "S1");
  // The source type is checked before the name, so the matching "D1" is never looked up.
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_extent(extent(managed_object_type::POOL, "D1")))
      << "an extent of a pool";
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_extent(nullptr));
  EXPECT_EQ(logged_with(k_error, "unable to retrieve VSU uuid"), 0u);
}

TEST_F(vsu_disk_test, a_unit_without_a_path_when_added_is_never_indexed) {
  start(true);
  first_pass();
  unit("v3", "c");
  units("m1", {"v1", "v2", "v3"});
  vsus_->discover_objects();
  // The path shows up later; the index keeps to what the unit was added with.
  api_->field_text("v3", "device_path", "/dev/vxc");
  // The forced refresh puts the path in the record, but S1_c is already held, so add_vsus() skips
  // it and the path index gains no entry.
  vsus_->update_cache(true);
  disks_->disk("D3", "/dev/vxc", 1);
  vsus_->discover_objects();
  EXPECT_EQ(child_of("S1_c"), "");
}

TEST_F(vsu_disk_test, two_units_of_one_path) {
  struct row {
    const char* what;
    strings remaining;   // the unit objects the walk still yields
    const char* holder;  // the unit still linked to the path's new disk, "" for none
  };
  // Both units share one index entry, which ends up naming S1_b. When S1_a goes, the entry names
  // another unit and stays, so D7 reaches S1_b. When S1_b goes, the entry is erased, and S1_a,
  // already held, is not indexed again.
  const row rows[] = {
      {"the earlier one goes: the later keeps its link", {"v2"}, "S1_b"},
      {"the later one goes: the entry goes with it", {"v1"}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    start(true);
    modules({{"m1", "S1"}});
    unit("v1", "a", "/dev/vxa");
    unit("v2", "b", "/dev/vxa");
    units("m1", {"v1", "v2"});
    nbms_->discover_objects();
    disks_->disk("D1", "/dev/vxa", 1);
    vsus_->discover_objects();
    ASSERT_EQ(child_of("S1_b"), "D1") << "the one added later owns the path";
    ASSERT_EQ(child_of("S1_a"), "");

    units("m1", r.remaining);
    // A new disk uuid on the same path tells a link made in this pass from one left over from D1.
    disks_->drop("D1");
    disks_->disk("D7", "/dev/vxa", 1);
    vsus_->discover_objects();
    for (const char* u : {"S1_a", "S1_b"}) {
      if (!vsu(u)) continue;
      EXPECT_EQ(child_of(u), std::string(u) == r.holder ? "D7" : "") << u;
    }
    EXPECT_EQ(errors_naming("S1_a") + errors_naming("S1_b"), 0u)
        << "no entry is left naming a removed unit";
    stop();
  }
}

TEST_F(vsu_disk_test, without_a_disk_manager_nothing_is_linked) {
  start(false);
  first_pass();
  EXPECT_TRUE(vsus_->discover_objects());
  // discover_objects() skips linking when there is no disk manager, so the direct call is what
  // reaches the method's own null check.
  vsus_->link_vsus_to_disks();
  EXPECT_EQ(child_of("S1_a"), "");
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_disk(text("D1")));
  EXPECT_FALSE(vsus_->get_parent_nbm_uuid_for_extent(extent(managed_object_type::DISK, "D1")));
}

TEST_F(vsu_disk_test, readers_on_another_thread_see_only_whole_passes) {
  start(true);
  first_pass();
  disks_->disk("D1", "/dev/vxa", 1);
  auto s1 = module("S1");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    const strings whole = {"S1_a", "S1_b"};
    while (!done) {
      strings l = listed(s1);
      // discover_objects() holds the manager's mutex from the first removal to the last addition,
      // so a reader finds both units or none. The two lists come from separate calls and may
      // differ from each other.
      if (!l.empty() && l != whole) ++torn;
      strings h = handles_of(s1);
      if (!h.empty() && h != whole) ++torn;
      std::string parent = or_empty(vsus_->get_parent_nbm_uuid_for_disk(text("D1")));
      // This walk takes the mutex anew for each look-up, so a unit may vanish midway. Empty is
      // then a valid answer, but another module's uuid is not.
      if (!parent.empty() && parent != "S1") ++torn;
      vsus_->get_cached_data("S1_a");
      ++reads;
    }
  });
  // The passes start once the reader is reading.
  while (reads == 0) std::this_thread::yield();
  for (int pass = 0; pass < 40; ++pass) {
    // Even passes bring both units and odd ones take them away, so every one of the 40 passes
    // changes something: 20 additions and 20 removals under the reader.
    units("m1", pass % 2 == 0 ? strings{"v1", "v2"} : strings{});
    vsus_->discover_objects();
    vsus_->update_cache(false);
  }
  // The reader loops until this is set, so it has to come before join(), which would otherwise
  // never return.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
