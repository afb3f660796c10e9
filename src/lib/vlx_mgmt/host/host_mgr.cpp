#include "vlx_mgmt/host/host_mgr.h"

#include <set>

namespace vlx {

host_mgr::host_mgr(ini_parser_ptr update_interval_settings)
    : compound_mgr(std::move(update_interval_settings)) {}

host_mgr::~host_mgr() = default;

managed_object_type::enumeration host_mgr::get_mobj_type() { return managed_object_type::HOST; }

boost::shared_ptr<host> host_mgr::get_host_cached_data() {
  std::set<std::string> uuids;
  get_mobj_uuids(uuids);
  if (uuids.empty()) return {};
  return get_cached_data(*uuids.begin());
}

boost::shared_ptr<host_priv> host_mgr::get_cached_private_data(const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<host_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_merged_record() : boost::shared_ptr<host_priv>();
}

compound_hnd_ptr host_mgr::create_hnd(const_string_ptr_t uuid) {
  // The caller (the rebuild) holds the manager's mutex or keeps the update
  // pass out otherwise.
  auto it = handles_.find(*uuid);
  if (it != handles_.end()) {
    if (auto existing = boost::dynamic_pointer_cast<host_hnd>(it->second)) return existing;
  }
  return compound_hnd_ptr(new host_hnd(std::move(uuid)));
}

}  // namespace vlx
