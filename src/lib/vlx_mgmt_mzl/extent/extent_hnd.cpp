/*
 * Answers what an extent is a slice of from the type and uuid that extent_mgr sets on it during
 * its walks. Until a walk has set them, the questions answer false or null.
 */
#include "vlx_mgmt_mzl/extent/extent_hnd.h"

namespace vlx {

extent_hnd::extent_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid,
                       void* sdk_handle)
    : extent_hnd_gen(std::move(api), std::move(uuid), sdk_handle) {}

extent_hnd::~extent_hnd() = default;

boost::shared_ptr<const std::string> extent_hnd::get_persistent_paths() {
  return get_persistent_paths_ptr();
}

bool extent_hnd::has_persistent_paths() { return !get_persistent_paths_ptr()->empty(); }

// The type is read only once it is known to be set; an extent with no type is a slice of neither
// kind.
bool extent_hnd::is_allocated_from_disk() {
  return has_allocated_from_obj_type() &&
         get_allocated_from_obj_type() == managed_object_type::DISK;
}

bool extent_hnd::is_allocated_from_raid() {
  return has_allocated_from_obj_type() &&
         get_allocated_from_obj_type() == managed_object_type::RAID;
}

// Both the type and the uuid must be set, so a disk's uuid is never returned as a RAID set's.
const_string_ptr_t extent_hnd::get_allocated_from_raid_uuid() {
  if (is_allocated_from_raid() && has_allocated_from_obj()) return get_allocated_from_obj();
  return {};
}

}  // namespace vlx
