// The OS-storage object handles over the scripted OS-storage API and the
// test clock: what each reads once, what on its interval and what on every
// refresh; held fields, gated groups, the settable flags, persistent paths
// and mount points, and the library handles' destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os_handle_test_support.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"
#include "vlx_mgmt_mzl/cluster/cluster_hnd.h"
#include "vlx_mgmt_mzl/disk/disk_hnd.h"
#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/file_system/file_system_hnd.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_hnd.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace {

namespace oa = vlx::object_attributes;
using os_handle_test::same_record;
using vlx::managed_object_type;

// Tests the storage handles one at a time by changing what a scripted library reports and moving a
// test clock. A typical case scripts fields under an object name, builds a handle on that object,
// calls init() for the first record and then alters the script. It advances the clock and calls
// update_data_cache(), forced or not. The outcome is checked in three places: the cached record,
// the list of signalled changes, and the library's call log, which shows whether anything was
// read. The fixture holds the handles built through keep() until they are cleared or the test
// ends.
class os_storage_hnd_test : public os_handle_test::os_fixture {
 protected:
  // Drops the references that keep() gathered. A handle the test holds nowhere else is destroyed
  // here and gives its library handle back.
  void release_handles() override { handles_.clear(); }

  // Keeps the handle until the end of the test.
  template <class H>
  boost::shared_ptr<H> keep(boost::shared_ptr<H> h) {
    handles_.push_back(h);
    return h;
  }

  void script_disk(const std::string& o) {
    os_->field_number(o, "device_major", 8);
    os_->field_number(o, "device_minor", 16);
    os_->field_text(o, "device_name", "sdb");
    os_->field_text(o, "device_path", "/dev/sdb");
    os_->field_number(o, "is_nbm", 1);
    os_->field_text(o, "model", "m-1");
    os_->field_text(o, "persistent_uid", "wwn-1");
    os_->field_text(o, "scsi_device_type", "direct-access");
    // The sizes agree with each other: 2000 sectors of 512 bytes make the 1024000 bytes below.
    os_->field_number(o, "sector_count", 2000);
    os_->field_number(o, "sector_size_bytes", 512);
    os_->field_text(o, "serial_number", "sn-1");
    os_->field_number(o, "size_bytes", 1024000);
    os_->field_text(o, "transport_type", "sas");
    os_->field_text(o, "vendor", "v-1");
  }
  boost::shared_ptr<vlx::disk_hnd> disk(const std::string& o = "disk") {
    // The uuid is "wwn-1" whatever object is named. The new library handle passes to the disk
    // handle, which destroys it at its own end, so the test must not.
    return keep(boost::make_shared<vlx::disk_hnd>(os_, text("wwn-1"), os_->make_handle(o)));
  }
  // An empty map configures no interval, so the group runs on its default. A test that wants
  // another one passes the group's key and the seconds.
  boost::shared_ptr<vlx::cluster_hnd> cluster(std::map<std::string, int> iv = {}) {
    return keep(boost::make_shared<vlx::cluster_hnd>(os_, text("10.0.0.1"),
                                                     os_->make_handle("cluster"),
                                                     intervals(std::move(iv))));
  }
  boost::shared_ptr<vlx::file_system_hnd> file_system(std::map<std::string, int> iv = {}) {
    return keep(boost::make_shared<vlx::file_system_hnd>(os_, text("28pv-1"), os_->make_handle("fs"),
                                                         intervals(std::move(iv))));
  }
  // Pools and pool volumes also take helper_, as their records hold values that come from the host
  // and not from the library, such as the master flag.
  boost::shared_ptr<vlx::mzl_pool_hnd> pool(std::map<std::string, int> iv = {},
                                            const std::string& o = "pool") {
    return keep(boost::make_shared<vlx::mzl_pool_hnd>(os_, helper_, text("pool-uid"),
                                                      os_->make_handle(o), intervals(std::move(iv))));
  }
  boost::shared_ptr<vlx::mzl_pool_volume_hnd> volume(std::map<std::string, int> iv = {}) {
    return keep(boost::make_shared<vlx::mzl_pool_volume_hnd>(
        os_, helper_, text("pv-uid"), os_->make_handle("pv"), intervals(std::move(iv))));
  }
  void script_pool(const std::string& o = "pool") {
    os_->field_text(o, "persistent_uid", "pool-uid");
    os_->field_number(o, "physical_extent_size_bytes", 4096);
    os_->field_text(o, "device_name", "vg0");
    // 100 extents of 4096 bytes give the 409600 bytes below, a size that later tests check.
    os_->field_number(o, "physical_extent_count", 100);
    os_->field_number(o, "size_bytes", 409600);
  }
  void script_volume() {
    os_->field_text("pv", "persistent_uid", "pv-uid");
    os_->field_number("pv", "physical_extent_size_bytes", 4096);
    os_->field_number("pv", "sector_size_bytes", 512);
    os_->field_text("pv", "device_name", "lv0");
    os_->field_text("pv", "device_path", "/dev/vg0/lv0");
    // 10 extents of 4096 bytes and 80 sectors of 512 bytes both come to 40960 bytes.
    os_->field_number("pv", "physical_extent_count", 10);
    os_->field_number("pv", "sector_count", 80);
    os_->field_number("pv", "size_bytes", 40960);
  }

  std::vector<boost::shared_ptr<vlx::hnd_base>> handles_;
};

// -- disk ----------------------------------------------------------------------

