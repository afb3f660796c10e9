#include "vlx_mgmt/host/mgmt_host_mgr.h"

#include <set>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

namespace vlx {

std::atomic<std::uint64_t> mgmt_host_mgr::default_enabled_commands_{0};

mgmt_host_mgr::mgmt_host_mgr(boost::shared_ptr<mgmt_api> api, const vortel_data_mgr& data_mgr)
    : mobj_mgr_base(data_mgr.get_update_interval_parser()),
      available_products_(data_mgr.get_available_products()),
      api_(std::move(api)),
      requests_(data_mgr.get_requests()) {}

mgmt_host_mgr::~mgmt_host_mgr() = default;

void mgmt_host_mgr::set_enabled_commands(std::uint64_t mask) { default_enabled_commands_ = mask; }

managed_object_type::enumeration mgmt_host_mgr::get_mobj_type() {
  return managed_object_type::HOST;
}

sdk_product_type::enumeration mgmt_host_mgr::get_sdk_type() { return sdk_product_type::MGMT; }

mgmt_host_hnd_ptr mgmt_host_mgr::create_host() {
  const_string_ptr_t uuid = vortel_data_mgr::parent_agent_uuid_or_new();
  void* backing = nullptr;
  // A failed creation leaves the handle without an API handle; its refresh
  // then reports what the API answers for none.
  api_->host_create(&backing, nullptr);
  auto handle = boost::make_shared<mgmt_host_hnd>(api_, uuid, backing, update_interval_settings_,
                                                  requests_);
  handle->set_enabled_products(available_products_);
  handle->set_enabled_commands(default_enabled_commands_);
  return handle;
}

bool mgmt_host_mgr::discover_objects() {
  // Every refresh runs in the one update pass, so the test needs no lock.
  if (!handles_.empty()) return false;
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  mgmt_host_hnd_ptr handle = create_host();
  handles_[*handle->get_uuid()] = handle;
  availability_signal_(handle, true);
  handle->init();
  register_pass_through(handle);
  return true;
}

mgmt_host_hnd_ptr mgmt_host_mgr::get_host_hnd() {
  std::set<std::string> uuids;
  get_mobj_uuids(uuids);
  if (uuids.empty()) return {};
  return boost::dynamic_pointer_cast<mgmt_host_hnd>(get_mobj_handle(*uuids.begin()));
}

void mgmt_host_mgr::set_zrs_datasets(std::int32_t datasets) {
  if (auto h = get_host_hnd()) {
    h->set_zrs_data(static_cast<std::uint64_t>(static_cast<std::int64_t>(datasets)), nullptr);
  }
}

void mgmt_host_mgr::set_zrs_enabled(bool enabled) {
  if (auto h = get_host_hnd()) h->set_zrs_enabled(enabled ? 1 : 0, nullptr);
}

void mgmt_host_mgr::set_online_status(host_online_status::enumeration status) {
  if (auto h = get_host_hnd()) h->set_online_status(status, nullptr);
}

boost::shared_ptr<host_priv> mgmt_host_mgr::get_cached_private_data(const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<mgmt_host_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_cached_data() : boost::shared_ptr<host_priv>();
}

boost::shared_ptr<host> mgmt_host_mgr::get_cached_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

mobj_bucket_ptr mgmt_host_mgr::get_generic_cached_data(const std::string& uuid) {
  return get_cached_data(uuid);
}

mobj_bucket_ptr mgmt_host_mgr::get_generic_cached_private_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

}  // namespace vlx
