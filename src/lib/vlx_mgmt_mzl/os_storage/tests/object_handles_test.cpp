// The concrete handles over the test platform: cursor walks, copies and
// relations, persistent paths and mount points, the cluster, and the
// platform objects' path lists and masks.
#include <string>
#include <vector>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/os_storage/platform.h"

namespace mzl_os_test {
namespace {

using handles = os_storage;

// Copies the strings, so the result can still be compared after the handle or its cache is gone. A
// null array is fine as long as the count is 0.
std::vector<std::string> texts(const char** array, uint16_t count) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < count; ++i) out.emplace_back(array[i]);
  return out;
}

// The second argument of the iterate call is 0, so a step leaves the handle it moves on from
// alive, and the caller has to destroy every handle it was given.
TEST_F(handles, AWalkKeepingEveryHandleEndsFalseWithANullCursor) {
  for (const char* p : {"/dev/sda", "/dev/sdb", "/dev/sdc"}) full_disk(p);
  start();
  std::vector<void*> got;
  void* cursor = nullptr;
  vlx_error e{};
  while (mzl_os_disk_iterate(&cursor, 0, &e)) {
    ASSERT_NE(cursor, nullptr);
    got.push_back(cursor);
  }
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(e.code, 0u);
  ASSERT_EQ(got.size(), 3u);
  // Every handle is still valid and its own object.
  const char* want[] = {"/dev/sda", "/dev/sdb", "/dev/sdc"};
  // Read only after the walk has ended, which shows that later steps neither freed nor reused the
  // earlier handles.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_STREQ(mzl_os_device_path(got[i], &e), want[i]);
  for (void* h : got) destroy(h);
}

// With 1 as second argument each step frees the handle it moves on from, so the path has to be
// copied before the next step and nothing is left to destroy at the end.
TEST_F(handles, AWalkFreeingThePreviousHandleLeavesNothingBehind) {
  for (const char* p : {"/dev/md0", "/dev/md1"}) world().add(mzl_os::KIND_RAID, p).item(1).text = p;
  start();
  void* cursor = nullptr;
  vlx_error e{};
  std::vector<std::string> paths;
  while (mzl_os_raid_iterate(&cursor, 1, &e)) paths.push_back(mzl_os_device_path(cursor, &e));
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/md0", "/dev/md1"}));
  EXPECT_EQ(cursor, nullptr);  // the last step freed the last handle
}

TEST_F(handles, ACursorHoldingAnotherKindCountsAsNullAndIsLeftAlone) {
  full_disk("/dev/sda");
  world().add(mzl_os::KIND_POOL, "vg0").item(0).text = "vg0";
  start();
  void* disk = open(mzl_os::KIND_DISK, "/dev/sda");
  // The cursor gets overwritten by the walk, so the disk handle is also kept in its own variable
  // to be checked and destroyed later.
  void* cursor = disk;
  vlx_error e{};
  // The free flag is set, yet the disk in the cursor must not be freed: the walk starts at the
  // first pool as if the cursor were null.
  EXPECT_EQ(mzl_os_pool_iterate(&cursor, 1, &e), 1);
  EXPECT_STREQ(mzl_os_device_name(cursor, &e), "vg0");
  EXPECT_STREQ(mzl_os_device_path(disk, &e), "/dev/sda");  // not freed
  // This step does free its cursor, since that now holds a pool, and so only the disk remains to
  // be destroyed.
  EXPECT_EQ(mzl_os_pool_iterate(&cursor, 1, &e), 0);
  destroy(disk);
}

