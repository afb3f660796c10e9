/*
 * Asks the OS-storage API for the host's cluster and turns the answer into at most one map entry,
 * keyed by the cluster's IP address. The base class drives discovery and makes handles from that
 * map through create_hnd_from_sdk_handle_pair. The record and uuid lookups all go through
 * get_cluster_hnd, so they share its answer and give null when it finds no handle.
 */
#include "vlx_mgmt_mzl/cluster/cluster_mgr.h"

#include <set>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/cluster/cluster_hnd.h"

namespace vlx {

vlx_logger cluster_mgr::logger() {
  static const vlx_logger l = get_logger("cluster_mgr");
  return l;
}

cluster_mgr::cluster_mgr(boost::shared_ptr<mzl_os_api> api, const vortel_data_mgr& /*data_mgr*/,
                         ini_parser_ptr update_interval_parser)
    : mobj_mgr_base(std::move(update_interval_parser)), api_(std::move(api)) {}

cluster_mgr::~cluster_mgr() = default;

managed_object_type::enumeration cluster_mgr::get_mobj_type() {
  return managed_object_type::CLUSTER;
}

sdk_product_type::enumeration cluster_mgr::get_sdk_type() { return sdk_product_type::MZL_OS; }

sdk_handle_destroyer_t cluster_mgr::discover_current_sdk_handles(
    boost::shared_ptr<sdk_handle_map_t> found) {
  using namespace boost::placeholders;
  // Bound before the first library call so that every return, also one that found nothing, hands
  // back a usable destroyer. It holds its own reference to the API.
  sdk_handle_destroyer_t destroyer =
      boost::bind(&mobj_mgr_base::destroy_sdk_handle, this, boost::shared_ptr<vlx::api>(api_), _1);
  vlx_error_t err{};
  void* handle = nullptr;
  if (api_->create_cluster_handle(&handle, &err) != 0 || handle == nullptr) return destroyer;
  // From here the library's handle is owned by this method. Each early return has to destroy it,
  // because a handle that never enters the map is not seen by the caller.
  if (api_->has_ip_address(handle, &err) == 0) {
    api_->destroy(&handle, nullptr);
    return destroyer;
  }
  // A null address is taken as an empty one.
  const char* address = api_->ip_address(handle, &err);
  const std::string uuid = address != nullptr ? address : "";
  if (uuid.empty()) {
    VLX_LOG_ERROR(logger(), "cluster found with empty uuid (ip address), skipping. Result: "
                                << err.message << " (" << vlx_error_code_of(err) << ")");
    api_->destroy(&handle, nullptr);
    return destroyer;
  }
  // Ownership goes to the map's user, who gives the handle back with the returned destroyer or
  // wraps it in a cluster_hnd.
  found->emplace(uuid, handle);
  return destroyer;
}

hnd_base_ptr cluster_mgr::create_hnd_from_sdk_handle_pair(
    const std::pair<const std::string, void*>& entry) {
  return boost::make_shared<cluster_hnd>(api_, boost::make_shared<const std::string>(entry.first),
                                         entry.second, update_interval_settings_);
}

// Takes the first uuid in sorted order, which is the only one as discovery adds at most one. An
// empty set is tested first because begin() could not be dereferenced then.
boost::shared_ptr<cluster_hnd> cluster_mgr::get_cluster_hnd() {
  std::set<std::string> uuids;
  get_mobj_uuids(uuids);
  if (uuids.empty()) return {};
  return boost::dynamic_pointer_cast<cluster_hnd>(get_mobj_handle(*uuids.begin()));
}

boost::shared_ptr<const std::string> cluster_mgr::get_cluster_uuid() {
  auto handle = get_cluster_hnd();
  return handle ? handle->get_uuid() : boost::shared_ptr<const std::string>();
}

boost::shared_ptr<cluster_priv> cluster_mgr::get_cached_private_data() {
  auto handle = get_cluster_hnd();
  return handle ? handle->get_cached_data() : boost::shared_ptr<cluster_priv>();
}

boost::shared_ptr<cluster> cluster_mgr::get_cached_data() { return get_cached_private_data(); }

mobj_bucket_ptr cluster_mgr::get_generic_cached_data(const std::string& /*uuid*/) {
  return get_cached_data();
}

mobj_bucket_ptr cluster_mgr::get_generic_cached_private_data(const std::string& /*uuid*/) {
  return get_cached_private_data();
}

}  // namespace vlx
