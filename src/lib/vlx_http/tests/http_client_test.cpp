/*
 * Drives the HTTP clients against loopback servers and checks call results, recorded requests and
 * log lines. The main fixture starts a server whose answer depends on the request target, so a
 * test picks its scenario by path and then compares the caller's outputs with what the server
 * recorded. libcurl's perform and setopt calls are wrapped for this program, so counters show how
 * many transfers ran and whether options were set during one. A derived client adds an overall
 * limit and keeps libcurl's error text, which tells apart two time-outs that share one result
 * code. The trace tests add a log appender that has to come off again afterwards, because the
 * named logger outlives the test.
 */
#include "http_constants.h"
#include "production_http_client.h"

#include "loopback_server.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/temp_dir.h"

#include <gtest/gtest.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

// A seam around libcurl for this test program: every option set while a
// transfer runs on the same thread (from inside one of its callbacks) is
// counted, and so is every transfer, which shows the seam is in the path.
namespace curl_seam {
// Per thread, because libcurl runs a handle's callbacks on the thread that called perform; an
// option set meanwhile by another thread for its own handle is not counted.
thread_local bool in_transfer = false;
// Atomic since clients may perform on several threads at once. Both counters run on from test to
// test, so a test that reads them zeroes them first.
std::atomic<int> transfers{0};
std::atomic<int> options_set_in_transfer{0};
}  // namespace curl_seam

extern "C" {

// Defined in the test program, this symbol is found by the dynamic linker before the one in the
// shared libcurl, so the client's calls land here. The parentheses around the name keep a
// function-like macro of the same name from expanding in the definition.
CURLcode(curl_easy_perform)(CURL* handle) {
    using perform_fn = CURLcode (*)(CURL*);
    // RTLD_NEXT looks past this program for the next definition; an ordinary lookup could return
    // this very function and recurse without end. The static is initialised once, even when
    // several threads arrive together.
    static const auto real = reinterpret_cast<perform_fn>(dlsym(RTLD_NEXT, "curl_easy_perform"));
    ++curl_seam::transfers;
    // The flag covers exactly the blocking call below, so whatever a callback does in there counts
    // as inside the transfer, and set-up before or between transfers does not.
    curl_seam::in_transfer = true;
    const CURLcode rc = real(handle);
    curl_seam::in_transfer = false;
    return rc;
}

// Needs the parentheses because curl.h can define curl_easy_setopt as a macro. The one optional
// argument has to be read with its true type and passed on, as a va_list cannot be handed to the
// real variadic function.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    using setopt_fn = CURLcode (*)(CURL*, CURLoption, ...);
    // Found once and past this program, as for the perform wrapper.
    static const auto real = reinterpret_cast<setopt_fn>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
    if (curl_seam::in_transfer) {
        ++curl_seam::options_set_in_transfer;
    }
    va_list args;
    va_start(args, option);
    CURLcode rc;
    // libcurl numbers its options in blocks of 10000 by argument type, and the integer division
    // strips the position within the block. CURLOPT_ERRORBUFFER, 10010, gives 10000 and is read as
    // a pointer; CURLOPT_TIMEOUT_MS, 155, gives 0 and is read as a long.
    const int kind = static_cast<int>(option) / 10000 * 10000;
    if (kind == CURLOPTTYPE_LONG) {
        rc = real(handle, option, va_arg(args, long));
    } else if (kind == CURLOPTTYPE_OFF_T) {
        rc = real(handle, option, va_arg(args, curl_off_t));
    } else {
        // The remaining blocks take object pointers, callbacks or blob pointers. Reading all of
        // them as void* relies on the platform passing data and function pointers alike, which
        // POSIX systems with dlsym do.
        rc = real(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

}  // extern "C"

namespace {

namespace hc = vlx::http_constants;
using vlx::production_http_client;
using vlx_test::loopback_server;
using vlx_test::recorded_request;
using vlx_test::reply_text;
using vlx_test::scripted_reply;

using vlx_testing::capture_appender;

// The host is a literal address, so no name lookup can slow or fail a test. The protocol matters
// to the factory, which picks the client class by it.
std::shared_ptr<vlx::conn_endpoint> endpoint_for(int port, const std::string& protocol = "http") {
    return std::make_shared<vlx::conn_endpoint>("127.0.0.1", port, protocol, "/");
}

// A zero length yields an empty string without touching the array, which may be null when a
// response had no body.
std::string body_text(const vlx::shared_byte_array& a, std::uint64_t n) {
    return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(a.get()), n);
}

// A server whose answers are picked by request target.
class HttpClientTest : public ::testing::Test {
protected:
    // The server comes first because the endpoint needs the port it got. An assertion that fails
    // here makes googletest skip the test body, so no test runs against a server that is not
    // listening.
    void SetUp() override {
        server_ = std::make_unique<loopback_server>(
            [this](const recorded_request& r) { return route(r); });
        ASSERT_TRUE(server_->listening());
        endpoint_ = endpoint_for(server_->port());
    }

    // Compares exact targets and prefixes in turn; the first match answers. The prefix tests use
    // rfind(prefix, 0) == 0, which looks at position 0 only, and the substr offsets after them
    // equal the prefix lengths.
    scripted_reply route(const recorded_request& r) {
        const std::string& t = r.target;
        // Method and body come back as "PUT:payload", so the response alone shows what reached the
        // server, including an empty body ("GET:").
        if (t == "/echo") {
            return {reply_text(200, r.method + ":" + r.body)};
        }
        // The code is taken from the path: "/status/503" leaves "503" after eight characters. The
        // request body is ignored here, so tests that send one look it up in the server's record.
        if (t.rfind("/status/", 0) == 0) {
            const int code = std::stoi(t.substr(8));
            // Written out by hand because a 204 has no body, and the other branch would give it
            // one.
            if (code == 204) {
                return {"HTTP/1.1 204 No Content\r\n\r\n"};
            }
            return {reply_text(code, "status body " + std::to_string(code))};
        }
        // One header per parsing case: several blanks or a tab after the colon, no blank at all,
        // trailing blanks, a repeated name, and a line ending in a bare newline.
        if (t == "/odd-headers") {
            return {"HTTP/1.1 200 OK\r\n"
                    "Content-Length:   5\r\n"
                    "X-Spaced:     wide value  \r\n"
                    "X-Tab:\ttabbed\r\n"
                    "X-Tight:tight\r\n"
                    "X-Twice: first\r\n"
                    "X-Twice: second\r\n"
                    "X-Bare: bare\n"
                    "\r\n"
                    "hello"};
        }
        // Frames the big body by hand as HTTP chunks: size in hex, CRLF, data, CRLF.
        if (t == "/chunked") {
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            std::size_t produced = 0;
            for (std::size_t i = 0; produced < big_body_.size(); ++i) {
                // Sizes vary from 1 to 40000 so that chunk edges fall at irregular places: 1,
                // 7920, 15839 and so on. The leading 1 keeps a size from being 0, which would end
                // the body early, and min cuts the last chunk to what is left.
                const std::size_t n = std::min<std::size_t>(1 + (i * 7919) % 40000,
                                                            big_body_.size() - produced);
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                out += size_line;
                out.append(big_body_, produced, n);
                out += "\r\n";
                produced += n;
            }
            // The zero-size chunk ends the body; without it the client would go on waiting for
            // data.
            out += "0\r\n\r\n";
            return {out};
        }
        // Both this answer and "/final" carry X-Hop with different values, so a test can tell
        // which response's header was kept.
        if (t == "/redirect") {
            return {reply_text(302, "moved", "Location: /final\r\nX-Hop: first\r\n")};
        }
        if (t == "/final") {
            return {reply_text(200, "arrived", "X-Hop: final\r\n")};
        }
        if (t.rfind("/chain/", 0) == 0) {
            // A chain of that many redirects, each to the next shorter one.
            const int left = std::stoi(t.substr(7));
            // Ends the countdown: "/chain/2" leads to "/chain/1", then "/chain/0", which answers
            // 200. The number in the path is thus the count of redirects before the answer.
            if (left == 0) {
                return {reply_text(200, "end of chain")};
            }
            return {reply_text(302, "hop", "Location: /chain/" + std::to_string(left - 1) +
                                                "\r\n")};
        }
        // Points at itself, so nothing but the client's redirect limit ends the sequence.
        if (t == "/loop") {
            return {reply_text(302, "", "Location: /loop\r\n")};
        }
        // The address is this listening server under another scheme, so a refusal stems from the
        // scheme and not from an unreachable host.
        if (t == "/to-ftp") {
            return {reply_text(302, "", "Location: ftp://127.0.0.1:" +
                                            std::to_string(server_->port()) + "/x\r\n")};
        }
        // Lets the test choose the redirect code; the target echoes, which shows the method and
        // body of the repeated request.
        if (t.rfind("/moved/", 0) == 0) {
            return {reply_text(std::stoi(t.substr(7)), "moved", "Location: /echo\r\n")};
        }
        // A 307 asks for the same method and body again, so the second server can check both. A
        // test sets away_port_ before it requests this path.
        if (t == "/away") {
            return {reply_text(307, "", "Location: http://127.0.0.1:" + std::to_string(away_port_) +
                                            "/there\r\n")};
        }
        // Sends no bytes at all, not even a status line, whereas "/stall" gets as far as part of a
        // body.
        if (t == "/silent") {
            return {"", true};
        }
        if (t == "/stall") {
            // Headers announce more than is sent; then silence.
            return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome", true};
        }
        // 5000 bytes: above the 1000-byte cap one test sets, far below the default of 64 MiB.
        if (t == "/big") {
            return {reply_text(200, std::string(5000, 'b'))};
        }
        // An unknown path gives a 404 rather than no answer, so a mistyped target shows up as a
        // wrong status and not as a hang.
        return {reply_text(404, "no route")};
    }

    std::unique_ptr<loopback_server> server_;
    std::shared_ptr<vlx::conn_endpoint> endpoint_;
    int away_port_ = 0;  // where "/away" sends the client
    // 3145745 bytes, an odd length that ends on no round buffer size. The product alone repeats
    // after 256 bytes; mixing in i >> 9 changes the pattern each 512 bytes, so byte 0 is 0 but
    // byte 512 is 1. A block put in the wrong place is therefore likely to show. Zero bytes occur
    // too, so code that treated the body as a C string would fail.
    std::string big_body_ = [] {
        std::string s(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<char>((i * 131) ^ (i >> 9));
        }
        return s;
    }();
};

// The protocol is compared with its case: "HTTPS" and even "ftp" give the plain client. No request
// is sent, so port 8443 need not be open.
TEST_F(HttpClientTest, FactoryPicksTlsOnlyForExactHttps) {
    struct pick {
        std::string protocol;
        std::string prefix;
    };
    for (const auto& p : {pick{"https", "https://"}, pick{"HTTPS", "http://"},
                          pick{"http", "http://"}, pick{"ftp", "http://"}}) {
        auto client = vlx::http_client_factory::create_http_client(endpoint_for(8443, p.protocol),
                                                                   0, hc::CONTENT_TYPE_JSON);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->get_protocol_prefix(), p.prefix) << p.protocol;
        EXPECT_EQ(client->get_printable_destination(), "127.0.0.1:8443");
        // The TLS client derives from the plain one, so a cast to the derived class is what tells
        // them apart; a cast to the base would succeed for both.
        EXPECT_EQ(dynamic_cast<vlx::production_https_client*>(client.get()) != nullptr,
                  p.protocol == "https");
    }
}

// Sends the same payload with four methods over one client, which also shows that the set-up for
// one method leaves nothing behind for the next.
TEST_F(HttpClientTest, EachMethodCarriesItsPrebuiltHeadersThenUserHeaders) {
    production_http_client client(endpoint_, hc::CONTENT_TYPE_JSON, true, false);
    // Set as b, then a, then a again. The headers live in a std::map, so they go out in name order
    // with one value per name: a is "first", b follows, and "old" is never sent.
    client.set_request_header("b", "second");
    client.set_request_header("a", "old");
    client.set_request_header("a", "first");

    const std::string payload = "{\"k\":1}";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    for (const std::string method : {"GET", "PUT", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        vlx::shared_byte_array out;
        std::uint64_t out_len = 0;
        std::uint32_t status = 0;
        ASSERT_EQ(client.send_request("/echo", bytes, payload.size(), out, out_len, method, false,
                                      status),
                  CURLE_OK);
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(client.get_response_code(), 200u);
        // A payload is passed with all four methods, but GET and DELETE send neither the body nor
        // a Content-Type.
        const bool has_body = method == "PUT" || method == "POST";
        EXPECT_EQ(body_text(out, out_len), method + ":" + (has_body ? payload : ""));

        // The call has returned with the answer, so the newest recorded request is the one just
        // made.
        const recorded_request r = server_->requests().back();
        EXPECT_EQ(r.method, method);
        EXPECT_EQ(r.header("Host"), host);
        EXPECT_EQ(r.has_header("Content-Type"), has_body);
        if (has_body) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(payload.size()));
            // The prebuilt lines stand before the caller's own in the list, and libcurl keeps that
            // order on the wire.
            EXPECT_LT(r.header_index("Content-Type"), r.header_index("a"));
        }
        // The empty Expect line suppresses the library's own.
        EXPECT_FALSE(r.has_header("Expect"));
        EXPECT_EQ(r.header("a"), "first");
        EXPECT_EQ(r.header("b"), "second");
        // (The library writes a Host line first wherever it stands in the list.)
        EXPECT_LT(r.header_index("a"), r.header_index("b"));
    }

    // Clearing takes effect on the next request, even though the kept handle has already sent
    // these headers.
    client.clear_request_headers();
    std::uint32_t status = 0;
    ASSERT_EQ(client.http_delete("/echo", status), CURLE_OK);
    EXPECT_FALSE(server_->requests().back().has_header("a"));
}