TEST_F(os_storage_hnd_test, disk_offering_no_field_has_the_identity_only) {
  // The pass without an agent has to come first: the agent uuid is a static member, so once set it
  // would show in any later pass of this loop.
  for (bool agent_known : {false, true}) {
    SCOPED_TRACE(agent_known ? "agent known" : "no agent");
    if (agent_known) vlx::vortel_data_mgr::parent_agent_uuid_ = text("agent-1");
    auto d = disk("bare");
    d->init();
    auto r = d->get_cached_data();
    std::vector<std::uint16_t> want{oa::disk_is_available.key, oa::disk_mobj_type.key,
                                    oa::disk_uuid.key};
    if (agent_known) want.push_back(oa::disk_parent_agent_uuid.key);
    // The keys are compared as an ordered list, so the agent key appended last has to be sorted
    // into place.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(handle_test::keys_of(*r->get_all_set_attrs()), want);
    EXPECT_EQ(r->get_is_available(), 1);
    EXPECT_EQ(r->get_mobj_type(), managed_object_type::DISK);
    EXPECT_EQ(*r->get_uuid(), "wwn-1");
    if (agent_known) {
      EXPECT_EQ(*r->get_parent_agent_uuid(), "agent-1");
    }
  }
}

TEST_F(os_storage_hnd_test, disk_is_read_once_whatever_changes_later) {
  script_disk("disk");
  auto d = disk();
  d->init();
  auto first = d->get_cached_data();
  EXPECT_EQ(first->get_size_bytes(), 1024000u);
  EXPECT_EQ(*first->get_model(), "m-1");
  EXPECT_EQ(first->get_device_minor(), 16u);
  EXPECT_EQ(*first->get_transport_type(), "sas");
  // Watching starts after init(), and the log is emptied next, so whatever shows up later comes
  // from the refreshes in the loop.
  watch(*d);
  os_->clear_log();
  os_->field_number("disk", "size_bytes", 2048000);
  os_->field_text("disk", "model", "m-2");
  // Each step goes 4000 s on, past the 3600 s default of the timed groups, and the middle one is
  // forced. Neither elapsed time nor force may bring a new read of a disk.
  for (bool force : {false, true, false}) {
    advance_s(4000);
    d->update_data_cache(force);
    EXPECT_TRUE(same_record(*first, *d->get_cached_data()));
  }
  EXPECT_TRUE(take_changes().empty());
  EXPECT_TRUE(os_->log().empty()) << "no getter and no cache clear after the first refresh";
}

