/*
 * Puts one manager in front of the products' pool-volume managers. Lookups of a pool's volumes go
 * to the OS-storage sub-manager, and a volume made by name is offered to the appliance's and then
 * the OS-storage sub-manager before the compound handles are rebuilt from what they made. Locks
 * are taken in the order this manager, then the sub-manager.
 */
#include "vlx_mgmt_mzl/pool_volume/pool_volume_mgr.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_mgr.h"

namespace vlx {

pool_volume_mgr::pool_volume_mgr(object_manager_ptr host_manager,
                                 ini_parser_ptr update_interval_parser)
    : compound_mgr(std::move(update_interval_parser)),
      helper_(boost::make_shared<replicated_handle_helper>(std::move(host_manager))) {}

pool_volume_mgr::~pool_volume_mgr() = default;

managed_object_type::enumeration pool_volume_mgr::get_mobj_type() {
  return managed_object_type::POOL_VOLUME;
}

boost::shared_ptr<std::set<std::string>> pool_volume_mgr::get_volume_uuid(
    const std::string& pool_uuid) {
  for (const auto& mgr : get_sub_managers()) {
    if (mgr->get_mobj_type() != managed_object_type::POOL_VOLUME) continue;
    // The cast picks out the OS-storage manager; another product's pool-volume manager gives null
    // and the search goes on.
    auto volumes = boost::dynamic_pointer_cast<mzl_pool_volume_mgr>(mgr);
    if (volumes) return volumes->get_volume_uuids(pool_uuid);
  }
  return {};
}

void pool_volume_mgr::create_from_sdk_handle(const void* sdk_handle,
                                             std::map<std::string, std::string>& values) {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  // Either stays null if that product has no sub-manager, and its step is then left out.
  object_manager_ptr appliance;
  object_manager_ptr os_storage;
  for (const auto& mgr : get_sub_managers()) {
    if (mgr->get_sdk_type() == sdk_product_type::MZL_PELK) appliance = mgr;
    if (mgr->get_sdk_type() == sdk_product_type::MZL_OS) os_storage = mgr;
  }
  if (appliance) appliance->create_from_sdk_handle(sdk_handle, values);
  if (os_storage) os_storage->create_from_sdk_handle(sdk_handle, values);
  // This may run on another thread than the pool manager's refreshes, whose
  // change signals make the OS-storage sub-manager rescan: its handle map is
  // read here under its own mutex.
  auto volumes = boost::dynamic_pointer_cast<mzl_pool_volume_mgr>(os_storage);
  if (volumes) {
    boost::lock_guard<boost::recursive_mutex> sub_lock(volumes->manager_mutex());
    // Must follow the two creation calls, or the new volume would have no compound handle yet.
    refresh_compound_handles();
  } else {
    refresh_compound_handles();
  }
}

}  // namespace vlx
