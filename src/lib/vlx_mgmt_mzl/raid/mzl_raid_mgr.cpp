#include "vlx_mgmt_mzl/raid/mzl_raid_mgr.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/handles/os_uid_walk.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace vlx {

mzl_raid_mgr::mzl_raid_mgr(boost::shared_ptr<mzl_os_api> api,
                           ini_parser_ptr update_interval_parser)
    : mobj_mgr_bucket_impl(std::move(update_interval_parser)), api_(std::move(api)) {}

mzl_raid_mgr::~mzl_raid_mgr() = default;

managed_object_type::enumeration mzl_raid_mgr::get_mobj_type() { return managed_object_type::RAID; }

sdk_product_type::enumeration mzl_raid_mgr::get_sdk_type() { return sdk_product_type::MZL_OS; }

sdk_handle_destroyer_t mzl_raid_mgr::discover_current_sdk_handles(
    boost::shared_ptr<sdk_handle_map_t> found) {
  mzl_os_api& os = *api_;
  walk_by_persistent_uid(
      os, *this,
      [&os](void** cursor, std::uint8_t release, vlx_error_t* err) {
        return os.raid_iterate(cursor, release, err);
      },
      *found);
  using namespace boost::placeholders;
  return boost::bind(&mobj_mgr_base::destroy_sdk_handle, this, boost::shared_ptr<vlx::api>(api_),
                     _1);
}

hnd_base_ptr mzl_raid_mgr::create_hnd_from_sdk_handle_pair(
    const std::pair<const std::string, void*>& entry) {
  return boost::make_shared<mzl_raid_hnd>(api_, boost::make_shared<const std::string>(entry.first),
                                          entry.second);
}

}  // namespace vlx
