#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace vlx {

mzl_raid_hnd::mzl_raid_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid,
                           void* sdk_handle)
    : raid_hnd_gen(std::move(api), std::move(uuid), sdk_handle) {}

mzl_raid_hnd::~mzl_raid_hnd() = default;

boost::shared_ptr<const std::string> mzl_raid_hnd::get_persistent_paths() {
  return get_persistent_paths_ptr();
}

bool mzl_raid_hnd::has_persistent_paths() { return !get_persistent_paths_ptr()->empty(); }

}  // namespace vlx
