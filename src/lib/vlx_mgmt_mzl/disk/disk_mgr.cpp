/*
 * Walks the OS-storage library's disks into a map from persistent uid to library handle, and makes
 * a disk_hnd from an entry when the base class asks for one. The walk itself is the shared
 * walk_by_persistent_uid; this class supplies the step and the recache before it.
 */
#include "vlx_mgmt_mzl/disk/disk_mgr.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/disk/disk_hnd.h"
#include "vlx_mgmt_mzl/handles/os_uid_walk.h"

namespace vlx {

vlx_logger disk_mgr::logger() {
  static const vlx_logger l = get_logger("disk_mgr");
  return l;
}

disk_mgr::disk_mgr(boost::shared_ptr<mzl_os_api> api, ini_parser_ptr update_interval_parser)
    : mobj_mgr_bucket_impl(std::move(update_interval_parser)), api_(std::move(api)) {}

disk_mgr::~disk_mgr() = default;

managed_object_type::enumeration disk_mgr::get_mobj_type() { return managed_object_type::DISK; }

sdk_product_type::enumeration disk_mgr::get_sdk_type() { return sdk_product_type::MZL_OS; }

sdk_handle_destroyer_t disk_mgr::discover_current_sdk_handles(
    boost::shared_ptr<sdk_handle_map_t> found) {
  VLX_LOG_DEBUG(logger(), "Wiping mzl_os' blkid cache");
  // The result is dropped and no error record is passed, so a failed recache does not stop the
  // walk.
  api_->file_system_set_immediate_recache(nullptr);
  mzl_os_api& os = *api_;
  walk_by_persistent_uid(
      os, *this,
      [&os](void** cursor, std::uint8_t release, vlx_error_t* err) {
        return os.disk_iterate(cursor, release, err);
      },
      *found);
  using namespace boost::placeholders;
  // The destroyer shares ownership of the API but holds a plain pointer to the manager, so it may
  // be called only while the manager lives.
  return boost::bind(&mobj_mgr_base::destroy_sdk_handle, this, boost::shared_ptr<vlx::api>(api_), _1);
}

hnd_base_ptr disk_mgr::create_hnd_from_sdk_handle_pair(
    const std::pair<const std::string, void*>& entry) {
  return boost::make_shared<disk_hnd>(api_, boost::make_shared<const std::string>(entry.first),
                                      entry.second);
}

}  // namespace vlx