TEST_F(os_storage_hnd_test, disk_persistent_paths) {
  struct row {
    const char* what;
    std::vector<std::string> paths;
    bool first_read_fails;
    const char* expect;  // null: no field
  };
  // The first row is out of alphabetical order on purpose: "c,a,b" shows that the paths are joined
  // as the library gives them. An empty list leaves the field out instead of storing an empty
  // text.
  const row rows[] = {
      {"three in library order", {"c", "a", "b"}, false, "c,a,b"},
      {"one", {"a"}, false, "a"},
      {"none", {}, false, nullptr},
      {"first read fails, then the paths are there", {"a", "b"}, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    os_->paths("disk", r.paths);
    // The last argument limits the failure to one call, so a second read would succeed. That makes
    // the last row prove that no second read takes place.
    if (r.first_read_fails) os_->fail("disk", "persistent_paths", vlx_make_error_code(5, 0), 1);
    auto d = disk();
    d->init();
    // A forced refresh is the strongest request for a new read, and the call count below still has
    // to be 1.
    d->update_data_cache(true);
    auto rec = d->get_cached_data();
    if (r.expect) {
      ASSERT_TRUE(rec->has_persistent_paths());
      EXPECT_EQ(*rec->get_persistent_paths(), r.expect);
    } else {
      EXPECT_FALSE(rec->has_persistent_paths());
    }
    // Asked once for the handle's life: after a failure, nothing again.
    EXPECT_EQ(d->has_persistent_paths(), r.expect != nullptr);
    EXPECT_EQ(os_->calls("disk", "persistent_paths"), 1u);
    handles_.clear();
    // All rows share the object "disk", so without this the next row would count this row's read
    // as well.
    os_->clear_log();
  }
}

// -- cluster -------------------------------------------------------------------

TEST_F(os_storage_hnd_test, cluster_first_refresh_reads_without_clearing_the_cache) {
  os_->field_text("cluster", "cluster_name", "c-one");
  os_->field_text("cluster", "ip_address", "10.0.0.1");
  auto c = cluster();
  c->init();
  auto r = c->get_cached_data();
  EXPECT_EQ(*r->get_cluster_name(), "c-one");
  EXPECT_EQ(*r->get_ip_address(), "10.0.0.1");
  EXPECT_EQ(*r->get_uuid(), "10.0.0.1");
  EXPECT_EQ(r->get_mobj_type(), managed_object_type::CLUSTER);
  EXPECT_EQ(os_->calls("cluster", "cluster_name"), 1u);
  // Nothing can be stale in the library before the first read, so init() skips the clear that
  // later refreshes begin with.
  EXPECT_EQ(os_->calls("cluster", "clear_cache"), 0u);
  void* other = os_->make_handle("other");
  EXPECT_EQ(c->compare_cluster_handle(other), 0);
  // This handle was made by the test and given to no object, so the test has to destroy it itself.
  os_->destroy(&other, nullptr);
}

TEST_F(os_storage_hnd_test, cluster_cache_is_cleared_every_refresh_and_the_group_read_on_its_interval) {
  os_->field_text("cluster", "cluster_name", "c-one");
  os_->field_text("cluster", "ip_address", "10.0.0.1");
  auto c = cluster();
  c->init();
  watch(*c);
  os_->field_text("cluster", "cluster_name", "c-two");
  struct step {
    const char* what;
    int advance;
    bool force;
    bool reads;
    const char* name;
  };
  // The forced read at 10 s restarts the interval. The third step is 3609 s after init() but only
  // 3599 s after that read, so it reads nothing; one second later the group is due.
  const step steps[] = {
      {"unforced 10 s later: cache cleared, nothing read", 10, false, false, "c-one"},
      {"forced: read at once", 0, true, true, "c-two"},
      {"3599 s after the forced read", 3599, false, false, "c-two"},
      {"3600 s after it", 1, false, true, "c-two"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    os_->clear_log();
    advance_s(s.advance);
    c->update_data_cache(s.force);
    // One clear per refresh, also when the group is not due and nothing is read after it.
    EXPECT_EQ(os_->calls("cluster", "clear_cache"), 1u);
    EXPECT_EQ(os_->calls("cluster", "has_cluster_name"), s.reads ? 1u : 0u);
    EXPECT_EQ(os_->calls("cluster", "has_ip_address"), s.reads ? 1u : 0u);
    EXPECT_EQ(*c->get_cached_data()->get_cluster_name(), s.name);
  }
  auto changes = take_changes();
  // The two reads in the loop yield one change: the forced one finds "c-two", and the last one
  // finds the same name again.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].changed, std::vector<std::uint16_t>{oa::cluster_cluster_name.key});
}

TEST_F(os_storage_hnd_test, cluster_losing_its_name_is_removed_at_the_next_due_read) {
  os_->field_text("cluster", "cluster_name", "c-one");
  os_->field_text("cluster", "ip_address", "10.0.0.1");
  auto c = cluster();
  c->init();
  watch(*c);
  os_->remove_field("cluster", "cluster_name");
  // After 60 s the name is already gone from the library, but the record keeps it, since an
  // unforced refresh does not look at a group that is not due.
  advance_s(60);
  c->update_data_cache(false);
  EXPECT_TRUE(c->get_cached_data()->has_cluster_name()) << "not due yet";
  advance_s(3600);
  c->update_data_cache(false);
  EXPECT_FALSE(c->get_cached_data()->has_cluster_name());
  EXPECT_TRUE(c->get_cached_data()->has_ip_address());
  auto changes = take_changes();
  ASSERT_EQ(changes.size(), 1u);
  // A vanished field is listed under removed, and the address, still present, is not mentioned.
  EXPECT_EQ(changes[0].removed, std::vector<std::uint16_t>{oa::cluster_cluster_name.key});
}

TEST_F(os_storage_hnd_test, a_null_text_while_present_counts_as_absent) {
  os_->field_text("cluster", "cluster_name", "c-one");
  os_->field_text("cluster", "ip_address", "10.0.0.1");
  os_->field_text("disk", "model", "m-1");
  // The library still says the field is present but hands out a null text. The handle has to check
  // the text as well as the presence answer.
  os_->set_text_null("disk", "model");
  auto d = disk();
  d->init();
  EXPECT_FALSE(d->get_cached_data()->has_model()) << "a static field";
  auto c = cluster();
  c->init();
  watch(*c);
  // The cluster first had a real name, so here the null text takes a field out of an existing
  // record and must be signalled as a removal. The disk's model was null from the start and simply
  // never appeared.
  os_->set_text_null("cluster", "cluster_name");
  c->update_data_cache(true);
  EXPECT_FALSE(c->get_cached_data()->has_cluster_name()) << "a group field";
  auto changes = take_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].removed, std::vector<std::uint16_t>{oa::cluster_cluster_name.key});
}

// -- intervals -----------------------------------------------------------------

// Every timed group of these handles: its key, its default of 3600 s, a
// configured value, and the key read once per process.
TEST_F(os_storage_hnd_test, interval_keys_and_defaults) {
  struct kind {
    const char* key;
    const char* object;
    const char* entry;  // a getter of the group
    // Builds a handle of this kind with the given settings, so one loop can run the same checks on
    // all four kinds.
    std::function<boost::shared_ptr<vlx::hnd_base>(std::map<std::string, int>)> make;
  };
  script_pool();
  script_volume();
  os_->field_text("cluster", "cluster_name", "c");
  os_->field_number("fs", "used_bytes", 5);
  // The lambdas capture by reference and run only inside this test, while the fixture they call
  // into is alive.
  const kind kinds[] = {
      {"cluster:cluster_info", "cluster", "has_cluster_name",
       [&](std::map<std::string, int> iv) { return cluster(iv); }},
      {"file_system:file_system_all", "fs", "has_used_bytes",
       [&](std::map<std::string, int> iv) { return file_system(iv); }},
      {"pool:pool_dynamic", "pool", "has_size_bytes",
       [&](std::map<std::string, int> iv) { return pool(iv); }},
      {"pool_volume:pool_volume_dynamic", "pv", "has_size_bytes",
       [&](std::map<std::string, int> iv) { return volume(iv); }},
  };
  struct row {
    const char* what;
    bool configured;
    int value;
    int before;  // an unforced refresh this long after the first does not read
    int at;      // one this long after it does
  };
  // The value -1 marks a row with no moment before the group is due: at interval 0 even a refresh
  // with no time passed reads.
  const row rows[] = {
      {"default", false, 0, 3599, 3600},
      {"configured 60", true, 60, 59, 60},
      {"configured 0: every refresh", true, 0, -1, 0},
  };
  for (const kind& k : kinds) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(k.key) + ": " + r.what);
      // An interval, once read, holds for the whole process. Without the reset, each later row of
      // a kind would still run with the first row's value.
      vlx::handle_intervals::reset_for_tests();
      std::map<std::string, int> iv;
      if (r.configured) iv[k.key] = r.value;
      auto h = k.make(iv);
      h->init();
      // A second handle with another setting uses the value read first.
      auto second = k.make({{k.key, 7}});
      // The second handle asks for 7 s. If that took over, the refresh of h after 59 s in the 60 s
      // row, or after 3599 s in the default row, would read, and the zero count below would fail.
      second->init();
      if (r.before >= 0) {
        advance_s(r.before);
        os_->clear_log();
        h->update_data_cache(false);
        EXPECT_EQ(os_->calls(k.object, k.entry), 0u);
        // Moves on by the rest only: in the 60 s row 59 s have passed, so this adds 1.
        advance_s(r.at - r.before);
      }
      os_->clear_log();
      h->update_data_cache(false);
      // Exactly one call, because only h is refreshed after the log was cleared; the second handle
      // is left alone.
      EXPECT_EQ(os_->calls(k.object, k.entry), 1u);
      handles_.clear();
    }
  }
}

