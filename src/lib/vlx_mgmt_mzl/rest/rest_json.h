// The JSON forms of the REST wire: request bodies in compact form (members in
// ascending byte order, no blanks, a newline at the end) and replies parsed
// with comments collected, a number without fraction or exponent held as a
// signed integer when it is negative or at most 2147483647 and as an unsigned
// one above. Neither throws.
#pragma once

#include <string>

#include <json/value.h>

namespace vlx::rest_json {

std::string write_compact(const Json::Value& value);
// False when text is not JSON; value then holds what the parser left.
bool parse(const char* begin, const char* end, Json::Value& value);

}  // namespace vlx::rest_json