TEST_F(HttpClientTest, StandardPortLeavesPortOutOfHostLineOnly) {
    // The client shares this endpoint object, and the flag is set before the client is built from
    // it.
    endpoint_->is_default_port = true;
    production_http_client client(endpoint_, "", true, false);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    // Reaching the server at all shows that the URL still carries the port.
    ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
    EXPECT_EQ(server_->requests().back().header("Host"), "127.0.0.1");
}

TEST_F(HttpClientTest, LargeBodiesBothWays) {
    // A body above the library's Expect threshold, sent as PUT and as POST, and a
    // large chunked answer that makes the receive buffer grow many times.
    production_http_client client(endpoint_, hc::CONTENT_TYPE_BINARY, true, false);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(big_body_.data());
    for (const std::string method : {"PUT", "POST"}) {
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        std::uint32_t status = 0;
        // The answer is a short text and not an echo, so the upload is checked against the
        // server's record and the response path stays out of it.
        ASSERT_EQ(client.send_request("/status/201", bytes, big_body_.size(), out, len, method,
                                      false, status),
                  CURLE_OK)
            << method;
        EXPECT_EQ(status, 201u);
        // Compared as a bool: on a mismatch googletest would otherwise print two bodies of 3 MiB
        // each.
        EXPECT_EQ(server_->requests().back().body == big_body_, true) << method;
    }

    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    ASSERT_EQ(client.http_get("/chunked", out, len, status), CURLE_OK);
    // Fatal, because the content check below reads len bytes and says little once the length is
    // wrong.
    ASSERT_EQ(len, big_body_.size());
    EXPECT_TRUE(body_text(out, len) == big_body_);
}

