#include "vlx_mgmt_mzl/nbm_update/nbm_update_hnd.h"

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/op_mgr_base.h"

namespace vlx {

const const_string_ptr_t nbm_update_hnd::OP_PHASE_PROGRAMMING_NEW_FIRMWARE =
    boost::make_shared<const std::string>("Programming New Firmware");
const const_string_ptr_t nbm_update_hnd::OP_PHASE_VALIDATING_NEW_FIRMWARE =
    boost::make_shared<const std::string>("Validating New Firmware");

vlx_logger nbm_update_hnd::logger() {
  static const vlx_logger l = get_logger("nbm_update_hnd");
  return l;
}

nbm_update_hnd::nbm_update_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid,
                               void* sdk_handle, boost::shared_ptr<nbm_hnd> module)
    : nbm_update_hnd_gen(std::move(api), std::move(uuid), sdk_handle, module, false),
      module_(std::move(module)) {}

nbm_update_hnd::~nbm_update_hnd() = default;

vlx_error_t nbm_update_hnd::start_compound_or_sdk_op() {
  const vlx_error_t result = nbm_update_hnd_gen::start_compound_or_sdk_op();
  const vlx_error_code_t code = vlx_error_code_of(result);
  const const_string_ptr_t parent = has_op_parent_obj() ? get_op_parent_obj() : const_string_ptr_t();
  VLX_LOG_INFO(logger(), "Update operation started on Nubrim. UUID: "
                             << (parent ? *parent : std::string("unknown"))
                             << ". result: " << result.message << " (" << code << ")");
  if (code == 0 && parent) {
    VLX_LOG_INFO(logger(), "Preventing application exit until update operation has finished.");
    prevent_parent_exit();
  }
  return result;
}

void nbm_update_hnd::set_result_code(std::uint64_t code) {
  VLX_LOG_INFO(logger(), "Update operation finished with: " << code);
  nbm_update_hnd_gen::set_result_code(code);
  if (code != 0 || !module_) return;
  void* op = backing_handle_;
  if (api_->nbm_update_has_fw_after_major_ver(op, nullptr) != 0) {
    module_->set_applied_fw_version_major(api_->nbm_update_fw_after_major_ver(op, nullptr));
  }
  if (api_->nbm_update_has_fw_after_minor_ver(op, nullptr) != 0) {
    module_->set_applied_fw_version_minor(api_->nbm_update_fw_after_minor_ver(op, nullptr));
  }
  if (api_->nbm_update_has_fw_after_revision(op, nullptr) != 0) {
    module_->set_applied_fw_revision(api_->nbm_update_fw_after_revision(op, nullptr));
  }
  if (api_->nbm_update_has_fw_after_micro_ver(op, nullptr) != 0) {
    module_->set_applied_fw_version_micro(api_->nbm_update_fw_after_micro_ver(op, nullptr));
  }
}

void nbm_update_hnd::set_progress_percent(std::uint32_t percent) {
  nbm_update_hnd_gen::set_progress_percent(percent);
  // Before the start the created update shows "Initializing", and after
  // its end no phase: only a running update has a step to name.
  if (op_hnd_base_gen::has_status() && op_hnd_base_gen::get_status() == operation_status::RUNNING) {
    update_op_phase(static_cast<std::uint8_t>(percent & 0xffu));
  }
}

void nbm_update_hnd::update_op_phase(std::uint8_t progress) {
  if (progress < 30) {
    set_phase(OP_PHASE_ERASING_OLD_FIRMWARE);
  } else if (progress < 65) {
    set_phase(OP_PHASE_PROGRAMMING_NEW_FIRMWARE);
  } else {
    set_phase(OP_PHASE_VALIDATING_NEW_FIRMWARE);
  }
}

}  // namespace vlx
