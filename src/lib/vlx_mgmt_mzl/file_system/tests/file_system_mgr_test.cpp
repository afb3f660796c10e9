// The file-system manager in the whole chain: file systems on pool volumes
// (announced by the compound pool-volume manager) and directly on extents
// (announced by the extent manager), with their mount points.
#include <gtest/gtest.h>

#include "os_managers/storage_chain.h"

namespace {

using storage_chain::strings;
using t = vlx::managed_object_type;

class file_system_test : public storage_chain::chain_fixture {
 protected:
  void SetUp() override {
    chain_fixture::SetUp();
    start();
    fs_events_.watch(*files_);
  }
  // Pool P with volumes PV1.. (objects vol-PV1..), each with its file
  // system object fs-PV1.. unless `without_fs` names it.
  void volumes(const strings& uuids, const std::set<std::string>& without_fs = {}) {
    pools({{"pool-P", "P"}});
    strings objects;
    for (const auto& v : uuids) {
      objects.push_back("vol-" + v);
      object("vol-" + v, v);
      if (!without_fs.count(v)) {
        os_->creates("file_system_create_handle_from_pool_volume", "vol-" + v, "fs-" + v);
      }
    }
    os_->iterates("pool_volume_iterate_from_pool", "pool-P", objects);
  }
  boost::shared_ptr<vlx::file_system_hnd> fs(const std::string& uuid) const {
    return boost::dynamic_pointer_cast<vlx::file_system_hnd>(files_->get_mobj_handle(uuid));
  }

  os_manager_test::availability_log fs_events_;
};

TEST_F(file_system_test, pool_volumes_and_file_system_extents_get_one_file_system_each) {
  volumes({"PV1", "PV2"}, {"PV2"});
  // E1 holds a file system; E2 is used by a pool; E3 says nothing.
  disks({{"disk-D", "D"}});
  extents("extent_iterate_allocated_from_disk", "disk-D",
          {{"ext-1", "E1"}, {"ext-2", "E2"}, {"ext-3", "E3"}});
  os_->field_number("ext-1", "storage_used_by", SU_FILESYSTEM);
  os_->field_number("ext-2", "storage_used_by", SU_POOL);
  os_->creates("file_system_create_handle_from_extent", "ext-1", "fs-E1");
  os_->creates("file_system_create_handle_from_extent", "ext-2", "fs-E2");
  os_->creates("file_system_create_handle_from_extent", "ext-3", "fs-E3");
  extents("extent_iterate_used_by_pool", "pool-P", {{"ext-2", "E2"}});
  refresh({t::DISK, t::POOL, t::POOL_VOLUME});

  EXPECT_EQ(os_manager_test::uuids_of(*files_), (std::set<std::string>{"25E1", "28PV1"}));
  EXPECT_EQ(os_->object_of(fs("28PV1")->get_backing_handle()), "fs-PV1");
  EXPECT_EQ(os_->object_of(fs("25E1")->get_backing_handle()), "fs-E1");
  ASSERT_TRUE(files_->get_cached_private_data("25E1")) << "refreshed when added";
  EXPECT_EQ(text(extent("E1")->get_used_by_obj()), "25E1");
  EXPECT_EQ(extent("E1")->get_used_by_obj_type(), t::FILE_SYSTEM);
  EXPECT_EQ(text(extent("E2")->get_used_by_obj()), "P") << "its used-by fields kept";
  EXPECT_EQ(extent("E2")->get_used_by_obj_type(), t::POOL);
  EXPECT_FALSE(extent("E3")->has_used_by_obj());
  EXPECT_EQ(os_->calls("ext-2", "file_system_create_handle_from_extent") +
                os_->calls("ext-3", "file_system_create_handle_from_extent"),
            0u);

  // The pool volume announced again: the same file-system handle.
  const auto first = fs("28PV1");
  fs_events_.take();
  files_->pool_volume_availablity_changed(world_->volumes()->get_mobj_handle("PV1"), true);
  EXPECT_EQ(fs("28PV1"), first);
  EXPECT_EQ(os_manager_test::uuids_of(*files_).size(), 2u);
  EXPECT_TRUE(fs_events_.take().empty());

  // A parent goes: its file system with it; one that never had one: nothing.
  files_->pool_volume_availablity_changed(world_->volumes()->get_mobj_handle("PV2"), false);
  EXPECT_TRUE(fs_events_.take().empty());
  extents("extent_iterate_allocated_from_disk", "disk-D", {{"ext-2", "E2"}, {"ext-3", "E3"}});
  extents_->discover_objects();
  EXPECT_EQ(fs_events_.take(), strings{"-25E1"});
  EXPECT_EQ(os_manager_test::uuids_of(*files_), std::set<std::string>{"28PV1"});
}

TEST_F(file_system_test, mount_points_are_read_once_per_handle) {
  struct row {
    const char* volume;
    strings points;
    std::string text;
  };
  const row rows[] = {
      {"PV1", {"/a", "/b"}, "/a,/b"},
      {"PV2", {"/a"}, "/a"},
      {"PV3", {}, ""},
  };
  volumes({"PV1", "PV2", "PV3"});
  for (const row& r : rows) os_->mount_points(std::string("fs-") + r.volume, r.points);
  refresh({t::POOL, t::POOL_VOLUME});
  for (const row& r : rows) {
    SCOPED_TRACE(r.volume);
    auto h = fs(std::string("28") + r.volume);
    ASSERT_TRUE(h);
    EXPECT_EQ(text(h->get_mount_points()), r.text);
    EXPECT_EQ(h->has_mount_points(), !r.text.empty());
    os_->mount_points(std::string("fs-") + r.volume, {"/elsewhere"});
    EXPECT_EQ(text(h->get_mount_points()), r.text) << "the second read";
    auto record = files_->get_cached_private_data(std::string("28") + r.volume);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->has_mount_points(), !r.text.empty());
  }
}

}  // namespace