// Covers the life of the handle by counting the connections the server accepted: one handle keeps
// one connection, and a freed handle takes its connection with it.
TEST_F(HttpClientTest, KeepsItsConnectionAndStartsANewOneAfterAFailure) {
    production_http_client client(endpoint_, "", true, false);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
    }
    EXPECT_EQ(server_->connections(), 1);

    // A body above the cap fails the transfer; the status stays as it was and the
    // handle (with its connection) is dropped.
    client.set_max_response_bytes(1000);
    // 777 is a marker no answer here can produce. Finding it afterwards proves that a failed call
    // leaves the caller's status alone, while the client's own response code reads 0.
    status = 777;
    EXPECT_EQ(client.http_get("/big", out, len, status), CURLE_WRITE_ERROR);
    EXPECT_EQ(status, 777u);
    EXPECT_EQ(client.get_response_code(), 0u);
    // The cap bounds what was stored: the 5000-byte body may have been cut off anywhere up to byte
    // 1000.
    EXPECT_LE(len, 1000u);

    client.set_max_response_bytes(production_http_client::DEFAULT_MAX_RESPONSE_BYTES);
    // The same path now succeeds, so the failure above came from the cap and the client recovered
    // without help.
    ASSERT_EQ(client.http_get("/big", out, len, status), CURLE_OK);
    EXPECT_EQ(len, 5000u);
    const auto reqs = server_->requests();
    // Requests 0 to 2 are the echoes and 3 is the one that failed, still on connection 1. The last
    // ran on a new handle and so on connection 2.
    EXPECT_EQ(reqs[3].connection, 1);
    EXPECT_EQ(reqs.back().connection, 2);

    // Without keep-connection every request opens its own.
    production_http_client once(endpoint_, "", false, false);
    ASSERT_EQ(once.http_get("/echo", out, len, status), CURLE_OK);
    ASSERT_EQ(once.http_get("/echo", out, len, status), CURLE_OK);
    // Two from the first client plus one for each request of the second.
    EXPECT_EQ(server_->connections(), 4);
}

// An HTTP error is still a completed transfer: the call returns CURLE_OK with status and body, and
// check_errors is what turns the status into an error.
TEST_F(HttpClientTest, StatusesAreDeliveredAndExplained) {
    production_http_client client(endpoint_, "", true, false);
    struct status_case {
        int code;
        int checked;
        std::string message;
    };
    // Successful rows expect this text back, which shows that check_errors does not write the
    // message for a status up to 299. 299 is the last such value.
    const std::string kept = "untouched";
    const status_case cases[] = {
        {200, 0, kept},
        {201, 0, kept},
        {299, 0, kept},
        {401, 401, "HTTP: Unable to authenticate."},
        {404, 404, "HTTP: Unanticipated HTTP response (404)"},
        {500, 500, "HTTP: Unanticipated HTTP response (500)"},
        {502, 502, "HTTP: Bad Gateway; likely cause: proxy server in use is not properly configured"},
        {503, 503, "HTTP: Service Unavailable; likely cause: server is temporarily busy"},
    };
    for (const auto& c : cases) {
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        std::uint32_t status = 0;
        const CURLcode rc = client.http_get("/status/" + std::to_string(c.code), out, len, status);
        ASSERT_EQ(rc, CURLE_OK) << c.code;
        EXPECT_EQ(status, static_cast<std::uint32_t>(c.code));
        EXPECT_EQ(body_text(out, len), "status body " + std::to_string(c.code));
        // Reset for each row, so a message from an earlier row cannot make a later one pass.
        std::string message = kept;
        EXPECT_EQ(production_http_client::check_errors(rc, status, message), c.checked);
        EXPECT_EQ(message, c.message);
    }
    // Every answer came over the one kept connection.
    EXPECT_EQ(server_->connections(), 1);
}

// Feeds result codes straight into check_errors, since failures such as a bad certificate cannot
// be provoked by this plain server. 23 stands for the codes without a text of their own and gets
// the generic message with its number.
TEST_F(HttpClientTest, TransferErrorsAreExplained) {
    struct error_case {
        int result;
        std::string text;
    };
    const error_case cases[] = {
        {6, "Client: Failed to resolve host; likely causes: DNS server failure or server was "
            "configured with unreachable hostname"},
        {28, "Client: Operation timed out; likely causes: server is not running or not reachable, "
             "or too busy to answer the request"},
        {51, "Client: SSL peer verification error; likely cause: client is configured to validate "
             "the hostname in the SSL certificate matches server's hostname, but it does not."},
        {60, "Client: SSL CA certificate validation failed; likely cause: server's ssl certificate "
             "does not have CA chain and cannot be verified"},
        {23, "Client: Unanticipated client error (23)"},
    };
    for (const auto& c : cases) {
        std::string message;
        // The status is 200 throughout: a failed transfer must win over a status that looks fine.
        EXPECT_EQ(production_http_client::check_errors(static_cast<CURLcode>(c.result), 200, message),
                  c.result);
        EXPECT_EQ(message, c.text);
    }
}

TEST_F(HttpClientTest, RefusedPortIsACouldNotConnect) {
    production_http_client client(endpoint_for(vlx_test::refused_port()), "", true, false);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    // Another marker value; it has to survive the failed call.
    std::uint32_t status = 555;
    const CURLcode rc = client.http_get("/echo", out, len, status);
    EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(status, 555u);
    std::string message;
    // 7 is CURLE_COULDNT_CONNECT, handed on unchanged as the code.
    EXPECT_EQ(production_http_client::check_errors(rc, status, message), 7);
    EXPECT_EQ(message,
              "Client: Could not connect; likely causes: server not running or not reachable at "
              "given address, or this server lacks network connectivity");
}

TEST_F(HttpClientTest, ResponseHeadersAsReceived) {
    production_http_client client(endpoint_, "", true, false);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    ASSERT_EQ(client.http_get("/odd-headers", out, len, status), CURLE_OK);
    EXPECT_EQ(body_text(out, len), "hello");
    EXPECT_EQ(client.get_response_header("Content-Length"), "5");
    // Blanks are stripped in front of the value but not behind it.
    EXPECT_EQ(client.get_response_header("X-Spaced"), "wide value  ");
    EXPECT_EQ(client.get_response_header("X-Tab"), "tabbed");
    EXPECT_EQ(client.get_response_header("X-Tight"), "tight");
    // The map holds one value per name, so the later line replaces the earlier one.
    EXPECT_EQ(client.get_response_header("X-Twice"), "second");
    // Only a CRLF pair is cut off as the line end; a lone newline stays part of the value.
    EXPECT_EQ(client.get_response_header("X-Bare"), "bare\n");
    // Names are matched exactly.
    EXPECT_EQ(client.get_response_header("x-tight"), "");
    EXPECT_EQ(client.get_response_header("Absent"), "");
    // The status line and the blank line are no headers.
    EXPECT_EQ(client.get_response_headers().size(), 6u);

    // The next request starts from an empty map.
    ASSERT_EQ(client.http_get("/status/204", out, len, status), CURLE_OK);
    EXPECT_EQ(client.get_response_header("X-Tight"), "");
}

// Calls the header callback directly, as libcurl would, with one complete line per call.
TEST(HttpHeaderTest, LineSplitting) {
    struct line_case {
        std::string line;
        std::string name;
        std::string value;
    };
    const line_case cases[] = {
        {"Content-Length:   42\r\n", "Content-Length", "42"},
        {"Content-Length:   42\n", "Content-Length", "42\n"},
        {"Url: http://x:1/y\r\n", "Url", "http://x:1/y"},
        {"Empty:\r\n", "Empty", ""},
    };
    for (const auto& c : cases) {
        vlx::curl_header headers;
        // A copy, because the callback takes a non-const char pointer and the table is const.
        std::string line = c.line;
        // The callback must report the full length as handled; libcurl takes any other number as a
        // write error and aborts the transfer.
        EXPECT_EQ(vlx::curl_header::receive_headers(line.data(), 1, line.size(), &headers),
                  line.size());
        EXPECT_EQ(headers.get_header(c.name), c.value) << c.line;
        EXPECT_EQ(headers.size(), 1u);
    }
    vlx::curl_header headers;
    // None of these lines has a colon, so nothing may be stored. A blank line is covered with
    // either line ending.
    for (std::string line : {"HTTP/1.1 200 OK\r\n", "\r\n", "\n"}) {
        vlx::curl_header::receive_headers(line.data(), 1, line.size(), &headers);
    }
    EXPECT_TRUE(headers.empty());
}

