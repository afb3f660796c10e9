#include "audit_log_utils.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <cstdio>
#include <memory>

#include "vlx_logger.h"

namespace vlx {

// Defined in this order on purpose: the keys are built from the names above.
const std::string audit_log_utils::AUDIT_LOGGER_NAME = "audit";
const std::string audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_NAME = "auditRollingJSON";
const std::string audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_NAME = "auditRollingFile";
const std::string audit_log_utils::AUDIT_LOGGER_KEY = "log4j.logger." + AUDIT_LOGGER_NAME;
const std::string audit_log_utils::AUDIT_LOGGER_VAL = "info, auditRollingJSON, auditRollingFile";
const std::string audit_log_utils::AUDIT_LOGGER_ADDITIVITY_KEY =
    "log4j.additivity." + AUDIT_LOGGER_NAME;
const std::string audit_log_utils::AUDIT_LOGGER_ADDITIVITY_VAL = "false";
const std::string audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_KEY =
    "log4j.appender." + AUDIT_ROLLING_JSON_FILE_APPENDER_NAME;
const std::string audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_FILE_KEY =
    "log4j.appender.auditRollingJSON.File";
const std::string audit_log_utils::AUDIT_ROLLING_JSON_LAYOUT_KEY =
    "log4j.appender.auditRollingJSON.layout";
const std::string audit_log_utils::AUDIT_ROLLING_JSON_LAYOUT_VAL = "vlx.audit_json_layout";
const std::string audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY =
    "log4j.appender." + AUDIT_ROLLING_FILE_APPENDER_NAME;
const std::string audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_FILE_KEY =
    "log4j.appender.auditRollingFile.File";

std::string audit_record_initiator() {
  const auto& mine = vlx_logger_log4cxx_kludge::current_audit_initiator_;
  if (mine) {
    return *mine;
  }
  return vlx_logger_log4cxx_kludge::app_name_;
}

std::string escape_control_characters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

namespace {

log4cxx::AppenderPtr json_appender() {
  auto logger = log4cxx::Logger::getLogger(audit_log_utils::AUDIT_LOGGER_NAME);
  return logger->getAppender(audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_NAME);
}

}  // namespace

std::string audit_log_utils::base_json_log_path() {
  auto file = std::dynamic_pointer_cast<log4cxx::FileAppender>(json_appender());
  if (!file) {
    return {};
  }
  return file->getFile();
}

std::vector<std::string> audit_log_utils::json_log_paths() {
  std::vector<std::string> paths;
  const std::string base = base_json_log_path();
  if (base.empty()) {
    return paths;
  }
  paths.push_back(base);
  auto rolling = std::dynamic_pointer_cast<log4cxx::rolling::RollingFileAppender>(json_appender());
  if (rolling) {
    const int last = rolling->getMaxBackupIndex();
    for (int i = 1; i <= last; ++i) {
      paths.push_back(base + "." + std::to_string(i));
    }
  }
  return paths;
}

}  // namespace vlx
