/*
 * Passes the construction arguments on to the generated base class, moving the shared pointers
 * along so that no extra reference is taken.
 */
#include "vlx_mgmt_mzl/cluster/cluster_hnd.h"

namespace vlx {

cluster_hnd::cluster_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid,
                         void* sdk_handle, ini_parser_ptr update_interval_parser)
    : cluster_hnd_gen(std::move(api), std::move(uuid), sdk_handle,
                      std::move(update_interval_parser)) {}

cluster_hnd::~cluster_hnd() = default;

}  // namespace vlx
