/*
 * Runs HTTP and HTTPS requests over one reusable libcurl handle and gathers the status, headers
 * and body of the answer. A send_request call takes the request lock, has reset_connection create
 * or reuse the handle and set URL, headers and method, installs the body's source and sink, then
 * runs send_http_request. Redirects are separate transfers made by perform_with_redirects, steered
 * by the status and Location that receive_header records. Handle, header lists, sink pointers and
 * hop state are members shared by these steps, so their order matters and the lock spans the whole
 * transfer. The HTTPS client changes the URL prefix, redirect protocols and TLS options.
 */
#include "production_http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "http_constants.h"

namespace vlx {

namespace hc = http_constants;

namespace {

std::once_flag curl_global_once;

// Both establish_connection and escape_object come through here, since either may be the first to
// need a handle. Callers that arrive during the first setup wait in call_once until it is
// finished.
void curl_global_setup() {
    std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast matters: the C character functions are undefined for negative values, which a plain
// char holding a byte above 127 can be. The tolower and isdigit calls below cast for the same
// reason.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string lower_case(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A line naming credentials or a cookie, in any letter case. "authorization"
// also covers Proxy-Authorization, "cookie" also Set-Cookie.
bool is_private_line(const std::string& line) {
    // Function-local statics are built at first use, so they do not depend on when the constants
    // of another source file are initialised.
    static const std::string authorization = lower_case(hc::HEADER_AUTHORIZATION);
    static const std::string cookie = lower_case(hc::HEADER_COOKIE);
    const std::string lower = lower_case(line);
    // The names are looked for anywhere in the line, so an informational line that merely mentions
    // a cookie is withheld from the log too.
    return lower.find(authorization) != std::string::npos ||
           lower.find(cookie) != std::string::npos;
}

// Claims the whole chunk as taken. A smaller count would make libcurl abort the transfer with a
// write error.
size_t discard_body(char* /*data*/, size_t size, size_t count, void* /*userdata*/) {
    return size * count;
}

// The text comes from libcurl callbacks and need not end in a null character; the length check
// keeps the loop inside it.
bool starts_with_nocase(const char* text, std::size_t length, const std::string& prefix) {
    if (length < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Scheme, host and port of a URL, lower case, the port filled in from the
// scheme when the URL names none. False for a URL that does not parse.
struct url_origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const url_origin& o) const {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

// On a false result `out` may be partly filled, so its parts count only when the call returns
// true.
bool origin_of(const std::string& url, url_origin& out) {
    CURLU* u = curl_url();
    if (u == nullptr) {
        return false;
    }
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    // `ok` is shared with the steps before: once parsing or one part has failed, the later parts
    // are not asked for and the final result stays false.
    auto part = [&](CURLUPart which, unsigned flags, std::string& to) {
        char* value = nullptr;
        if (ok && curl_url_get(u, which, &value, flags) == CURLUE_OK && value != nullptr) {
            to = lower_case(value);
        } else {
            ok = false;
        }
        // Runs on success and failure alike, since libcurl hands the string over to the caller;
        // freeing a null pointer does nothing.
        curl_free(value);
    };
    part(CURLUPART_SCHEME, 0, out.scheme);
    part(CURLUPART_HOST, 0, out.host);
    // With this flag a URL without a port yields its scheme's default, such as 443 for https,
    // instead of an error.
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
    curl_url_cleanup(u);
    return ok;
}

// True when `scheme` is one of the comma-separated list.
bool scheme_allowed(const std::string& scheme, const std::string& list) {
    // Compares whole entries, so "http" does not match "https". For "https" in "http,https" the
    // first entry spans 0 to 4 and differs, start becomes 5, the missing comma counts as position
    // 10 and the second entry matches. The next start would be 11, past the end, which ends the
    // loop. Case matters here, so the scheme must come in lower case, as origin_of gives it.
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        // The second condition rejects empty entries, so an empty scheme does not match an empty
        // list or a doubled comma.
        if (list.compare(start, comma - start, scheme) == 0 && comma > start) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

}  // namespace

// --- curl_header ---------------------------------------------------------------

void curl_header::add_header(const std::string& line) {
    // Splitting at the first colon leaves later ones in the value, as in a Location with a port.
    // Lines without a colon, such as the blank line that ends the headers, are ignored.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return;
    }
    // Blanks after the colon are dropped and those at the end are kept. A name that arrives again
    // overwrites its earlier value.
    std::size_t start = colon + 1;
    while (start < line.size() && is_blank(line[start])) {
        ++start;
    }
    (*this)[line.substr(0, colon)] = line.substr(start);
}

const std::string& curl_header::get_header(const std::string& name) const {
    // Gives the returned reference something lasting to point at when the header is absent. The
    // caller cannot tell an absent header from one with an empty value.
    static const std::string empty;
    auto it = find(name);
    return it == end() ? empty : it->second;
}

// libcurl passes one header line per call, without a terminating null, and fails the transfer if
// the returned count differs from the bytes given. That is why the null case also returns n.
size_t curl_header::receive_headers(char* data, size_t size, size_t count, void* userdata) {
    const size_t n = size * count;
    if (userdata == nullptr || data == nullptr) {
        return n;
    }
    std::string line(data, n);
    // Removes the line end: "Server: x\r\n" has 11 characters with '\r' at index 9, and is cut to
    // the 9 before it. A line that ends differently is stored whole.
    if (line.size() > 1 && line[line.size() - 2] == '\r') {
        line.resize(line.size() - 2);
    }
    static_cast<curl_header*>(userdata)->add_header(line);
    return n;
}

// --- body buffers ----------------------------------------------------------------

size_t curl_receive_buffer::receive(char* data, size_t size, size_t count, void* userdata) {
    // Appends one chunk to the caller's array. The caller's length counts the bytes in use, while
    // capacity is the size allocated so far, so the two must not be mixed up.
    const size_t n = size * count;
    auto* buf = static_cast<curl_receive_buffer*>(userdata);
    // For an empty chunk 0 is the full count and so no error; for a missing buffer it makes
    // libcurl stop the transfer.
    if (n == 0 || buf == nullptr) {
        return 0;
    }
    const std::uint64_t have = *buf->length;
    const std::uint64_t needed = have + n;
    // Checked before anything is allocated, so an oversized answer cannot make the array grow past
    // the limit.
    if (needed > buf->limit) {
        return 0;  // the transfer fails with a write error
    }
    if (needed > buf->capacity) {
        // Doubling keeps the number of copies low for long bodies. A first chunk of 1000 bytes
        // allocates 4096; when those are full, another 1000 needs 5096 and gets 8192, or 6000 if
        // that is the limit.
        std::uint64_t capacity = std::max<std::uint64_t>({needed, buf->capacity * 2, 4096});
        capacity = std::max(std::min(capacity, buf->limit), needed);
        shared_byte_array grown(new std::uint8_t[capacity]);
        // Just the bytes in use are carried over; on the first chunk there are none and the
        // caller's array may still be null.
        if (have > 0) {
            std::memcpy(grown.get(), buf->array->get(), have);
        }
        *buf->array = std::move(grown);
        buf->capacity = capacity;
    }
    std::memcpy(buf->array->get() + have, data, n);
    *buf->length = needed;
    return n;
}

// Read callback for the request body. Returning 0 tells libcurl that the body has ended.
size_t curl_send_buffer::send(char* target, size_t size, size_t count, void* userdata) {
    auto* buf = static_cast<curl_send_buffer*>(userdata);
    if (buf == nullptr || buf->remaining == 0) {
        return 0;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size * count, buf->remaining);
    // size minus remaining is the number of bytes already sent: with size 10 and remaining 4,
    // copying resumes at byte 6 and takes at most 4.
    std::memcpy(target, buf->body + (buf->size - buf->remaining), n);
    buf->remaining -= n;
    return static_cast<size_t>(n);
}

// libcurl calls this when it must send part of the body again, for instance after a reused
// connection turned out to be dead. The position is held solely in `remaining`, so moving means
// recomputing that one number.
int curl_send_buffer::seek(void* userdata, curl_off_t offset, int origin) {
    auto* buf = static_cast<curl_send_buffer*>(userdata);
    if (buf == nullptr) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    const auto size = static_cast<curl_off_t>(buf->size);
    curl_off_t base = 0;
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = size - static_cast<curl_off_t>(buf->remaining);
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return CURL_SEEKFUNC_FAIL;
    }
    // Written without adding offset to base, so a huge offset cannot overflow. With size 10 and
    // remaining 4, SEEK_CUR has base 6 and accepts offsets from -6 to 4.
    if (offset < -base || offset > size - base) {
        return CURL_SEEKFUNC_FAIL;
    }
    // Converts the position back into bytes left: SEEK_SET with offset 3 in a body of 10 leaves 7.
    buf->remaining = static_cast<std::uint64_t>(size - (base + offset));
    return CURL_SEEKFUNC_OK;
}

// --- interface and factory -------------------------------------------------------

http_client::~http_client() = default;
http_client_factory::~http_client_factory() = default;

// An endpoint whose protocol equals the HTTPS constant gets a client that checks both certificate
// and host name, using the endpoint's CA file. Any other protocol, and a null endpoint, gets the
// plain HTTP client. Both kinds keep their connection and follow redirects.
std::shared_ptr<http_client> http_client_factory::create_http_client(
    const std::shared_ptr<conn_endpoint>& endpoint, std::int32_t timeout_ms,
    const std::string& content_type) {
    std::shared_ptr<http_client> client;
    if (endpoint && endpoint->protocol == hc::HTTPS) {
        client = std::make_shared<production_https_client>(endpoint, true, endpoint->ca_file, true,
                                                           content_type, true, true);
    } else {
        client = std::make_shared<production_http_client>(endpoint, content_type, true, true);
    }
    // Zero leaves the client's own time-out in place. Setting it here, ahead of the first request,
    // matters because the value is read when the handle is created.
    if (timeout_ms != 0) {
        client->set_timeout_ms(timeout_ms);
    }
    return client;
}

// --- production_http_client ------------------------------------------------------

std::atomic<bool> production_http_client::log_verbose_{false};

// Opens no connection: the handle is made by the first request. The header lists that do not
// change between requests are built once here, and append_user_headers copies them per request.
production_http_client::production_http_client(const std::shared_ptr<conn_endpoint>& endpoint,
                                               const std::string& content_type,
                                               bool keep_connection, bool follow_redirects)
    : endpoint_(endpoint),
      keep_connection_(keep_connection),
      follow_redirects_(follow_redirects),
      logger_(get_logger("production_http_client")) {
    get_headers_ = setup_common_http_headers(hc::CONTENT_TYPE_NONE);
    delete_headers_ = setup_common_http_headers(hc::CONTENT_TYPE_NONE);
    post_headers_ = setup_common_http_headers(content_type);
    put_headers_ = setup_common_http_headers(content_type);
    // An empty Expect header keeps the library from adding one of its own.
    if (curl_slist* with_expect = curl_slist_append(put_headers_, "Expect:")) {
        put_headers_ = with_expect;
    }
}

production_http_client::~production_http_client() {
    // Must come first: the handle stores bare pointers to header lists, so it has to be gone
    // before they are freed.
    close_connection();
    curl_slist_free_all(get_headers_);
    curl_slist_free_all(put_headers_);
    curl_slist_free_all(post_headers_);
    curl_slist_free_all(delete_headers_);
    free_request_header_lists();
}

// The caller owns the returned list and must free it with curl_slist_free_all.
curl_slist* production_http_client::setup_common_http_headers(
    const std::string& content_type) const {
    curl_slist* list = nullptr;
    if (!content_type.empty()) {
        const std::string line = hc::HEADER_CONTENT_TYPE + ": " + content_type;
        list = curl_slist_append(list, line.c_str());
    }
    std::string host = hc::HEADER_HOST + ": ";
    if (endpoint_) {
        host += endpoint_->host;
        // The port is named only when it is not the default: host "api" with port 8080 gives
        // "api:8080", with a default port just "api".
        if (!endpoint_->is_default_port) {
            host += ":" + std::to_string(endpoint_->port);
        }
    }
    // A failed append returns null and leaves the old list intact, so the result is assigned only
    // when it is valid; otherwise the list built so far would be lost.
    if (curl_slist* with_host = curl_slist_append(list, host.c_str())) {
        list = with_host;
    }
    return list;
}

// Setting the pointers to null makes repeated calls harmless; the destructor and each new request
// call this even when the lists are already gone.
void production_http_client::free_request_header_lists() {
    curl_slist_free_all(request_header_list_);
    request_header_list_ = nullptr;
    curl_slist_free_all(followed_header_list_);
    followed_header_list_ = nullptr;
    curl_slist_free_all(hop_header_list_);
    hop_header_list_ = nullptr;
}

// Builds two lists in one pass: the full one for the first transfer, and one without the prebuilt
// Host line from which perform_with_redirects makes the list of each hop.
void production_http_client::append_user_headers(const curl_slist* prebuilt) {
    free_request_header_lists();
    static const std::string host_prefix = lower_case(hc::HEADER_HOST + ":");
    curl_slist* list = nullptr;
    curl_slist* followed = nullptr;
    auto append = [](curl_slist*& to, const char* line) {
        if (curl_slist* next = curl_slist_append(to, line)) {
            to = next;
        }
    };
    for (const curl_slist* item = prebuilt; item != nullptr; item = item->next) {
        append(list, item->data);
        // rfind with position 0 tests the start of the line alone, so the word inside another
        // header's value does not count.
        if (lower_case(item->data).rfind(host_prefix, 0) != 0) {
            append(followed, item->data);
        }
    }
    for (const auto& [name, value] : request_headers_) {
        const std::string line = name + ": " + value;
        append(list, line.c_str());
        append(followed, line.c_str());
    }
    request_header_list_ = list;
    followed_header_list_ = followed;
    // libcurl keeps this pointer and copies nothing, so the list must live until the transfer is
    // over. send_http_request detaches it before freeing.
    curl_easy_setopt(curl_handle_, CURLOPT_HTTPHEADER, request_header_list_);
}

// Records what the current response is before its body arrives, so receive_body can already tell a
// redirect from the final answer. The line is then stored among the response headers.
size_t production_http_client::receive_header(char* data, size_t size, size_t count,
                                              void* userdata) {
    auto* client = static_cast<production_http_client*>(userdata);
    const size_t n = size * count;
    if (client == nullptr || data == nullptr) {
        return n;
    }
    static const std::string status_prefix = "HTTP/";
    static const std::string location_prefix = hc::HEADER_LOCATION + ":";
    if (starts_with_nocase(data, n, status_prefix)) {
        // Each response, an interim one too, starts with its status line.
        const std::string line(data, n);
        // In "HTTP/1.1 302 Found" the space is at index 8 and the digits at 9 to 11 build up 3,
        // 30, 302.
        const std::size_t space = line.find(' ');
        // Cleared on every status line, so that a Location seen in an interim response or an
        // earlier hop does not make the next response look like a redirect.
        client->hop_status_ = 0;
        client->hop_has_location_ = false;
        if (space != std::string::npos) {
            std::uint32_t code = 0;
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                // A character that is not a digit turns the code into 0, which
                // following_this_response does not treat as a redirect.
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                    code = 0;
                    break;
                }
                code = code * 10 + static_cast<std::uint32_t>(line[i] - '0');
            }
            client->hop_status_ = code;
        }
    } else if (starts_with_nocase(data, n, location_prefix)) {
        // Its presence is enough here; the target itself is later taken from libcurl, which
        // resolves relative locations.
        client->hop_has_location_ = true;
    }
    return curl_header::receive_headers(data, size, count, &client->response_headers_);
}

// receive_body uses this to drop a body and perform_with_redirects to go on to the next hop, so
// both decide by the same rule. A 304 without Location is not followed and is delivered like an
// ordinary answer.
bool production_http_client::following_this_response() const {
    return follow_redirects_ && hop_status_ >= 300 && hop_status_ <= 399 && hop_has_location_;
}

size_t production_http_client::receive_body(char* data, size_t size, size_t count,
                                            void* userdata) {
    auto* client = static_cast<production_http_client*>(userdata);
    if (client == nullptr) {
        return 0;
    }
    if (client->following_this_response()) {
        return size * count;  // only the redirect's target answers the call
    }
    // The sink comes in two forms: a callback with its own data, or a null callback, in which case
    // the data pointer is a FILE*. Both members must therefore be set together.
    if (client->body_writer_ != nullptr) {
        return client->body_writer_(data, size, count, client->body_writer_data_);
    }
    // libcurl passes size as 1, so the item count returned by fwrite equals the bytes written, and
    // a short write fails the transfer.
    return std::fwrite(data, size, count, static_cast<FILE*>(client->body_writer_data_));
}

// The list bounds the URL of every transfer through CURLOPT_PROTOCOLS_STR and is checked again for
// each redirect target.
const char* production_http_client::redirect_protocols() const { return "http,https"; }

// True means that a new handle was made and set up. False covers both an existing handle and a
// failure, so reset_connection looks at curl_handle_ instead of the result. The options set here
// stay in force for as long as the handle is kept.
bool production_http_client::establish_connection() {
    if (curl_handle_ != nullptr) {
        return false;
    }
    curl_global_setup();
    curl_handle_ = curl_easy_init();
    if (curl_handle_ == nullptr) {
        return false;
    }
    CURL* h = curl_handle_;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    // Time-outs must not raise signals in a multi-threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed_limit_));
    // The time-out acts as a limit on stalling: a transfer fails when its speed stays below
    // low_speed_limit_ for this long, while a large body that keeps moving is not cut off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_time_s(timeout_ms_));
    // The low-speed check only starts once connected; an unanswered connect is
    // bounded by the same time-out.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(timeout_ms_ > 0 ? timeout_ms_ : DEFAULT_TIMEOUT_MS));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, redirect_protocols());
    // Redirects are followed here, between transfers (see
    // perform_with_redirects): the options of a transfer never change from
    // inside one of its callbacks.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &production_http_client::receive_header);
    // The callbacks are static and find their client through this pointer, so the object must stay
    // at its address while the handle exists.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(this));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &production_http_client::receive_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(this));
    // Read when the handle is created; a later change of the flag reaches this client with its
    // next new handle.
    if (log_verbose_) {
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &production_http_client::debug_callback);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &logger_);
    }
    return true;
}

