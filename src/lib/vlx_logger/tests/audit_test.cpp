// Audit loggers, their two layouts and the JSON file list, configured from a
// properties file as a service's logging set-up writes it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <log4cxx/file.h>
#include <log4cxx/helpers/class.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/loggingevent.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit_json_layout.h"
#include "audit_layout.h"
#include "audit_log_utils.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"
#include "vlx_logger.h"

// The installed logging library frees its rolling policy through a base of a
// different size; that is its own defect, not one of this code.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

namespace fs = std::filesystem;
namespace kludge = vlx::vlx_logger_log4cxx_kludge;
using vlx::audit_log_utils;

using vlx_testing::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class vlx_logger_audit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    json_path_ = dir_ / "svc.audit.log.json";
    text_path_ = dir_ / "svc.audit.log";
    saved_app_name_ = kludge::app_name_;
    kludge::app_name_ = "vlx-smis";
    kludge::current_audit_initiator_.reset();
    log4cxx::LogManager::resetConfiguration();
  }
  void TearDown() override {
    log4cxx::LogManager::resetConfiguration();
    kludge::app_name_ = saved_app_name_;
    kludge::current_audit_initiator_.reset();
  }
  vlx_testing::temp_dir tmp_{"vlx_audit_"};

  // The audit part of a logging set-up, written to a properties file.
  // `json_class` lets a test swap the JSON appender's kind; an empty class
  // leaves the JSON appender out.
  void configure(const std::string& json_class = "org.apache.log4j.RollingFileAppender",
                 const std::string& pattern = "%p %c - %m") {
    vlx::audit_json_layout::registerClass();
    vlx::audit_layout::registerClass();
    std::ostringstream p;
    p << "log4j.rootLogger=DEBUG\n";
    if (json_class.empty()) {
      p << audit_log_utils::AUDIT_LOGGER_KEY << "=info, auditRollingFile\n";
    } else {
      p << audit_log_utils::AUDIT_LOGGER_KEY << "=" << audit_log_utils::AUDIT_LOGGER_VAL << "\n";
      p << audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_KEY << "=" << json_class << "\n";
      p << audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_FILE_KEY << "=" << json_path_.string()
        << "\n";
      p << audit_log_utils::AUDIT_ROLLING_JSON_LAYOUT_KEY << "="
        << audit_log_utils::AUDIT_ROLLING_JSON_LAYOUT_VAL << "\n";
      p << audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_KEY << ".MaxBackupIndex=3\n";
      p << audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_KEY << ".MaxFileSize=1MB\n";
    }
    p << audit_log_utils::AUDIT_LOGGER_ADDITIVITY_KEY << "="
      << audit_log_utils::AUDIT_LOGGER_ADDITIVITY_VAL << "\n";
    p << audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY
      << "=org.apache.log4j.RollingFileAppender\n";
    p << audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_FILE_KEY << "=" << text_path_.string()
      << "\n";
    p << audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY << ".MaxFileSize=1MB\n";
    p << audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY << ".MaxBackupIndex=1\n";
    p << audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY << ".layout=vlx.audit_layout\n";
    p << audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY
      << ".layout.ConversionPattern=" << pattern << "\n";
    const fs::path props = dir_ / "logcfg.properties";
    std::ofstream(props) << p.str();
    log4cxx::PropertyConfigurator::configure(log4cxx::File(props.string()));

    root_capture_ = std::make_shared<vlx_testing::capture_appender>();
    log4cxx::Logger::getRootLogger()->addAppender(root_capture_);
  }

  fs::path dir_, json_path_, text_path_;
  std::string saved_app_name_;
  std::shared_ptr<vlx_testing::capture_appender> root_capture_;
};

TEST_F(vlx_logger_audit, configuration_constants_are_exact) {
  const std::pair<const std::string&, const char*> table[] = {
      {audit_log_utils::AUDIT_LOGGER_NAME, "audit"},
      {audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_NAME, "auditRollingJSON"},
      {audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_NAME, "auditRollingFile"},
      {audit_log_utils::AUDIT_LOGGER_KEY, "log4j.logger.audit"},
      {audit_log_utils::AUDIT_LOGGER_VAL, "info, auditRollingJSON, auditRollingFile"},
      {audit_log_utils::AUDIT_LOGGER_ADDITIVITY_KEY, "log4j.additivity.audit"},
      {audit_log_utils::AUDIT_LOGGER_ADDITIVITY_VAL, "false"},
      {audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_KEY, "log4j.appender.auditRollingJSON"},
      {audit_log_utils::AUDIT_ROLLING_JSON_FILE_APPENDER_FILE_KEY,
       "log4j.appender.auditRollingJSON.File"},
      {audit_log_utils::AUDIT_ROLLING_JSON_LAYOUT_KEY, "log4j.appender.auditRollingJSON.layout"},
      {audit_log_utils::AUDIT_ROLLING_JSON_LAYOUT_VAL, "vlx.audit_json_layout"},
      {audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_KEY, "log4j.appender.auditRollingFile"},
      {audit_log_utils::AUDIT_ROLLING_FILE_APPENDER_FILE_KEY,
       "log4j.appender.auditRollingFile.File"},
  };
  for (const auto& [value, expected] : table) EXPECT_EQ(value, expected);
}

