// The provider's logging conventions: one named logger per class, a
// process-wide switch that silences everything, one recursive mutex that
// serialises every statement, and the hook that hands warnings and errors to
// the operating system's log.
//
// Write a statement as
//     VLX_LOG_INFO(logger_, "opened " << path << " (" << rc << ")");
// The message is only built when the statement will be written (warnings,
// errors and fatal messages are always built, for log_to_os).
#pragma once

#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace vlx {

// A shared reference to a named logger of the logging library.
using vlx_logger = log4cxx::LoggerPtr;

// Level argument of log_to_os.
enum vlx_logger_lvl : std::uint32_t {
  VLX_LOGGER_LVL_WARNING = 3,
  VLX_LOGGER_LVL_ERROR = 4,
};

// Event codes handed to log_to_os.
inline constexpr std::uint32_t VLX_LOG_EVENT_WARNING = 0x80000001u;
inline constexpr std::uint32_t VLX_LOG_EVENT_ERROR = 0xC0000001u;

namespace vlx_logger_log4cxx_kludge {

// Recursive, so that an appender, a layout or a function that builds a
// message may log again on the same thread; timed, so that the fault handler
// can give up instead of hanging on a thread that never lets go.
using log_mutex_type = std::recursive_timed_mutex;

// When set, no statement does anything at all. Read without the mutex.
extern std::atomic<bool> logging_disabled_;
// Serialises every log statement of the process.
extern log_mutex_type log_mutex_;
// The application name; the audit records' initiator when a thread set none.
extern std::string app_name_;
// The calling thread's audit initiator; unset until the thread sets it.
extern thread_local std::optional<std::string> current_audit_initiator_;

// Observer of log_to_os, null by default. It exists so that a test (or a
// platform that has an event log) can see what reaches the hook.
using os_log_hook_type = void (*)(const vlx_logger& logger, const std::string& text,
                                  vlx_logger_lvl level, std::uint32_t event_code);
extern std::atomic<os_log_hook_type> os_log_hook_;

}  // namespace vlx_logger_log4cxx_kludge

// The hook for the operating system's own log. This platform has none: it
// does nothing beyond passing the call to os_log_hook_ when one is set.
void log_to_os(const vlx_logger& logger, const std::string& text, vlx_logger_lvl level,
               std::uint32_t event_code);

// The named logger of the logging library (the same object for the same name).
vlx_logger get_logger(const std::string& name);

}  // namespace vlx

#define VLX_LOG_LOCATION_                                                           \
  ::log4cxx::spi::LocationInfo(__FILE__, ::log4cxx::spi::LocationInfo::calcShortFileName(__FILE__), \
                               __PRETTY_FUNCTION__, __LINE__)

// One statement: test the switch, take the mutex, test the level, build the
// text and log it with the source location; warnings and worse also go to
// log_to_os whether or not the logger was enabled.
#define VLX_LOG_AT_(logger_expr, level_expr, os_level, os_code, ...)                          \
  do {                                                                                     \
    if (!::vlx::vlx_logger_log4cxx_kludge::logging_disabled_.load(std::memory_order_relaxed)) { \
      std::lock_guard<::vlx::vlx_logger_log4cxx_kludge::log_mutex_type> vlx_log_guard_(    \
          ::vlx::vlx_logger_log4cxx_kludge::log_mutex_);                                   \
      const ::vlx::vlx_logger& vlx_log_logger_ = (logger_expr);                            \
      const ::log4cxx::LevelPtr vlx_log_level_ = (level_expr);                             \
      if (vlx_log_logger_ && vlx_log_logger_->isEnabledFor(vlx_log_level_)) {              \
        std::ostringstream vlx_log_os_;                                                    \
        vlx_log_os_ << __VA_ARGS__;                                                        \
        vlx_log_logger_->forcedLog(vlx_log_level_, vlx_log_os_.str(), VLX_LOG_LOCATION_);  \
      }                                                                                    \
      if constexpr ((os_level) != 0) {                                                     \
        std::ostringstream vlx_log_os2_;                                                   \
        vlx_log_os2_ << __VA_ARGS__;                                                       \
        ::vlx::log_to_os(vlx_log_logger_, vlx_log_os2_.str(),                              \
                         static_cast<::vlx::vlx_logger_lvl>(os_level), (os_code));         \
      }                                                                                    \
    }                                                                                      \
  } while (0)

#define VLX_LOG_TRACE(logger, ...) \
  VLX_LOG_AT_(logger, ::log4cxx::Level::getTrace(), 0, 0u, __VA_ARGS__)
#define VLX_LOG_DEBUG(logger, ...) \
  VLX_LOG_AT_(logger, ::log4cxx::Level::getDebug(), 0, 0u, __VA_ARGS__)
#define VLX_LOG_INFO(logger, ...) \
  VLX_LOG_AT_(logger, ::log4cxx::Level::getInfo(), 0, 0u, __VA_ARGS__)
#define VLX_LOG_WARN(logger, ...)                                                    \
  VLX_LOG_AT_(logger, ::log4cxx::Level::getWarn(), ::vlx::VLX_LOGGER_LVL_WARNING,          \
              ::vlx::VLX_LOG_EVENT_WARNING, __VA_ARGS__)
#define VLX_LOG_ERROR(logger, ...)                                                   \
  VLX_LOG_AT_(logger, ::log4cxx::Level::getError(), ::vlx::VLX_LOGGER_LVL_ERROR,           \
              ::vlx::VLX_LOG_EVENT_ERROR, __VA_ARGS__)
#define VLX_LOG_FATAL(logger, ...)                                                   \
  VLX_LOG_AT_(logger, ::log4cxx::Level::getFatal(), ::vlx::VLX_LOGGER_LVL_ERROR,           \
              ::vlx::VLX_LOG_EVENT_ERROR, __VA_ARGS__)
