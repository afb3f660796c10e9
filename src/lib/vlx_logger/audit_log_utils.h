// Audit logging: the audit logger names, the configuration keys that route
// them to the two rolling audit files, and the look-up of the JSON files.
#pragma once

#include <string>
#include <vector>

namespace vlx {

// The four audit loggers, children of "audit".
inline constexpr const char* AUD_AUTHN = "audit.authentication";
inline constexpr const char* AUD_AUTHZ = "audit.authorization";
inline constexpr const char* AUD_COMMAND = "audit.command";
inline constexpr const char* AUD_ALERT = "audit.alert";

// The initiator an audit record carries: the calling thread's audit initiator
// when it has set one, else the application name.
std::string audit_record_initiator();

// Copy of text with carriage returns, line feeds and every other control
// character written as a visible escape ("\r", "\n", "\t", "\xHH"), so that a
// value taken from outside cannot start a line of its own in a text log.
std::string escape_control_characters(const std::string& text);

class audit_log_utils {
 public:
  static const std::string AUDIT_LOGGER_NAME;
  static const std::string AUDIT_ROLLING_JSON_FILE_APPENDER_NAME;
  static const std::string AUDIT_ROLLING_FILE_APPENDER_NAME;
  static const std::string AUDIT_LOGGER_KEY;
  static const std::string AUDIT_LOGGER_VAL;
  static const std::string AUDIT_LOGGER_ADDITIVITY_KEY;
  static const std::string AUDIT_LOGGER_ADDITIVITY_VAL;
  static const std::string AUDIT_ROLLING_JSON_FILE_APPENDER_KEY;
  static const std::string AUDIT_ROLLING_JSON_FILE_APPENDER_FILE_KEY;
  static const std::string AUDIT_ROLLING_JSON_LAYOUT_KEY;
  static const std::string AUDIT_ROLLING_JSON_LAYOUT_VAL;
  static const std::string AUDIT_ROLLING_FILE_APPENDER_KEY;
  static const std::string AUDIT_ROLLING_FILE_APPENDER_FILE_KEY;

  // File of the "auditRollingJSON" appender of the "audit" logger, or empty
  // when there is no such appender or it does not write to a file.
  static std::string base_json_log_path();
  // The base path and, for a rolling appender, its rolled-over copies
  // base.1 ... base.<maximum backup index>. No file is tested for existence.
  static std::vector<std::string> json_log_paths();
};

}  // namespace vlx
