// The generated disk, pool and file-system handles over the provider's own
// OS-storage API, the exported functions and a platform that finds scripted
// objects: their records hold what the objects report, and each library
// handle goes back through mzl_os_destroy. On this hypervisor's platform the
// cluster handle a manager would wrap is never made.
#include <string>

#include <boost/make_shared.hpp>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/disk/disk_hnd.h"
#include "vlx_mgmt_mzl/file_system/file_system_hnd.h"
#include "vlx_mgmt_mzl/handles/handle_frame.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"

namespace mzl_os_test {
namespace {

// The base fixture goes up first because the API object works on the scripted world it prepares.
// Each test then starts with cleared handle intervals and an API object of its own, which the
// handles under test share.
class generated_handles : public os_storage {
 protected:
  void SetUp() override {
    os_storage::SetUp();
    vlx::handle_intervals::reset_for_tests();
    api_ = boost::make_shared<vlx::production_mzl_os_api>();
  }
  void TearDown() override {
    // Teardown runs SetUp backwards: the API reference is dropped and the intervals are cleared
    // while the base fixture is still up.
    api_.reset();
    vlx::handle_intervals::reset_for_tests();
    os_storage::TearDown();
  }
  static vlx::const_string_ptr_t text(const std::string& s) {
    return boost::make_shared<const std::string>(s);
  }
  boost::shared_ptr<vlx::production_mzl_os_api> api_;
};

// The test scripts the objects, creates the library handles by path, wraps them, refreshes once
// and compares each record with the script. Item numbers are positions in an object's script, so
// item 10 of a disk is its list of persistent paths.
TEST_F(generated_handles, disk_pool_and_file_system_records_hold_what_the_objects_report) {
  object_script& d = full_disk("/dev/sdb", "wwn-sdb");
  d.item(10).paths = {"/dev/disk/by-id/a", "/dev/disk/by-id/b", "/dev/disk/by-path/c"};
  object_script& p = world().add(mzl_os::KIND_POOL, "vg0");
  p.item(0).text = "vg0";
  p.item(1).text = "pool-uid";
  // The three pool numbers agree with each other: 4096 bytes times 250 extents is 1024000 bytes.
  p.item(2).number = 4096;
  p.item(3).number = 250;
  p.item(4).number = 1024000;
  // The volume is scripted so that a file system can be reached through it, as there is no create
  // by path for the file system here. Its own values are not checked.
  world().add(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0", "vg0", "from_pool").item(0).text = "lv0";
  object_script& fs = world().add(mzl_os::KIND_FILE_SYSTEM, "fs", "/dev/vg0/lv0", "from_pool_volume");
  fs.item(0).text = "data";
  fs.item(1).number = 777;
  fs.item(3).paths = {"/srv", "/mnt/data"};
  vlx_error e{};
  // ASSERT rather than EXPECT, since the creates below need a started library and would add
  // nothing but follow-on failures.
  ASSERT_EQ(api_->init(access_code(), &e), 0u) << e.message;

  void* disk_h = nullptr;
  void* pool_h = nullptr;
  void* volume = nullptr;
  void* fs_h = nullptr;
  ASSERT_EQ(api_->disk_create_handle_by_path(&disk_h, &e, "/dev/sdb"), 0u) << e.message;
  ASSERT_EQ(api_->pool_create_handle_by_path(&pool_h, &e, "vg0"), 0u) << e.message;
  ASSERT_EQ(api_->pool_volume_create_handle_by_path(&volume, &e, "/dev/vg0/lv0"), 0u) << e.message;
  ASSERT_EQ(api_->file_system_create_handle_from_pool_volume(volume, &fs_h, &e), 0u) << e.message;
  // The volume handle was needed for the create alone. Destroying it before the file system is
  // read shows that the file-system handle does not depend on it.
  EXPECT_EQ(mzl_os_destroy(&volume, &e), 0u);
  // The uid text handed to each constructor is separate from what the library reports. "28pv-uid"
  // occurs in no script, so the get_uuid check on the file system at the end proves that the
  // record carries the caller's text.
  auto disk = boost::make_shared<vlx::disk_hnd>(api_, text("wwn-sdb"), disk_h);
  auto pool = boost::make_shared<vlx::mzl_pool_hnd>(api_, nullptr, text("pool-uid"), pool_h, nullptr);
  auto file_system = boost::make_shared<vlx::file_system_hnd>(api_, text("28pv-uid"), fs_h, nullptr);

  // Each wrapper is initialised before its first refresh, and the records are read after the
  // refresh that fills them.
  disk->init();
  pool->init();
  file_system->init();
  disk->update_data_cache(true);
  pool->update_data_cache(true);
  file_system->update_data_cache(true);

  auto dr = disk->get_cached_data();
  EXPECT_EQ(*dr->get_uuid(), "wwn-sdb");
  // The values that this test does not script itself, such as the name, serial number, vendor and
  // sector numbers, come from full_disk, which derives some of them from the path: "/dev/sdb"
  // gives "/dev/sdb-name".
  EXPECT_EQ(*dr->get_device_name(), "/dev/sdb-name");
  EXPECT_EQ(*dr->get_device_path(), "/dev/sdb");
  EXPECT_EQ(*dr->get_persistent_uid(), "wwn-sdb");
  EXPECT_EQ(*dr->get_serial_number(), "/dev/sdb-sn");
  EXPECT_EQ(dr->get_device_major(), 8u);
  EXPECT_EQ(dr->get_device_minor(), 16u);
  EXPECT_EQ(dr->get_sector_size_bytes(), 512u);
  EXPECT_EQ(dr->get_sector_count(), 1000u);
  // This matches the two values above: 1000 sectors of 512 bytes are 512000 bytes.
  EXPECT_EQ(dr->get_size_bytes(), 512000u);
  EXPECT_EQ(dr->get_is_nbm(), 1);
  EXPECT_EQ(*dr->get_scsi_device_type(), "direct-access");
  EXPECT_EQ(*dr->get_transport_type(), "sas");
  EXPECT_EQ(*dr->get_vendor(), "vendor");
  EXPECT_EQ(*dr->get_model(), "model");
  // The list becomes one text in script order, joined by commas without spaces. The mount points
  // of the file system below follow the same form.
  EXPECT_EQ(*dr->get_persistent_paths(),
            "/dev/disk/by-id/a,/dev/disk/by-id/b,/dev/disk/by-path/c");

  auto pr = pool->get_cached_data();
  EXPECT_EQ(*pr->get_device_name(), "vg0");
  EXPECT_EQ(*pr->get_persistent_uid(), "pool-uid");
  EXPECT_EQ(pr->get_physical_extent_size_bytes(), 4096u);
  EXPECT_EQ(pr->get_physical_extent_count(), 250u);
  EXPECT_EQ(pr->get_size_bytes(), 1024000u);
  EXPECT_EQ(pr->get_mobj_type(), vlx::managed_object_type::POOL);

  auto fr = file_system->get_cached_data();
  EXPECT_EQ(*fr->get_file_system_label(), "data");
  EXPECT_EQ(fr->get_used_bytes(), 777u);
  EXPECT_EQ(*fr->get_mount_points(), "/srv,/mnt/data");
  EXPECT_EQ(*fr->get_uuid(), "28pv-uid");

  // The paths were fetched for the disk's one read; a refresh asks nothing.
  const int path_fetches = d.fetches(10);
  disk->update_data_cache(true);
  EXPECT_EQ(d.fetches(10), path_fetches);

  // Each handle destroys its library handle through mzl_os_destroy: the
  // leak checker of this build reports any library object never freed.
  disk.reset();
  pool.reset();
  file_system.reset();
}

// Code 15 is the library's "Not supported on current OS." answer. The API passes it on unchanged
// and leaves the caller's location null, so there is nothing to destroy afterwards.
TEST_F(generated_handles, on_the_hypervisor_no_cluster_handle_is_made) {
  vlx_error e{};
  ASSERT_EQ(api_->init(access_code(), &e), 0u) << e.message;
  void* h = nullptr;
  EXPECT_EQ(api_->create_cluster_handle(&h, &e), 15u);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace mzl_os_test
