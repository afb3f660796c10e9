#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"

#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"

namespace vlx {

vlx_logger nbm_mgr::logger() {
  static const vlx_logger l = get_logger("nbm_mgr");
  return l;
}

// The debug flag changes nothing here.
nbm_mgr::nbm_mgr(boost::shared_ptr<mzl_api> api, ini_parser_ptr update_interval_parser,
                 bool /*debug*/)
    : mobj_mgr_base(std::move(update_interval_parser)), api_(std::move(api)) {}

nbm_mgr::~nbm_mgr() = default;

sdk_product_type::enumeration nbm_mgr::get_sdk_type() { return sdk_product_type::MZL; }

managed_object_type::enumeration nbm_mgr::get_mobj_type() { return managed_object_type::NBM; }

void nbm_mgr::update_cache(bool force) {
  mobj_mgr_base::update_cache(force);
  const std::uint32_t call = update_calls_++;
  if (call % 20 == 0) {
    firmware_file_store::instance()->update_firmware_directory();
  }
}

void nbm_mgr::left_out_without_serial(void* module) {
  const char* name = api_->has_device_name(module, nullptr) != 0 ? api_->device_name(module, nullptr) : nullptr;
  const std::string device = name != nullptr && *name != '\0' ? name : "(unnamed)";
  if (!left_out_.insert(device).second) return;
  VLX_LOG_WARN(logger(), "The module of control device " << device
                                                         << " reports no serial number: it is left out");
}

bool nbm_mgr::discover_objects() {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  VLX_LOG_DEBUG(logger(), "taking device snapshot.");
  std::set<std::string> found;
  bool result = false;
  void* cursor = nullptr;
  bool release_previous = false;
  // A handle taken back after a failed start owns the cursor's device
  // handle; it is kept until the cursor has stepped off that handle.
  hnd_base_ptr taken_back;
  try {
    for (;;) {
      vlx_error_t err{};
      const bool more = api_->nbm_iterate(&cursor, release_previous ? 1 : 0, &err) != 0;
      taken_back.reset();
      if (!more) break;
      allow_thread_interruption_during_sdk_handle_iterate(api_.get(), &cursor);
      release_previous = true;
      const char* serial =
          api_->has_serial_number(cursor, nullptr) != 0 ? api_->serial_number(cursor, nullptr) : nullptr;
      if (serial == nullptr || *serial == '\0') {
        left_out_without_serial(cursor);
        continue;
      }
      const std::string uuid = serial;
      found.insert(uuid);
      if (handles_.find(uuid) != handles_.end()) continue;

      VLX_LOG_DEBUG(logger(), "Discovered Nubrim, uuid = " << uuid);
      result = true;
      boost::shared_ptr<nbm_hnd> handle;
      // A handle that was listed and announced but never started is taken
      // back whole, so no reader finds a handle without a record; the
      // module is tried again at the next discovery.
      auto take_back = [&] {
        auto it = handles_.find(uuid);
        if (handle && it != handles_.end() && it->second == handle) remove_handle(uuid);
        taken_back = handle;
      };
      try {
        handle = boost::make_shared<nbm_hnd>(api_, boost::make_shared<const std::string>(uuid),
                                             cursor, update_interval_settings_);
        release_previous = false;
        handles_[uuid] = handle;
        availability_signal_(handle, true);
        handle->init();
        register_pass_through(handle);
      } catch (const boost::thread_interrupted&) {
        take_back();
        throw;
      } catch (...) {
        VLX_LOG_ERROR(logger(), "exception creating handle.");
        take_back();
      }
    }
  } catch (const boost::thread_interrupted&) {
    // The interruption point destroyed the cursor's device handle itself.
    throw;
  } catch (...) {
    if (release_previous && cursor != nullptr) api_->destroy(&cursor, nullptr);
    throw;
  }

  std::vector<hnd_base_ptr> removal;
  for (const auto& entry : handles_) {
    if (found.find(entry.first) == found.end()) removal.push_back(entry.second);
  }
  for (const auto& handle : removal) {
    const std::string uuid = *handle->get_uuid();
    VLX_LOG_DEBUG(logger(), "Removing Nubrim, uuid = " << uuid);
    remove_handle(uuid);
  }
  return !removal.empty() || result;
}

boost::shared_ptr<nbm_priv> nbm_mgr::get_cached_private_data(const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<nbm_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_cached_data() : boost::shared_ptr<nbm_priv>();
}

boost::shared_ptr<nbm> nbm_mgr::get_cached_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

mobj_bucket_ptr nbm_mgr::get_generic_cached_data(const std::string& uuid) {
  return get_cached_data(uuid);
}

mobj_bucket_ptr nbm_mgr::get_generic_cached_private_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

}  // namespace vlx