// Reads what the send callback hands out, in pieces of at most `piece` bytes.
std::string drain(vlx::curl_send_buffer& buf, std::size_t piece) {
    std::string got;
    // Bounds the piece size: callers must not pass more than 8.
    char chunk[8];
    // A return of 0 means the body is used up, which ends the loop just as it ends an upload in
    // libcurl.
    while (const size_t n = vlx::curl_send_buffer::send(chunk, 1, piece, &buf)) {
        got.append(chunk, n);
    }
    return got;
}

// libcurl seeks back in the body when it has to send it again after a dropped connection or a
// redirect. The position starts at 3 in each row, so -3 from the current place gives 0 and the
// whole body, and -4 from the end gives 6 and "6789". Seeking to 10, the length itself, is allowed
// and leaves nothing to send; 11 and anything below 0 are refused.
TEST(HttpSendBufferTest, SeekSetsWhereTheNextReadStarts) {
    const std::string body = "0123456789";
    struct seek_case {
        curl_off_t offset;
        int origin;
        int result;
        std::string then_sent;
    };
    // Each seek is made after the first three bytes were sent.
    const seek_case cases[] = {
        {0, SEEK_SET, CURL_SEEKFUNC_OK, body},
        {7, SEEK_SET, CURL_SEEKFUNC_OK, "789"},
        {10, SEEK_SET, CURL_SEEKFUNC_OK, ""},
        {2, SEEK_CUR, CURL_SEEKFUNC_OK, "56789"},
        {-3, SEEK_CUR, CURL_SEEKFUNC_OK, body},
        {-4, SEEK_END, CURL_SEEKFUNC_OK, "6789"},
        {11, SEEK_SET, CURL_SEEKFUNC_FAIL, "3456789"},
        {-1, SEEK_SET, CURL_SEEKFUNC_FAIL, "3456789"},
        {-4, SEEK_CUR, CURL_SEEKFUNC_FAIL, "3456789"},
        {1, SEEK_END, CURL_SEEKFUNC_FAIL, "3456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        // A fresh buffer per row with both lengths at the full ten bytes, meaning nothing has been
        // sent yet.
        vlx::curl_send_buffer buf{reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                                  body.size()};
        char first[3];
        // Moves the position to 3, which makes seeks relative to the current place differ from
        // those relative to the start.
        ASSERT_EQ(vlx::curl_send_buffer::send(first, 1, sizeof first, &buf), 3u);
        EXPECT_EQ(vlx::curl_send_buffer::seek(&buf, c.offset, c.origin), c.result);
        // A refused seek leaves the position where it was.
        EXPECT_EQ(drain(buf, 4), c.then_sent);
        // Back to the start, the whole body comes again.
        ASSERT_EQ(vlx::curl_send_buffer::seek(&buf, 0, SEEK_SET), CURL_SEEKFUNC_OK);
        EXPECT_EQ(drain(buf, 3), body);
    }
    // Without a buffer the answer is "cannot seek" and not "failed"; libcurl may then try another
    // way to rewind instead of ending the transfer.
    EXPECT_EQ(vlx::curl_send_buffer::seek(nullptr, 0, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
}

// With no body there is nothing to store, so out keeps pointing at the caller's earlier array and
// only the length says that it is empty. Callers must go by len, not by whether the pointer is
// set.
TEST_F(HttpClientTest, NoContentLeavesTheCallersArray) {
    production_http_client client(endpoint_, "", true, false);
    // Holding a second reference keeps the old array alive, so a newly allocated one cannot get
    // the same address and pass the comparison by chance.
    auto before = std::make_shared<std::uint8_t[]>(3);
    vlx::shared_byte_array out = before;
    std::uint64_t len = 99;
    std::uint32_t status = 0;
    ASSERT_EQ(client.http_get("/status/204", out, len, status), CURLE_OK);
    EXPECT_EQ(status, 204u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out.get(), before.get());
}

TEST_F(HttpClientTest, RedirectsAreFollowedBoundedAndOnlyToHttp) {
    production_http_client client(endpoint_, "", true, true);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    ASSERT_EQ(client.http_get("/redirect", out, len, status), CURLE_OK);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body_text(out, len), "arrived");
    // The later response's headers replace the earlier ones.
    EXPECT_EQ(client.get_response_header("X-Hop"), "final");
    // Headers of all hops go into one map. The final answer sent no Location, so the value from
    // the redirect is still there.
    EXPECT_EQ(client.get_response_header("Location"), "/final");

    const std::size_t before_loop = server_->requests().size();
    // The limit is 5 redirects, so 6 requests go out: the first and five followed ones. The sixth
    // answer is a redirect too, and that one fails the call.
    EXPECT_EQ(client.http_get("/loop", out, len, status), CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(server_->requests().size() - before_loop,
              static_cast<std::size_t>(production_http_client::MAX_REDIRECTS + 1));

    const std::size_t before_ftp = server_->requests().size();
    EXPECT_EQ(client.http_get("/to-ftp", out, len, status), CURLE_UNSUPPORTED_PROTOCOL);
    // The one request is the original; the refusal comes before anything is sent to the new
    // target.
    EXPECT_EQ(server_->requests().size() - before_ftp, 1u);

    // Not following hands the redirect back as it is.
    production_http_client stay(endpoint_, "", true, false);
    ASSERT_EQ(stay.http_get("/redirect", out, len, status), CURLE_OK);
    EXPECT_EQ(status, 302u);
    EXPECT_EQ(body_text(out, len), "moved");
}

// The bodies a request may carry: none, a few bytes, and more than the
// library's upload buffer holds, so that sending again means starting over.
struct body_case {
    // Shown in the failure trace in place of the bytes, which may be 2 MiB.
    std::string name;
    std::string bytes;
};

// The big case takes the first 2097152 bytes of the pattern, so the string passed in must be at
// least that long to match its label.
std::vector<body_case> request_bodies(const std::string& big) {
    return {{"empty", ""}, {"9 bytes", "nine=byte"}, {"2 MiB", big.substr(0, 2u << 20)}};
}

// Borrows the string's storage, so the string has to outlive the request. For an empty string the
// pointer is still not null, and the length of 0 is what marks an empty body.
const std::uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Tests both sides of the limit: five redirects succeed, six fail.
TEST_F(HttpClientTest, ARedirectChainIsFollowedUpToTheLimitAndNoFurther) {
    const long limit = production_http_client::MAX_REDIRECTS;
    struct chain_case {
        long hops;
        CURLcode result;
    };
    const chain_case cases[] = {{0, CURLE_OK}, {1, CURLE_OK}, {limit, CURLE_OK},
                                {limit + 1, CURLE_TOO_MANY_REDIRECTS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hops) + " redirects");
        // A client per row, so that each starts without a handle whatever the row before did to
        // its own.
        production_http_client client(endpoint_, "", true, true);
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        std::uint32_t status = 0;
        const std::size_t before = server_->requests().size();
        ASSERT_EQ(client.http_get("/chain/" + std::to_string(c.hops), out, len, status), c.result);
        const auto reqs = server_->requests();
        // Counts the first request as well. Six hops are cut to five, which gives six requests,
        // "/chain/6" down to "/chain/1"; "/chain/0" is never asked for.
        const long sent = std::min(c.hops, limit) + 1;
        ASSERT_EQ(reqs.size() - before, static_cast<std::size_t>(sent));
        for (long i = 0; i < sent; ++i) {
            EXPECT_EQ(reqs[before + static_cast<std::size_t>(i)].target,
                      "/chain/" + std::to_string(c.hops - i));
        }
        if (c.result == CURLE_OK) {
            EXPECT_EQ(status, 200u);
            // The redirects' own bodies are not part of the answer.
            EXPECT_EQ(body_text(out, len), "end of chain");
        } else {
            // The call failed, so the 0 set above is left in place even though the server answered
            // with 302 several times.
            EXPECT_EQ(status, 0u);
        }
    }
}

// The client runs each hop as a transfer of its own and sets the options between them. The count
// of perform calls shows the former, the zero at the end the latter.
TEST_F(HttpClientTest, NoOptionIsSetFromInsideATransferWhileRedirectsAreFollowed) {
    loopback_server other([](const recorded_request& r) {
        return scripted_reply{reply_text(200, "there:" + r.method + ":" + r.body)};
    });
    ASSERT_TRUE(other.listening());
    // Set before the loop, since the "/away" row reads it while the first server answers.
    away_port_ = other.port();
    const std::string payload = "nine=byte";
    struct seam_case {
        std::string path;
        std::string method;
        int transfers;
    };
    // The rows cover a redirect within the server, one that repeats the body, one that turns POST
    // into GET, one to another port, a chain, and no redirect at all. Expected transfers are the
    // redirects plus one: "/chain/3" takes 4.
    const seam_case cases[] = {{"/redirect", "GET", 2},     {"/moved/307", "PUT", 2},
                               {"/moved/303", "POST", 2},   {"/away", "POST", 2},
                               {"/chain/3", "GET", 4},      {"/echo", "GET", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        production_http_client client(endpoint_, hc::CONTENT_TYPE_TEXT, true, true);
        client.set_request_header("X-User", "u");
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        std::uint32_t status = 0;
        // Zeroed right before the call, so transfers of earlier rows and tests do not count.
        curl_seam::transfers = 0;
        curl_seam::options_set_in_transfer = 0;
        ASSERT_EQ(client.send_request(c.path, bytes_of(payload), payload.size(), out, len,
                                      c.method, false, status),
                  CURLE_OK);
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(curl_seam::transfers.load(), c.transfers);
        EXPECT_EQ(curl_seam::options_set_in_transfer.load(), 0);
    }
}

// Credentials and cookies set by the caller go along to the first request's
// own scheme, host and port only.
TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    // A second server on the same address but another port, which is enough to make it a different
    // origin.
    loopback_server other([](const recorded_request& r) {
        return scripted_reply{reply_text(200, "there:" + r.method + ":" + r.body)};
    });
    ASSERT_TRUE(other.listening());
    away_port_ = other.port();
    struct origin_case {
        std::string path;
        bool same_origin;
    };
    // "/redirect" has a relative Location and stays on the server; "/away" leads to the other
    // port.
    const origin_case cases[] = {{"/redirect", true}, {"/away", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        production_http_client client(endpoint_, "", true, true);
        client.set_request_header(hc::HEADER_AUTHORIZATION, "Basic dTpw");
        client.set_request_header(hc::HEADER_COOKIE, "session=1");
        client.set_request_header("X-User", "u");
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        std::uint32_t status = 0;
        ASSERT_EQ(client.http_get(c.path, out, len, status), CURLE_OK);
        EXPECT_EQ(status, 200u);
        // Where the first request sits depends on the case: a followed hop on the same server is
        // recorded after it, so it is second to last; otherwise the hop went to the other server
        // and it is the last one here.
        const recorded_request first =
            server_->requests()[server_->requests().size() - (c.same_origin ? 2 : 1)];
        const recorded_request hop =
            c.same_origin ? server_->requests().back() : other.requests().back();
        EXPECT_EQ(first.header(hc::HEADER_AUTHORIZATION), "Basic dTpw");
        EXPECT_EQ(first.header(hc::HEADER_COOKIE), "session=1");
        EXPECT_EQ(hop.has_header(hc::HEADER_AUTHORIZATION), c.same_origin);
        EXPECT_EQ(hop.has_header(hc::HEADER_COOKIE), c.same_origin);
        // Only the credential headers are held back; an ordinary header of the caller goes along
        // to either target.
        EXPECT_EQ(hop.header("X-User"), "u");
    }
}

// libcurl repeats a request by itself when a reused connection dies before any answer arrives. For
// a PUT or POST it must rewind the body first, so the repeat is complete only if the client's seek
// callback works. The 2 MiB body makes sure that part of it has left the upload buffer.
TEST_F(HttpClientTest, KeptConnectionDroppedUnderARequestIsRetriedWithItsBody) {
    for (const std::string method : {"GET", "PUT", "POST"}) {
        for (const auto& body : request_bodies(big_body_)) {
            SCOPED_TRACE(method + " with " + body.name);
            production_http_client client(endpoint_, hc::CONTENT_TYPE_BINARY, true, false);
            vlx::shared_byte_array out;
            std::uint64_t len = 0;
            std::uint32_t status = 0;
            // Opens the connection that is then reused. Without it the request below would be the
            // first on its connection, and libcurl would not treat a drop as a stale connection.
            ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
            // Remembers the index of the opening request, as the record runs on over all fifteen
            // or fewer rows of this fixture.
            const std::size_t first = server_->requests().size() - 1;

            // Armed after the opening request and once per row, so the repeated attempt goes
            // through.
            server_->drop_second_request_once();
            status = 0;
            ASSERT_EQ(client.send_request("/echo", bytes_of(body.bytes), body.bytes.size(), out,
                                          len, method, false, status),
                      CURLE_OK);
            EXPECT_EQ(status, 200u);
            const std::string sent = method == "GET" ? "" : body.bytes;
            EXPECT_TRUE(body_text(out, len) == method + ":" + sent);

            const auto reqs = server_->requests();
            // The opening request, the dropped one and its repeat. More would mean a second
            // repeat, fewer that the drop never happened.
            ASSERT_EQ(reqs.size(), first + 3);
            const recorded_request& kept = reqs[first];
            const recorded_request& dropped = reqs[first + 1];
            const recorded_request& retried = reqs[first + 2];
            EXPECT_TRUE(dropped.dropped);
            EXPECT_EQ(dropped.method, method);
            // Proves that the dropped request went over the kept connection, which is the
            // condition for the repeat.
            EXPECT_EQ(dropped.connection, kept.connection);
            // Sent once more, whole, on a connection of its own.
            EXPECT_FALSE(retried.dropped);
            EXPECT_EQ(retried.method, method);
            EXPECT_NE(retried.connection, kept.connection);
            // The sizes are compared first because the bool check below does not say how much of
            // the body arrived.
            EXPECT_EQ(retried.body.size(), sent.size());
            EXPECT_TRUE(retried.body == sent);
        }
    }
}

// After 307 and 308 the same method and body go out again; after 303 a POST becomes a GET without
// a body.
TEST_F(HttpClientTest, RedirectedBodyRequestsKeepOrDropTheirBodyAsTheCodeSays) {
    struct redirect_case {
        int code;
        std::string method;
        std::string then;  // the method of the repeated request
    };
    const redirect_case cases[] = {
        {307, "PUT", "PUT"}, {307, "POST", "POST"}, {308, "PUT", "PUT"},
        {308, "POST", "POST"}, {303, "POST", "GET"},
    };
    // One client serves all rows and bodies, so options from a followed GET must not stick: in the
    // 303 rows, the next POST starts right after such a GET.
    production_http_client client(endpoint_, hc::CONTENT_TYPE_BINARY, true, true);
    for (const auto& c : cases) {
        for (const auto& body : request_bodies(big_body_)) {
            SCOPED_TRACE(std::to_string(c.code) + " on " + c.method + " with " + body.name);
            vlx::shared_byte_array out;
            std::uint64_t len = 0;
            std::uint32_t status = 0;
            const std::size_t before = server_->requests().size();
            ASSERT_EQ(client.send_request("/moved/" + std::to_string(c.code), bytes_of(body.bytes),
                                          body.bytes.size(), out, len, c.method, false, status),
                      CURLE_OK);
            EXPECT_EQ(status, 200u);
            // The expected body of the second request, empty where the method changed to GET.
            const std::string repeated = c.then == "GET" ? "" : body.bytes;
            EXPECT_TRUE(body_text(out, len) == c.then + ":" + repeated);

            const auto reqs = server_->requests();
            // One redirect means two new requests, so the one at index before is the original and
            // the next is the followed hop.
            ASSERT_EQ(reqs.size(), before + 2);
            EXPECT_EQ(reqs[before].method, c.method);
            EXPECT_TRUE(reqs[before].body == body.bytes);
            EXPECT_EQ(reqs[before + 1].target, "/echo");
            EXPECT_EQ(reqs[before + 1].method, c.then);
            EXPECT_EQ(reqs[before + 1].body.size(), repeated.size());
            EXPECT_TRUE(reqs[before + 1].body == repeated);
        }
    }
}

// The prebuilt Host line names the first server, so it must not travel to another port; there,
// libcurl writes the line for the new target.
TEST_F(HttpClientTest, FollowedHopToAnotherPortCarriesItsOwnHost) {
    loopback_server other([](const recorded_request& r) {
        return scripted_reply{reply_text(200, "there:" + r.method + ":" + r.body)};
    });
    ASSERT_TRUE(other.listening());
    away_port_ = other.port();
    // With the default-port flag the client's own Host line ("127.0.0.1") differs
    // from the one the library would write, so the first request shows whose it is.
    endpoint_->is_default_port = true;
    const std::string payload = "put body";
    for (const std::string method : {"GET", "PUT"}) {
        SCOPED_TRACE(method);
        production_http_client follow(endpoint_, hc::CONTENT_TYPE_TEXT, true, true);
        // The baseline: the same settings apart from following, to show what the first request
        // looks like without any redirect handling.
        production_http_client stay(endpoint_, hc::CONTENT_TYPE_TEXT, true, false);
        for (auto* client : {&follow, &stay}) {
            client->set_request_header("X-User", "u");
        }
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        std::uint32_t status = 0;
        ASSERT_EQ(stay.send_request("/away", bytes_of(payload), payload.size(), out, len, method,
                                    false, status),
                  CURLE_OK);
        // Not following, this client reports the 307 itself.
        EXPECT_EQ(status, 307u);
        // Taken now, since the other client's request to the same server becomes the newest one
        // next.
        const recorded_request unfollowed = server_->requests().back();

        ASSERT_EQ(follow.send_request("/away", bytes_of(payload), payload.size(), out, len, method,
                                      false, status),
                  CURLE_OK);
        EXPECT_EQ(status, 200u);
        const std::string sent = method == "GET" ? "" : payload;
        EXPECT_EQ(body_text(out, len), "there:" + method + ":" + sent);

        // The first request goes out byte for byte as without following.
        const recorded_request first = server_->requests().back();
        EXPECT_EQ(first.header("Host"), "127.0.0.1");
        // Compares all header lines at once, so a changed order or an extra line would be noticed
        // as well as a changed value.
        EXPECT_EQ(first.header_lines, unfollowed.header_lines);

        const recorded_request hop = other.requests().back();
        EXPECT_EQ(hop.method, method);
        // The port appears here because it is not the default one for http, and the endpoint's
        // default-port flag concerns only the client's own line.
        EXPECT_EQ(hop.header("Host"), "127.0.0.1:" + std::to_string(other.port()));
        EXPECT_EQ(hop.header_index("Host"), first.header_index("Host"));
        // Only the Host line changed; the rest of the request came along.
        EXPECT_EQ(hop.header("X-User"), "u");
        // A repeated PUT still describes its body, while a GET had no Content-Type to begin with.
        EXPECT_EQ(hop.header("Content-Type"), method == "GET" ? "" : "text/plain");
        EXPECT_EQ(hop.body, sent);
    }
}

// The server sends four bytes of a promised 100000 and then nothing, which stays below the
// low-speed limit of 1024 bytes a second.
TEST_F(HttpClientTest, SlowTransferTimesOut) {
    // 1000 ms becomes a low-speed time of one second.
    auto client = vlx::http_client_factory::create_http_client(endpoint_, 1000, "");
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = client->http_get("/stall", out, len, status);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, CURLE_OPERATION_TIMEDOUT);
    // The 200 had already arrived, yet a failed transfer does not pass it on.
    EXPECT_EQ(status, 0u);
    // Four seconds leave room for a late timer but are far from the 60-second default, so the
    // given time-out must have been used. The lower bound shows that the client did wait.
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

// Reads the time-out a client holds, for clients the factory made.
struct timeout_of : production_http_client {
    // timeout_ms_ is protected, but a pointer to it may be formed through this derived class. The
    // pointer's type belongs to the base class, so it applies to any production_http_client, and
    // the object need not be a timeout_of. The reference cast throws if the client is of another
    // class.
    static std::int32_t get(const vlx::http_client& client) {
        return dynamic_cast<const production_http_client&>(client).*(&timeout_of::timeout_ms_);
    }
};

// 0 selects the 60000 ms default, while other values are kept as given, even negative ones. Whole
// seconds are cut, not rounded: 1999 gives 1. Below a second the result is raised to 1, and -5000
// gives 0, which turns the check off.
TEST_F(HttpClientTest, FactoryTimeOutAndTheLowSpeedTimeItGives) {
    struct timeout_case {
        std::int32_t given;
        std::int32_t held;
        long low_speed_s;
    };
    for (const auto& c : {timeout_case{0, 60000, 60}, timeout_case{15000, 15000, 15},
                          timeout_case{1000, 1000, 1}, timeout_case{1999, 1999, 1},
                          timeout_case{999, 999, 1}, timeout_case{500, 500, 1},
                          timeout_case{1, 1, 1}, timeout_case{-5000, -5000, 0}}) {
        SCOPED_TRACE(c.given);
        // Both client classes must hold the same value. No request is made, so the plain server
        // behind the https endpoint does not matter.
        for (const std::string protocol : {"http", "https"}) {
            auto client = vlx::http_client_factory::create_http_client(
                endpoint_for(server_->port(), protocol), c.given, "");
            EXPECT_EQ(timeout_of::get(*client), c.held) << protocol;
        }
        EXPECT_EQ(production_http_client::low_speed_time_s(c.held), c.low_speed_s);
    }
}

// A client whose handles also carry an overall limit, so that a transfer the
// low-speed check lets through still ends, and that keeps the library's message
// about why a transfer failed.
class bounded_client : public production_http_client {
public:
    // The limit is merely stored here; it reaches libcurl when a handle is created.
    bounded_client(const std::shared_ptr<vlx::conn_endpoint>& endpoint, long limit_ms)
        : production_http_client(endpoint, "", true, false), limit_ms_(limit_ms) {}

    // The base returns true only when it made a new handle. An existing one already carries these
    // options, and leaving it alone is what makes a changed limit wait for the next handle.
    bool establish_connection() override {
        if (!production_http_client::establish_connection()) {
            return false;
        }
        // Drops the message of the previous handle, so that a text found later belongs to this
        // one.
        error_[0] = '\0';
        // libcurl keeps the pointer and writes to it during later transfers, so the buffer is a
        // member and not a local. It also stays readable after the failed handle is gone.
        curl_easy_setopt(curl_handle_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(curl_handle_, CURLOPT_TIMEOUT_MS, limit_ms_);
        return true;
    }
    std::string last_error() const { return error_; }
    // The overall limit of the handles made from now on.
    void set_limit_ms(long limit_ms) { limit_ms_ = limit_ms; }

private:
    long limit_ms_;
    char error_[CURL_ERROR_SIZE] = {};
};

// Three seconds: short enough to end a stalled transfer quickly, and far below the 60-second
// low-speed time of a default handle, so there it is sure to come first.
constexpr long overall_limit_ms = 3000;
// An overall limit that only a low-speed check that never fired reaches: the
// check ends a stalled transfer one to two seconds in, and on a loaded
// machine libcurl's timer for it can be seconds late, so a limit close above
// it (as the first one) would end the transfer first and hide which ended it.
constexpr long backstop_limit_ms = 20000;

// Both time-outs return CURLE_OPERATION_TIMEDOUT, so the error text has to tell them apart. The
// number is matched with the word "last" in front, so 1 does not match "last 11 seconds". libcurl
// writes "1 seconds" for one, too.
bool ended_by_low_speed_check(const std::string& error, int seconds) {
    return error.find("too slow") != std::string::npos &&
           error.find("last " + std::to_string(seconds) + " seconds") != std::string::npos;
}

// The wording of CURLOPT_TIMEOUT_MS running out; the low-speed message does not contain it.
bool ended_by_overall_limit(const std::string& error) {
    return error.find("timed out after") != std::string::npos;
}

TEST_F(HttpClientTest, SubSecondTimeOutCountsAsOneSecond) {
    // A server that takes the request and never answers: the low-speed check
    // must end the transfer after one second rather than leave it to the
    // overall limit (or, without one, waiting for ever).
    bounded_client client(endpoint_, backstop_limit_ms);
    // Set before the first request, because a handle takes the time-out when it is created. 500 /
    // 1000 would be 0 in whole seconds and switch the check off; the client passes 1 instead.
    client.set_timeout_ms(500);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 777;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.http_get("/silent", out, len, status), CURLE_OPERATION_TIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    // The deciding check: the right result code alone would also come from the 20-second limit.
    EXPECT_TRUE(ended_by_low_speed_check(client.last_error(), 1)) << client.last_error();
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(backstop_limit_ms));
    EXPECT_EQ(status, 777u);
}

TEST_F(HttpClientTest, TimeOutChangeWaitsForTheNextHandle) {
    bounded_client client(endpoint_, overall_limit_ms);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    // Makes the client create its handle now, with the default time-out, and keep it.
    ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);

    // The kept handle was made with the 60-second default: the new time-out does
    // not reach it, and only the overall limit ends the stalled transfer.
    client.set_timeout_ms(1000);
    // With 60 seconds of low-speed time and 3 seconds overall, the overall limit ends this one.
    // Had the new time-out reached the handle, the low-speed check would have fired after about
    // one second.
    EXPECT_EQ(client.http_get("/stall", out, len, status), CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(ended_by_overall_limit(client.last_error())) << client.last_error();
    EXPECT_EQ(server_->connections(), 1);

    // The failure freed the handle; the next one is made with the new time-out.
    client.set_limit_ms(backstop_limit_ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.http_get("/stall", out, len, status), CURLE_OPERATION_TIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ended_by_low_speed_check(client.last_error(), 1)) << client.last_error();
    EXPECT_LT(took, std::chrono::milliseconds(backstop_limit_ms));
    // A second connection confirms that a new handle was made, which is where the new settings
    // came in.
    EXPECT_EQ(server_->connections(), 2);
}

TEST_F(HttpClientTest, ResponseBodyToAStream) {
    production_http_client client(endpoint_, "", true, false);
    // A temporary file that the system removes once it is closed.
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::uint32_t status = 0;
    ASSERT_EQ(client.http_get_to_file("/chunked", f, status), CURLE_OK);
    EXPECT_EQ(status, 200u);
    // Pushes the buffered bytes out before the stream changes from writing to reading.
    std::fflush(f);
    std::rewind(f);
    // Ten bytes of room beyond the expected size, so that surplus output would be read and make
    // the comparison fail. The resize then cuts the string to the count really read.
    std::string got(big_body_.size() + 10, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), f));
    // The stream is closed before the next request on the kept handle. If the body still went to
    // it there, the client would write to a closed file.
    std::fclose(f);
    EXPECT_TRUE(got == big_body_);

    // The kept handle then serves a memory-form request normally.
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
    EXPECT_EQ(body_text(out, len), "GET:");

    // Without a stream the body is dropped, not written through a null file.
    status = 0;
    ASSERT_EQ(client.http_get_to_file("/big", nullptr, status), CURLE_OK);
    EXPECT_EQ(status, 200u);
}

// Picks the multipart message apart by hand: opening boundary, part header, blank line, contents,
// closing boundary.
TEST_F(HttpClientTest, FileUploadIsOneMultipartPost) {
    namespace fs = std::filesystem;
    const vlx_testing::temp_dir tmp("vlx_http_test_");
    const fs::path dir = tmp.path();
    const fs::path file = dir / "report.tar.bz2";
    // The length of 31 is given because the literal holds a zero byte, at which the string would
    // otherwise end. The line starting with two dashes looks like a boundary and must come through
    // as plain data.
    const std::string contents = std::string("archive\r\n--not-a-boundary\0bytes", 31) + std::string(3000, 'z');
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the upload opens it.
    std::ofstream(file, std::ios::binary) << contents;

    auto client = vlx::http_client_factory::create_http_client(
        endpoint_, 0, hc::CONTENT_TYPE_MULTIPART_FORM_DATA);
    std::uint32_t status = 0;
    ASSERT_EQ(client->http_file_upload("/status/201", file.string(), status), CURLE_OK);
    EXPECT_EQ(status, 201u);
    const recorded_request r = server_->requests().back();
    EXPECT_EQ(r.method, "POST");
    const std::string type = r.header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // libcurl picks the boundary per request, so it is read from the header and then looked for in
    // the body.
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(r.body.rfind("--" + boundary + "\r\n", 0), 0u);
    // The file name sent is the last path component; the directory does not appear in it.
    EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"filename\"; "
                          "filename=\"report.tar.bz2\""),
              std::string::npos);
    // The contents stand between the blank line after the part header and the boundary. The two
    // dashes after it mark the end, so there is no second part.
    EXPECT_NE(r.body.find("\r\n\r\n" + contents + "\r\n--" + boundary + "--"), std::string::npos);

    // Refusals happen before anything is sent, and leave the client usable.
    const std::size_t sent = server_->requests().size();
    // A missing file is reported by an exception and not by a result code.
    EXPECT_THROW(client->http_file_upload("/status/201", (dir / "absent").string(), status),
                 fs::filesystem_error);
    try {
        client->send_request("/status/201", file.string(), "PUT", false, status);
        // Reached only if no exception came. It records a failure but lets the test go on to the
        // checks below.
        ADD_FAILURE() << "PUT of a file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "send_request(file) only accepts POST at this time");
    }
    // Neither refusal reached the server.
    EXPECT_EQ(server_->requests().size(), sent);
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    // Would block for ever if one of the exceptions had left the request mutex locked.
    ASSERT_EQ(client->http_get("/echo", out, len, status), CURLE_OK);
    EXPECT_EQ(status, 200u);
}

