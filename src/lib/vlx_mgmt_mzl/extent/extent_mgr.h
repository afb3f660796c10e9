// The extent manager: one extent handle per extent of the host's storage,
// learnt by walking the extents of every disk, RAID set and pool that the
// disk, RAID and pool managers announce, and what each extent is a slice of
// and what uses it. It discovers nothing of its own.
//
// An extent may be listed by several containers at once (a disk's slice is
// also a member of a RAID set or used by a pool). Its handle is kept while
// any container whose last walk listed it still does, and is removed and
// announced unavailable only when the last of them drops it; otherwise a
// pool letting go of an extent would drop a handle its disk still reports,
// and the next disk walk would bring it back as a new one.
//
// Two signals besides availability: a pool becoming available is announced
// with its leaf disk extents (through any number of RAID layers), and again
// whenever a RAID set it rests on becomes available later, so a pool seen
// before its RAID set still gets its whole set; and every walk of a RAID
// set's members announces each member with the set.
//
// Threads: the announcements arrive on the update thread; every walk and
// both signals run under the recursive manager mutex, so a listener may call
// back into this manager.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/extent/generated/extent.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace vlx {

class extent_hnd;

using extent_uuid_set_t = std::set<std::string>;
using pool_with_disk_extents_fn_t =
    boost::function<void(const std::string&, const extent_uuid_set_t&)>;
using extent_used_by_raid_fn_t =
    boost::function<void(boost::shared_ptr<extent_hnd>, boost::shared_ptr<hnd_base>)>;

class extent_mgr : public mobj_mgr_bucket_impl<extent, extent_priv, extent_hnd> {
 public:
  extent_mgr(boost::shared_ptr<mzl_os_api> api, const vortel_data_mgr& data_mgr,
             ini_parser_ptr update_interval_parser);
  ~extent_mgr() override;

  // Follows the disk, pool and RAID managers' announcements; what was
  // announced before is not replayed.
  void init() override;
  // Walks every known container again; true when an extent handle came or
  // went.
  bool discover_objects() override;
  sdk_product_type::enumeration get_sdk_type() override;
  managed_object_type::enumeration get_mobj_type() override;

  virtual void disk_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available);
  virtual void raid_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available);
  virtual void pool_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available);

  virtual boost::signals2::connection register_pool_with_disk_extents_availability(
      const pool_with_disk_extents_fn_t& slot);
  virtual boost::signals2::connection register_extent_used_by_raid(
      const extent_used_by_raid_fn_t& slot);

  // The uuids of the extents the RAID set uses; null for a set not tracked.
  boost::shared_ptr<extent_uuid_set_t> extents_used_by_raid(const std::string& raid_uuid) const;
  // Adds the extent's leaf disk extents to the set.
  void find_leaf_disk_extents(const std::string& extent_uuid, extent_uuid_set_t& into) const;
  // A new set of the pool's leaf disk extents; empty for a pool not tracked.
  boost::shared_ptr<extent_uuid_set_t> get_disk_extents_for_pool(const std::string& pool_uuid) const;

 private:
  // The four relations a walk can set, one map of containers each.
  enum relation { allocated_from_disk, used_by_raid, allocated_from_raid, used_by_pool };
  struct container {
    boost::shared_ptr<hnd_base> handle;
    boost::shared_ptr<extent_uuid_set_t> extents;
  };
  using container_map_t = std::map<std::string, container>;
  // Who lists an extent: (relation, container uuid) pairs.
  using listers_t = std::set<std::pair<int, std::string>>;

  static vlx_logger logger();

  container_map_t& map_of(relation r);
  // The container's OS-storage handle for the relation's listing.
  static void* sdk_handle_of(relation r, hnd_base& handle);
  bool walk(relation r, const boost::shared_ptr<hnd_base>& handle);
  // Drops the container's claim on the extent; the handle goes with the
  // last claim. True when it went.
  bool release(relation r, const std::string& container_uuid, const std::string& extent_uuid);
  void forget_container(relation r, const std::string& container_uuid);
  void leaves_of(const std::string& extent_uuid, extent_uuid_set_t& into,
                 std::set<std::string>* raids_crossed, std::set<std::string>& visiting) const;
  void announce_pool(const std::string& pool_uuid);

  boost::shared_ptr<mzl_os_api> api_;
  object_manager_ptr disk_mgr_;
  object_manager_ptr pool_mgr_;
  object_manager_ptr raid_mgr_;
  container_map_t disk_extents_map_;
  container_map_t pool_extents_map_;
  container_map_t raid_allocated_extents_map_;
  container_map_t raid_used_extents_map_;
  std::map<std::string, listers_t> listed_by_;
  boost::signals2::signal<void(const std::string&, const extent_uuid_set_t&)>
      pool_with_disk_extents_signal_;
  boost::signals2::signal<void(boost::shared_ptr<extent_hnd>, boost::shared_ptr<hnd_base>)>
      extent_used_by_raid_signal_;
};

template <>
struct data_mgr_traits<managed_object_type::EXTENT> {
  using manager_type = extent_mgr;
};

}  // namespace vlx
