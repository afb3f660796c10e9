#include "vlx_mgmt_mzl/pool/pool_mgr.h"

namespace vlx {

pool_mgr::pool_mgr(ini_parser_ptr update_interval_parser)
    : compound_mgr(std::move(update_interval_parser)) {}

pool_mgr::~pool_mgr() = default;

managed_object_type::enumeration pool_mgr::get_mobj_type() { return managed_object_type::POOL; }

boost::shared_ptr<pool_priv> pool_mgr::get_cached_private_data(const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<pool_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_cached_data() : boost::shared_ptr<pool_priv>();
}

boost::shared_ptr<pool> pool_mgr::get_cached_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

mobj_bucket_ptr pool_mgr::get_generic_cached_data(const std::string& uuid) {
  return get_cached_data(uuid);
}

mobj_bucket_ptr pool_mgr::get_generic_cached_private_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

}  // namespace vlx
