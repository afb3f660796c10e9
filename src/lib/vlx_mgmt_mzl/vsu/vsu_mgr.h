// The storage-unit manager: one handle per storage unit (VSU) of every flash
// module that the flash-module manager holds, named by the module's uuid,
// "_" and the unit's persistent uid. Each discovery walks every module's
// units afresh, keeps the handles of units it did not know and drops the
// others. Beside the handle map it keeps which units each module has (in
// the order they came) and which unit shows each device path, so that it
// can name an operating-system disk as a unit's child disk and answer which
// module lies behind a disk or an extent.
//
// Threads: discovery runs on the update thread; the units' pass runs under
// this manager's recursive mutex, signal observers and new handles' first
// refreshes included, and takes the flash-module manager's mutex inside it.
// The disks' forced refresh and the reading of their records happen outside
// it: a disk's announcement reaches the extent manager and the module
// relation managers, which ask this manager with their own mutexes held.
#pragma once

#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"
#include "vlx_mgmt_mzl/vsu/vsu_hnd.h"

namespace vlx {

class extent_hnd;
class mzl_api;
class nbm_hnd;

using vsu_hnd_ptr = boost::shared_ptr<vsu_hnd>;
using vsu_hnd_map_t = std::map<std::string, vsu_hnd_ptr>;

class vsu_manager : public virtual object_manager {
 public:
  virtual boost::shared_ptr<vsu> get_cached_data(const std::string& uuid) = 0;
  virtual boost::shared_ptr<vsu_priv> get_cached_private_data(const std::string& uuid) = 0;
  // Empty when the unit has no persistent uid.
  virtual const_string_ptr_t get_vsu_uuid(void* vsu_sdk_handle, const std::string& nbm_uuid) = 0;
  virtual std::list<vsu_hnd_ptr> get_vsus_for_nbm(boost::shared_ptr<nbm_hnd> nbm) = 0;
  // The module's units in the order they were added; empty for a module
  // without a record or one that never had a unit.
  virtual std::list<std::string> get_vsu_uuids_for_nbm(boost::shared_ptr<nbm_hnd> nbm) = 0;
  // The module behind the disk: the parent of the first unit (in uuid
  // order) whose child disk it is; empty when none is.
  virtual const_string_ptr_t get_parent_nbm_uuid_for_disk(const_string_ptr_t disk_uuid) = 0;
  // The same for the disk an extent is a slice of; empty for an extent
  // taken from anything but a disk.
  virtual const_string_ptr_t get_parent_nbm_uuid_for_extent(
      boost::shared_ptr<extent_hnd> extent) = 0;
};

class vsu_mgr : public vsu_manager, public mobj_mgr_bucket_impl<vsu, vsu_priv, vsu_hnd> {
 public:
  // Takes the data manager's flash-module and disk managers (either may
  // be absent) for its whole life.
  vsu_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr);
  ~vsu_mgr() override;

  boost::shared_ptr<vsu> get_cached_data(const std::string& uuid) override;
  boost::shared_ptr<vsu_priv> get_cached_private_data(const std::string& uuid) override;
  const_string_ptr_t get_vsu_uuid(void* vsu_sdk_handle, const std::string& nbm_uuid) override;
  std::list<vsu_hnd_ptr> get_vsus_for_nbm(boost::shared_ptr<nbm_hnd> nbm) override;
  std::list<std::string> get_vsu_uuids_for_nbm(boost::shared_ptr<nbm_hnd> nbm) override;
  const_string_ptr_t get_parent_nbm_uuid_for_disk(const_string_ptr_t disk_uuid) override;
  const_string_ptr_t get_parent_nbm_uuid_for_extent(boost::shared_ptr<extent_hnd> extent) override;
  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;

  // True when a unit was added or removed. With a disk manager, a changed
  // pass first has the disks refreshed by force; every pass relinks.
  bool discover_objects() override;
  // A fresh handle for every unit of every current module, by uuid; a
  // later unit of the same uuid replaces an earlier one.
  virtual boost::shared_ptr<vsu_hnd_map_t> get_current_vsus();
  // Names each disk that reports itself a flash-module disk, and whose
  // device path a unit showed when it was added, as that unit's child disk.
  virtual void link_vsus_to_disks();

 protected:
  // Both under the manager's mutex; each true when it changed the map.
  bool remove_vsus(const vsu_hnd_map_t& current);
  bool add_vsus(const vsu_hnd_map_t& current);

 private:
  static vlx_logger logger();

  boost::shared_ptr<mzl_api> api_;
  object_manager_ptr nbm_mgr_;
  object_manager_ptr disk_mgr_;
  std::map<std::string, std::list<std::string>> nbm_vsus_;
  std::map<std::string, std::string> device_path_vsu_;
};

template <>
struct data_mgr_traits<managed_object_type::VSU> {
  using manager_type = vsu_manager;
};

}  // namespace vlx