// One client shared by four threads: its mutex lets one request at a time use the handle, so each
// thread gets the answer to its own body.
TEST_F(HttpClientTest, RequestsFromSeveralThreadsRunOneAfterAnother) {
    production_http_client client(endpoint_, hc::CONTENT_TYPE_TEXT, true, false);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the thread runs; the
        // other captures are locals that stay alive until the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Unique for each request ("t2i4"), so an answer delivered to the wrong thread is
                // noticed.
                const std::string body = "t" + std::to_string(t) + "i" + std::to_string(i);
                vlx::shared_byte_array out;
                std::uint64_t len = 0;
                std::uint32_t status = 0;
                if (client.send_request("/echo", reinterpret_cast<const std::uint8_t*>(body.data()),
                                        body.size(), out, len, "POST", false, status) == CURLE_OK &&
                    body_text(out, len) == "POST:" + body) {
                    ++ok;
                }
            }
        });
    }
    // A std::thread destroyed while still joinable ends the program, and the count is final only
    // after all have finished.
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads with 5 requests each. One connection is enough because the requests never overlap.
    EXPECT_EQ(ok.load(), 20);
    EXPECT_EQ(server_->connections(), 1);
}

// Needs a client only to call the method; nothing connects to port 1.
TEST(HttpEscapeTest, EscapesAllButUnreservedCharacters) {
    production_http_client client(endpoint_for(1), "", true, false);
    EXPECT_EQ(client.escape_object("aZ09-._~"), "aZ09-._~");
    // The slash is escaped as well, so a result is one path segment. An existing percent sign
    // becomes %25, which means that escaping a text twice changes it again.
    EXPECT_EQ(client.escape_object("a b/c?d=e&f%"), "a%20b%2Fc%3Fd%3De%26f%25");
    // A byte above 0x7F has to be treated as unsigned to give %FF.
    EXPECT_EQ(client.escape_object(std::string("\xff\x01", 2)), "%FF%01");
    EXPECT_EQ(client.escape_object(""), "");
}

