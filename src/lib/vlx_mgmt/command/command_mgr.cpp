/*
 * Starts commands through functions registered per operation and target type, and follows each one
 * until it has stopped. A start function hands back an update and a finish callable, which are
 * kept with the command's record in a running list. Each update_cache pass updates the running
 * entries, and finishes those that have stopped before moving their records to a bounded list
 * where lookups still find them. The two static update functions write a command's final state and
 * announce it, which is what makes a later pass retire it.
 */
#include "vlx_mgmt/command/command_mgr.h"

#include <exception>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {
namespace {

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(time_helpers::get_cur_time_t()));
}

// Both the status and the end time are required, so a command marked STOPPED without an end time
// stays in the running list.
bool has_stopped(const command_priv& command) {
  return command.has_status() && command.get_status() == operation_status::STOPPED &&
         command.has_timestamp_end();
}

std::string uuid_text(const command_priv& command) {
  const_string_ptr_t uuid = command.get_uuid();
  return uuid ? *uuid : std::string();
}

}  // namespace

vlx_logger command_mgr::cmd_logger() {
  static const vlx_logger l = get_logger("command_mgr");
  return l;
}

command_mgr::command_mgr(ini_parser_ptr update_interval_settings)
    : mobj_mgr_base(std::move(update_interval_settings)) {}

command_mgr::~command_mgr() {
  while (!running_cmds_.empty()) {
    // The entry leaves the list before finish runs, so the loop makes progress even when finish
    // throws.
    running_cmd entry = std::move(running_cmds_.front());
    running_cmds_.pop_front();
    // No exception may leave a destructor; the others are still finished.
    try {
      entry.finish();
    } catch (const std::exception& e) {
      VLX_LOG_ERROR(cmd_logger(), "Finishing command " << uuid_text(*entry.command)
                                                       << " failed: " << e.what());
    }
  }
}

void command_mgr::register_start_cmd_fn(operation_type::enumeration op_type,
                                        managed_object_type::enumeration target_type,
                                        start_cmd_fn_t fn) {
  // Indexing creates a null inner map for a new operation type, which is then filled in.
  // Registering the same pair again replaces its function.
  auto& inner = start_cmd_fns_[op_type];
  if (!inner) {
    inner = boost::make_shared<std::map<managed_object_type::enumeration, start_cmd_fn_t>>();
  }
  (*inner)[target_type] = std::move(fn);
}

bool command_mgr::start_command(command_priv_ptr command) {
  if (!command) {
    VLX_LOG_ERROR(cmd_logger(), "null command record");
    return false;
  }
  if (!command->has_uuid()) {
    VLX_LOG_ERROR(cmd_logger(), "command missing uuid");
    return false;
  }
  // A missing type and an unregistered pair return false without a log line; nothing has been
  // signalled or stored by then.
  if (!command->has_type() || !command->has_op_parent_obj_type()) {
    return false;
  }
  auto by_type = start_cmd_fns_.find(command->get_type_value());
  if (by_type == start_cmd_fns_.end() || !by_type->second) {
    return false;
  }
  auto fn = by_type->second->find(command->get_op_parent_obj_type());
  if (fn == by_type->second->end()) {
    return false;
  }
  // The command is announced as available before its start function runs, so changes that function
  // signals concern an object listeners have already heard of.
  availability_signal_(
      boost::make_shared<hnd_identity>(command->get_uuid(), managed_object_type::COMMAND), true);
  command_fns_t fns = fn->second(command, changes_signal_);
  running_cmds_.push_back({fns.first, fns.second, command});
  // The first update happens at once instead of waiting for the next update_cache pass.
  running_cmds_.back().update(false);
  return true;
}

void command_mgr::update_cache(bool force) {
  for (auto it = running_cmds_.begin(); it != running_cmds_.end();) {
    // The test comes before the update, so a command that stops during its own update is finished
    // on the following pass.
    if (has_stopped(*it->command)) {
      it->finish();
      // The record must be saved before erase, which destroys the entry that it refers to.
      keep_finished(it->command);
      it = running_cmds_.erase(it);
    } else {
      it->update(force);
      ++it;
    }
  }
}

void command_mgr::keep_finished(command_priv_ptr command) {
  finished_cmds_.push_back(std::move(command));
  // New records go in at the back, so the oldest finished command is dropped first.
  while (finished_cmds_.size() > FINISHED_CMDS_KEPT) {
    finished_cmds_.pop_front();
  }
}

// Running commands are searched before finished ones. The caller gets the stored record itself,
// not a copy, or an empty pointer when no uuid matches.
mobj_bucket_ptr command_mgr::get_generic_cached_private_data(const std::string& uuid) {
  for (const auto& entry : running_cmds_) {
    const_string_ptr_t u = entry.command->get_uuid();
    if (u && *u == uuid) {
      return entry.command;
    }
  }
  for (const auto& command : finished_cmds_) {
    const_string_ptr_t u = command->get_uuid();
    if (u && *u == uuid) {
      return command;
    }
  }
  return {};
}

void command_mgr::update_failed_cmd(command_priv_ptr command, const vlx_error_t error,
                                    mobj_changes_signal_t* signal) {
  attribute_bitset changed;
  attribute_bitset removed;
  command->set_result_code(vlx_error_code_of(error));
  changed.set_attribute(object_attributes::command_result_code.key);
  // The message is set only for a real error, one with a nonzero code or domain; the result code
  // is written either way.
  if (error.code != 0 || error.domain != 0) {
    command->set_result_msg(boost::make_shared<const std::string>(error.message));
    changed.set_attribute(object_attributes::command_result_msg.key);
  }
  command->set_is_latest(1);
  changed.set_attribute(object_attributes::command_is_latest.key);
  command->set_status(operation_status::STOPPED);
  changed.set_attribute(object_attributes::command_status.key);
  // Together with STOPPED, the end time satisfies has_stopped. The signal goes out last, so
  // listeners find every announced field already set.
  command->set_timestamp_end(now_seconds());
  changed.set_attribute(object_attributes::command_timestamp_end.key);
  (*signal)(managed_object_type::COMMAND, uuid_text(*command), changed, removed);
}

// Success sets progress to 100 and the result code to 0, and leaves any result message as it was.
// The signal pointer must not be null, since it is called untested.
void command_mgr::update_finished_cmd(command_priv_ptr command, mobj_changes_signal_t* signal) {
  attribute_bitset changed;
  attribute_bitset removed;
  command->set_is_latest(1);
  changed.set_attribute(object_attributes::command_is_latest.key);
  command->set_progress_percent(100);
  changed.set_attribute(object_attributes::command_progress_percent.key);
  command->set_result_code(0);
  changed.set_attribute(object_attributes::command_result_code.key);
  command->set_status(operation_status::STOPPED);
  changed.set_attribute(object_attributes::command_status.key);
  command->set_timestamp_end(now_seconds());
  changed.set_attribute(object_attributes::command_timestamp_end.key);
  (*signal)(managed_object_type::COMMAND, uuid_text(*command), changed, removed);
}

// Entries have finish called without a test for an empty function, so a command with nothing to
// finish needs a callable that does nothing.
void command_mgr::no_op_finish() {}

}  // namespace vlx
