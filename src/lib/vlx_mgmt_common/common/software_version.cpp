#include "vlx_mgmt_common/common/software_version.h"

#include <typeinfo>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

#include "vlx_logger/vlx_logger.h"

namespace vlx {

vlx_logger software_version::logger_ = get_logger("software_version");

software_version::software_version(uint32_t major, uint32_t minor, uint32_t micro,
                                   uint32_t build)
    : version_string_(std::to_string(major) + "." + std::to_string(minor) + "." +
                      std::to_string(micro) + "." + std::to_string(build)) {
  parse_vstr();
}

void software_version::parse_vstr() const {
  using separator = boost::char_separator<char>;
  boost::tokenizer<separator> parts(version_string_, separator("."));
  int index = 0;
  try {
    for (auto it = parts.begin(); it != parts.end() && index < 4; ++it, ++index) {
      numbers_[index] = static_cast<uint32_t>(boost::lexical_cast<int32_t>(*it));
    }
  } catch (const std::bad_cast& e) {
    VLX_LOG_ERROR(logger_, "Lexical cast failed trying to parse software id version string ("
                               << version_string_ << "): " << e.what());
  }
}

uint32_t software_version::number(int index) const {
  if (numbers_[0] == 0) parse_vstr();
  return numbers_[index];
}

uint32_t software_version::get_major() const { return number(0); }
uint32_t software_version::get_minor() const { return number(1); }
uint32_t software_version::get_micro() const { return number(2); }
uint32_t software_version::get_build() const { return number(3); }

bool operator<(const software_version& a, const software_version& b) {
  const uint32_t left[4] = {a.get_major(), a.get_minor(), a.get_micro(), a.get_build()};
  const uint32_t right[4] = {b.get_major(), b.get_minor(), b.get_micro(), b.get_build()};
  for (int i = 0; i < 4; ++i) {
    if (left[i] != right[i]) return left[i] < right[i];
  }
  return false;
}

}  // namespace vlx