class HttpTraceTest : public HttpClientTest {
protected:
    void SetUp() override {
        // A failed assertion in the base returns from the base only, so the lines below still run
        // and TearDown finds both members set.
        HttpClientTest::SetUp();
        // Loggers are shared by name, so this is the one a client writes its trace to and the
        // appender sees its lines.
        logger_ = vlx::get_logger("production_http_client");
        // At a stricter level the trace lines would be dropped before they reached the appender.
        logger_->setLevel(log4cxx::Level::getInfo());
        appender_ = std::make_shared<capture_appender>();
        logger_->addAppender(appender_);
    }
    // The logger is process-wide; left attached, the appender would go on collecting lines in
    // later tests.
    void TearDown() override { logger_->removeAppender(appender_); }

    vlx::vlx_logger logger_;
    std::shared_ptr<capture_appender> appender_;
};

// Calls the trace callback directly, so the input and the expected lines are fixed.
TEST_F(HttpTraceTest, CredentialAndCookieLinesAreMaskedAndBodiesNeverLogged) {
    // Sent headers arrive as one block, which must be split before masking. Each line gives one
    // log entry and the closing blank line gives none. The mixed case of the names shows that they
    // are matched without regard to case.
    std::string out_headers =
        "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer s3cret-1\r\n"
        "proxy-authorization: Basic s3cret-2\r\nCOOKIE: sid=s3cret-3\r\n\r\n";
    std::string in_header = "Set-Cookie: vlx-cmgr-sid=s3cret-4\r\n";
    // Contains a line that begins like a credential header, but the data kinds must produce no
    // entry at all, not even a masked one.
    std::string body = "s3cret-5 body\r\nAuthorization-free text";
    std::string text = "Connected to h\n";
    production_http_client::debug_callback(nullptr, CURLINFO_HEADER_OUT, out_headers.data(),
                                           out_headers.size(), &logger_);
    production_http_client::debug_callback(nullptr, CURLINFO_HEADER_IN, in_header.data(),
                                           in_header.size(), &logger_);
    for (auto kind : {CURLINFO_DATA_IN, CURLINFO_DATA_OUT, CURLINFO_SSL_DATA_IN,
                      CURLINFO_SSL_DATA_OUT}) {
        production_http_client::debug_callback(nullptr, kind, body.data(), body.size(), &logger_);
    }
    production_http_client::debug_callback(nullptr, CURLINFO_TEXT, text.data(), text.size(),
                                           &logger_);
    const std::vector<std::string> expected = {
        "(header out) GET /x HTTP/1.1",
        "(header out) Host: h",
        "(header out) *** Private content filtered ***",
        "(header out) *** Private content filtered ***",
        "(header out) *** Private content filtered ***",
        "(header in) *** Private content filtered ***",
        "(text) Connected to h",
    };
    // Compares the whole sequence, so an additional line fails the test as surely as a leaked one.
    EXPECT_EQ(appender_->messages(), expected);
}

