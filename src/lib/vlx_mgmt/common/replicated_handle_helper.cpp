#include "vlx_mgmt/common/replicated_handle_helper.h"

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

const const_string_ptr_t EMPTY_PARENT_CLUSTER_UUID = boost::make_shared<const std::string>();

replicated_handle_helper::replicated_handle_helper(object_manager_ptr host_manager)
    : host_manager_(std::move(host_manager)) {}

replicated_handle_helper::~replicated_handle_helper() {
  host_.reset();
  host_manager_.reset();
}

host_hnd_ptr replicated_handle_helper::get_host() {
  std::lock_guard<std::mutex> lock(host_mutex_);
  if (!host_ && host_manager_) {
    const_string_ptr_t agent = vortel_data_mgr::parent_agent_uuid_;
    host_ = boost::dynamic_pointer_cast<host_hnd>(
        host_manager_->get_mobj_handle(agent ? *agent : std::string()));
    if (host_) host_manager_.reset();
  }
  return host_;
}

const_string_ptr_t replicated_handle_helper::get_parent_cluster_uuid() {
  host_hnd_ptr host = get_host();
  if (!host) return EMPTY_PARENT_CLUSTER_UUID;
  // Each step reads a fresh copy of the record, as the handle holds it then.
  if (host->get_cached_data()->has_parent_cluster()) {
    // A present attribute without a string is answered as none, so that
    // callers always get a string to build on.
    const_string_ptr_t cluster = host->get_cached_data()->get_parent_cluster();
    if (cluster) return cluster;
  }
  return EMPTY_PARENT_CLUSTER_UUID;
}

bool replicated_handle_helper::is_host_cluster_master() {
  host_hnd_ptr host = get_host();
  if (!host) return false;
  if (!host->get_cached_data()->has_parent_cluster()) return true;
  const_string_ptr_t cluster = host->get_cached_data()->get_parent_cluster();
  if (!cluster || cluster->empty()) return true;
  if (!host->get_cached_data()->has_is_cluster_master()) return false;
  return host->get_cached_data()->get_is_cluster_master() != 0;
}

}  // namespace vlx
