#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"

namespace vlx {

vlx_logger adapter_mgr::logger() {
  static const vlx_logger l = get_logger("adapter_mgr");
  return l;
}

adapter_mgr::adapter_mgr(boost::shared_ptr<mzl_api> api, object_manager_ptr nbm_mgr,
                         ini_parser_ptr update_interval_parser, bool /*debug*/)
    : mobj_mgr_base(std::move(update_interval_parser)),
      nbm_mgr_(std::move(nbm_mgr)),
      api_(std::move(api)) {}

adapter_mgr::~adapter_mgr() = default;

void adapter_mgr::init() {
  using namespace boost::placeholders;
  if (nbm_mgr_) {
    connections_.push_back(nbm_mgr_->register_mobj_availability(
        boost::bind(&adapter_mgr::nbm_availablity_changed, this, _1, _2)));
  }
  mobj_mgr_base::init();
}

sdk_product_type::enumeration adapter_mgr::get_sdk_type() { return sdk_product_type::MZL; }

managed_object_type::enumeration adapter_mgr::get_mobj_type() {
  return managed_object_type::ADAPTER;
}

const_string_ptr_t adapter_mgr::get_adapter_uuid(boost::shared_ptr<mzl_api> api,
                                                 void* adapter_sdk_handle,
                                                 const std::string& nbm_uuid) {
  vlx_error_t err{};
  if (api && api->has_serial_number(adapter_sdk_handle, &err) != 0) {
    const char* serial = api->serial_number(adapter_sdk_handle, &err);
    // An empty serial number names nothing: every such adapter would share
    // the empty uuid, which also reads as "no adapter" for a module.
    if (serial != nullptr && *serial != '\0') return boost::make_shared<const std::string>(serial);
  }
  return boost::make_shared<const std::string>("d" + nbm_uuid);
}

const_string_ptr_t adapter_mgr::get_adapter_uuid(void* adapter_sdk_handle,
                                                 const std::string& nbm_uuid) {
  return get_adapter_uuid(boost::make_shared<production_mzl_api>(), adapter_sdk_handle, nbm_uuid);
}

boost::shared_ptr<adapter_hnd> adapter_mgr::create_adapter_hnd_from_nbm_hnd(
    boost::shared_ptr<nbm_hnd> nbm) {
  const std::string nbm_uuid = nbm->get_uuid() ? *nbm->get_uuid() : std::string();
  vlx_error_t err{};
  void* adapter = nullptr;
  api_->adapter_create(nbm->get_backing_handle(), &adapter, &err);
  if (vlx_error_code_of(err) != 0 || adapter == nullptr) {
    VLX_LOG_DEBUG(logger(), "No adapter for Nubrim. Nubrim uuid: " << nbm_uuid);
    if (adapter != nullptr) api_->destroy(&adapter, nullptr);
    return {};
  }
  const_string_ptr_t uuid = get_adapter_uuid(api_, adapter, nbm_uuid);
  return boost::make_shared<adapter_hnd>(api_, uuid, adapter, update_interval_settings_);
}

void adapter_mgr::nbm_availablity_changed(boost::shared_ptr<hnd_identity> nbm, bool available) {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  if (!nbm || !nbm->get_uuid()) return;
  const std::string nbm_uuid = *nbm->get_uuid();
  if (available) {
    auto module = boost::dynamic_pointer_cast<nbm_hnd>(nbm);
    if (!module) return;
    boost::shared_ptr<adapter_hnd> handle = create_adapter_hnd_from_nbm_hnd(module);
    if (!handle) return;
    const std::string adapter_uuid = *handle->get_uuid();
    if (handles_.find(adapter_uuid) == handles_.end()) {
      add_new_handle(handle);
    }
    // A known adapter keeps its handle; the duplicate (and its device
    // handle) ends when `handle` goes out of scope.
    boost::unique_lock<boost::shared_mutex> map_lock(nbm_to_adapter_lock_);
    nbm_to_adapter_[nbm_uuid] = adapter_uuid;
    return;
  }
  std::string adapter_uuid;
  {
    boost::unique_lock<boost::shared_mutex> map_lock(nbm_to_adapter_lock_);
    auto it = nbm_to_adapter_.find(nbm_uuid);
    if (it == nbm_to_adapter_.end()) return;
    adapter_uuid = it->second;
    nbm_to_adapter_.erase(it);
    for (const auto& entry : nbm_to_adapter_) {
      if (entry.second == adapter_uuid) return;  // still carries another module
    }
  }
  remove_handle(adapter_uuid);
}

boost::shared_ptr<adapter_priv> adapter_mgr::get_cached_private_data(const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<adapter_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_cached_data() : boost::shared_ptr<adapter_priv>();
}

boost::shared_ptr<adapter> adapter_mgr::get_cached_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

mobj_bucket_ptr adapter_mgr::get_generic_cached_data(const std::string& uuid) {
  return get_cached_data(uuid);
}

mobj_bucket_ptr adapter_mgr::get_generic_cached_private_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

boost::shared_ptr<adapter> adapter_mgr::get_cached_data_for_nbm(const std::string& nbm_uuid) {
  std::string adapter_uuid;
  {
    boost::shared_lock<boost::shared_mutex> map_lock(nbm_to_adapter_lock_);
    auto it = nbm_to_adapter_.find(nbm_uuid);
    if (it != nbm_to_adapter_.end()) adapter_uuid = it->second;
  }
  if (adapter_uuid.empty()) return {};
  return get_cached_data(adapter_uuid);
}

}  // namespace vlx