// Sets the process-wide trace switch for one test.
class verbose_switch {
public:
    verbose_switch() { production_http_client::log_verbose_ = true; }
    // Runs even when a failed ASSERT leaves the test early, so later tests do not inherit the
    // trace.
    ~verbose_switch() { production_http_client::log_verbose_ = false; }
    // A copy's destructor would switch the trace off while the original is still in scope.
    verbose_switch(const verbose_switch&) = delete;
    verbose_switch& operator=(const verbose_switch&) = delete;
};

// Counts whole-line matches only; a line that merely contains the text does not count.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(HttpTraceTest, VerboseHandlesTraceEveryRequestWhateverTheRequestAsks) {
    // Has to come before the first request, as the switch is read when a handle is created.
    verbose_switch verbose;
    production_http_client client(endpoint_, "", true, false);
    client.set_request_header("Authorization", "Bearer t0ken-abc");
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;

    // Without a per-request trace the handle still traces.
    ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
    EXPECT_EQ(count_of(appender_->messages(), "(header out) GET /echo HTTP/1.1"), 1u);

    // A request that asks for a trace must not switch the handle's trace off
    // when it ends.
    const std::string payload = "t0ken-ghi";
    // The true argument asks for a trace of this one request on a handle that traces anyway.
    ASSERT_EQ(client.send_request("/echo", reinterpret_cast<const std::uint8_t*>(payload.data()),
                                  payload.size(), out, len, "POST", true, status),
              CURLE_OK);
    ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
    const auto traced = appender_->messages();
    EXPECT_EQ(count_of(traced, "(header out) POST /echo HTTP/1.1"), 1u);
    // One GET from before the traced POST and one from after it. A count of 1 would mean that
    // ending the per-request trace had silenced the handle.
    EXPECT_EQ(count_of(traced, "(header out) GET /echo HTTP/1.1"), 2u);
    // The same handle served all three, and the masking holds on this path too.
    EXPECT_EQ(server_->connections(), 1);
    // One Authorization line for each of the three requests.
    EXPECT_EQ(count_of(traced, "(header out) *** Private content filtered ***"), 3u);
    for (const auto& m : traced) {
        EXPECT_EQ(m.find("t0ken"), std::string::npos) << m;
    }
}

