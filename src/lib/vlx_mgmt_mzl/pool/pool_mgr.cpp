/*
 * Supplies the pool type to the compound manager, whose base class does the remaining work.
 */
#include "vlx_mgmt_mzl/pool/pool_mgr.h"

namespace vlx {

pool_mgr::pool_mgr(ini_parser_ptr update_interval_parser)
    : compound_mgr(std::move(update_interval_parser)) {}

pool_mgr::~pool_mgr() = default;

managed_object_type::enumeration pool_mgr::get_mobj_type() { return managed_object_type::POOL; }

}  // namespace vlx
