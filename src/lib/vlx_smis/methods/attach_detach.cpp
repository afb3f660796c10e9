// Attach and detach of one module, run to their end inside the call, and
// the steps every acting method shares: the module's handle and the test
// for an operation the module still runs.
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_hnd.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_hnd.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"
#include "vlx_smis/methods/method_frame.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

boost::shared_ptr<vlx::nbm_hnd> vlx_provider::module_handle(const std::string& uuid,
                                                            const char* method) const {
  // Without the device product there is no flash-module manager to ask.
  if (!nbm_mgr_) {
    VLX_LOG_ERROR(logger(), "No flash-module manager for " << method << " operation on device: "
                                                           << uuid);
    return {};
  }
  auto handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbm_mgr_->get_mobj_handle(uuid));
  if (!handle)
    VLX_LOG_ERROR(logger(), "No module handle for " << method << " operation on device: " << uuid);
  return handle;
}

bool vlx_provider::operation_in_progress(Quillon& quillon) {
  if (!quillon.current_operation_) return false;
  // Ended since the last pass: retire it now, as the pass would have.
  if (quillon.current_operation_->get_status() == vlx::operation_status::STOPPED)
    follow_operation(quillon);
  // Any other state (starting, running, waiting, queued, being cancelled)
  // is an operation a new one would replace and so leak: the pass would
  // never follow it again and its manager would keep its handle.
  return quillon.current_operation_ != nullptr;
}

namespace {

// What differs between attach and detach: the manager's type and the words
// of the log lines.
template <vlx::managed_object_type::enumeration Type>
struct run_traits;
template <>
struct run_traits<vlx::managed_object_type::NBM_ATTACH> {
  static constexpr const char* lower = "attach";
  static constexpr const char* upper = "Attach";
};
template <>
struct run_traits<vlx::managed_object_type::NBM_DETACH> {
  static constexpr const char* lower = "detach";
  static constexpr const char* upper = "Detach";
};

// Runs the module's attach or detach to its end and answers whether it
// succeeded. The mutex stays held while the operation is waited for.
template <vlx::managed_object_type::enumeration Type>
Invoke_Method_Status run_module_operation(vlx_provider& core, const VLX_NubrimPort* port,
                                          Property<boolean>& return_value) {
  using traits = run_traits<Type>;
  method_frame frame;
  std::string uuid;
  // The key's null flag is not looked at: a null DeviceID reads as its value.
  const std::shared_ptr<Quillon> quillon = port ? core.find_device(port->DeviceID.value, uuid) : nullptr;
  if (!quillon) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Failed to find device for " << traits::lower
                                                                       << " operation");
    return INVOKE_METHOD_FAILED;
  }
  const boost::shared_ptr<vlx::nbm_hnd> handle = core.module_handle(uuid, traits::lower);
  if (!handle) {
    return_value.set(false);
    return INVOKE_METHOD_OK;
  }
  // The module's own operation is asked whether it still runs: one that
  // ended since the last pass (a format) is retired here, letting go of the
  // module, so that the attach right after it is not refused as busy.
  if (core.operation_in_progress(*quillon)) {
    VLX_LOG_ERROR(vlx_provider::logger(), traits::upper << " refused: an operation is in progress on device "
                                                        << uuid);
    return_value.set(false);
    return INVOKE_METHOD_OK;
  }
  auto manager = core.data_mgr_ ? vlx::get_manager<Type>(*core.data_mgr_) : nullptr;
  if (!manager) {
    VLX_LOG_ERROR(vlx_provider::logger(), "No " << traits::lower << " manager for device: "
                                                << uuid);
    return_value.set(false);
    return INVOKE_METHOD_OK;
  }
  auto op = manager->create_operation(
      handle, boost::make_shared<const std::string>(vlx::vlx_uuid::random_uuid()));
  if (!op) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Failed to create " << traits::lower
                                                              << " operation for device: " << uuid);
    return_value.set(false);
  } else {
    vlx_error_t result = op->start();
    if (full_code(result) == 0) result = op->wait_for_result();
    if (full_code(result) != 0) {
      VLX_LOG_ERROR(vlx_provider::logger(), traits::upper << " operation failed on device: " << uuid
                                                          << ", " << full_code(result) << "("
                                                          << message_of(result) << ")");
      return_value.set(false);
    } else {
      VLX_LOG_DEBUG(vlx_provider::logger(), traits::upper << " operation completed on device: "
                                                          << uuid);
      return_value.set(true);
    }
  }
  vlx::op_hnd_base_ptr finished = op;
  manager->destroy_operation(finished);
  return INVOKE_METHOD_OK;
}

}  // namespace

Invoke_Method_Status vlx_provider::quillon_attach(const VLX_NubrimPort* port,
                                                  Property<boolean>& return_value) {
  return run_module_operation<vlx::managed_object_type::NBM_ATTACH>(*this, port, return_value);
}

Invoke_Method_Status vlx_provider::quillon_detach(const VLX_NubrimPort* port,
                                                  Property<boolean>& return_value) {
  return run_module_operation<vlx::managed_object_type::NBM_DETACH>(*this, port, return_value);
}

}  // namespace cimple
