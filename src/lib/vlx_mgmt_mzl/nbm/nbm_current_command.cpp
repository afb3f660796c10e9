#include "vlx_mgmt_mzl/nbm/nbm_current_command.h"

#include "vlx_mgmt/common/op_hnd_base.h"

namespace vlx {

using lock_t = std::lock_guard<std::mutex>;

nbm_current_command::nbm_current_command() { state_.phase = op_hnd_base::OP_PHASE_INITIALIZING; }

nbm_current_command::~nbm_current_command() = default;

nbm_current_command::state nbm_current_command::read_current_command() const {
  lock_t lock(mutex_);
  return state_;
}

bool nbm_current_command::held_by(const std::string& operation, const void* holder) const {
  return !state_.owner.empty() && state_.owner == operation && state_.holder == holder;
}

bool nbm_current_command::try_claim(const std::string& operation,
                                    operation_type::enumeration command,
                                    const_string_ptr_t phase, const void* holder) {
  if (operation.empty()) return false;  // an owner must be recognisable
  lock_t lock(mutex_);
  if (!state_.owner.empty() && !held_by(operation, holder)) return false;
  state_.owner = operation;
  state_.holder = holder;
  state_.command = command;
  state_.has_command = true;
  state_.phase = std::move(phase);
  state_.has_phase = true;
  return true;
}

bool nbm_current_command::release(const std::string& operation, const void* holder) {
  lock_t lock(mutex_);
  if (!held_by(operation, holder)) return false;
  state_.owner.clear();
  state_.holder = nullptr;
  state_.has_command = false;
  state_.has_phase = false;
  return true;
}

bool nbm_current_command::is_claimed() const {
  lock_t lock(mutex_);
  return !state_.owner.empty();
}

bool nbm_current_command::set_current_command_phase(const std::string& operation,
                                                    const_string_ptr_t phase,
                                                    bool is_sub_operation, const void* holder) {
  lock_t lock(mutex_);
  if (!is_sub_operation && !held_by(operation, holder)) return false;
  state_.phase = std::move(phase);
  state_.has_phase = true;
  return true;
}

bool nbm_current_command::clear_current_command_phase(const std::string& operation,
                                                      const void* holder) {
  lock_t lock(mutex_);
  if (!held_by(operation, holder)) return false;
  state_.has_phase = false;
  return true;
}

bool nbm_current_command::set_current_command_progress(const std::string& operation,
                                                       std::uint8_t progress,
                                                       bool is_sub_operation, const void* holder) {
  lock_t lock(mutex_);
  if (!is_sub_operation && !state_.owner.empty() && !held_by(operation, holder)) return false;
  state_.progress = progress;
  state_.has_progress = true;
  return true;
}

}  // namespace vlx
