// The command manager: per operation type and target object type, the
// function that starts such a command; it starts commands, follows every
// running command at each update pass until its record says it has stopped,
// and keeps the records of started commands readable by UUID.
//
// Threads: no lock of its own; like the data manager it is used only under
// the provider mutex. The availability and change signals lock themselves
// while their slot lists are read; slots run on the caller's thread.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/command/generated/command.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

using command_priv_ptr = boost::shared_ptr<command_priv>;
// Advances the command and writes its progress into the record.
using command_update_fn_t = boost::function<void(bool force)>;
// Runs once when the record shows that the command has stopped.
using command_finish_fn_t = boost::function<void()>;
using command_fns_t = std::pair<command_update_fn_t, command_finish_fn_t>;
using start_cmd_fn_t =
    boost::function<command_fns_t(command_priv_ptr command, mobj_changes_signal_t& signal)>;

class command_mgr : public mobj_mgr_base {
 public:
  // Finished records kept: the latest ones, the oldest leaving first. Kept
  // for the manager's whole life they would grow without end in a provider
  // that runs for months.
  static constexpr std::size_t FINISHED_CMDS_KEPT = 1000;

  explicit command_mgr(ini_parser_ptr update_interval_settings);
  // Finishes every running command once, in start order.
  ~command_mgr() override;

  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  // Follows the running commands: a stopped one is finished and kept, any
  // other is advanced with force.
  void update_cache(bool force) override;
  // The device product's type; the base uses it only in log texts.
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL; }
  // A later function for the same pair replaces the earlier one.
  virtual void register_start_cmd_fn(operation_type::enumeration op_type,
                                     managed_object_type::enumeration target_type,
                                     start_cmd_fn_t fn);
  managed_object_type::enumeration get_mobj_type() override {
    return managed_object_type::COMMAND;
  }

  // Starts a command through the function of its (type, op_parent_obj_type);
  // false when the record lacks them or no function is registered.
  bool start_command(command_priv_ptr command);
  bool has_running_commands() const { return !running_cmds_.empty(); }

  // Update functions for commands that failed before they ran and for those
  // that completed at once.
  static void update_failed_cmd(command_priv_ptr command, const vlx_error_t error,
                                mobj_changes_signal_t* signal);
  static void update_finished_cmd(command_priv_ptr command, mobj_changes_signal_t* signal);
  static void no_op_finish();

 private:
  struct running_cmd {
    command_update_fn_t update;
    command_finish_fn_t finish;
    command_priv_ptr command;
  };
  void keep_finished(command_priv_ptr command);

  std::map<operation_type::enumeration,
           boost::shared_ptr<std::map<managed_object_type::enumeration, start_cmd_fn_t>>>
      start_cmd_fns_;
  std::list<running_cmd> running_cmds_;
  std::list<command_priv_ptr> finished_cmds_;

  static vlx_logger cmd_logger();
};

template <>
struct data_mgr_traits<managed_object_type::COMMAND> {
  using manager_type = command_mgr;
};

}  // namespace vlx
