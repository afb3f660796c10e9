// The OS-storage managers in the data manager: registered only when the
// data manager gathers volume information (the provider's does not), and
// over the provider's own OS-storage API on this machine, where one
// discovery of each, and of the extent, file-system and relation managers
// that follow them, finds nothing and runs no outside program.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/extent/extent_mgr.h"
#include "vlx_mgmt_mzl/file_system/file_system_mgr.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_mgr.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/nbm_raid_rel_mgr.h"
#include "vlx_mgmt_mzl/os_storage/field_table.h"
#include "vlx_mgmt_mzl/os_storage/mzl_os.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"

namespace {

using os_manager_test::uuids_of;
using vlx::managed_object_type;
using vlx::sdk_product_type;

// The types whose managers the test world creates itself; extents, file systems and relations are
// absent because a test has to add them through the world's extra registrar.
const managed_object_type::enumeration k_storage_types[] = {
    managed_object_type::DISK, managed_object_type::CLUSTER, managed_object_type::POOL,
    managed_object_type::POOL_VOLUME, managed_object_type::RAID};

class os_managers_in_data_mgr : public os_manager_test::manager_fixture {};

TEST_F(os_managers_in_data_mgr, only_a_data_manager_gathering_volume_information_holds_them) {
  // The world lives inside the loop body, so the first data manager is destroyed before the second
  // is built.
  for (bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "gathering volume information" : "as the provider builds it");
    os_manager_test::os_storage_world world(os_, hosts_, gather);
    for (auto type : k_storage_types) {
      EXPECT_EQ(static_cast<bool>(world.dm->get_mgr(type)), gather) << type;
    }
    // os_pools() and os_volumes() dereference the compound managers without a check, so they are
    // asked only where those managers exist.
    if (!gather) continue;
    EXPECT_TRUE(vlx::get_manager<managed_object_type::DISK>(*world.dm));
    EXPECT_TRUE(vlx::get_manager<managed_object_type::CLUSTER>(*world.dm));
    EXPECT_TRUE(world.os_pools());
    EXPECT_TRUE(world.os_volumes());
    EXPECT_TRUE(world.raids()->get_sub_mgr(sdk_product_type::MZL_OS));
  }
}

// Programs started by this process: every fork runs the prepare handler.
std::atomic<int> forks{0};
// Runs in the parent just before a fork, on whichever thread forks, hence the atomic counter.
void count_fork() { forks.fetch_add(1); }

class os_managers_in_process : public os_manager_test::manager_fixture {
 protected:
  void SetUp() override {
    manager_fixture::SetUp();
    // The static makes this happen once per process: fork handlers cannot be removed, and a second
    // registration would count each fork twice.
    static const bool registered = pthread_atfork(&count_fork, nullptr, nullptr) == 0;
    ASSERT_TRUE(registered);
    mzl_os_fini();
    api_ = boost::make_shared<vlx::production_mzl_os_api>();
    // The access code is passed as the pointer's own value, widened through uintptr_t to pointer
    // size, and is not the address of a variable.
    vlx_error e{};
    ASSERT_EQ(api_->init(reinterpret_cast<void*>(
                             static_cast<uintptr_t>(mzl_os::private_access_code())),
                         &e),
              0u)
        << e.message;
    // The volume manager's and block-id tools, as stand-ins that leave a
    // mark, first and only on the search path.
    char dir[] = "/tmp/vlx-os-managers-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    for (const char* tool : {"lvm", "lvs", "vgs", "pvs", "lvscan", "vgscan", "pvscan", "blkid",
                             "mdadm", "dmsetup", "udevadm", "lsblk"}) {
      const std::string path = dir_ + "/" + tool;
      std::ofstream(path) << "#!/bin/sh\necho \"$0\" >> " << dir_ << "/ran\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // getenv returns null for an unset variable, which must not reach std::string. The value is
    // copied before setenv, which may invalidate the returned pointer.
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The search path belongs to the whole process, so it is put back for the tests that run after
    // this one.
    setenv("PATH", saved_path_.c_str(), 1);
    // The managers share the API object, so the world goes first, while the API is still
    // initialised; only then is the API finished and released.
    world_.reset();
    // TearDown also runs after a failed assertion in SetUp, when the API may not have been made
    // yet.
    if (api_) api_->fini();
    api_.reset();
    std::filesystem::remove_all(dir_);
    manager_fixture::TearDown();
  }

  boost::shared_ptr<vlx::production_mzl_os_api> api_;
  std::unique_ptr<os_manager_test::os_storage_world> world_;
  std::string dir_;
  std::string saved_path_;
};

