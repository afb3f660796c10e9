// What an agent session asks of the handler that turns the management
// server's command objects into started commands.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "common/ObjectUpdate.pb.h"

namespace vlx {

class command_handler {
 public:
  virtual ~command_handler() = default;

  // Queues the additions of command objects among the updates; the rest is
  // skipped.
  virtual void queue_commands(
      const google::protobuf::RepeatedPtrField<ObjectUpdatePb>& updates) = 0;
  virtual bool has_queued_commands() const = 0;
  // Starts the oldest queued command, if any; whether it started.
  virtual bool process_command() = 0;
};

}  // namespace vlx
