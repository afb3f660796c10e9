#include "vlx_mgmt/common/managed_object/handle_intervals.h"

#include <map>
#include <mutex>

namespace vlx {
namespace {

std::mutex g_intervals_mutex;
std::map<std::string, int>& intervals() {
  static std::map<std::string, int> table;
  return table;
}

}  // namespace

int handle_intervals::get(const ini_parser_ptr& settings, const std::string& key,
                          int default_seconds) {
  // Guarded: concurrent first reads of one key read the settings once, and
  // the value then holds for every handle of the class.
  std::lock_guard<std::mutex> lock(g_intervals_mutex);
  auto it = intervals().find(key);
  if (it != intervals().end()) return it->second;
  int value = settings ? settings->getint(key, default_seconds) : default_seconds;
  if (value < 0) value = default_seconds;
  intervals().emplace(key, value);
  return value;
}

void handle_intervals::reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_intervals_mutex);
  intervals().clear();
}

}  // namespace vlx
