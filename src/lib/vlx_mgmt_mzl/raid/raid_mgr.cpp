#include "vlx_mgmt_mzl/raid/raid_mgr.h"

namespace vlx {

raid_mgr::raid_mgr(ini_parser_ptr update_interval_parser)
    : compound_mgr(std::move(update_interval_parser)) {}

raid_mgr::~raid_mgr() = default;

managed_object_type::enumeration raid_mgr::get_mobj_type() { return managed_object_type::RAID; }

boost::shared_ptr<raid_priv> raid_mgr::get_cached_private_data(const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<raid_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_cached_data() : boost::shared_ptr<raid_priv>();
}

boost::shared_ptr<raid> raid_mgr::get_cached_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

mobj_bucket_ptr raid_mgr::get_generic_cached_data(const std::string& uuid) {
  return get_cached_data(uuid);
}

mobj_bucket_ptr raid_mgr::get_generic_cached_private_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

}  // namespace vlx
