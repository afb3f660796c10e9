#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_hnd.h"

namespace vlx {

nbm_pool_rel_hnd::nbm_pool_rel_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid)
    : nbm_pool_rel_hnd_gen(std::move(api), std::move(uuid)) {}

nbm_pool_rel_hnd::~nbm_pool_rel_hnd() = default;

}  // namespace vlx
