#include "vlx_mgmt_mzl/rest/rest_json.h"

#include <json/reader.h>
#include <json/writer.h>

namespace vlx::rest_json {

// The library's older reader and writer give exactly the wire forms above
// (the newer builders write blanks and hold every integer up to 2^63 - 1 as
// signed); the library marks them deprecated, which is allowed here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string write_compact(const Json::Value& value) {
  try {
    Json::FastWriter writer;
    return writer.write(value);
  } catch (...) {
    return "null\n";
  }
}

bool parse(const char* begin, const char* end, Json::Value& value) {
  try {
    Json::Reader reader;
    return reader.parse(begin, end, value, true);
  } catch (...) {
    return false;
  }
}

#pragma GCC diagnostic pop

}  // namespace vlx::rest_json
