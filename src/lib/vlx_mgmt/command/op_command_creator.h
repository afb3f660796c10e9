// Runs a command as an operation: the operation object is made from the
// command (its mirrored fields and parameter text) under the command's own
// uuid by the operation manager of its type, started, and followed. Each
// update pass refreshes the operation; its change notifications copy the
// mirrored fields back into the command and, when an output parameter
// changed, rewrite the command's parameter text; once the command shows
// STOPPED with an end time, the managers that depend on the operation are
// refreshed, and the finish function disconnects and retires the operation.
//
// Starting never fails towards the caller: every failure is written into the
// command by its first start call (the command manager's failed update).
//
// A parameter text may carry a service-log target whose query holds a
// session cookie; no line logged here holds a parameter text or a value of
// it, and a rewritten text holds such a target without its query.
//
// Threads: no lock of its own. `create` runs on the thread that starts the
// command, the start and finish functions on the command manager's update
// pass, the change slot on the thread that refreshes the operation, which is
// the update pass for refreshes made by the start function.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class operation_command_creator {
 public:
  // The start/finish pair of the command; see the file comment. With the
  // discovery flag the dependent managers discover their objects anew
  // instead of refreshing them.
  static command_fns_t create(vortel_data_mgr* data_mgr, managed_object_type::enumeration op_type,
                              command_priv_ptr command, mobj_changes_signal_t& signal,
                              bool discovery);
  static command_fns_t create_with_discovery(vortel_data_mgr* data_mgr,
                                             managed_object_type::enumeration op_type,
                                             command_priv_ptr command,
                                             mobj_changes_signal_t& signal);
  static command_fns_t create_with_update(vortel_data_mgr* data_mgr,
                                          managed_object_type::enumeration op_type,
                                          command_priv_ptr command, mobj_changes_signal_t& signal);

  // The start function: refreshes the operation; on the first call copies
  // every mirrored field the operation's record holds into the command.
  static void update_hnd(hnd_base_ptr handle, command_priv_ptr command,
                         boost::shared_ptr<bool> first_call, bool force);
  // The finish function: disconnects the change slot, retires the operation.
  static void finish(op_mgr_base_ptr manager, op_hnd_base_ptr operation,
                     boost::signals2::connection connection);
  // The change slot of the operation.
  static void op_data_changed(vortel_data_mgr* data_mgr, const command_priv_ptr& command,
                              const mobj_bucket_ptr& creation_record, mobj_changes_signal_t* signal,
                              managed_object_type::enumeration type, const std::string& uuid,
                              const attribute_bitset& changed, const attribute_bitset& removed,
                              bool discovery);
  // Rewrites the command's parameter text from the record (service-log
  // targets without their query); an empty text leaves it alone.
  static void serialize_command_params(const mobj_bucket_ptr& record, attribute_bitset& changed,
                                       const command_priv_ptr& command);

  operation_command_creator() = delete;

 private:
  static vlx_logger logger();
};

// The short name the command layer's files use.
using op_command_creator = operation_command_creator;

}  // namespace vlx
