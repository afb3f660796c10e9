// Header names, header values, content types, request methods, status codes
// and further names of the HTTP layer, and the decoding of percent escapes.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {
namespace http_constants {

#define VLX_HTTP_TEXT(name, value) extern const std::string name;
#define VLX_HTTP_STATUS(code_name, code, text_name, text) \
    inline constexpr std::int32_t code_name = code;       \
    extern const std::string text_name;
#define VLX_HTTP_STATUS_CODE_ONLY(code_name, code) inline constexpr std::int32_t code_name = code;
#include "http_constants.def"

// The text with its percent escapes and plus signs decoded. A percent sign
// followed by fewer than two characters is kept as it is.
std::string url_decode(const std::string& text);

}  // namespace http_constants

// The management service's cookie names are also known at namespace level.
using http_constants::COOKIE_NAME;
using http_constants::SESSION_COOKIE_NAME_HEADER;

}  // namespace vlx