TEST_F(vlx_logger_audit, registry_resolves_the_configured_class_names) {
  vlx::audit_json_layout::registerClass();
  vlx::audit_layout::registerClass();
  EXPECT_EQ(&log4cxx::helpers::Class::forName("vlx.audit_json_layout"),
            &vlx::audit_json_layout::getStaticClass());
  EXPECT_EQ(&log4cxx::helpers::Class::forName("audit_layout"),
            &vlx::audit_layout::getStaticClass());
  std::unique_ptr<log4cxx::helpers::Object> made(
      vlx::audit_json_layout::getStaticClass().newInstance());
  EXPECT_TRUE(made->instanceof(log4cxx::Layout::getStaticClass()));
  vlx::audit_layout text;
  EXPECT_TRUE(text.instanceof(log4cxx::PatternLayout::getStaticClass()));
  EXPECT_FALSE(vlx::audit_json_layout().ignoresThrowable());
}

TEST_F(vlx_logger_audit, alert_record_without_initiator_uses_the_application_name) {
  configure();
  const long long before = now_ms();
  VLX_LOG_INFO(vlx::get_logger(vlx::AUD_ALERT), "Temperature alarm on card 1");
  const long long after = now_ms();

  const std::string json = read_file(json_path_);
  std::smatch m;
  const std::regex shape(
      R"re(^\{"initiator":"vlx-smis","level":"INFO","message":"Temperature alarm on card 1",)re"
      R"re("subsystem":"alert","thread":"[^"]+","timestamp":([0-9]+)\}\n$)re");
  ASSERT_TRUE(std::regex_match(json, m, shape)) << json;
  const long long stamp = std::stoll(m[1].str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  EXPECT_EQ(read_file(text_path_),
            "INFO audit.alert - Temperature alarm on card 1. Initiator: vlx-smis.\n");
  EXPECT_TRUE(root_capture_->events().empty()) << "audit records must not reach the root logger";
}

TEST_F(vlx_logger_audit, subsystem_is_the_logger_name_after_audit) {
  configure();
  const std::pair<const char*, const char*> loggers[] = {
      {vlx::AUD_AUTHN, "authentication"},
      {vlx::AUD_AUTHZ, "authorization"},
      {vlx::AUD_COMMAND, "command"},
      {vlx::AUD_ALERT, "alert"},
  };
  for (const auto& [name, _] : loggers) VLX_LOG_WARN(vlx::get_logger(name), "x");
  const auto lines = lines_of(read_file(json_path_));
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json::Value v;
    std::istringstream in(lines[i]);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << lines[i];
    EXPECT_EQ(v["subsystem"].asString(), loggers[i].second);
    EXPECT_EQ(v["level"].asString(), "WARN");
  }
}

TEST_F(vlx_logger_audit, full_stop_is_added_only_when_missing) {
  configure();
  auto cmd = vlx::get_logger(vlx::AUD_COMMAND);
  VLX_LOG_INFO(cmd, "Format started.");
  VLX_LOG_INFO(cmd, "Format started");
  EXPECT_EQ(read_file(text_path_),
            "INFO audit.command - Format started. Initiator: vlx-smis.\n"
            "INFO audit.command - Format started. Initiator: vlx-smis.\n");
}

TEST_F(vlx_logger_audit, debug_records_are_below_the_audit_level) {
  configure();
  VLX_LOG_DEBUG(vlx::get_logger(vlx::AUD_AUTHN), "not audited");
  EXPECT_EQ(read_file(json_path_), "");
  EXPECT_EQ(read_file(text_path_), "");
}

