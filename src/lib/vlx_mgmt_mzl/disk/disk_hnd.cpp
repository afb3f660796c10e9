/*
 * Answers both persistent-path questions from the generated class's get_persistent_paths_ptr(), so
 * the text and the yes-or-no answer rest on the same source. An empty text counts as having no
 * paths.
 */
#include "vlx_mgmt_mzl/disk/disk_hnd.h"

namespace vlx {

disk_hnd::disk_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid, void* sdk_handle)
    : disk_hnd_gen(std::move(api), std::move(uuid), sdk_handle) {}

disk_hnd::~disk_hnd() = default;

boost::shared_ptr<const std::string> disk_hnd::get_persistent_paths() {
  return get_persistent_paths_ptr();
}

bool disk_hnd::has_persistent_paths() { return !get_persistent_paths_ptr()->empty(); }

}  // namespace vlx
