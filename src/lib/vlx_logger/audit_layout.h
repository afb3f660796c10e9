// Layout of the text audit file: the pattern layout's text, a full stop when
// it lacks one, then " Initiator: ", the initiator, a full stop and a line
// feed. Control characters of the text and the initiator are escaped so that
// no outside value can forge a line.
#pragma once

#include <log4cxx/helpers/class.h>
#include <log4cxx/helpers/classregistration.h>
#include <log4cxx/patternlayout.h>

namespace vlx {

class audit_layout : public log4cxx::PatternLayout {
 public:
  class Clazzaudit_layout : public log4cxx::helpers::Class {
   public:
    log4cxx::LogString getName() const override { return LOG4CXX_STR("audit_layout"); }
    log4cxx::helpers::Object* newInstance() const override { return new audit_layout(); }
  };

  audit_layout() = default;
  explicit audit_layout(const log4cxx::LogString& pattern) : log4cxx::PatternLayout(pattern) {}
  ~audit_layout() override;

  const log4cxx::helpers::Class& getClass() const override;
  static const log4cxx::helpers::Class& getStaticClass();
  // Registers the class with the logging library's class registry
  // (idempotent).
  static const log4cxx::helpers::ClassRegistration& registerClass();
  const void* cast(const log4cxx::helpers::Class& clazz) const override;
  bool instanceof(const log4cxx::helpers::Class& clazz) const override;

  void format(log4cxx::LogString& output, const log4cxx::spi::LoggingEventPtr& event,
              log4cxx::helpers::Pool& pool) const override;
};

}  // namespace vlx
