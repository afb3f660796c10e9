#include "http_constants.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace hc = vlx::http_constants;

TEST(HttpConstantsTest, UrlDecode) {
    using namespace std::string_literals;
    struct decode_case {
        std::string in;
        std::string out;
    };
    const decode_case cases[] = {
        {"a%20b+c", "a b c"},
        {"%41%42", "AB"},
        {"", ""},
        {"plain", "plain"},
        {"%", "%"},
        {"abc%", "abc%"},
        // A percent sign without two characters after it stays, and nothing
        // beyond the end is read.
        {"%4", "%4"},
        {"x%4", "x%4"},
        // Only the escape's own two characters are read.
        {"%414", "A4"},
        {"%zz", "\0"s},
        {"%4z", "\x04"s},
        {"%ff%00", "\xff\0"s},
        {"%7e%7E", "~~"},
        // strtol accepts leading blank and a sign; the low byte is kept.
        {"% 9", "\x09"s},
        {"%-1", "\xff"s},
        {"++", "  "},
        {"%2B+", "+ "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hc::url_decode(c.in), c.out) << c.in;
    }
}

TEST(HttpConstantsTest, VocabularySample) {
    EXPECT_EQ(hc::HEADER_ACCEPT, "accept");
    EXPECT_EQ(hc::HEADER_E_TAG, "ETag");
    EXPECT_EQ(hc::CONTENT_TYPE_NONE, "");
    EXPECT_EQ(hc::CONTENT_TYPE_URLENCODED, "application/x-www-form-urlencoded");
    EXPECT_EQ(hc::COOKIE_NAME, "vlx-cmgr-sid");
    EXPECT_EQ(vlx::SESSION_COOKIE_NAME_HEADER, "vlx-session-cookie-name");
    EXPECT_EQ(hc::HTTPS, "https");
    EXPECT_EQ(hc::RESPONSE_CODE_PRECONDITION_FAILED, 412);
    EXPECT_EQ(hc::RESPONSE_CODE_SERVICE_UNAVAILABLE, 503);
    EXPECT_EQ(hc::RESPONSE_MESSAGE_SERVER_ERROR, "Server Error");
    EXPECT_EQ(hc::RESPONSE_MESSAGE_UNSUPPORTED_MEDIA_TYPE, "Unsupported Media Type");
}

}  // namespace
