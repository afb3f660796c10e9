// Runs a command that sets fields of an existing object (UPDATE_OBJ): the
// fields its parameter text names are applied at once through the object's
// handle, the managers that depend on a field update of that type are
// refreshed, and the returned start function only marks the command
// finished (or failed) on its first call.
//
// Threads: no lock of its own; everything happens on the thread that starts
// the command.
#pragma once

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class settable_command_creator {
 public:
  // Failures, written into the command by the first start call: no
  // op_parent_obj or a refused parameter text 36, no manager for the target
  // type 11, no such object 85, a refused update the handle's own code.
  static command_fns_t create(vortel_data_mgr* data_mgr, command_priv_ptr command,
                              mobj_changes_signal_t& signal);

  settable_command_creator() = delete;

 private:
  static vlx_logger logger();
};

}  // namespace vlx