TEST_F(handles, RelationWalksCheckTheirParentsClass) {
  full_disk("/dev/sda");
  world().add(mzl_os::KIND_POOL, "vg0");
  // The third argument is the key of the parent and the fourth the relation that a walk follows.
  // Two extents hang on the pool and one on the disk, so a walk that ignored either would return
  // the wrong names.
  world().add(mzl_os::KIND_EXTENT, "/dev/sda1", "vg0", "used_by_pool").item(0).text = "sda1";
  world().add(mzl_os::KIND_EXTENT, "/dev/sda2", "/dev/sda", "allocated_from_disk").item(0).text = "sda2";
  world().add(mzl_os::KIND_EXTENT, "/dev/sdb1", "vg0", "used_by_pool").item(0).text = "sdb1";
  world().add(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0", "vg0", "from_pool").item(0).text = "lv0";
  start();
  void* disk = open(mzl_os::KIND_DISK, "/dev/sda");
  void* pool = open(mzl_os::KIND_POOL, "vg0");

  // Its address is a value no walk would hand out, so finding it in the cursor afterwards proves
  // that a refused call wrote nothing.
  int sentinel = 0;
  void* cursor = &sentinel;
  vlx_error e{};
  EXPECT_EQ(mzl_os_extent_iterate_used_by_pool(disk, &cursor, 0, &e), 0);
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(cursor, static_cast<void*>(&sentinel));
  // A pool is a valid handle but not the RAID this walk needs as parent, so it is refused just
  // like the null parent below.
  EXPECT_EQ(mzl_os_extent_iterate_used_by_raid(pool, &cursor, 0, &e), 0);
  EXPECT_EQ(mzl_os_pool_volume_iterate_from_pool(nullptr, &cursor, 0, &e), 0);
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(cursor, static_cast<void*>(&sentinel));

  const struct {
    const char* what;
    // The relation walks share one signature: parent, cursor, whether to free the previous handle,
    // and error record.
    uint8_t (*step)(void*, void**, uint8_t, vlx_error*);
    void* parent;
    std::vector<std::string> names;
  } walks[] = {
      {"used by pool", mzl_os_extent_iterate_used_by_pool, pool, {"sda1", "sdb1"}},
      {"allocated from disk", mzl_os_extent_iterate_allocated_from_disk, disk, {"sda2"}},
      {"volumes of the pool", mzl_os_pool_volume_iterate_from_pool, pool, {"lv0"}},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.what);
    std::vector<std::string> names;
    // Set to null for each walk, because the refused calls above left the sentinel's address in
    // it.
    cursor = nullptr;
    while (w.step(w.parent, &cursor, 1, &e)) names.push_back(mzl_os_device_name(cursor, &e));
    EXPECT_EQ(names, w.names);
    EXPECT_EQ(cursor, nullptr);
  }
  destroy(disk);
  destroy(pool);
}

