// The demo's listing of one info-tree node: "  <path> = <value>", a value of
// several lines (a statistics table, the sensor table) keeping its shape with
// every further line starting under the value's first column.
#pragma once

#include <string>

namespace vlx::demo {

inline std::string info_listing_line(const std::string &path, const std::string &value) {
  const std::string lead = "  " + path + " = ";
  const std::string indent(lead.size(), ' ');
  std::string out = lead;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type nl = value.find('\n', start);
    const std::string line = value.substr(start, nl == std::string::npos ? nl : nl - start);
    if (start != 0 && !line.empty()) out += indent;
    out += line;
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace vlx::demo