TEST_F(os_managers_in_process, one_discovery_of_each_finds_nothing_and_runs_no_program) {
  // Taken before the world is built, so forks during registration and manager creation count as
  // well as those during discovery.
  const int forks_before = forks.load();
  // The managers that follow these: extents, file systems and the
  // flash-module relations (no device here: no storage-unit manager).
  auto os = api_;
  // The registrar runs only because volume information is gathered (the true argument). Its
  // creators capture their own share of the API, not a reference to the fixture.
  world_ = std::make_unique<os_manager_test::os_storage_world>(
      api_, hosts_, true, [os](vlx::vortel_data_mgr& dm) {
        dm.register_manager_creator(managed_object_type::EXTENT, [os](const vlx::vortel_data_mgr& d) {
          return boost::make_shared<vlx::extent_mgr>(os, d, d.get_update_interval_parser());
        });
        dm.register_manager_creator(managed_object_type::FILE_SYSTEM,
                                    [os](const vlx::vortel_data_mgr& d) {
                                      return boost::make_shared<vlx::file_system_mgr>(
                                          os, d, d.get_update_interval_parser());
                                    });
        dm.register_manager_creator(managed_object_type::NBM_POOL_REL,
                                    [](const vlx::vortel_data_mgr& d) {
                                      return boost::make_shared<vlx::nbm_pool_rel_mgr>(
                                          nullptr, d, d.get_update_interval_parser());
                                    });
        dm.register_manager_creator(managed_object_type::NBM_RAID_REL,
                                    [](const vlx::vortel_data_mgr& d) {
                                      return boost::make_shared<vlx::nbm_raid_rel_mgr>(
                                          nullptr, d, d.get_update_interval_parser());
                                    });
        using t = managed_object_type;
        // Each pair names the lower type first and the type built on it second. With the world's
        // own pool to pool-volume pair this gives chains such as disk, extent, file system, and no
        // cycle.
        for (auto dep : std::vector<std::pair<t::enumeration, t::enumeration>>{
                 {t::DISK, t::EXTENT}, {t::POOL, t::EXTENT}, {t::RAID, t::EXTENT},
                 {t::EXTENT, t::FILE_SYSTEM}, {t::POOL_VOLUME, t::FILE_SYSTEM},
                 {t::EXTENT, t::NBM_POOL_REL}, {t::POOL, t::NBM_POOL_REL},
                 {t::EXTENT, t::NBM_RAID_REL}, {t::RAID, t::NBM_RAID_REL}}) {
          dm.register_mobj_dependency(dep.first, dep.second);
        }
      });
  auto disks = vlx::get_manager<managed_object_type::DISK>(*world_->dm);
  auto clusters = vlx::get_manager<managed_object_type::CLUSTER>(*world_->dm);
  // A fatal check, since both pointers are dereferenced below.
  ASSERT_TRUE(disks && clusters);
  std::vector<vlx::object_manager_ptr> upper;
  for (auto type : {managed_object_type::EXTENT, managed_object_type::FILE_SYSTEM,
                    managed_object_type::NBM_POOL_REL, managed_object_type::NBM_RAID_REL}) {
    // The order of this list matters: upper[0] to upper[3] are used by position below.
    upper.push_back(world_->dm->get_mgr(type));
    ASSERT_TRUE(upper.back()) << type;
  }
  // Lower types are updated before those that depend on them: pools before volumes, extents and
  // volumes before file systems, and extents, pools and RAIDs before the relations.
  for (const vlx::object_manager_ptr& mgr :
       std::vector<vlx::object_manager_ptr>{disks, clusters, world_->pools(), world_->raids(),
                                            world_->volumes(), upper[0], upper[1], upper[2],
                                            upper[3]}) {
    mgr->update_cache(true);
  }
  for (const auto& mgr : upper) EXPECT_TRUE(uuids_of(*mgr).empty()) << mgr->get_mobj_type();
  // The OS-storage sub-managers are checked as well as the compound ones, so an object found below
  // but not passed up would still fail the test.
  for (const vlx::object_manager_ptr& mgr : std::vector<vlx::object_manager_ptr>{
           disks, clusters, world_->pools(), world_->raids(), world_->volumes(),
           world_->os_pools(), world_->os_volumes(),
           world_->raids()->get_sub_mgr(sdk_product_type::MZL_OS)}) {
    EXPECT_TRUE(uuids_of(*mgr).empty()) << mgr->get_mobj_type();
  }
  EXPECT_FALSE(clusters->get_cluster_uuid());
  // The name is arbitrary: with no volume known, no name may resolve to a uuid.
  EXPECT_FALSE(world_->volumes()->get_volume_uuid("any"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran")) << "an outside program was run";
  EXPECT_EQ(forks.load(), forks_before);
}

}  // namespace
