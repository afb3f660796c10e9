// A four-part software version (major.minor.micro.build) kept both as text
// and as numbers.
#pragma once

#include <cstdint>
#include <string>

#include "vlx_logger/vlx_logger.h"

namespace vlx {

class software_version {
 public:
  software_version(uint32_t major, uint32_t minor, uint32_t micro, uint32_t build);
  virtual ~software_version() = default;
  software_version(const software_version&) = default;
  software_version& operator=(const software_version&) = default;

  // Sets the numbers from the text: parts between dots, in order, up to
  // four; empty parts are skipped. A part that is not a signed 32-bit
  // decimal stops the parse and is logged; numbers without a part keep
  // their values.
  void parse_vstr() const;

  // Each accessor parses the text again first while the major number is 0.
  uint32_t get_major() const;
  uint32_t get_minor() const;
  uint32_t get_micro() const;
  uint32_t get_build() const;

 protected:
  static vlx_logger logger_;

  std::string version_string_;
  mutable uint32_t numbers_[4] = {0, 0, 0, 0};

 private:
  uint32_t number(int index) const;
};

// Orders by major, minor, micro and build; the text takes no part.
bool operator<(const software_version& a, const software_version& b);

}  // namespace vlx
