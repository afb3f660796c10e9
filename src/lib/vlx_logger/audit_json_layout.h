// Layout of the JSON audit file: one compact JSON object per record, on one
// line, with the members initiator, level, message, subsystem, thread and
// timestamp (milliseconds since the epoch).
#pragma once

#include <log4cxx/helpers/class.h>
#include <log4cxx/helpers/classregistration.h>
#include <log4cxx/layout.h>

#include <cstdint>

namespace vlx {

class audit_json_layout : public log4cxx::Layout {
 public:
  class Clazzaudit_json_layout : public log4cxx::helpers::Class {
   public:
    log4cxx::LogString getName() const override { return LOG4CXX_STR("audit_json_layout"); }
    log4cxx::helpers::Object* newInstance() const override { return new audit_json_layout(); }
  };

  audit_json_layout() = default;
  ~audit_json_layout() override;

  const log4cxx::helpers::Class& getClass() const override;
  static const log4cxx::helpers::Class& getStaticClass();
  // Registers the class with the logging library's class registry, so that
  // a configuration may name it; calling it again does no harm.
  static const log4cxx::helpers::ClassRegistration& registerClass();
  const void* cast(const log4cxx::helpers::Class& clazz) const override;
  bool instanceof(const log4cxx::helpers::Class& clazz) const override;

  // The layout has no options.
  void activateOptions(log4cxx::helpers::Pool& pool) override;
  void setOption(const log4cxx::LogString& option, const log4cxx::LogString& value) override;

  void format(log4cxx::LogString& output, const log4cxx::spi::LoggingEventPtr& event,
              log4cxx::helpers::Pool& pool) const override;

  bool ignoresThrowable() const override;

  // The record's "timestamp": the logging library's microseconds since the
  // epoch, truncated to milliseconds.
  static std::int64_t to_milliseconds(std::int64_t microseconds) { return microseconds / 1000; }
};

}  // namespace vlx