TEST_F(os_storage_hnd_test, an_interval_is_read_from_the_settings_once_per_process) {
  // These settings remember each key they are asked for, which lets the test count lookups instead
  // of inferring them from timing.
  auto settings = boost::make_shared<handle_test::interval_settings>(
      std::map<std::string, int>{{"pool:pool_dynamic", 60}});
  script_pool();
  // Both handles share one settings object and one library object and differ only in uuid, so a
  // lookup per handle would show up as a count of 2.
  auto a = keep(boost::make_shared<vlx::mzl_pool_hnd>(os_, helper_, text("a"),
                                                      os_->make_handle("pool"), settings));
  auto b = keep(boost::make_shared<vlx::mzl_pool_hnd>(os_, helper_, text("b"),
                                                      os_->make_handle("pool"), settings));
  a->init();
  b->init();
  // At 60 s both handles are due under the configured value, so the count below also covers
  // refreshes that really read the group.
  advance_s(60);
  a->update_data_cache(false);
  b->update_data_cache(false);
  const auto asked = settings->asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "pool:pool_dynamic"), 1);
}

// -- extent --------------------------------------------------------------------

TEST_F(os_storage_hnd_test, extent_relations_set_before_init_and_changed_later) {
  os_->field_text("ext", "device_name", "sdb1");
  os_->field_number("ext", "storage_allocated_from", 2);
  os_->field_number("ext", "size_bytes", 4096);
  auto e = keep(boost::make_shared<vlx::extent_hnd>(os_, text("ext-uid"), os_->make_handle("ext")));
  // The relations come from outside the handle and are not library fields. Set before init(), they
  // are already part of the first record. The null argument means the caller wants no error
  // details.
  e->set_allocated_from_obj(text("raid-1"), nullptr);
  e->set_allocated_from_obj_type(managed_object_type::RAID, nullptr);
  // Unlike in most tests here, watching starts before init(), because the point is that the first
  // record signals no change.
  watch(*e);
  e->init();
  EXPECT_TRUE(take_changes().empty()) << "the first record signals nothing";
  auto r = e->get_cached_data();
  EXPECT_EQ(*r->get_allocated_from_obj(), "raid-1");
  EXPECT_EQ(r->get_allocated_from_obj_type(), managed_object_type::RAID);
  EXPECT_FALSE(r->has_used_by_obj()) << "used by nothing";
  EXPECT_FALSE(r->has_used_by_obj_type());
  EXPECT_EQ(*r->get_device_name(), "sdb1");
  EXPECT_EQ(static_cast<int>(r->get_storage_allocated_from()), 2);
  EXPECT_FALSE(r->has_persistent_paths()) << "no paths: no field";

  e->set_allocated_from_obj(text("raid-2"), nullptr);
  // No time has passed and nothing is forced, yet the new value reaches the record: held fields
  // are taken over in every refresh. The type was not touched, so only the object key is listed as
  // changed.
  e->update_data_cache(false);
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].changed, std::vector<std::uint16_t>{oa::extent_allocated_from_obj.key});
  // Pins the key's number itself, so that a change of the numbering is noticed even if the
  // constant moves with it.
  EXPECT_EQ(c[0].changed.front(), 1020);
  EXPECT_EQ(*e->get_cached_data()->get_allocated_from_obj(), "raid-2");
  EXPECT_EQ(os_->calls("ext", "has_device_name"), 1u) << "static fields are read once";
}

