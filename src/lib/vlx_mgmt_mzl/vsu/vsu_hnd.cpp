/*
 * Passes construction on to the generated handle and answers both persistent-path questions from
 * one string, so a unit has paths exactly when that string is not empty.
 */
#include "vlx_mgmt_mzl/vsu/vsu_hnd.h"

namespace vlx {

vsu_hnd::vsu_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
                 ini_parser_ptr update_interval_parser)
    : vsu_hnd_gen(std::move(api), std::move(uuid), sdk_handle, std::move(update_interval_parser)) {}

vsu_hnd::~vsu_hnd() = default;

boost::shared_ptr<const std::string> vsu_hnd::get_persistent_paths() {
  return get_persistent_paths_ptr();
}

bool vsu_hnd::has_persistent_paths() { return !get_persistent_paths_ptr()->empty(); }

}  // namespace vlx