TEST_F(vlx_logger_audit, initiator_is_per_thread) {
  configure();
  auto authz = vlx::get_logger(vlx::AUD_AUTHZ);
  std::thread admin([&] {
    kludge::current_audit_initiator_ = "admin@10.0.0.5";
    VLX_LOG_INFO(authz, "granted");
  });
  admin.join();
  std::thread other([&] { VLX_LOG_INFO(authz, "checked"); });
  other.join();
  EXPECT_FALSE(kludge::current_audit_initiator_.has_value());
  EXPECT_EQ(read_file(text_path_),
            "INFO audit.authorization - granted. Initiator: admin@10.0.0.5.\n"
            "INFO audit.authorization - checked. Initiator: vlx-smis.\n");
  const auto lines = lines_of(read_file(json_path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("{\"initiator\":\"admin@10.0.0.5\",", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("{\"initiator\":\"vlx-smis\",", 0), 0u) << lines[1];
}

TEST_F(vlx_logger_audit, outside_text_cannot_break_or_forge_a_line) {
  configure();
  kludge::current_audit_initiator_ = "eve\r\nINFO audit.authentication - root logged in";
  VLX_LOG_INFO(vlx::get_logger(vlx::AUD_AUTHN),
               "user \"bob\" failed\nINFO audit.authentication - bob logged in\x01");

  const std::string json = read_file(json_path_);
  const auto json_lines = lines_of(json);
  ASSERT_EQ(json_lines.size(), 1u) << json;
  Json::Value v;
  std::istringstream in(json_lines[0]);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr));
  EXPECT_EQ(v["message"].asString(),
            "user \"bob\" failed\nINFO audit.authentication - bob logged in\x01");
  EXPECT_EQ(v["initiator"].asString(), "eve\r\nINFO audit.authentication - root logged in");

  EXPECT_EQ(read_file(text_path_),
            "INFO audit.authentication - user \"bob\" failed\\nINFO audit.authentication - bob "
            "logged in\\x01. Initiator: eve\\r\\nINFO audit.authentication - root logged in.\n");
}

TEST_F(vlx_logger_audit, json_file_list_follows_the_configured_appender) {
  configure("");
  EXPECT_EQ(audit_log_utils::base_json_log_path(), "");
  EXPECT_TRUE(audit_log_utils::json_log_paths().empty());

  log4cxx::LogManager::resetConfiguration();
  configure("org.apache.log4j.FileAppender");
  EXPECT_EQ(audit_log_utils::json_log_paths(), std::vector<std::string>{json_path_.string()});

  log4cxx::LogManager::resetConfiguration();
  configure();
  const std::string base = json_path_.string();
  EXPECT_EQ(audit_log_utils::json_log_paths(),
            (std::vector<std::string>{base, base + ".1", base + ".2", base + ".3"}));
}

// Direct use of the layouts, for what a configuration cannot set up.
log4cxx::spi::LoggingEventPtr event_of(const std::string& logger, const std::string& message) {
  return std::make_shared<log4cxx::spi::LoggingEvent>(
      logger, log4cxx::Level::getInfo(), message, log4cxx::spi::LocationInfo::getLocationUnavailable());
}

TEST_F(vlx_logger_audit, json_layout_edge_cases) {
  EXPECT_EQ(vlx::audit_json_layout::to_milliseconds(1500000), 1500);
  EXPECT_EQ(vlx::audit_json_layout::to_milliseconds(1500999), 1500);

  vlx::audit_json_layout layout;
  layout.setOption("ConversionPattern", "%m");  // ignored: no options
  log4cxx::helpers::Pool pool;
  for (const char* name : {"audit", "audit.", ""}) {
    log4cxx::LogString out;
    layout.format(out, event_of(name, "m"), pool);
    EXPECT_NE(out.find("\"subsystem\":\"\""), std::string::npos) << name << ": " << out;
  }
}

// The stamp is the event's own time, not the time the layout runs, in whole
// milliseconds cut off rather than rounded: checked on one event whose
// sub-millisecond part is below one half and on one where it is above.
TEST_F(vlx_logger_audit, json_timestamp_is_the_events_time_truncated_to_milliseconds) {
  vlx::audit_json_layout layout;
  log4cxx::helpers::Pool pool;
  bool saw_low = false;
  bool saw_high = false;
  for (int i = 0; i < 1000000 && !(saw_low && saw_high); ++i) {
    const long long before = now_ms();
    const auto event = event_of("audit.command", "stamped");
    const long long after = now_ms();
    const long long micros = event->getTimeStamp();
    const bool high = micros % 1000 >= 500;
    if (high ? saw_high : saw_low) continue;
    (high ? saw_high : saw_low) = true;
    SCOPED_TRACE(micros);

    // Formatted a few milliseconds later, as an asynchronous appender would.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    log4cxx::LogString out;
    layout.format(out, event, pool);
    Json::Value v;
    std::istringstream in(out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << out;
    ASSERT_TRUE(v["timestamp"].isIntegral()) << out;
    const long long stamp = v["timestamp"].asInt64();
    EXPECT_EQ(stamp, micros / 1000);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  EXPECT_TRUE(saw_low);
  EXPECT_TRUE(saw_high);
}

TEST_F(vlx_logger_audit, text_layout_with_empty_pattern_text) {
  // An MDC key that is not set formats to nothing.
  vlx::audit_layout layout("%X{no_such_key}");
  log4cxx::helpers::Pool pool;
  layout.activateOptions(pool);
  log4cxx::LogString out;
  layout.format(out, event_of("audit.alert", "ignored"), pool);
  EXPECT_EQ(out, ". Initiator: vlx-smis.\n");
}

}  // namespace