TEST_F(os_storage_hnd_test, extent_allocation_questions) {
  struct row {
    const char* what;
    bool has_type;
    managed_object_type::enumeration type;
    bool has_obj;
    bool disk, raid;
    const char* raid_uuid;  // null: none
  };
  // The type decides both answers and the object only supplies the uuid. In the last row an object
  // is set without a type, so all three questions are answered with no; the RAID value there is
  // filler and is not passed on.
  const row rows[] = {
      {"a slice of a disk", true, managed_object_type::DISK, true, true, false, nullptr},
      {"a slice of a RAID set", true, managed_object_type::RAID, true, false, true, "obj-1"},
      {"of a RAID set whose uuid is unknown", true, managed_object_type::RAID, false, false, true,
       nullptr},
      {"nothing known", false, managed_object_type::RAID, true, false, false, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // There is no init() here: the questions are answered from the held values and need no record.
    // The handle lives for one row, and its library handle goes with it.
    vlx::extent_hnd e(os_, text("x"), os_->make_handle("ext"));
    if (r.has_type) e.set_allocated_from_obj_type(r.type, nullptr);
    if (r.has_obj) e.set_allocated_from_obj(text("obj-1"), nullptr);
    EXPECT_EQ(e.is_allocated_from_disk(), r.disk);
    EXPECT_EQ(e.is_allocated_from_raid(), r.raid);
    auto u = e.get_allocated_from_raid_uuid();
    if (r.raid_uuid) {
      ASSERT_TRUE(u);
      EXPECT_EQ(*u, r.raid_uuid);
    } else {
      EXPECT_FALSE(u);
    }
  }
}

// -- file system ---------------------------------------------------------------

TEST_F(os_storage_hnd_test, file_system_within_its_interval_clears_the_cache_and_reads_nothing) {
  os_->field_number("fs", "file_system_flags", 3);
  os_->field_text("fs", "file_system_label", "data");
  // The library value is 4294967300; cut to its low 32 bits it is 4, which is what the record must
  // show.
  os_->field_number("fs", "file_system_type", (1ull << 32) | 4);
  os_->field_number("fs", "used_bytes", 1000);
  os_->mount_points("fs", {"/mnt/a", "/srv"});
  auto f = file_system();
  f->init();
  auto first = f->get_cached_data();
  EXPECT_EQ(*first->get_mount_points(), "/mnt/a,/srv");
  EXPECT_EQ(static_cast<std::uint64_t>(first->get_file_system_type()), 4u) << "the low 32 bits";
  EXPECT_EQ(*first->get_file_system_label(), "data");
  EXPECT_EQ(*first->get_uuid(), "28pv-1");
  watch(*f);
  os_->clear_log();
  os_->field_number("fs", "used_bytes", 2000);
  // Ten seconds are far from the 3600 s default, so the new used_bytes must stay unseen and the
  // record must equal the first one field by field.
  advance_s(10);
  f->update_data_cache(false);
  EXPECT_EQ(os_->calls("fs", "clear_cache"), 1u);
  // The size of the whole log is checked and not just single getters, so an unexpected read of any
  // field would fail here.
  EXPECT_EQ(os_->log().size(), 1u) << "nothing but the cache clear";
  EXPECT_TRUE(same_record(*first, *f->get_cached_data()));
  EXPECT_TRUE(take_changes().empty());

  // The mount points were read once: a forced refresh keeps them.
  os_->mount_points("fs", {"/elsewhere"});
  f->update_data_cache(true);
  EXPECT_EQ(*f->get_cached_data()->get_mount_points(), "/mnt/a,/srv");
  // The same forced refresh does read used_bytes, so the old mount points above are not due to a
  // refresh that did nothing.
  EXPECT_EQ(f->get_cached_data()->get_used_bytes(), 2000u);
  // The log was cleared after init(), so zero calls means that the mount points were not asked for
  // again.
  EXPECT_EQ(os_->calls("fs", "file_system_mount_points"), 0u);
  void* other = os_->make_handle("fs-2");
  EXPECT_EQ(f->compare_file_system_handle(other), 0);
  os_->destroy(&other, nullptr);
}

TEST_F(os_storage_hnd_test, file_system_label_read_again_or_gone) {
  os_->field_text("fs", "file_system_label", "data");
  auto f = file_system();
  f->init();
  watch(*f);
  // Scripting the label anew with equal text checks that changes are found by comparing the text
  // itself.
  os_->field_text("fs", "file_system_label", "data");
  f->update_data_cache(true);
  EXPECT_TRUE(take_changes().empty()) << "the same text is no change";
  os_->remove_field("fs", "file_system_label");
  // The forced refresh above read the group, so the interval counts from there and this unforced
  // one is due exactly.
  advance_s(3600);
  f->update_data_cache(false);
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{oa::file_system_file_system_label.key});
  EXPECT_FALSE(f->get_cached_data()->has_mount_points()) << "no mount points: no field";
}

// -- RAID ----------------------------------------------------------------------

TEST_F(os_storage_hnd_test, raid_current_errors_and_warnings_are_held) {
  os_->field_text("raid", "device_name", "md0");
  // As with the file system type, only the low 32 bits count: the 7 in the upper half must not
  // reach the record, and the 2 must.
  os_->field_number("raid", "raid_status", (7ull << 32) | 2);
  os_->paths("raid", {"/dev/md/a"});
  auto h = keep(boost::make_shared<vlx::mzl_raid_hnd>(os_, text("raid-uid"), os_->make_handle("raid")));
  // Errors and warnings are held values that the library does not supply. Set before init(), they
  // appear in the first record.
  h->set_raid_current_errors(1, nullptr);
  h->set_raid_current_warnings(2, nullptr);
  h->init();
  auto r = h->get_cached_data();
  EXPECT_EQ(r->get_raid_current_errors(), 1u);
  EXPECT_EQ(r->get_raid_current_warnings(), 2u);
  EXPECT_EQ(static_cast<std::uint64_t>(r->get_raid_status()), 2u);
  EXPECT_EQ(*r->get_persistent_paths(), "/dev/md/a");
  watch(*h);

  vlx_error_t err{};
  // Starts from a non-zero code, so the check below shows that success writes 0 and does not
  // merely leave the structure alone.
  err.code = 9;
  EXPECT_EQ(h->set_raid_current_errors(1, &err), 0u);
  EXPECT_EQ(err.code, 0u);
  h->update_data_cache(false);
  EXPECT_TRUE(take_changes().empty()) << "the same errors again";

  // Clearing changes the held value and not the cached record, which stays as it is until a
  // refresh builds the next one.
  h->clear_raid_current_warnings();
  EXPECT_TRUE(h->get_cached_data()->has_raid_current_warnings()) << "until the next refresh";
  h->update_data_cache(false);
  EXPECT_FALSE(h->get_cached_data()->has_raid_current_warnings());
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{oa::raid_raid_current_warnings.key});
  EXPECT_TRUE(c[0].changed.empty());

  // Zero is a value and not an absence: going from 1 to 0 is reported under changed, while the
  // cleared warnings above were reported under removed.
  h->set_raid_current_errors(0, nullptr);
  h->update_data_cache(false);
  c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].changed, std::vector<std::uint16_t>{oa::raid_raid_current_errors.key});
  // Four refreshes have run by now, counting init(), and the device name was asked for once.
  EXPECT_EQ(os_->calls("raid", "has_device_name"), 1u) << "static fields are read once";
}

