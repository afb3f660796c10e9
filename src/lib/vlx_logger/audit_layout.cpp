#include "audit_layout.h"

#include <log4cxx/spi/loggingevent.h>

#include "audit_log_utils.h"

namespace vlx {

audit_layout::~audit_layout() = default;

const log4cxx::helpers::Class& audit_layout::getClass() const { return getStaticClass(); }

const log4cxx::helpers::Class& audit_layout::getStaticClass() {
  static Clazzaudit_layout the_class;
  return the_class;
}

const log4cxx::helpers::ClassRegistration& audit_layout::registerClass() {
  static log4cxx::helpers::ClassRegistration registration(audit_layout::getStaticClass);
  return registration;
}

const void* audit_layout::cast(const log4cxx::helpers::Class& clazz) const {
  if (&clazz == &audit_layout::getStaticClass()) {
    return this;
  }
  return log4cxx::PatternLayout::cast(clazz);
}

bool audit_layout::instanceof(const log4cxx::helpers::Class& clazz) const {
  return cast(clazz) != nullptr;
}

void audit_layout::format(log4cxx::LogString& output, const log4cxx::spi::LoggingEventPtr& event,
                          log4cxx::helpers::Pool& pool) const {
  log4cxx::LogString text;
  log4cxx::PatternLayout::format(text, event, pool);
  // The conversion pattern of this appender ends without a line break; any
  // control character in the formatted text came from the record's values.
  std::string line = escape_control_characters(text);
  if (line.empty() || line.back() != '.') {
    line += '.';
  }
  line += " Initiator: ";
  line += escape_control_characters(audit_record_initiator());
  line += ".\n";
  output.append(line);
}

namespace {
[[maybe_unused]] const log4cxx::helpers::ClassRegistration& text_layout_registration =
    audit_layout::registerClass();
}  // namespace

}  // namespace vlx
