/*
 * Applies a field update to an existing object while the start pair is still being made, so the
 * object has changed before any start call runs. The command's parameter text is read into a
 * bucket of the target's type, which goes to the object's handle in one modify call. Only after
 * that call succeeds are the dependent managers force-refreshed. Whatever the outcome, the caller
 * gets a pair of functions: the first one reports the stored result through the signal, the second
 * does nothing.
 */
#include "vlx_mgmt/command/settable_command_creator.h"

#include "vlx_mgmt/command/bucket_copier.h"
#include "vlx_mgmt/command/command_params.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {
namespace {

// The error is copied into the function, but the signal is kept as a bare pointer, so it must
// outlive the returned pair.
command_fns_t failed_pair(const command_priv_ptr& command, vlx_error_code_t code,
                          mobj_changes_signal_t* signal) {
  vlx_error_t err{};
  set_error(code, &err);
  return command_fns_t([command, err, signal](bool) { command_mgr::update_failed_cmd(command, err, signal); },
                       &command_mgr::no_op_finish);
}

}  // namespace

vlx_logger settable_command_creator::logger() {
  static const vlx_logger l = get_logger("settable_command_creator");
  return l;
}

command_fns_t settable_command_creator::create(vortel_data_mgr* data_mgr, command_priv_ptr command,
                                               mobj_changes_signal_t& signal) {
  // Not announced by itself: the first start call's notification lists
  // only what that call sets.
  command->set_timestamp_start(
      static_cast<std::uint64_t>(static_cast<std::int64_t>(time_helpers::get_cur_time_t())));
  if (!command->has_op_parent_obj() || !command->get_op_parent_obj()) {
    return failed_pair(command, 36, &signal);
  }
  const std::string uuid = *command->get_op_parent_obj();
  const managed_object_type::enumeration type = command->get_op_parent_obj_type();

  mobj_bucket_ptr fields = new_bucket(type);
  if (!fields) return failed_pair(command, 11, &signal);
  // Half of a refused text must not be applied.
  command_param_fault fault;
  if (!bucket_copier::command_bucket_to_obj_bucket(command, type, fields, &fault)) {
    const_string_ptr_t cmd_uuid = command->get_uuid();
    VLX_LOG_ERROR(logger(), "Refused the parameters of command "
                                << (cmd_uuid ? *cmd_uuid : std::string()) << ": entry " << fault.entry
                                << (fault.key.empty() ? std::string(" is malformed")
                                                      : " (key " + fault.key + ") is invalid"));
    return failed_pair(command, 36, &signal);
  }

  // A null data manager yields a null manager, so the return below covers both cases and data_mgr
  // needs no further check after it.
  object_manager_ptr manager = data_mgr ? data_mgr->get_mgr(type) : object_manager_ptr();
  if (!manager) return failed_pair(command, 11, &signal);
  hnd_base_ptr handle = manager->get_mobj_handle(uuid);
  if (!handle) return failed_pair(command, 85, &signal);

  vlx_error_t err{};
  // Any non-zero result leaves before the dependants are touched. The err filled here is captured
  // by value, because the returned function runs after this frame is gone.
  if (handle->modify_object(fields, err) != 0) {
    VLX_LOG_ERROR(logger(), "failed to set field(s) on object: " << managed_object_type::to_string(type)
                                                                 << ", uuid: " << uuid);
    return command_fns_t(
        [command, err, sig = &signal](bool) { command_mgr::update_failed_cmd(command, err, sig); },
        &command_mgr::no_op_finish);
  }
  // Held for the loop: a list made for this call alone would go with the
  // temporary pointer before the first step.
  const mobj_type_list_ptr dependants = data_mgr->get_dependant_types_for_set_operation(type);
  for (managed_object_type::enumeration dependant : *dependants) {
    if (object_manager_ptr m = data_mgr->get_mgr(dependant)) m->update_cache(true);
  }
  return command_fns_t([command, sig = &signal](bool) { command_mgr::update_finished_cmd(command, sig); },
                       &command_mgr::no_op_finish);
}

}  // namespace vlx