// -- pool ----------------------------------------------------------------------

TEST_F(os_storage_hnd_test, pool_master_flag_and_replication_uuid_from_the_host) {
  struct row {
    const char* what;
    bool host;
    const char* cluster;  // null: none
    int master;           // -1: no flag
    int is_master;
    const char* replication;
  };
  // The replication uuid is the cluster name followed by the device name: "c1" and "vg0" give
  // "c1vg0", and without a cluster "vg0" stays alone. A host in no cluster counts as master, while
  // an unknown host does not, although both give the same uuid.
  const row rows[] = {
      {"host in no cluster", true, nullptr, -1, 1, "vg0"},
      {"host in cluster c1, its master", true, "c1", 1, 1, "c1vg0"},
      {"host in cluster c1, not its master", true, "c1", 0, 0, "c1vg0"},
      {"host not known yet", false, nullptr, -1, 0, "vg0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removes the host left by the previous row. Without it the last row, which sets no host,
    // would still see cluster c1.
    host_unknown();
    if (r.host) host_known(r.cluster, r.master);
    script_pool();
    auto p = pool();
    p->init();
    auto rec = p->get_cached_data();
    ASSERT_TRUE(rec->has_is_master());
    EXPECT_EQ(rec->get_is_master(), r.is_master);
    ASSERT_TRUE(rec->has_replication_uuid());
    EXPECT_EQ(*rec->get_replication_uuid(), r.replication);
    EXPECT_EQ(*rec->get_uuid(), "pool-uid");
    EXPECT_EQ(rec->get_physical_extent_size_bytes(), 4096u);
    // Never set by anyone: never in a record.
    EXPECT_FALSE(rec->has_pool_id());
    EXPECT_FALSE(rec->has_profile_name());
    EXPECT_FALSE(rec->has_pool_current_errors());
    handles_.clear();
  }
}

TEST_F(os_storage_hnd_test, pool_replication_uuid_follows_only_refreshes_that_read_the_name) {
  host_known("c1", 1);
  // Gives the pool one field of the timed group but no device name, so the group is read at init()
  // and the uuid still cannot be formed.
  os_->field_number("pool", "size_bytes", 1);
  auto p = pool();
  p->init();
  EXPECT_FALSE(p->get_cached_data()->has_replication_uuid()) << "no device name yet";
  os_->field_text("pool", "device_name", "vg0");
  p->update_data_cache(false);
  EXPECT_FALSE(p->get_cached_data()->has_replication_uuid()) << "pool_dynamic not due";
  // The group was last read at init(), so at 3600 s it is due and the name and the uuid arrive in
  // the same record.
  advance_s(3600);
  p->update_data_cache(false);
  EXPECT_EQ(*p->get_cached_data()->get_replication_uuid(), "c1vg0") << "in the refresh that reads it";
  // The host moves to another cluster: the uuid stays until the group is
  // read again, then the name and the new cluster show together.
  host_known("c2", 1);
  advance_s(100);
  p->update_data_cache(false);
  EXPECT_EQ(*p->get_cached_data()->get_replication_uuid(), "c1vg0");
  // Together with the 100 s above this makes 3600 s since the last read. Only then does the name
  // of the host's new cluster enter the uuid.
  advance_s(3500);
  p->update_data_cache(false);
  EXPECT_EQ(*p->get_cached_data()->get_replication_uuid(), "c2vg0");
  host_known("c3", 0);
  p->update_data_cache(true);
  EXPECT_EQ(*p->get_cached_data()->get_replication_uuid(), "c3vg0") << "a forced refresh reads it";
  EXPECT_EQ(p->get_cached_data()->get_is_master(), 0);
}

TEST_F(os_storage_hnd_test, pool_size_no_longer_reported_is_removed_when_the_group_is_read) {
  script_pool();
  // With a 60 s interval, the refresh at 59 s must keep the old size and the one at 60 s must drop
  // it.
  auto p = pool({{"pool:pool_dynamic", 60}});
  p->init();
  watch(*p);
  os_->remove_field("pool", "size_bytes");
  advance_s(59);
  p->update_data_cache(false);
  EXPECT_TRUE(p->get_cached_data()->has_size_bytes());
  EXPECT_TRUE(take_changes().empty());
  advance_s(1);
  p->update_data_cache(false);
  EXPECT_FALSE(p->get_cached_data()->has_size_bytes());
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  // The other fields of the group were read again with equal values, so the size is the single
  // entry in the change.
  EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{oa::pool_size_bytes.key});
}

