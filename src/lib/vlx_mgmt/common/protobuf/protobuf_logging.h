// The protobuf runtime's own messages (for example the missing required
// fields after a full parse) go to the log4cxx logger "protobuf" instead of
// stderr.
#pragma once

namespace vlx {

// Installs the runtime's log handler; later calls do nothing. ERROR and
// FATAL are logged as ERROR, WARNING as WARN, INFO as DEBUG.
void install_protobuf_log_handler();

}  // namespace vlx
