// The whole OS-storage chain in one data manager for the extent, relation
// and file-system tests: the flash-module and storage-unit managers over the
// scripted device API, the disk, pool, RAID and pool-volume managers over
// the scripted OS-storage API, and on top the extent manager, the two
// flash-module relation managers and the file-system manager. The test
// runs the managers' refreshes itself, in the order a case needs.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "nbm_manager_support.h"
#include "os_handle_test_support.h"
#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/extent/extent_mgr.h"
#include "vlx_mgmt_mzl/file_system/file_system_hnd.h"
#include "vlx_mgmt_mzl/file_system/file_system_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_mgr.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/nbm_raid_rel_mgr.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

namespace storage_chain {

using vlx::managed_object_type;
using vlx::sdk_product_type;
using strings = std::vector<std::string>;

// Builds a complete set of storage managers over two scripted APIs and lets a test drive them step
// by step. A case first scripts objects with the public methods, then calls start(), which
// registers the manager creators and their dependencies, fetches the typed managers and hooks up
// the recorders. After that refresh() or devices() pulls the scripted state through the managers
// in a chosen order. Results are read from the handles, from leaves(), or from the signal lists
// that the two callbacks fill and the take methods empty. The managers exist only between start()
// and stop(), while the scripts belong to the fixture and outlast them.
class chain_fixture : public nbm_mgr_test::module_fixture {
 protected:
  void SetUp() override {
    module_fixture::SetUp();
    // Each of these loggers loses its own appenders and writes to the capture at debug level, so a
    // test can look for messages of any of these managers.
    for (const char* name : {"extent_mgr", "nbm_pool_rel_mgr", "nbm_raid_rel_mgr",
                             "file_system_mgr", "vsu_mgr", "disk_mgr", "mzl_pool_mgr",
                             "mzl_raid_mgr", "mzl_pool_volume_mgr", "mobj_mgr_base"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
    os_ = boost::make_shared<vlx_testing::scripted_mzl_os_api>();
    hosts_ = boost::make_shared<os_handle_test::host_manager>();
  }
  void release_handles() override { stop(); }
  // The managers must be gone before the ownership check, because library handles they still held
  // would not yet have been given back. os_ is a fixture member, so it can still be asked after
  // the base teardown.
  void TearDown() override {
    stop();
    module_fixture::TearDown();
    EXPECT_EQ(os_->ownership_faults(), strings());
  }

  // The typed pointers go before world_, so the fixture keeps no manager alive past its data
  // manager. A second call finds null pointers and does nothing, which matters because both
  // release_handles() and TearDown() come here.
  void stop() {
    extents_.reset();
    files_.reset();
    pool_rels_.reset();
    raid_rels_.reset();
    world_.reset();
  }
  void start() {
    // The creators capture these copies instead of this, so they do not depend on the fixture's
    // members when the data manager runs them.
    auto api = mapi_;
    auto os = os_;
    world_ = std::make_unique<os_manager_test::os_storage_world>(
        os_, hosts_, true, [api, os](vlx::vortel_data_mgr& dm) {
          // The module manager takes only the interval parser and the debug setting. The managers
          // registered below also receive the data manager itself, through which they can reach
          // the managers they build on.
          dm.register_manager_creator(managed_object_type::NBM, [api](const vlx::vortel_data_mgr& d) {
            return boost::make_shared<vlx::nbm_mgr>(api, d.get_update_interval_parser(), d.get_debug());
          });
          dm.register_manager_creator(managed_object_type::VSU, [api](const vlx::vortel_data_mgr& d) {
            return boost::make_shared<vlx::vsu_mgr>(api, d);
          });
          dm.register_manager_creator(managed_object_type::EXTENT, [os](const vlx::vortel_data_mgr& d) {
            return boost::make_shared<vlx::extent_mgr>(os, d, d.get_update_interval_parser());
          });
          dm.register_manager_creator(managed_object_type::FILE_SYSTEM,
                                      [os](const vlx::vortel_data_mgr& d) {
                                        return boost::make_shared<vlx::file_system_mgr>(
                                            os, d, d.get_update_interval_parser());
                                      });
          dm.register_manager_creator(managed_object_type::NBM_POOL_REL,
                                      [api](const vlx::vortel_data_mgr& d) {
                                        return boost::make_shared<vlx::nbm_pool_rel_mgr>(
                                            api, d, d.get_update_interval_parser());
                                      });
          dm.register_manager_creator(managed_object_type::NBM_RAID_REL,
                                      [api](const vlx::vortel_data_mgr& d) {
                                        return boost::make_shared<vlx::nbm_raid_rel_mgr>(
                                            api, d, d.get_update_interval_parser());
                                      });
          using t = managed_object_type;
          // Each pair names the lower type first and the type built on it second. The pairs form
          // no cycle: modules, disks, pools, RAID sets and pool volumes come first, then units and
          // extents, then file systems and the two relations.
          for (auto dep : std::vector<std::pair<t::enumeration, t::enumeration>>{
                   {t::NBM, t::VSU}, {t::DISK, t::VSU}, {t::DISK, t::EXTENT},
                   {t::POOL, t::EXTENT}, {t::RAID, t::EXTENT}, {t::EXTENT, t::FILE_SYSTEM},
                   {t::POOL_VOLUME, t::FILE_SYSTEM}, {t::VSU, t::NBM_POOL_REL},
                   {t::EXTENT, t::NBM_POOL_REL}, {t::POOL, t::NBM_POOL_REL},
                   {t::VSU, t::NBM_RAID_REL}, {t::EXTENT, t::NBM_RAID_REL},
                   {t::RAID, t::NBM_RAID_REL}}) {
            dm.register_mobj_dependency(dep.first, dep.second);
          }
        });
    auto& dm = *world_->dm;
    extents_ = vlx::get_manager<managed_object_type::EXTENT>(dm);
    files_ = vlx::get_manager<managed_object_type::FILE_SYSTEM>(dm);
    pool_rels_ = vlx::get_manager<managed_object_type::NBM_POOL_REL>(dm);
    raid_rels_ = vlx::get_manager<managed_object_type::NBM_RAID_REL>(dm);
    // A failed ASSERT leaves start() only, not the calling test, and then no callback below is
    // registered.
    ASSERT_TRUE(extents_ && files_ && pool_rels_ && raid_rels_);
    // Both callbacks are registered before the test's first refresh(), so signals from that
    // refresh are recorded too. They write into the fixture through this.
    extents_->register_pool_with_disk_extents_availability(
        [this](const std::string& pool, const std::set<std::string>& leaves) {
          pool_signals_.push_back(line_of(pool, leaves));
        });
    extents_->register_extent_used_by_raid(
        [this](boost::shared_ptr<vlx::extent_hnd> e, boost::shared_ptr<vlx::hnd_base> raid) {
          // An extent e1 used by RAID set r1 is recorded as "e1@r1". Both uuids must be set, since
          // they are dereferenced here.
          raid_signals_.push_back(*e->get_uuid() + "@" + *raid->get_uuid());
        });
    extent_events_.watch(*extents_);
  }

  // -- scripting (public: a table's rows script the fixture) ---------------
 public:

  void object(const std::string& o, const std::string& uid) {
    os_->field_text(o, "persistent_uid", uid);
  }
  // The disks, RAID sets and pools the library lists, as (object, uid).
  void disks(const std::vector<std::pair<std::string, std::string>>& list) { top("disk_iterate", list); }
  void raids(const std::vector<std::pair<std::string, std::string>>& list) { top("raid_iterate", list); }
  void pools(const std::vector<std::pair<std::string, std::string>>& list) { top("pool_iterate", list); }
  // The extents a container object lists under one relation, as (object,
  // uid); uid "" leaves the extent without a persistent uid.
  void extents(const std::string& entry, const std::string& container,
               const std::vector<std::pair<std::string, std::string>>& list) {
    strings objects;
    for (const auto& e : list) {
      objects.push_back(e.first);
      // With an empty uid nothing is scripted, so the library does not offer the field at all,
      // which differs from offering an empty text.
      if (!e.second.empty()) object(e.first, e.second);
    }
    os_->iterates(entry, container, objects);
  }
  // Flash module `object` with serial `serial` whose one unit has the
  // device path of disk object `disk`, which reports itself a module disk.
  void module_behind(const std::string& serial, const std::string& disk) {
    // The shared path is what ties the unit to the disk. With serial "1" and disk "sda", unit
    // object "u-1" gets uid "u1", and both it and "sda" report "/dev/sda".
    const std::string path = "/dev/" + disk;
    // Modules add up over calls, because the top-level iteration is scripted as one full list:
    // after serials "1" and "2" it holds "m-1" and "m-2". Each serial should be used once, or its
    // module is listed twice.
    modules_.push_back({"m-" + serial, serial});
    strings objects;
    for (const auto& m : modules_) {
      objects.push_back(m.first);
      mapi_->module(m.first, m.second);
    }
    api_->iterates("nbm_iterate", "", objects);
    api_->field_text("u-" + serial, "persistent_uid", "u" + serial);
    api_->field_text("u-" + serial, "device_path", path);
    api_->iterates("vsu_iterate", "m-" + serial, {"u-" + serial});
    os_->field_text(disk, "device_path", path);
    os_->field_number(disk, "is_nbm", 1);
  }

  // -- refreshes -------------------------------------------------------------

  // The listed managers' refreshes by force, in this order.
  void refresh(const std::vector<managed_object_type::enumeration>& order) {
    // Needs start() first, since world_ is null before it. The order counts: a manager refreshed
    // ahead of one it builds on works with that one's earlier state.
    for (auto type : order) world_->dm->get_mgr(type)->update_cache(true);
  }
  // Modules, units and disks first, so the units know their disks.
  void devices() {
    // Extents come last because they build on disks. Pools and RAID sets are not refreshed here,
    // so a case that needs them must name them in its own refresh().
    refresh({managed_object_type::NBM, managed_object_type::DISK, managed_object_type::VSU,
             managed_object_type::EXTENT});
  }

  // -- reading -----------------------------------------------------------------
 protected:

  boost::shared_ptr<vlx::extent_hnd> extent(const std::string& uuid) const {
    // The cast gives null for a null handle or one of another type, so a test can check the result
    // directly.
    return boost::dynamic_pointer_cast<vlx::extent_hnd>(extents_->get_mobj_handle(uuid));
  }
  // "P:E1,E2": a pool and its leaf disk extents.
  static std::string line_of(const std::string& pool, const std::set<std::string>& leaves) {
    std::string line = pool + ":";
    // The set is sorted, so the text does not depend on the order of discovery: pool "p" with
    // leaves "b" and "a" gives "p:a,b", and with no leaves "p:".
    for (const auto& e : leaves) line += (line.back() == ':' ? "" : ",") + e;
    return line;
  }
  std::string leaves(const std::string& pool) const {
    // Uses the same format as the recorded pool signals, so a test can compare the current state
    // with what was signalled.
    return line_of(pool, *extents_->get_disk_extents_for_pool(pool));
  }
  // Keeps a missing text apart from an empty one in a failed comparison.
  static std::string text(const vlx::const_string_ptr_t& s) { return s ? *s : std::string("(null)"); }
  strings take_pool_signals() { return take(pool_signals_); }
  strings take_raid_signals() { return take(raid_signals_); }

  boost::shared_ptr<vlx_testing::scripted_mzl_os_api> os_;
  boost::shared_ptr<os_handle_test::host_manager> hosts_;
  std::unique_ptr<os_manager_test::os_storage_world> world_;
  boost::shared_ptr<vlx::extent_mgr> extents_;
  boost::shared_ptr<vlx::file_system_mgr> files_;
  boost::shared_ptr<vlx::nbm_pool_rel_mgr> pool_rels_;
  boost::shared_ptr<vlx::nbm_raid_rel_mgr> raid_rels_;
  os_manager_test::availability_log extent_events_;

 private:
  // The empty container name stands for the library's top level. Unlike extents(), every object
  // gets its uid field, even when the uid is empty.
  void top(const char* entry, const std::vector<std::pair<std::string, std::string>>& list) {
    strings objects;
    for (const auto& e : list) {
      objects.push_back(e.first);
      object(e.first, e.second);
    }
    os_->iterates(entry, "", objects);
  }
  static strings take(strings& from) {
    // The swap leaves the member empty, so the next take returns only signals that arrived since
    // this one.
    strings out;
    out.swap(from);
    return out;
  }

  // Kept across stop() and start(), so modules scripted earlier stay in the list that the next
  // module_behind() call writes.
  std::vector<std::pair<std::string, std::string>> modules_;
  strings pool_signals_;
  strings raid_signals_;
};

}  // namespace storage_chain
