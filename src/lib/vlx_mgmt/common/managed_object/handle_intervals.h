// The refresh interval of every timed group of a handle, read from the
// update-interval settings once per process and key. A missing key, a
// negative value or no settings at all give the group's default; 0 reads on
// every refresh.
#pragma once

#include <string>

#include "vlx_mgmt/common/managed_object/ini_parser.h"

namespace vlx {

class handle_intervals {
 public:
  static int get(const ini_parser_ptr& settings, const std::string& key, int default_seconds);
  // Forgets every interval read, so that a test can configure them anew.
  static void reset_for_tests();
};

}  // namespace vlx
