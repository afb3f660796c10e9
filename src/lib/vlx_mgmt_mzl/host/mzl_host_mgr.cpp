#include "vlx_mgmt_mzl/host/mzl_host_mgr.h"

#include <set>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt_mzl/generated/mzl_api.h"

namespace vlx {

// The data manager's debug flag changes nothing here.
mzl_host_mgr::mzl_host_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr)
    : mobj_mgr_bucket_impl(data_mgr.get_update_interval_parser()),
      api_(std::move(api)),
      cluster_mgr_(boost::dynamic_pointer_cast<cluster_uuid_source>(
          data_mgr.get_mgr(managed_object_type::CLUSTER))) {}

mzl_host_mgr::~mzl_host_mgr() = default;

boost::shared_ptr<mzl_host_mgr> mzl_host_mgr::join_host_manager(boost::shared_ptr<mzl_api> api,
                                                                const vortel_data_mgr& data_mgr) {
  auto hosts = get_manager<managed_object_type::HOST>(data_mgr);
  if (!hosts) return {};
  auto mgr = boost::make_shared<mzl_host_mgr>(std::move(api), data_mgr);
  hosts->register_sub_mgr(mgr);
  return mgr;
}

managed_object_type::enumeration mzl_host_mgr::get_mobj_type() {
  return managed_object_type::HOST;
}

sdk_product_type::enumeration mzl_host_mgr::get_sdk_type() { return sdk_product_type::MZL; }

boost::shared_ptr<mzl_host_hnd> mzl_host_mgr::create_host() {
  const_string_ptr_t uuid = vortel_data_mgr::parent_agent_uuid_or_new();
  void* backing = nullptr;
  // A failed creation leaves the handle without a library host handle;
  // each refresh makes a new one anyway.
  if (api_->host_create(&backing, nullptr) != 0) backing = nullptr;
  return boost::make_shared<mzl_host_hnd>(api_, uuid, backing, cluster_mgr_,
                                          update_interval_settings_);
}

bool mzl_host_mgr::discover_objects() {
  // Every refresh runs in the one update pass, which alone changes the map.
  if (!handles_.empty()) return false;
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  add_new_handle(create_host());
  return true;
}

boost::shared_ptr<mzl_host_hnd> mzl_host_mgr::get_host_hnd() {
  std::set<std::string> uuids;
  get_mobj_uuids(uuids);
  if (uuids.empty()) return {};
  return boost::dynamic_pointer_cast<mzl_host_hnd>(get_mobj_handle(*uuids.begin()));
}

}  // namespace vlx
