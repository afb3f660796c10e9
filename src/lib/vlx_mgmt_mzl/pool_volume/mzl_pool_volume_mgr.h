// The OS-storage product's pool-volume manager: one pool-volume handle per
// logical volume of the pools the compound pool manager knows, keyed by the
// volume's persistent uid, and the volumes each pool held at its last scan.
// A pool is scanned when it becomes available and at every list refresh
// from then on; a pool that goes takes its volumes with it; any change of a
// pool record forces a full refresh.
//
// Threads and locks: the pool manager's signals arrive while it holds its
// own mutex, so this manager's mutex is always taken inside that one, never
// around it. Everything that changes the handle map or the pools map holds
// this manager's recursive mutex: its own refresh, the pool signals and
// create_from_sdk_handle (which the compound pool-volume manager calls under
// its mutex, maybe on another thread than the pool manager's refreshes).
// create_from_sdk_handle looks the pool up in the pool manager before it
// takes this mutex, keeping the order pool manager before this one.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/pool_volume/generated/pool_volume.h"

namespace vlx {

class mzl_pool_volume_hnd;
class pool_hnd;

class mzl_pool_volume_mgr : public mobj_mgr_base {
 public:
  using uuid_set_ptr = boost::shared_ptr<std::set<std::string>>;

  // host_manager: the manager of the hosts (for the cluster-master state of
  // every volume); the pool manager is taken from the data manager.
  mzl_pool_volume_mgr(boost::shared_ptr<mzl_os_api> api, object_manager_ptr host_manager,
                      const vortel_data_mgr& data_mgr, ini_parser_ptr update_interval_parser);
  ~mzl_pool_volume_mgr() override;

  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  // Follows the pool manager's availability and change signals.
  void init() override;
  // Recaches the library's volume data, then rescans every pool already
  // scanned; true when a volume came or went.
  bool discover_objects() override;
  sdk_product_type::enumeration get_sdk_type() override;
  // Drops the volume from its pool's set and the handle map; true also for
  // a uuid this manager does not hold.
  bool remove_handle(const std::string& uuid) override;

  virtual boost::shared_ptr<pool_volume> get_cached_data(const std::string& uuid);
  virtual boost::shared_ptr<pool_volume_priv> get_cached_private_data(const std::string& uuid);
  managed_object_type::enumeration get_mobj_type() override;
  // Makes the handle of a volume just created by name: `values` names it
  // ("uuid", "name") and its pool by id ("pool"). The handle argument is
  // not used. A failed lookup by name makes nothing.
  void create_from_sdk_handle(const void* sdk_handle,
                              std::map<std::string, std::string>& values) override;
  virtual void pool_availablity_changed(boost::shared_ptr<hnd_identity> pool, bool available);
  virtual void pool_changed(managed_object_type::enumeration type, const std::string& uuid,
                            const attribute_bitset& changed, const attribute_bitset& removed);

  // The volumes found at the pool's last scan (the kept set itself); empty
  // for a pool not scanned.
  uuid_set_ptr get_volume_uuids(const std::string& pool_uuid);
  // The uuid of the pool whose record carries the pool id; "" for none.
  std::string get_pool_uuid(const std::string& pool_id);
  // The mutex of the handle map, for the compound manager to hold while it
  // reads that map.
  boost::recursive_mutex& manager_mutex() const { return mgr_mutex_; }

 private:
  using pool_entry_t = std::pair<boost::shared_ptr<pool_hnd>, uuid_set_ptr>;

  bool update_pool_volumes_allocated_from_pool(const boost::shared_ptr<pool_hnd>& pool);
  void add_pool_volume_handle(const boost::shared_ptr<mzl_pool_volume_hnd>& handle,
                              const_string_ptr_t pool_uuid);
  void add_pool_volume_uuid_for_pool(const std::string& pool_uuid, const std::string& volume_uuid);
  void remove_pool_volume_uuid(const std::string& volume_uuid);
  static vlx_logger logger();

  boost::shared_ptr<mzl_os_api> api_;
  boost::shared_ptr<replicated_handle_helper> helper_;
  object_manager_ptr pool_mgr_;
  std::map<std::string, pool_entry_t> pools_;
};

}  // namespace vlx
