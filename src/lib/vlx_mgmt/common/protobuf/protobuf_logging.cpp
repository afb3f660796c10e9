#include "vlx_mgmt/common/protobuf/protobuf_logging.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "vlx_logger/vlx_logger.h"

namespace vlx {

namespace {

// The library's start-up hook: the generated code must run on the runtime
// release it was generated for. It sits beside the log handler, which every
// program that uses the messages installs, so that the linker keeps it.
const bool runtime_verified = [] {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  return true;
}();

void route_to_logger(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                     const std::string& message) {
  static const vlx_logger logger = get_logger("protobuf");
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      VLX_LOG_DEBUG(logger, message);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      VLX_LOG_WARN(logger, message);
      break;
    case google::protobuf::LOGLEVEL_ERROR:
    case google::protobuf::LOGLEVEL_FATAL:
      VLX_LOG_ERROR(logger, message);
      break;
  }
}

}  // namespace

void install_protobuf_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)runtime_verified;
    google::protobuf::SetLogHandler(&route_to_logger);
  });
}

}  // namespace vlx