TEST_F(HttpTraceTest, TracedRequestLeaksNoCredentials) {
    production_http_client client(endpoint_, "", true, false);
    client.set_request_header("Authorization", "Bearer t0ken-abc");
    client.set_request_header("Cookie", "vlx-cmgr-sid=t0ken-def");
    // The echo returns this payload, so a body logged in either direction would show up in the
    // search below.
    const std::string payload = "t0ken-ghi";
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    ASSERT_EQ(client.send_request("/echo", reinterpret_cast<const std::uint8_t*>(payload.data()),
                                  payload.size(), out, len, "POST", true, status),
              CURLE_OK);
    const auto traced = appender_->messages();
    ASSERT_FALSE(traced.empty());
    int masked = 0;
    for (const auto& m : traced) {
        EXPECT_EQ(m.find("t0ken"), std::string::npos) << m;
        // Adds 1 for each masked line, the comparison being a bool.
        masked += m == "(header out) *** Private content filtered ***";
    }
    // One for Authorization and one for Cookie. The lines are masked, not left out, so a reader of
    // the log still sees that something was sent there.
    EXPECT_EQ(masked, 2);
    EXPECT_TRUE(std::find(traced.begin(), traced.end(), "(header out) POST /echo HTTP/1.1") !=
                traced.end());

    // The trace was for that request only.
    const std::size_t seen = appender_->messages().size();
    // The same handle is used again, so a trace that was not switched off after the POST would add
    // lines here.
    ASSERT_EQ(client.http_get("/echo", out, len, status), CURLE_OK);
    EXPECT_EQ(appender_->messages().size(), seen);
}

}  // namespace