TEST_F(os_storage_hnd_test, pool_cluster_consistent_is_settable) {
  script_pool();
  auto p = pool();
  p->init();
  watch(*p);

  auto request = boost::make_shared<vlx::pool_priv>();
  // A request is a record with just the wanted fields set. The handle picks out those it lets
  // callers set and leaves the rest of the request unused.
  request->set_pool_cluster_consistent(1);
  request->set_size_bytes(5);  // not settable: ignored
  vlx_error_t err{};
  EXPECT_EQ(p->modify_object(request, err), 0u);
  ASSERT_TRUE(p->get_cached_data()->has_pool_cluster_consistent()) << "the request refreshes";
  EXPECT_EQ(p->get_cached_data()->get_pool_cluster_consistent(), 1);
  // Still the library's 409600 and not the 5 from the request.
  EXPECT_EQ(p->get_cached_data()->get_size_bytes(), 409600u);
  // 4000 s are past the interval, so the timed group is read again. The flag is not a library
  // field and has to survive that read.
  advance_s(4000);
  p->update_data_cache(false);
  EXPECT_EQ(p->get_cached_data()->get_pool_cluster_consistent(), 1);

  // A request without the field also succeeds (and refreshes).
  os_->clear_log();
  EXPECT_EQ(p->modify_object(boost::make_shared<vlx::pool_priv>(), err), 0u);
  // No time has passed since the refresh above read the group, so this one read shows that the
  // refresh after a request does not wait for the interval.
  EXPECT_EQ(os_->calls("pool", "has_size_bytes"), 1u);

  auto before = p->get_cached_data();
  // A record of another type is refused with an error code, before anything is set or refreshed.
  EXPECT_EQ(p->modify_object(boost::make_shared<vlx::disk_priv>(), err),
            vlx_make_error_code(11, 0));
  // Compares the pointers and not the contents: the refused request must not even have produced an
  // equal new record.
  EXPECT_EQ(p->get_cached_data(), before);
  auto errors = logged(log4cxx::Level::ERROR_INT);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Unable to cast mobj_bucket to a pool_priv"),
            errors.end());

  // Throws away the changes signalled so far, so that the list below holds the removal alone.
  take_changes();
  p->clear_pool_cluster_consistent();
  p->update_data_cache(false);
  EXPECT_FALSE(p->get_cached_data()->has_pool_cluster_consistent());
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{oa::pool_pool_cluster_consistent.key});

  // A held field nobody sets in this system shows once set, group due or not.
  p->set_profile_name(text("gold"), nullptr);
  p->update_data_cache(false);
  EXPECT_EQ(*p->get_cached_data()->get_profile_name(), "gold");
}

// -- pool volume ---------------------------------------------------------------

