// The storage C functions on this host, where the operating-system layer
// finds no storage object: iterations end at once, path tests are false,
// creators give 15 without a handle, and the file-system settings 15. The
// few handles a case needs in a cursor or as a parent come from a fake
// platform factory installed only while they are made.
#include <climits>

#include "mzl/handles/mzl_os_storage.h"
#include "os_fakes.h"

namespace mzl_test {
namespace {

class this_host : public platform_fixture {
 protected:
  void SetUp() override {
    platform_fixture::SetUp();
    // The base setup leaves the fake factory in effect; removing it here makes each test start on
    // the platform layer of the running system.
    mzl::set_platform_factory(nullptr);
  }
  // A handle made through `make` while the fake factory is installed.
  template <class Make>
  mzl_handle_t fake_made(Make make) {
    // The factory is in effect only for the duration of make. The handle made keeps working
    // afterwards because it has its own platform object.
    mzl::set_platform_factory(&factory);
    mzl_handle_t h = nullptr;
    vlx_error_t err{};
    make(&h, &err);
    mzl::set_platform_factory(nullptr);
    // A failed make is reported but does not stop the test, so the caller may get a null handle
    // back.
    EXPECT_NE(h, nullptr) << err.message;
    return h;
  }
  mzl_handle_t fake_disk_handle(const char *uid) {
    fake_disk d;
    d.persistent_uid = uid ? uid : "";
    // With a null uid the field is not provided at all, which is different from a provided empty
    // text. The comparison test relies on this.
    if (uid) d.provides = {mzl::disk_handle_platform::PERSISTENT_UID};
    factory.disks.objects = {d};
    // The step starts from a null cursor with the free flag off, so it hands out the first and
    // only disk of the list just set.
    return fake_made([](mzl_handle_t *h, vlx_error_t *e) { mzl_disk_iterate(h, 0, e); });
  }
};

TEST_F(this_host, every_iteration_ends_at_its_first_step) {
  mzl_handle_t pool = nullptr, raid = nullptr, disk = nullptr;
  factory.pools.objects = {fake_pool{}};
  factory.raids.objects = {fake_raid{}};
  pool = fake_made([](mzl_handle_t *h, vlx_error_t *e) { mzl_pool_iterate(h, 0, e); });
  raid = fake_made([](mzl_handle_t *h, vlx_error_t *e) { mzl_raid_iterate(h, 0, e); });
  disk = fake_disk_handle(nullptr);
  struct row {
    const char *name;
    uint8_t (*step)(mzl_handle_t parent, mzl_handle_t *cursor, vlx_error_t *err);
    mzl_handle_t parent;
  };
  // The wrappers give all iterators one signature; the three without a parent ignore that
  // argument. The others need a real parent of the right kind, since a wrong one would end the
  // walk with 1 before the platform was asked.
  const row rows[] = {
      {"disks", [](mzl_handle_t, mzl_handle_t *c, vlx_error_t *e) { return mzl_disk_iterate(c, 1, e); }, nullptr},
      {"raids", [](mzl_handle_t, mzl_handle_t *c, vlx_error_t *e) { return mzl_raid_iterate(c, 1, e); }, nullptr},
      {"pools", [](mzl_handle_t, mzl_handle_t *c, vlx_error_t *e) { return mzl_pool_iterate(c, 1, e); }, nullptr},
      {"pool volumes",
       [](mzl_handle_t p, mzl_handle_t *c, vlx_error_t *e) { return mzl_pool_volume_iterate_from_pool(p, c, 1, e); },
       pool},
      {"extents of a pool",
       [](mzl_handle_t p, mzl_handle_t *c, vlx_error_t *e) { return mzl_extent_iterate_used_by_pool(p, c, 1, e); },
       pool},
      {"extents used by a raid",
       [](mzl_handle_t p, mzl_handle_t *c, vlx_error_t *e) { return mzl_extent_iterate_used_by_raid(p, c, 1, e); },
       raid},
      {"extents of a raid",
       [](mzl_handle_t p, mzl_handle_t *c, vlx_error_t *e) {
         return mzl_extent_iterate_allocated_from_raid(p, c, 1, e);
       },
       raid},
      {"extents of a disk",
       [](mzl_handle_t p, mzl_handle_t *c, vlx_error_t *e) {
         return mzl_extent_iterate_allocated_from_disk(p, c, 1, e);
       },
       disk},
  };
  for (const row &r : rows) {
    mzl_handle_t cursor = nullptr;
    // The record starts with a nonzero code, so the 0 below shows that a walk that finds nothing
    // ends by clearing the record and is not an error.
    vlx_error_t err = sentinel();
    EXPECT_FALSE(r.step(r.parent, &cursor, &err)) << r.name;
    EXPECT_EQ(cursor, nullptr) << r.name;
    EXPECT_EQ(err.code, 0) << r.name;
  }
  vlx_error_t err{};
  mzl_destroy(&pool, &err);
  mzl_destroy(&raid, &err);
  mzl_destroy(&disk, &err);
}

TEST_F(this_host, the_free_flag_destroys_the_cursors_handle_at_the_end) {
  int destroyed = 0;
  factory.disks.destroyed = &destroyed;
  mzl_handle_t cursor = fake_disk_handle(nullptr);
  vlx_error_t err{};
  // The cursor holds a disk from the fake factory, but the step runs on the real system, which has
  // no next disk. The walk ends at once and, with the flag on, takes the cursor's handle with it.
  EXPECT_FALSE(mzl_disk_iterate(&cursor, 1, &err));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(destroyed, 1);
  // Without the flag the handle stays the caller's.
  mzl_handle_t kept = fake_disk_handle(nullptr);
  // Two variables now hold the same handle. The step sets cursor to null, so kept is what remains
  // for destroying the handle afterwards.
  cursor = kept;
  EXPECT_FALSE(mzl_disk_iterate(&cursor, 0, &err));
  EXPECT_EQ(cursor, nullptr);
  // The count is still the 1 from the first walk; it becomes 2 when kept is destroyed by its
  // owner.
  EXPECT_EQ(destroyed, 1);
  mzl_destroy(&kept, &err);
  EXPECT_EQ(destroyed, 2);
}

TEST_F(this_host, a_cursor_of_another_kind_is_empty_and_left_alive) {
  mzl_handle_t host = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_host_create(&host, &err), 0u);
  mzl_handle_t cursor = host;
  // The free flag is on, yet the host handle must survive: a cursor of another kind is treated as
  // an empty one, so it is neither continued from nor destroyed.
  EXPECT_FALSE(mzl_pool_iterate(&cursor, 1, &err));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(err.code, 0);
  // Still a working host handle (a destroyed one would fail under ASan).
  EXPECT_EQ(mzl_driver_loaded(host, &err), 0);
  ASSERT_EQ(mzl_destroy(&host, &err), 0u);
}

TEST_F(this_host, a_parent_of_the_wrong_kind_gives_1) {
  factory.raids.objects = {fake_raid{}};
  mzl_handle_t raid = fake_made([](mzl_handle_t *h, vlx_error_t *e) { mzl_raid_iterate(h, 0, e); });
  mzl_handle_t cursor = nullptr;
  vlx_error_t err{};
  // A raid handle is valid as such but is no pool, and the parent check refuses it with 1. The
  // null parent further down gets the same code.
  EXPECT_FALSE(mzl_extent_iterate_used_by_pool(raid, &cursor, 1, &err));
  EXPECT_EQ(err.code, 1);
  EXPECT_STREQ(err.message, "Invalid handle.");
  EXPECT_FALSE(mzl_extent_iterate_allocated_from_disk(raid, &cursor, 1, &err));
  EXPECT_EQ(err.code, 1);
  EXPECT_FALSE(mzl_pool_volume_iterate_from_pool(nullptr, &cursor, 1, &err));
  EXPECT_EQ(err.code, 1);
  // None of the three refused calls touched the cursor.
  EXPECT_EQ(cursor, nullptr);
  mzl_destroy(&raid, &err);
}

TEST_F(this_host, creators_give_15_and_no_handle) {
  struct row {
    const char *name;
    vlx_error_code_t (*create)(mzl_handle_t *out, vlx_error_t *err);
  };
  const row rows[] = {
      {"disk", [](mzl_handle_t *o, vlx_error_t *e) { return mzl_disk_create_handle_by_path(o, e, "/dev/sda"); }},
      {"raid", [](mzl_handle_t *o, vlx_error_t *e) { return mzl_raid_create_handle_by_path(o, e, "/dev/md0"); }},
      {"pool", [](mzl_handle_t *o, vlx_error_t *e) { return mzl_pool_create_handle_by_path(o, e, "/dev/vg0"); }},
      {"pool volume",
       [](mzl_handle_t *o, vlx_error_t *e) { return mzl_pool_volume_create_handle_by_path(o, e, "/dev/vg0/lv0"); }},
      {"extent",
       [](mzl_handle_t *o, vlx_error_t *e) { return mzl_extent_create_handle_by_path(o, nullptr, e, "/dev/sda1"); }},
  };
  for (const row &r : rows) {
    int marker = 0;
    // The output starts out non-null to show that the creators by path set it to null when the
    // system has no such object.
    mzl_handle_t out = &marker;
    vlx_error_t err{};
    EXPECT_EQ(r.create(&out, &err), 15u) << r.name;
    EXPECT_EQ(out, nullptr) << r.name;
    EXPECT_STREQ(err.message, "Not supported on current OS.") << r.name;
  }
}

TEST_F(this_host, file_system_creators_check_their_source_then_give_15) {
  factory.volumes.objects = {fake_pool_volume{}};
  factory.pools.objects = {fake_pool{}};
  mzl_handle_t pool = fake_made([](mzl_handle_t *h, vlx_error_t *e) { mzl_pool_iterate(h, 0, e); });
  // Walking the volumes needs the pool as a parent, so the factory is installed by hand around
  // this one step and removed again before the creators are tried.
  mzl::set_platform_factory(&factory);
  mzl_handle_t volume = nullptr;
  vlx_error_t err{};
  ASSERT_TRUE(mzl_pool_volume_iterate_from_pool(pool, &volume, 0, &err));
  mzl::set_platform_factory(nullptr);
  int marker = 0;
  mzl_handle_t out = &marker;
  // The source's kind is checked before the system is asked. A volume is no extent and a pool is
  // no volume, so both give 1; the matching source passes the check and meets the 15 of this
  // system.
  EXPECT_EQ(mzl_file_system_create_handle_from_extent(volume, &out, &err), 1u);
  EXPECT_EQ(mzl_file_system_create_handle_from_pool_volume(pool, &out, &err), 1u);
  EXPECT_EQ(mzl_file_system_create_handle_from_pool_volume(volume, &out, &err), 15u);
  EXPECT_STREQ(err.message, "Not supported on current OS.");
  // Unlike the creators by path, these leave the output as it was, after the refused sources as
  // well as after the 15.
  EXPECT_EQ(out, &marker);
  // The handle is checked first: a volume is no file system, so the answer is 1 although both
  // outputs are null.
  EXPECT_EQ(mzl_file_system_mount_points(volume, nullptr, nullptr, &err), 1u);
  mzl_destroy(&volume, &err);
  mzl_destroy(&pool, &err);
}

TEST_F(this_host, path_tests_are_false_and_never_touch_the_record) {
  uint8_t (*const tests[])(const char *, vlx_error_t *) = {mzl_is_pool, mzl_is_raid, mzl_is_extent, mzl_is_disk,
                                                         mzl_is_pool_volume};
  for (auto test : tests) {
    // The cast gives the null entry the type of the literals; without it the braced list has no
    // common element type to deduce.
    for (const char *path : {"", "/", "/dev/sda", static_cast<const char *>(nullptr)}) {
      vlx_error_t err = sentinel();
      EXPECT_FALSE(test(path, &err)) << (path ? path : "(null)");
      EXPECT_EQ(err.code, 77);
      EXPECT_STREQ(err.message, "left alone");
      // The error record is optional for these tests, and the answer stays false without one.
      EXPECT_FALSE(test(path, nullptr));
    }
  }
}

TEST_F(this_host, comparison_by_persistent_uid) {
  mzl_handle_t none1 = fake_disk_handle(nullptr);
  mzl_handle_t none2 = fake_disk_handle(nullptr);
  mzl_handle_t a = fake_disk_handle("wwn-a");
  mzl_handle_t b = fake_disk_handle("wwn-b");
  // A left side without a uid gives -1 even when the right side has none either, so two such disks
  // do not compare as equal. Code that sorts or searches with this comparison must expect that.
  EXPECT_EQ(mzl_compare_disk(none1, none2), -1);
  EXPECT_EQ(mzl_compare_disk(none1, a), -1);
  EXPECT_EQ(mzl_compare_disk(a, none1), 1);
  EXPECT_EQ(mzl_compare_disk(a, a), 0);
  // Between two uids only the sign is fixed, so the checks do not ask for -1 or 1.
  EXPECT_LT(mzl_compare_disk(a, b), 0);
  EXPECT_GT(mzl_compare_disk(b, a), 0);
  // A null handle on the left gives the same answer as a disk without a uid.
  EXPECT_EQ(mzl_compare_disk(nullptr, a), -1);
  vlx_error_t err{};
  for (mzl_handle_t *h : {&none1, &none2, &a, &b}) mzl_destroy(h, &err);
}

TEST_F(this_host, recache_settings) {
  for (uint32_t seconds : {0u, 1u, 3600u, UINT_MAX}) {
    vlx_error_t err{};
    // File systems are refused for each interval, from 0 up to the largest value, while pools and
    // pool volumes accept the same numbers. The refusal therefore does not depend on the number.
    EXPECT_EQ(mzl_file_system_set_recache_interval_seconds(seconds, &err), 15u) << seconds;
    EXPECT_STREQ(err.message, "Not supported on current OS.");
    err = sentinel();
    EXPECT_EQ(mzl_pool_set_recache_interval_seconds(seconds, &err), 0u) << seconds;
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(mzl_pool_volume_set_recache_interval_seconds(seconds, &err), 0u) << seconds;
  }
  vlx_error_t err{};
  EXPECT_EQ(mzl_file_system_set_cache_file_enabled(1, &err), 15u);
  EXPECT_EQ(mzl_file_system_set_immediate_recache(&err), 15u);
  EXPECT_EQ(mzl_pool_set_cache_file_enabled(1, &err), 0u);
  EXPECT_EQ(mzl_pool_set_immediate_recache(&err), 0u);
  EXPECT_EQ(mzl_pool_volume_set_cache_file_enabled(0, &err), 0u);
  EXPECT_EQ(mzl_pool_volume_set_immediate_recache(&err), 0u);
}

TEST_F(this_host, after_fini_the_next_iteration_builds_the_tables_again) {
  uint16_t group = 0;
  vlx_error_t err{};
  ASSERT_EQ(mzl_pool_convert_id_to_group(286, &group, &err), 0u);
  mzl_fini();
  // Before mzl_fini the id was known; now its table is gone and the lookup gives 20. A conversion
  // does not rebuild the tables by itself.
  EXPECT_EQ(mzl_pool_convert_id_to_group(286, &group, &err), 20u);
  mzl_handle_t cursor = nullptr;
  // The walk finds no pool and returns false, but it has built the pool tables on the way, which
  // the conversion below proves.
  EXPECT_FALSE(mzl_pool_iterate(&cursor, 0, &err));
  EXPECT_EQ(mzl_pool_convert_id_to_group(286, &group, &err), 0u);
  EXPECT_EQ(group, 1);
  // A kind whose tables cannot be built: 6 and false.
  mzl_fini();
  // With 0 the very next table allocation fails. The tables must have been dropped just before, or
  // the iteration would have nothing to allocate.
  mzl::fail_table_allocation_after(0);
  err = sentinel();
  EXPECT_FALSE(mzl_pool_iterate(&cursor, 0, &err));
  // The failure is switched off before the checks, so that it cannot reach later allocations in
  // this process.
  mzl::fail_table_allocation_after(-1);
  EXPECT_EQ(err.code, 6);
  EXPECT_EQ(cursor, nullptr);
}

// The disk of a unit starts from the unit's flash-module handle; a handle
// that is no unit is refused before any disk is looked at.
TEST_F(this_host, the_disk_of_a_handle_that_is_no_unit) {
  mzl_handle_t host = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_host_create(&host, &err), 0u);
  int marker = 0;
  mzl_handle_t disk = &marker;
  // Here the output is set to null even though the call fails on the handle check, so the marker
  // does not survive.
  EXPECT_EQ(mzl_disk_create_handle_from_vsu(host, &disk, &err), 1u);
  EXPECT_EQ(disk, nullptr);
  EXPECT_STREQ(err.message, "Invalid handle.");
  mzl_destroy(&host, &err);
}

}  // namespace
}  // namespace mzl_test
