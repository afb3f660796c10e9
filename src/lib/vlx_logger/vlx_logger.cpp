#include "vlx_logger.h"

namespace vlx {
namespace vlx_logger_log4cxx_kludge {

std::atomic<bool> logging_disabled_{false};
log_mutex_type log_mutex_;
std::string app_name_;
thread_local std::optional<std::string> current_audit_initiator_;
std::atomic<os_log_hook_type> os_log_hook_{nullptr};

}  // namespace vlx_logger_log4cxx_kludge

void log_to_os(const vlx_logger& logger, const std::string& text, vlx_logger_lvl level,
               std::uint32_t event_code) {
  if (auto hook = vlx_logger_log4cxx_kludge::os_log_hook_.load()) {
    hook(logger, text, level, event_code);
  }
}

vlx_logger get_logger(const std::string& name) { return log4cxx::Logger::getLogger(name); }

}  // namespace vlx
