/*
 * Turns the pools that the library iterates into handles in two steps. The discovery walk fills a
 * map from persistent uid to library handle and returns the function that destroys such a handle;
 * the creation method then wraps one map entry in a pool handle. The handles share this manager's
 * API object, helper and update-interval settings.
 */
#include "vlx_mgmt_mzl/pool/mzl_pool_mgr.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/handles/os_uid_walk.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"

namespace vlx {

vlx_logger mzl_pool_mgr::logger() {
  static const vlx_logger l = get_logger("mzl_pool_mgr");
  return l;
}

mzl_pool_mgr::mzl_pool_mgr(boost::shared_ptr<mzl_os_api> api, object_manager_ptr host_manager,
                           ini_parser_ptr update_interval_parser)
    : mobj_mgr_bucket_impl(std::move(update_interval_parser)),
      api_(std::move(api)),
      helper_(boost::make_shared<replicated_handle_helper>(std::move(host_manager))) {}

mzl_pool_mgr::~mzl_pool_mgr() = default;

managed_object_type::enumeration mzl_pool_mgr::get_mobj_type() { return managed_object_type::POOL; }

sdk_product_type::enumeration mzl_pool_mgr::get_sdk_type() { return sdk_product_type::MZL_OS; }

sdk_handle_destroyer_t mzl_pool_mgr::discover_current_sdk_handles(
    boost::shared_ptr<sdk_handle_map_t> found) {
  VLX_LOG_DEBUG(logger(), "Wiping mzl_os' lvm cache");
  api_->pool_set_immediate_recache(nullptr);
  mzl_os_api& os = *api_;
  walk_by_persistent_uid(
      os, *this,
      [&os](void** cursor, std::uint8_t release, vlx_error_t* err) {
        return os.pool_iterate(cursor, release, err);
      },
      *found);
  using namespace boost::placeholders;
  // The bound function owns a share of the API but holds this manager by plain pointer, so it must
  // not be called once the manager is gone.
  return boost::bind(&mobj_mgr_base::destroy_sdk_handle, this, boost::shared_ptr<vlx::api>(api_),
                     _1);
}

hnd_base_ptr mzl_pool_mgr::create_hnd_from_sdk_handle_pair(
    const std::pair<const std::string, void*>& entry) {
  return boost::make_shared<mzl_pool_hnd>(api_, helper_,
                                          boost::make_shared<const std::string>(entry.first),
                                          entry.second, update_interval_settings_);
}

}  // namespace vlx