// Ends the kept connection as well, since it belongs to the handle. The next request then creates
// a new one.
void production_http_client::close_connection() {
    if (curl_handle_ != nullptr) {
        curl_easy_cleanup(curl_handle_);
        curl_handle_ = nullptr;
    }
}

// Prepares the handle for one request but does not send it. It reports failure by leaving
// curl_handle_ null, which callers must test before touching the handle.
void production_http_client::reset_connection(const std::string& path, bool trace,
                                              const std::string& method,
                                              std::uint64_t body_size) {
    establish_connection();
    if (curl_handle_ == nullptr) {
        return;
    }
    CURL* h = curl_handle_;
    const std::string url = get_protocol_prefix() + (endpoint_ ? endpoint_->host : std::string()) +
                            ":" + std::to_string(endpoint_ ? endpoint_->port : 0) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // perform_with_redirects later compares redirect targets with this URL to decide whether
    // credentials may go along.
    request_url_ = url;
    if (trace) {
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &production_http_client::debug_callback);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &logger_);
    }
    // A kept handle still has the previous request's method. HTTPGET undoes an upload, a POST and
    // a bodiless HEAD, but not a custom method word, which the next line clears.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (method == hc::REQUEST_METHOD_GET) {
        setup_get();
    } else if (method == hc::REQUEST_METHOD_PUT) {
        setup_put(body_size);
    } else if (method == hc::REQUEST_METHOD_POST) {
        setup_post(body_size);
    } else if (method == hc::REQUEST_METHOD_DELETE) {
        setup_delete();
    } else {
        setup_other(method);
    }
    // Until this point the headers and code of the previous request can still be read through the
    // getters.
    response_headers_.clear();
    response_code_ = 0;
}