TEST_F(os_storage_hnd_test, pool_volume_hidden_from_the_user_by_its_device_name) {
  struct row {
    const char* what;
    const char* name;  // null: none
    int hidden;
  };
  // Only a leading underscore hides a volume: "_x" gives 1 and "x" gives 0. Without a name the
  // flag is still present, with value 0.
  const row rows[] = {{"name begins with _", "_x", 1}, {"other name", "x", 0}, {"no name", nullptr, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    script_volume();
    if (r.name) {
      os_->field_text("pv", "device_name", r.name);
    } else {
      // script_volume() has just set the name "lv0", so the row without a name must take the field
      // away again.
      os_->remove_field("pv", "device_name");
    }
    auto v = volume();
    v->init();
    ASSERT_TRUE(v->get_cached_data()->has_hidden_from_ui());
    EXPECT_EQ(v->get_cached_data()->get_hidden_from_ui(), r.hidden);
    handles_.clear();
  }
}

TEST_F(os_storage_hnd_test, pool_volume_hidden_flag_follows_the_name_only_when_the_group_is_read) {
  script_volume();
  os_->field_text("pv", "device_name", "_x");
  auto v = volume();
  v->init();
  EXPECT_EQ(v->get_cached_data()->get_hidden_from_ui(), 1);
  os_->field_text("pv", "device_name", "x");
  advance_s(3599);
  v->update_data_cache(false);
  EXPECT_EQ(v->get_cached_data()->get_hidden_from_ui(), 1);
  // Flag and name have to agree inside one record. One second before the group is due both still
  // show the old state, although the library already reports "x".
  EXPECT_EQ(*v->get_cached_data()->get_device_name(), "_x");
  advance_s(1);
  v->update_data_cache(false);
  // At 3600 s the name is read again and the flag is worked out anew from it in the same refresh.
  EXPECT_EQ(v->get_cached_data()->get_hidden_from_ui(), 0);
  EXPECT_EQ(*v->get_cached_data()->get_device_name(), "x");
}

TEST_F(os_storage_hnd_test, pool_volume_parents_set_after_the_first_refresh_reach_the_next_record) {
  // A known host in no cluster makes the volume master, which is the 1 checked after init().
  host_known(nullptr, -1);
  script_volume();
  auto v = volume();
  v->init();
  EXPECT_FALSE(v->get_cached_data()->has_parent_pool());
  EXPECT_EQ(v->get_cached_data()->get_is_master(), 1);
  watch(*v);
  v->set_parent_pool(text("pool-uid"));
  v->set_parent_file_system(text("fs-1"));
  // An unforced refresh with no time passed is enough, since the parents are held values and do
  // not wait for the timed group.
  v->update_data_cache(false);
  auto r = v->get_cached_data();
  ASSERT_TRUE(r->has_parent_pool());
  EXPECT_EQ(*r->get_parent_pool(), "pool-uid");
  EXPECT_EQ(*r->get_parent_file_system(), "fs-1");
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  std::vector<std::uint16_t> want{oa::pool_volume_parent_file_system.key,
                                  oa::pool_volume_parent_pool.key};
  // The expected keys are sorted because the change lists its keys in ascending order, whatever
  // order the parents were set in.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(c[0].changed, want);

  auto request = boost::make_shared<vlx::pool_volume_priv>();
  // Pool volumes accept a request for their own consistency flag just as pools do, and the record
  // shows it right after the call.
  request->set_pool_volume_cluster_consistent(1);
  vlx_error_t err{};
  EXPECT_EQ(v->modify_object(request, err), 0u);
  EXPECT_EQ(v->get_cached_data()->get_pool_volume_cluster_consistent(), 1);
}

// -- library handles -------------------------------------------------------------

TEST_F(os_storage_hnd_test, every_library_handle_is_destroyed_once_and_failures_are_logged) {
  struct row {
    const char* type;
    std::function<boost::shared_ptr<vlx::hnd_base>(void*)> make;
  };
  // Each factory takes a raw library handle, which then belongs to the new object. They bypass
  // keep(), because a second reference would put off the destruction this test waits for.
  const row rows[] = {
      {"disk", [&](void* h) { return boost::make_shared<vlx::disk_hnd>(os_, text("u"), h); }},
      {"cluster",
       [&](void* h) { return boost::make_shared<vlx::cluster_hnd>(os_, text("u"), h, intervals()); }},
      {"extent", [&](void* h) { return boost::make_shared<vlx::extent_hnd>(os_, text("u"), h); }},
      {"file_system",
       [&](void* h) { return boost::make_shared<vlx::file_system_hnd>(os_, text("u"), h, intervals()); }},
      {"raid", [&](void* h) { return boost::make_shared<vlx::mzl_raid_hnd>(os_, text("u"), h); }},
      {"pool",
       [&](void* h) {
         return boost::make_shared<vlx::mzl_pool_hnd>(os_, helper_, text("u"), h, intervals());
       }},
      {"pool_volume",
       [&](void* h) {
         return boost::make_shared<vlx::mzl_pool_volume_hnd>(os_, helper_, text("u"), h, intervals());
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    const std::string ok = std::string(r.type) + "-ok";
    const std::string bad = std::string(r.type) + "-bad";
    // Only the second object's destroy call fails, so the two handles of a type differ in nothing
    // but that result.
    os_->fail(bad, "destroy", vlx_make_error_code(3, 0));
    auto good = r.make(os_->make_handle(ok));
    auto failing = r.make(os_->make_handle(bad));
    good->init();
    failing->init();
    // These are the last references, so each reset runs the destructor and with it the destroy
    // call.
    good.reset();
    failing.reset();
    EXPECT_EQ(os_->calls(ok, "destroy"), 1u);
    // A failed destroy is not tried again: there is one call and one error line for it.
    EXPECT_EQ(os_->calls(bad, "destroy"), 1u);
    const std::string line =
        "Failed to destroy handle (type: " + std::string(r.type) + ", sdk: mzl_os).";
    auto errors = logged(log4cxx::Level::ERROR_INT);
    // Whole lines are compared, so the "pool" row does not match a "pool_volume" message. The
    // handle destroyed without failure must add no such line, or the count would be 2.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1);
  }
  EXPECT_EQ(os_->live_handles(), 0u);
}

TEST_F(os_storage_hnd_test, compare_asks_the_library_with_the_other_handle_first) {
  auto d = disk("disk");
  // A second handle on the same scripted object differs as a pointer but must compare equal, so
  // the answer has to come from the library and not from comparing pointers.
  void* same = os_->make_handle("disk");
  void* other = os_->make_handle("disk-2");
  EXPECT_EQ(d->compare_disk_handle(same), 0);
  EXPECT_NE(d->compare_disk_handle(other), 0);
  auto pairs = os_->comparisons();
  ASSERT_EQ(pairs.size(), 2u);
  // The argument of the call goes first and the object's own handle second. Swapping them would
  // keep the equality results here but fail these two checks.
  EXPECT_EQ(pairs[0].first, same);
  EXPECT_EQ(pairs[0].second, d->get_backing_handle());
  EXPECT_FALSE(d->rescan_required());
  // Both handles were made for the comparison and belong to no object, so they are destroyed by
  // hand.
  for (void* h : {same, other}) os_->destroy(&h, nullptr);
}

TEST_F(os_storage_hnd_test, a_failing_cache_clear_is_logged_and_the_refresh_goes_on) {
  os_->field_text("cluster", "cluster_name", "c-one");
  auto c = cluster();
  c->init();
  // Set after init(), which does not clear the cache, so the failure hits the first refresh that
  // does.
  os_->fail("cluster", "clear_cache", vlx_make_error_code(4, 0));
  os_->field_text("cluster", "cluster_name", "c-two");
  c->update_data_cache(true);
  // The new name arrives although the clear failed: the failure costs an error line and does not
  // stop the read that follows.
  EXPECT_EQ(*c->get_cached_data()->get_cluster_name(), "c-two");
  const std::string line = "Failed to clear cache for handle uuid 10.0.0.1.  Data will be inaccurate.";
  auto errors = logged(log4cxx::Level::ERROR_INT);
  EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end());
}

}  // namespace
