#include "audit_json_layout.h"

#include <json/json.h>
#include <log4cxx/spi/loggingevent.h>

#include "audit_log_utils.h"

namespace vlx {

audit_json_layout::~audit_json_layout() = default;

const log4cxx::helpers::Class& audit_json_layout::getClass() const { return getStaticClass(); }

const log4cxx::helpers::Class& audit_json_layout::getStaticClass() {
  static Clazzaudit_json_layout the_class;
  return the_class;
}

const log4cxx::helpers::ClassRegistration& audit_json_layout::registerClass() {
  static log4cxx::helpers::ClassRegistration registration(audit_json_layout::getStaticClass);
  return registration;
}

const void* audit_json_layout::cast(const log4cxx::helpers::Class& clazz) const {
  if (&clazz == &log4cxx::helpers::Object::getStaticClass()) {
    return static_cast<const log4cxx::helpers::Object*>(this);
  }
  if (&clazz == &audit_json_layout::getStaticClass()) {
    return this;
  }
  return log4cxx::Layout::cast(clazz);
}

bool audit_json_layout::instanceof(const log4cxx::helpers::Class& clazz) const {
  return cast(clazz) != nullptr;
}

void audit_json_layout::activateOptions(log4cxx::helpers::Pool&) {}

void audit_json_layout::setOption(const log4cxx::LogString&, const log4cxx::LogString&) {}

void audit_json_layout::format(log4cxx::LogString& output,
                               const log4cxx::spi::LoggingEventPtr& event,
                               log4cxx::helpers::Pool&) const {
  // "audit." is six characters; a logger not below "audit" gives an empty
  // subsystem rather than a failure.
  static constexpr std::size_t prefix = 6;
  const std::string& logger_name = event->getLoggerName();

  Json::Value record(Json::objectValue);
  record["timestamp"] = Json::Int64(to_milliseconds(event->getTimeStamp()));
  record["subsystem"] = logger_name.size() > prefix ? logger_name.substr(prefix) : std::string();
  record["level"] = event->getLevel()->toString();
  record["thread"] = event->getThreadName();
  record["initiator"] = audit_record_initiator();
  record["message"] = event->getMessage();

  // The compact writer: no blanks, members in byte order of their names,
  // one line feed at the end.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  output.append(writer.write(record));
#pragma GCC diagnostic pop
}

bool audit_json_layout::ignoresThrowable() const { return false; }

namespace {
// The class is known to the registry as soon as the library is loaded.
[[maybe_unused]] const log4cxx::helpers::ClassRegistration& json_layout_registration =
    audit_json_layout::registerClass();
}  // namespace

}  // namespace vlx
