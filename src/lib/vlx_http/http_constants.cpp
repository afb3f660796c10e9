#include "http_constants.h"

#include <cstdlib>

namespace vlx {
namespace http_constants {

#define VLX_HTTP_TEXT(name, value) const std::string name = value;
#define VLX_HTTP_STATUS(code_name, code, text_name, text) const std::string text_name = text;
#include "http_constants.def"

std::string url_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t length = text.size();
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < length) {
            // Exactly the two following characters, read as strtol reads a base-16
            // number; the copy keeps the reader inside the input.
            const char digits[3] = {text[i + 1], text[i + 2], '\0'};
            const long value = std::strtol(digits, nullptr, 16);
            out.push_back(static_cast<char>(static_cast<unsigned long>(value) & 0xffu));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace http_constants
}  // namespace vlx
