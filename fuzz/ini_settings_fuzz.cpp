// The provider's INI settings file through its loader and the update
// intervals read from it. Every section the dictionary counts has a name,
// every key named in the input reads back through each typed getter without
// fault, and an interval taken from the file is never negative.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "fuzz_support.h"
#include "vlx_mgmt/common/managed_object/handle_intervals.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"

namespace {

// The "section:key" names the input itself spells, as a settings reader
// would ask for them.
std::vector<std::string> keys_in(const uint8_t* data, size_t size) {
  std::vector<std::string> keys;
  std::string section;
  size_t pos = 0;
  while (pos < size && keys.size() < 64) {
    size_t end = pos;
    while (end < size && data[end] != '\n') ++end;
    std::string line(reinterpret_cast<const char*>(data) + pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (line[first] == '[') {
      const size_t close = line.find(']', first);
      if (close != std::string::npos) section = line.substr(first + 1, close - first - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(first, eq - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    keys.push_back(section + ":" + key);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlx_fuzz::memory_file file(data, size);
  auto path = boost::make_shared<const std::string>(file.path());
  vlx::ini_parser_ptr settings = boost::make_shared<vlx::ini_parser_impl>(path);
  const int sections = settings->getnsec();
  VLX_FUZZ_CHECK(sections >= 0);
  for (int n = 0; n < sections; ++n) settings->getsecname(n);
  VLX_FUZZ_CHECK(settings->getsecname(sections).empty());
  for (const std::string& key : keys_in(data, size)) {
    settings->getstring(key, "default");
    settings->getint(key, 7);
    settings->getdouble(key, 0.5);
    settings->getboolean(key, -1);
    settings->find_entry(key);
    vlx::handle_intervals::reset_for_tests();
    VLX_FUZZ_CHECK(vlx::handle_intervals::get(settings, key, 30) >= 0);
  }
  vlx::handle_intervals::reset_for_tests();
  VLX_FUZZ_CHECK(vlx::handle_intervals::get(settings, "host:host_dynamic_data", 30) >= 0);
  return 0;
}
