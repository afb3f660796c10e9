// The alert messages raised from a module's error and warning bits, and the
// rules that decide which of them a module's masks raise on an update pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cimple {

class vlx_indication {
 public:
  vlx_indication(std::string message_id, std::string message_format, std::string name,
                 std::string recommended_action, std::uint16_t probable_cause,
                 std::uint16_t perceived_severity);

  const std::string& message_id() const { return message_id_; }
  const std::string& message_format() const { return message_format_; }
  const std::string& name() const { return name_; }
  const std::string& recommended_action() const { return recommended_action_; }
  std::uint16_t probable_cause() const { return probable_cause_; }
  std::uint16_t perceived_severity() const { return perceived_severity_; }

  // The format with its one "%s" replaced by the device name, which is
  // copied as it is ("%" in it stays text).
  std::shared_ptr<const std::string> get_message(const std::string& device_name) const;

 private:
  std::string message_id_;
  std::string message_format_;
  std::string name_;
  std::string recommended_action_;
  std::uint16_t probable_cause_;
  std::uint16_t perceived_severity_;
};

// The message of the error or warning bit; empty when the bit has none.
std::shared_ptr<const vlx_indication> get_error_indication(std::uint64_t bit);
std::shared_ptr<const vlx_indication> get_warning_indication(std::uint64_t bit);

// One rule of the alert decision: it holds when the error mask E has every
// bit of errors_all and none of errors_none, and the warning mask W has
// every bit of warnings_all and none of warnings_none. It then raises the
// message of `bit` in the error table (error true) or the warning table.
struct alert_rule {
  std::uint64_t errors_all;
  std::uint64_t errors_none;
  std::uint64_t warnings_all;
  std::uint64_t warnings_none;
  bool error;
  std::uint64_t bit;
  const char* debug_line;

  bool holds(std::uint64_t errors, std::uint64_t warnings) const {
    return (errors & errors_all) == errors_all && (errors & errors_none) == 0 &&
           (warnings & warnings_all) == warnings_all && (warnings & warnings_none) == 0;
  }
};

// The rules in the order they are applied.
struct alert_rule_table {
  const alert_rule* rules;
  std::size_t count;
  const alert_rule* begin() const { return rules; }
  const alert_rule* end() const { return rules + count; }
};
alert_rule_table alert_rules();

}  // namespace cimple