void production_http_client::setup_get() { append_user_headers(get_headers_); }

void production_http_client::setup_put(std::uint64_t size) {
    append_user_headers(put_headers_);
    curl_easy_setopt(curl_handle_, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(curl_handle_, CURLOPT_UPLOAD, 1L);
    // A known size lets libcurl announce a Content-Length instead of sending the body in chunks.
    curl_easy_setopt(curl_handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
}

void production_http_client::setup_post(std::uint64_t size) {
    append_user_headers(post_headers_);
    curl_easy_setopt(curl_handle_, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(curl_handle_, CURLOPT_POST, 1L);
    // With no memory block given, libcurl takes the POST body from the read callback that
    // send_body_request installs.
    curl_easy_setopt(curl_handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl_handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
}

void production_http_client::setup_delete() {
    append_user_headers(delete_headers_);
    curl_easy_setopt(curl_handle_, CURLOPT_HTTPGET, 0L);
    // Replaces the method word alone; the transfer otherwise remains the bodiless GET that
    // reset_connection selected.
    curl_easy_setopt(curl_handle_, CURLOPT_CUSTOMREQUEST, hc::REQUEST_METHOD_DELETE.c_str());
}

// Any other method goes out as a bodiless request with the Host line and the
// user headers; HEAD also expects no body back.
void production_http_client::setup_other(const std::string& method) {
    append_user_headers(get_headers_);
    if (method == hc::REQUEST_METHOD_HEAD) {
        // Naming HEAD as a custom method would leave libcurl waiting for the body announced in the
        // headers; NOBODY makes it stop after them.
        curl_easy_setopt(curl_handle_, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl_handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// A followed redirect is a transfer of its own to the URL the library
// resolved from the Location: that hop's header list is the followed one,
// without the client's own Host line, so the library writes the Host of the
// hop's target, and without credentials or cookies once the hop leaves the
// first request's scheme, host and port. 303 turns a POST or PUT into a GET
// without body, 301 and 302 a POST; any other hop sends the body again from
// its start. At most MAX_REDIRECTS are followed, only to the client's own
// protocols.
CURLcode production_http_client::perform_with_redirects(const std::string& method,
                                                        curl_send_buffer* body) {
    CURLcode rc = curl_easy_perform(curl_handle_);
    if (!follow_redirects_) {
        return rc;
    }
    url_origin first;
    // If the first URL cannot be parsed, no hop counts as the same origin, and credentials and
    // cookies are left out of them all.
    const bool first_known = origin_of(request_url_, first);
    std::string method_now = method;
    long followed = 0;
    // The loop ends on a failed transfer or on the first response that is not a redirect; that
    // response is the answer of the whole call.
    while (rc == CURLE_OK && following_this_response()) {
        char* resolved = nullptr;
        if (curl_easy_getinfo(curl_handle_, CURLINFO_REDIRECT_URL, &resolved) != CURLE_OK ||
            resolved == nullptr) {
            break;
        }
        // The string belongs to the handle and may vanish with the next transfer, hence the copy.
        const std::string next = resolved;
        // Tested before following: after MAX_REDIRECTS hops, one more redirect response is an
        // error and not an answer.
        if (followed >= MAX_REDIRECTS) {
            return CURLE_TOO_MANY_REDIRECTS;
        }
        url_origin to;
        if (!origin_of(next, to) || !scheme_allowed(to.scheme, redirect_protocols())) {
            return CURLE_UNSUPPORTED_PROTOCOL;
        }
        ++followed;

        // Each hop is compared with the first request, not with the hop before. A chain that
        // leaves the host loses the credentials there and regains them if it returns.
        const bool same_origin = first_known && to == first;
        static const std::string authorization = lower_case(hc::HEADER_AUTHORIZATION + ":");
        static const std::string cookie = lower_case(hc::HEADER_COOKIE + ":");
        curl_slist* hop_list = nullptr;
        for (const curl_slist* item = followed_header_list_; item != nullptr; item = item->next) {
            const std::size_t n = std::strlen(item->data);
            if (!same_origin && (starts_with_nocase(item->data, n, authorization) ||
                                 starts_with_nocase(item->data, n, cookie))) {
                continue;
            }
            if (curl_slist* longer = curl_slist_append(hop_list, item->data)) {
                hop_list = longer;
            }
        }
        // The handle is switched to the new list before the old one is freed, so it does not point
        // at released memory in between.
        curl_easy_setopt(curl_handle_, CURLOPT_HTTPHEADER, hop_list);
        curl_slist_free_all(hop_header_list_);
        hop_header_list_ = hop_list;
        curl_easy_setopt(curl_handle_, CURLOPT_URL, next.c_str());

        const std::uint32_t code = hop_status_;
        const bool to_get =
            (method_now == hc::REQUEST_METHOD_POST && (code == 301 || code == 302 || code == 303)) ||
            (method_now == hc::REQUEST_METHOD_PUT && code == 303);
        if (to_get) {
            curl_easy_setopt(curl_handle_, CURLOPT_HTTPGET, 1L);
            // Remembered for the rest of the chain: once a POST has become a GET, a later 307
            // repeats the GET.
            method_now = hc::REQUEST_METHOD_GET;
            if (body != nullptr) {
                // The size is cleared along with the remainder, so that a seek back to the start
                // cannot bring the body back.
                body->size = 0;
                body->remaining = 0;
            }
        } else if (body != nullptr) {
            // The previous hop has used up the body; without this the next one would announce its
            // length and send nothing.
            body->remaining = body->size;
        }
        rc = curl_easy_perform(curl_handle_);
    }
    return rc;
}

// Runs the prepared request and cleans up after it. `status` is written only when the transfer
// succeeds; after a failure the caller's variable keeps its value and response_code_ stays 0.
CURLcode production_http_client::send_http_request(std::uint32_t& status,
                                                   const std::string& method,
                                                   curl_send_buffer* body) {
    // A transfer can fail before a status line arrives, so what the previous request left here
    // must not be taken for this one's.
    hop_status_ = 0;
    hop_has_location_ = false;
    const CURLcode rc = perform_with_redirects(method, body);
    // The handle must not keep a pointer to the list freed here.
    curl_easy_setopt(curl_handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    free_request_header_lists();
    if (rc == CURLE_OK) {
        // libcurl writes a long through this pointer, so the narrower status variable cannot be
        // passed directly.
        long code = 0;
        curl_easy_getinfo(curl_handle_, CURLINFO_RESPONSE_CODE, &code);
        response_code_ = static_cast<std::uint32_t>(code);
        status = response_code_;
    }
    // After an error the connection may be in an unknown state, so the handle is dropped even when
    // connections are normally kept. Callers must expect curl_handle_ to be null afterwards.
    if (!keep_connection_ || rc != CURLE_OK) {
        close_connection();
    }
    return rc;
}

// With log_verbose_ on, no override is reported; otherwise reset_verbose_override would switch the
// permanent logging off after the first traced request.
bool production_http_client::trace_override(bool trace) const { return trace && !log_verbose_; }

void production_http_client::reset_verbose_override(bool override_on) {
    if (override_on && curl_handle_ != nullptr) {
        curl_easy_setopt(curl_handle_, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl_handle_, CURLOPT_DEBUGFUNCTION,
                         static_cast<curl_debug_callback>(nullptr));
        curl_easy_setopt(curl_handle_, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
    }
}

// Common path of the memory and stream variants. The lock is held until the transfer is over,
// because the sink, header lists and hop state are members that a second request would overwrite.
CURLcode production_http_client::send_body_request(const std::string& path,
                                                   const std::uint8_t* body,
                                                   std::uint64_t body_length,
                                                   const std::string& method, bool trace,
                                                   std::uint32_t& status,
                                                   const std::function<void()>& set_writer) {
    std::lock_guard lock(request_mutex_);
    const bool override_on = trace_override(trace);
    // A null body counts as empty whatever length was passed, so the read callback does not copy
    // from a null pointer.
    if (body == nullptr) {
        body_length = 0;
    }
    reset_connection(path, override_on, method, body_length);
    if (curl_handle_ == nullptr) {
        return CURLE_FAILED_INIT;
    }
    // A GET sends nothing, not even after a seek back to the start.
    const std::uint64_t sent = method == hc::REQUEST_METHOD_GET ? 0 : body_length;
    curl_send_buffer send_buf{body, sent, sent};
    curl_easy_setopt(curl_handle_, CURLOPT_READFUNCTION, &curl_send_buffer::send);
    curl_easy_setopt(curl_handle_, CURLOPT_READDATA, &send_buf);
    curl_easy_setopt(curl_handle_, CURLOPT_SEEKFUNCTION, &curl_send_buffer::seek);
    curl_easy_setopt(curl_handle_, CURLOPT_SEEKDATA, &send_buf);
    // Called under the lock and after the handle is known to exist. If no handle could be made,
    // the sink and the caller's out_length are left untouched.
    set_writer();
    const CURLcode rc = send_http_request(status, method, &send_buf);
    reset_verbose_override(override_on);
    if (curl_handle_ != nullptr) {
        // A kept handle must not point at this request's buffer once it is gone.
        curl_easy_setopt(curl_handle_, CURLOPT_READDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(curl_handle_, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
    }
    return rc;
}

CURLcode production_http_client::send_request(const std::string& path, const std::uint8_t* body,
                                              std::uint64_t body_length, shared_byte_array& out,
                                              std::uint64_t& out_length,
                                              const std::string& method, bool trace,
                                              std::uint32_t& status) {
    // A capacity of 0 makes the first chunk allocate a new array, so an array that `out` already
    // shares with others is not written to. The limit is filled in later, under the lock.
    curl_receive_buffer receive_buf{&out, &out_length, 0, 0};
    return send_body_request(path, body, body_length, method, trace, status, [&] {
        // Only the length is reset. After an empty answer `out` still holds its former array, so
        // callers must go by out_length.
        out_length = 0;
        receive_buf.limit = max_response_bytes_;
        body_writer_ = &curl_receive_buffer::receive;
        body_writer_data_ = &receive_buf;
    });
}

CURLcode production_http_client::send_request(const std::string& path, const std::uint8_t* body,
                                              std::uint64_t body_length, FILE* stream,
                                              const std::string& method, bool trace,
                                              std::uint32_t& status) {
    return send_body_request(path, body, body_length, method, trace, status, [&] {
        if (stream != nullptr) {
            // Written into the stream as it arrives.
            body_writer_ = nullptr;
            // The stream remains the caller's: nothing here flushes or closes it, and it must stay
            // open until the call returns.
            body_writer_data_ = stream;
        } else {
            // No stream: the body is dropped rather than written to a null file.
            body_writer_ = &discard_body;
            body_writer_data_ = nullptr;
        }
    });
}

CURLcode production_http_client::send_request(const std::string& path,
                                              const std::string& file_path,
                                              const std::string& method, bool trace,
                                              std::uint32_t& status) {
    std::lock_guard lock(request_mutex_);
    if (method != hc::REQUEST_METHOD_POST) {
        throw std::runtime_error("send_request(file) only accepts POST at this time");
    }
    // Throws when the file cannot be examined, before the handle has been touched; the lock is
    // released as the exception leaves.
    const std::uintmax_t size = std::filesystem::file_size(file_path);
    const bool override_on = trace_override(trace);
    reset_connection(path, override_on, method, size);
    if (curl_handle_ == nullptr) {
        return CURLE_FAILED_INIT;
    }
    curl_mime* form = curl_mime_init(curl_handle_);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "filename");
    // Only the path is stored here. libcurl reads the file during the transfer, so it must still
    // exist then and is not loaded into memory as a whole.
    curl_mime_filedata(part, file_path.c_str());
    curl_easy_setopt(curl_handle_, CURLOPT_MIMEPOST, form);
    // The server's answer to an upload is not wanted; it must not reach stdout.
    body_writer_ = &discard_body;
    body_writer_data_ = nullptr;
    // No send buffer is passed because libcurl produces the body from the form itself.
    const CURLcode rc = send_http_request(status, method, nullptr);
    reset_verbose_override(override_on);
    if (curl_handle_ != nullptr) {
        // The form is freed below, and a kept handle must not go on pointing at it. Freeing has to
        // wait until the transfer is done.
        curl_easy_setopt(curl_handle_, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    }
    curl_mime_free(form);
    return rc;
}

CURLcode production_http_client::http_get(const std::string& path, shared_byte_array& out,
                                          std::uint64_t& out_length, std::uint32_t& status) {
    return send_request(path, nullptr, 0, out, out_length, hc::REQUEST_METHOD_GET, false, status);
}

CURLcode production_http_client::http_get_to_file(const std::string& path, FILE* stream,
                                                  std::uint32_t& status) {
    return send_request(path, nullptr, 0, stream, hc::REQUEST_METHOD_GET, false, status);
}

CURLcode production_http_client::http_delete(const std::string& path, std::uint32_t& status) {
    // The answer's body is gathered into local variables and released on return, so it still
    // counts against the response size limit.
    shared_byte_array dropped;
    std::uint64_t dropped_length = 0;
    return send_request(path, nullptr, 0, dropped, dropped_length, hc::REQUEST_METHOD_DELETE,
                        false, status);
}

CURLcode production_http_client::http_file_upload(const std::string& path,
                                                  const std::string& file_path,
                                                  std::uint32_t& status) {
    return send_request(path, file_path, hc::REQUEST_METHOD_POST, false, status);
}

// Stores the value only; a handle that already exists keeps the limits it was created with.
void production_http_client::set_timeout_ms(std::int32_t timeout_ms) { timeout_ms_ = timeout_ms; }

std::string production_http_client::get_printable_destination() const {
    if (!endpoint_) {
        return ":0";
    }
    return endpoint_->host + ":" + std::to_string(endpoint_->port);
}

std::string production_http_client::get_protocol_prefix() const { return "http://"; }

// The header goes out with each later request until clear_request_headers is called; setting the
// same name again replaces the value.
void production_http_client::set_request_header(const std::string& name,
                                                const std::string& value) {
    request_headers_[name] = value;
}

void production_http_client::clear_request_headers() { request_headers_.clear(); }

std::string production_http_client::get_response_header(const std::string& name) const {
    return response_headers_.get_header(name);
}

// Refers to the live map, which the next request clears and refills. Callers that need the values
// longer must copy them.
const curl_header& production_http_client::get_response_headers() const {
    return response_headers_;
}

std::uint32_t production_http_client::get_response_code() const { return response_code_; }

// Slashes are escaped as well: "a b/c" becomes "a%20b%2Fc". Use it for a single part of a path,
// not for a whole one. If no handle or no memory is available, the text comes back unescaped.
std::string production_http_client::escape_object(const std::string& text) {
    curl_global_setup();
    // A handle of its own: the client's may be in a transfer on another thread.
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        return text;
    }
    std::string result = text;
    if (char* escaped = curl_easy_escape(h, text.data(), static_cast<int>(text.size()))) {
        result = escaped;
        curl_free(escaped);
    }
    curl_easy_cleanup(h);
    return result;
}

std::shared_ptr<conn_endpoint> production_http_client::get_endpoint() const { return endpoint_; }

// Returns 0 for success, otherwise the libcurl code or the HTTP status. The transfer result is
// tested first, since the status means nothing when the transfer failed. `message` is written only
// on failure.
int production_http_client::check_errors(CURLcode result, std::uint32_t status,
                                         std::string& message) {
    if (result != CURLE_OK) {
        message = "Client: ";
        switch (static_cast<int>(result)) {
        case 6:
            message += "Failed to resolve host; likely causes: DNS server failure or server was "
                       "configured with unreachable hostname";
            break;
        case 7:
            message += "Could not connect; likely causes: server not running or not reachable at "
                       "given address, or this server lacks network connectivity";
            break;
        case 28:
            message += "Operation timed out; likely causes: server is not running or not "
                       "reachable, or too busy to answer the request";
            break;
        case 51:
            message += "SSL peer verification error; likely cause: client is configured to "
                       "validate the hostname in the SSL certificate matches server's hostname, "
                       "but it does not.";
            break;
        case 60:
            message += "SSL CA certificate validation failed; likely cause: server's ssl "
                       "certificate does not have CA chain and cannot be verified";
            break;
        default:
            message += "Unanticipated client error (" + std::to_string(static_cast<int>(result)) +
                       ")";
            break;
        }
        return static_cast<int>(result);
    }
    // Everything from 300 up is an error here, including a redirect that was not followed: 304
    // returns 304 with the general message.
    if (status <= 299) {
        return 0;
    }
    message = "HTTP: ";
    switch (static_cast<std::int32_t>(status)) {
    case hc::RESPONSE_CODE_UNAUTHORIZED:
        message += "Unable to authenticate.";
        break;
    case hc::RESPONSE_CODE_BAD_GATEWAY:
        message += "Bad Gateway; likely cause: proxy server in use is not properly configured";
        break;
    case hc::RESPONSE_CODE_SERVICE_UNAVAILABLE:
        message += "Service Unavailable; likely cause: server is temporarily busy";
        break;
    default:
        message += "Unanticipated HTTP response (" + std::to_string(status) + ")";
        break;
    }
    return static_cast<int>(status);
}

int production_http_client::debug_callback(CURL* /*handle*/, curl_infotype kind, char* data,
                                           size_t size, void* userdata) {
    const char* prefix = "";
    switch (kind) {
    // Bodies and raw TLS bytes are skipped, so payloads do not reach the log through this
    // callback.
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
        return 0;
    case CURLINFO_TEXT:
        prefix = "(text) ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "(header in) ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "(header out) ";
        break;
    case CURLINFO_END:
        prefix = "(end) ";
        break;
    default:
        break;
    }
    const auto* logger = static_cast<const vlx_logger*>(userdata);
    if (logger == nullptr || data == nullptr) {
        return 0;
    }
    // The data has no terminating null, so size sets its end; the next line then cuts the text at
    // a null byte inside it, if there is one.
    std::string text(data, size);
    text.resize(std::strlen(text.c_str()));
    std::size_t start = 0;
    // One call can carry several header lines, and the privacy filter works per line, so the text
    // is split first. In "A: 1\r\nB: 2" the first piece ends at 4, the search from 5 finds '\n' at
    // once and gives an empty piece that is skipped, and the next starts at 6.
    while (start < text.size()) {
        const std::size_t stop = text.find_first_of("\r\n", start);
        const std::size_t end = stop == std::string::npos ? text.size() : stop;
        if (end > start) {
            const std::string piece = text.substr(start, end - start);
            // The whole line is replaced, name included, because the value may follow in many
            // forms.
            if (is_private_line(piece)) {
                VLX_LOG_INFO(*logger, prefix << "*** Private content filtered ***");
            } else {
                VLX_LOG_INFO(*logger, prefix << piece);
            }
        }
        start = end + 1;
    }
    return 0;
}

// --- production_https_client -----------------------------------------------------

production_https_client::production_https_client(const std::shared_ptr<conn_endpoint>& endpoint,
                                                 bool verify_peer,
                                                 const std::shared_ptr<std::string>& ca_file,
                                                 bool verify_host,
                                                 const std::string& content_type,
                                                 bool keep_connection, bool follow_redirects)
    : production_http_client(endpoint, content_type, keep_connection, follow_redirects),
      verify_peer_(verify_peer),
      verify_host_(verify_host),
      ca_file_(ca_file) {}

std::string production_https_client::get_protocol_prefix() const { return "https://"; }

// A redirect from https to plain http is therefore refused, and the call ends with
// CURLE_UNSUPPORTED_PROTOCOL.
const char* production_https_client::redirect_protocols() const { return "https"; }

bool production_https_client::establish_connection() {
    // The base returns true just for a new handle, so the TLS options are set once per handle; an
    // existing one already has them.
    if (!production_http_client::establish_connection()) {
        return false;
    }
    curl_easy_setopt(curl_handle_, CURLOPT_SSL_VERIFYPEER, verify_peer_ ? 1L : 0L);
    // Without a CA file libcurl uses its default certificate store; verification stays on.
    if (verify_peer_ && ca_file_) {
        curl_easy_setopt(curl_handle_, CURLOPT_CAINFO, ca_file_->c_str());
    }
    // 2 is the value that makes libcurl compare the certificate's name with the host, which is why
    // this is not a plain 1.
    curl_easy_setopt(curl_handle_, CURLOPT_SSL_VERIFYHOST, verify_host_ ? 2L : 0L);
    return true;
}

}  // namespace vlx