TEST_F(handles, CopiesNeedTheirOwnClassAndShareNothing) {
  full_disk("/dev/sda");
  world().add(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0").item(0).text = "lv0";
  start();
  void* disk = open(mzl_os::KIND_DISK, "/dev/sda");
  void* volume = open(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0");
  int sentinel = 0;
  void* out = &sentinel;
  vlx_error e{};
  // The volume is a live handle, but of another class. It gets the same refusal as null, and the
  // output keeps the sentinel.
  EXPECT_EQ(mzl_os_disk_create_by_copy(volume, &out, &e), 1u);
  EXPECT_STREQ(e.message, "Invalid handle.");
  EXPECT_EQ(mzl_os_disk_create_by_copy(nullptr, &out, &e), 1u);
  EXPECT_EQ(mzl_os_file_system_create_handle_from_extent(disk, &out, &e), 1u);
  EXPECT_EQ(out, static_cast<void*>(&sentinel));

  // Reading the name first fills the source's cache, so the empty cache of the copy below cannot
  // come from a source that had nothing loaded.
  EXPECT_STREQ(mzl_os_device_name(disk, &e), "/dev/sda-name");
  ASSERT_EQ(mzl_os_disk_create_by_copy(disk, &out, &e), 0u);
  ASSERT_NE(out, static_cast<void*>(&sentinel));
  // The copy starts with an empty cache over its own platform object.
  EXPECT_FALSE(mzl_os::handle_base::from_opaque_handle(out)->is_group_loaded(1));
  EXPECT_STREQ(mzl_os_device_name(out, &e), "/dev/sda-name");
  // Comparison goes by the object behind the handles and not by their addresses, so a handle and
  // its copy are equal.
  EXPECT_EQ(mzl_os_compare_disk(disk, out), 0);
  // The copy goes first, and the name is then read from the source again to show that the two
  // share no storage.
  destroy(out);
  EXPECT_STREQ(mzl_os_device_name(disk, &e), "/dev/sda-name");
  destroy(disk);
  destroy(volume);
}

TEST_F(handles, CreatesPassTheirExtraArgumentsAndAMissingObjectIsThePlatformsError) {
  world().add(mzl_os::KIND_EXTENT, "/dev/sda1");
  // Creating by name finds the volume under the pool's and the volume's name joined by a slash, so
  // "vg0" and "lv0" reach this key.
  world().add(mzl_os::KIND_POOL_VOLUME, "vg0/lv0").item(0).text = "lv0";
  start();
  void* out = nullptr;
  void* extra = nullptr;
  vlx_error e{};
  ASSERT_EQ(mzl_os_extent_create_handle_by_path(&out, &extra, &e, "/dev/sda1"), 0u);
  // Only the address is compared: the caller's pointer has to arrive at the platform unchanged.
  EXPECT_EQ(world().last_extra(), &extra);
  destroy(out);
  out = nullptr;
  ASSERT_EQ(mzl_os_pool_volume_create_handle_by_name(&out, &e, "vg0", "lv0"), 0u);
  EXPECT_EQ(world().last_name1(), "vg0");
  EXPECT_EQ(world().last_name2(), "lv0");
  EXPECT_STREQ(mzl_os_device_name(out, &e), "lv0");
  destroy(out);
  out = nullptr;
  // Nothing is registered under this path. The platform's code 2 comes back with its message, and
  // the output stays null.
  EXPECT_EQ(mzl_os_raid_create_handle_by_path(&out, &e, "/dev/md9"), 2u);
  EXPECT_STREQ(e.message, "Device not found.");
  EXPECT_EQ(out, nullptr);
}

TEST_F(handles, PersistentPathsAreFetchedOnceUntilACacheClear) {
  object_script& d = full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  const char** paths = nullptr;
  uint16_t count = 0;
  // Starts from a record with leftovers, so the zero code checked below must have been written by
  // the successful call.
  vlx_error e = dirty_record();
  ASSERT_EQ(mzl_os_persistent_paths(h, &paths, &count, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(texts(paths, count), (std::vector<std::string>{"/dev/sda-by-id", "/dev/sda-by-path"}));
  const char** first = paths;
  ASSERT_EQ(mzl_os_persistent_paths(h, &paths, &count, &e), 0u);
  // The same array and still a single fetch: the second call is answered from what the handle
  // holds.
  EXPECT_EQ(paths, first);
  EXPECT_EQ(d.fetches(10), 1);
  EXPECT_EQ(mzl_os_clear_cache(h, &e), 0u);
  // The script is changed only after the cache clear, so the new path can reach the caller only
  // through a second fetch.
  d.item(10).paths = {"/dev/disk/by-uuid/1"};
  ASSERT_EQ(mzl_os_persistent_paths(h, &paths, &count, &e), 0u);
  EXPECT_EQ(d.fetches(10), 2);
  EXPECT_EQ(texts(paths, count), (std::vector<std::string>{"/dev/disk/by-uuid/1"}));
  destroy(h);
}

TEST_F(handles, AFailingPathsFetchIsReturnedAndLeavesTheOutputs) {
  object_script& d = full_disk("/dev/sda");
  d.item(10).error = 35;
  d.item(10).available = false;
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  // Distinct starting values for both outputs, so that writing even a null array or a zero count
  // on failure would be noticed.
  const char* keep[] = {"kept"};
  const char** paths = keep;
  uint16_t count = 7;
  vlx_error e{};
  EXPECT_EQ(mzl_os_persistent_paths(h, &paths, &count, &e), 35u);
  EXPECT_STREQ(e.message, "Failed to read from or write to the device.");
  EXPECT_EQ(paths, keep);
  EXPECT_EQ(count, 7);
  // Not taken for an empty list: the next call asks again.
  d.item(10).error = 0;
  d.item(10).available = true;
  ASSERT_EQ(mzl_os_persistent_paths(h, &paths, &count, &e), 0u);
  EXPECT_EQ(count, 2);
  // One failed fetch and one successful one. Had the failure been remembered as an empty list, the
  // count would have stayed at 1.
  EXPECT_EQ(d.fetches(10), 2);
  destroy(h);
}

TEST_F(handles, HandleOperationsNeedTheirClass) {
  world().add(mzl_os::KIND_POOL, "vg0");
  start();
  void* pool = open(mzl_os::KIND_POOL, "vg0");
  const char** paths = nullptr;
  uint16_t count = 0;
  vlx_error e{};
  // Pools have neither persistent paths nor mount points, so a valid handle is refused here for
  // its class alone.
  EXPECT_EQ(mzl_os_persistent_paths(pool, &paths, &count, &e), 1u);
  EXPECT_EQ(mzl_os_file_system_mount_points(pool, &paths, &count, &e), 1u);
  EXPECT_EQ(mzl_os_clear_cache(nullptr, &e), 1u);
  EXPECT_EQ(mzl_os_disk_clear_group(pool, 1, &e), 1u);
  EXPECT_EQ(mzl_os_pool_clear_group(pool, 0, &e), 0u);
  void* none = nullptr;
  // A location that holds null and a missing location, on the next line, are both refused as an
  // invalid handle.
  EXPECT_EQ(mzl_os_destroy(&none, &e), 1u);
  EXPECT_EQ(mzl_os_destroy(nullptr, &e), 1u);
  EXPECT_STREQ(e.message, "Invalid handle.");
  EXPECT_EQ(mzl_os_destroy(&pool, &e), 0u);
  // Destroying clears the caller's variable, so a second destroy through it would meet null and
  // not a freed handle.
  EXPECT_EQ(pool, nullptr);
}

TEST_F(handles, MountPointsAreEmptiedByACacheClear) {
  world().add(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0");
  object_script& fs = world().add(mzl_os::KIND_FILE_SYSTEM, "fs", "/dev/vg0/lv0", "from_pool_volume");
  fs.item(3).paths = {"/", "/boot"};
  start();
  void* volume = open(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0");
  void* h = nullptr;
  vlx_error e{};
  ASSERT_EQ(mzl_os_file_system_create_handle_from_pool_volume(volume, &h, &e), 0u);
  // The group loader fetches the mount points too.
  EXPECT_EQ(mzl_os_used_bytes(h, &e), 0u);
  // Reading the used bytes loaded the whole group, mount points included, so the call for the
  // mount points below finds them without another fetch.
  EXPECT_EQ(fs.fetches(3), 1);
  const char** points = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(mzl_os_file_system_mount_points(h, &points, &count, &e), 0u);
  EXPECT_EQ(texts(points, count), (std::vector<std::string>{"/", "/boot"}));
  EXPECT_EQ(fs.fetches(3), 1);
  EXPECT_EQ(mzl_os_clear_cache(h, &e), 0u);
  ASSERT_EQ(mzl_os_file_system_mount_points(h, &points, &count, &e), 0u);
  EXPECT_EQ(count, 2);
  // The clear dropped the list, so the mount points were asked for again even though no other
  // field was read in between.
  EXPECT_EQ(fs.fetches(3), 2);
  destroy(h);
  destroy(volume);
}

TEST_F(handles, TheClusterCopiesItsItemsOnEveryReadAndRecordsNoGroup) {
  object_script& c = world().set_cluster();
  c.item(0).text = "prod-cluster";
  c.item(1).text = "10.0.0.7";
  start();
  void* h = nullptr;
  vlx_error e{};
  ASSERT_EQ(mzl_os_create_cluster_handle(&h, &e), 0u);
  EXPECT_STREQ(mzl_os_cluster_name(h, &e), "prod-cluster");
  EXPECT_STREQ(mzl_os_ip_address(h, &e), "10.0.0.7");
  mzl_os::handle_base* b = mzl_os::handle_base::from_opaque_handle(h);
  // Both getters have run by now, yet the group is not marked as loaded, which is why the next
  // read copies the items again.
  EXPECT_FALSE(b->is_group_loaded(1));
  // Repeating the copy does not mean asking again: after two getters the platform has been asked
  // for the name just once.
  EXPECT_EQ(c.fetches(0), 1);
  vlx_error before = dirty_record();
  e = before;
  // There is no group 2 here. The call answers 18 and leaves the record alone, as the leftovers
  // put into it beforehand show.
  EXPECT_EQ(b->load_group(2, &e), 18u);
  EXPECT_TRUE(same_record(e, before));
  EXPECT_EQ(mzl_os_has_cluster_name(h, &e), 1);
  destroy(h);
}

TEST_F(handles, AFailingClusterItemReachesTheCaller) {
  object_script& c = world().set_cluster();
  c.item(0).error = 2;
  c.item(0).available = false;
  c.item(1).text = "10.0.0.7";
  start();
  void* h = nullptr;
  vlx_error e{};
  ASSERT_EQ(mzl_os_create_cluster_handle(&h, &e), 0u);
  // The address itself is scripted and available, but the name before it fails with 2. That fails
  // the whole read, so the getter returns an empty text and the name's error.
  EXPECT_STREQ(mzl_os_ip_address(h, &e), "");
  EXPECT_EQ(e.code, 2u);
  destroy(h);
}

TEST_F(handles, APathListHoldsItsOwnCopiesInOrder) {
  mzl_os::persistent_path_manager list;
  std::string a = "/dev/disk/by-id/a";
  EXPECT_EQ(list.add_path(a.c_str()), 0u);
  EXPECT_EQ(list.add_path("/dev/disk/by-id/b"), 0u);
  // Changes the caller's buffer after the add. A list that kept the pointer would now show
  // "Xdev/disk/by-id/a" as its first path.
  a[0] = 'X';
  uint16_t count = 0;
  const char** array = list.get_ptr_array(&count);
  EXPECT_EQ(texts(array, count), (std::vector<std::string>{"/dev/disk/by-id/a", "/dev/disk/by-id/b"}));
  mzl_os::persistent_path_manager copy(list);
  list.clear();
  // An empty list gives a null array and a count of 0, not an array of length zero.
  EXPECT_EQ(list.get_ptr_array(&count), nullptr);
  EXPECT_EQ(count, 0);
  // The original was cleared before this read, so the copy must own its strings and its pointer
  // array.
  array = copy.get_ptr_array(&count);
  EXPECT_EQ(texts(array, count), (std::vector<std::string>{"/dev/disk/by-id/a", "/dev/disk/by-id/b"}));
}

// The count is handed out as a uint16_t, whose largest value is 65535; one more path would wrap it
// to 0. The list refuses that path with 6 and keeps what it has.
TEST_F(handles, APathListRefusesThe65536thPath) {
  mzl_os::persistent_path_manager list;
  for (uint32_t i = 0; i < 65535; ++i) ASSERT_EQ(list.add_path("p"), 0u);
  vlx_error e{};
  EXPECT_EQ(list.add_path("one too many", &e), 6u);
  EXPECT_STREQ(e.message, "Out of memory.");
  uint16_t count = 0;
  const char** array = list.get_ptr_array(&count);
  EXPECT_EQ(count, 65535);
  EXPECT_STREQ(array[65534], "p");
}

TEST_F(handles, PathsAndMountPointsTouchOnlyTheirOwnMaskBit) {
  // The platform object is built directly, without a world or a started library, so that its masks
  // can be set and read.
  mzl_os::testing::scripted<mzl_os::disk_handle_platform> disk(std::make_shared<object_script>());
  // Bits 0 and 1 stand for items loaded earlier. Adding a path must turn 0x3 into 0x403, and
  // clearing must bring back exactly 0x3.
  disk.loaded_mask = disk.available_mask = 0x3u;
  ASSERT_EQ(disk.add_persistent_path("/dev/sda"), 0u);
  EXPECT_EQ(disk.loaded_mask, 0x3u | 1u << 10);
  EXPECT_EQ(disk.available_mask, 0x3u | 1u << 10);
  disk.clear_persistent_paths();
  EXPECT_EQ(disk.loaded_mask, 0x3u);
  EXPECT_EQ(disk.available_mask, 0x3u);
  EXPECT_EQ(disk.persistent_paths.count(), 0);

  mzl_os::testing::scripted<mzl_os::file_system_handle_platform> fs(std::make_shared<object_script>());
  ASSERT_EQ(fs.add_mount_point("/"), 0u);
  EXPECT_EQ(fs.loaded_mask, 1u << 3);
  fs.clear_mount_points();
  // Unlike the disk's paths, clearing the mount points leaves bit 3 set in both masks: the list is
  // empty but still counts as loaded and available.
  EXPECT_EQ(fs.loaded_mask, 1u << 3);
  EXPECT_EQ(fs.available_mask, 1u << 3);
  EXPECT_EQ(fs.mount_points.count(), 0);
}

}  // namespace
}  // namespace mzl_os_test
