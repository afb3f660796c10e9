// The plain-HTTP and TLS clients over libcurl's easy interface.
//
// A client is bound to one endpoint and keeps one transfer handle, reused
// between successful requests when keep_connection is set and freed after a
// failed one. Its requests run one after another under its own mutex; header
// set-up, time-out changes and reading the response state must not overlap a
// request on the same client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http_client.h"
#include "vlx_logger.h"

namespace vlx {

class production_http_client : public http_client {
public:
    static constexpr std::int32_t DEFAULT_TIMEOUT_MS = 60000;
    static constexpr std::int32_t DEFAULT_LOW_SPEED_LIMIT = 1024;
    // Redirects followed for one request, at most.
    static constexpr long MAX_REDIRECTS = 5;
    // Largest response body received into memory by default.
    static constexpr std::uint64_t DEFAULT_MAX_RESPONSE_BYTES = 64ull << 20;

    production_http_client(const std::shared_ptr<conn_endpoint>& endpoint,
                           const std::string& content_type, bool keep_connection,
                           bool follow_redirects);
    ~production_http_client() override;

    CURLcode http_get(const std::string& path, shared_byte_array& out, std::uint64_t& out_length,
                      std::uint32_t& status) override;
    CURLcode http_get_to_file(const std::string& path, FILE* stream,
                              std::uint32_t& status) override;
    CURLcode http_delete(const std::string& path, std::uint32_t& status) override;
    CURLcode http_file_upload(const std::string& path, const std::string& file_path,
                              std::uint32_t& status) override;
    CURLcode send_request(const std::string& path, const std::uint8_t* body,
                          std::uint64_t body_length, shared_byte_array& out,
                          std::uint64_t& out_length, const std::string& method, bool trace,
                          std::uint32_t& status) override;
    CURLcode send_request(const std::string& path, const std::uint8_t* body,
                          std::uint64_t body_length, FILE* stream, const std::string& method,
                          bool trace, std::uint32_t& status) override;
    CURLcode send_request(const std::string& path, const std::string& file_path,
                          const std::string& method, bool trace, std::uint32_t& status) override;
    // Applies to handles created afterwards.
    void set_timeout_ms(std::int32_t timeout_ms) override;
    // Seconds a transfer may stay below the low-speed limit before it is given
    // up, for a time-out in milliseconds: whole seconds, and at least one for
    // any positive time-out (0 would switch the check off, and a caller asking
    // for a short time-out would wait for ever). 0 or less gives 0.
    static constexpr long low_speed_time_s(std::int32_t timeout_ms) {
        if (timeout_ms <= 0) {
            return 0L;
        }
        return timeout_ms < 1000 ? 1L : static_cast<long>(timeout_ms / 1000);
    }
    std::string get_printable_destination() const override;
    std::string get_protocol_prefix() const override;
    void set_request_header(const std::string& name, const std::string& value) override;
    void clear_request_headers() override;
    std::string get_response_header(const std::string& name) const override;
    const curl_header& get_response_headers() const override;
    std::uint32_t get_response_code() const override;
    std::string escape_object(const std::string& text) override;

    virtual std::shared_ptr<conn_endpoint> get_endpoint() const;
    // Creates and configures the handle when there is none; true when it did.
    virtual bool establish_connection();
    virtual void close_connection();
    virtual void reset_connection(const std::string& path, bool trace, const std::string& method,
                                  std::uint64_t body_size);
    virtual void reset_verbose_override(bool override_on);

    // Largest body a memory-form request accepts; a longer one fails the transfer
    // with CURLE_WRITE_ERROR.
    void set_max_response_bytes(std::uint64_t limit) { max_response_bytes_ = limit; }

    // A code and a readable message for a request's result: the transfer result
    // when it failed ("Client: ..."), else 0 for a status up to 299 (message left
    // alone), else the status ("HTTP: ...").
    static int check_errors(CURLcode result, std::uint32_t status, std::string& message);

    // libcurl trace callback; userdata is a vlx_logger. Body data is never
    // logged, and lines naming credentials or cookies are masked.
    static int debug_callback(CURL* handle, curl_infotype kind, char* data, size_t size,
                              void* userdata);

    // When set, every handle is created with tracing on.
    static std::atomic<bool> log_verbose_;

protected:
    // Redirect targets allowed for this client, as libcurl's protocol list.
    virtual const char* redirect_protocols() const;

    CURL* curl_handle_ = nullptr;
    std::shared_ptr<conn_endpoint> endpoint_;
    bool keep_connection_;
    bool follow_redirects_;
    std::map<std::string, std::string> request_headers_;
    curl_header response_headers_;
    std::uint32_t response_code_ = 0;
    curl_slist* get_headers_ = nullptr;
    curl_slist* put_headers_ = nullptr;
    curl_slist* post_headers_ = nullptr;
    curl_slist* delete_headers_ = nullptr;
    curl_slist* request_header_list_ = nullptr;
    // The same list without the prebuilt Host line, for followed redirects.
    curl_slist* followed_header_list_ = nullptr;
    // The list of the hop under way, made from the followed list.
    curl_slist* hop_header_list_ = nullptr;
    // The URL of the call's first request.
    std::string request_url_;
    // The response now arriving, as its header lines said.
    std::uint32_t hop_status_ = 0;
    bool hop_has_location_ = false;
    // Where a response body goes: a write function and its data; no function
    // writes to the FILE the data is, as the library's own writer does.
    curl_write_callback body_writer_ = nullptr;
    void* body_writer_data_ = nullptr;
    std::mutex request_mutex_;
    std::int32_t timeout_ms_ = DEFAULT_TIMEOUT_MS;
    std::int32_t low_speed_limit_ = DEFAULT_LOW_SPEED_LIMIT;
    vlx_logger logger_;
    std::uint64_t max_response_bytes_ = DEFAULT_MAX_RESPONSE_BYTES;

private:
    curl_slist* setup_common_http_headers(const std::string& content_type) const;
    void append_user_headers(const curl_slist* prebuilt);
    void free_request_header_lists();
    // libcurl header and body callbacks of every transfer; userdata is the
    // client. The header callback notes the response's status and whether it
    // names a Location before it stores the line; the body callback drops the
    // body of a redirect the client follows and hands any other to the
    // request's writer.
    static size_t receive_header(char* data, size_t size, size_t count, void* userdata);
    static size_t receive_body(char* data, size_t size, size_t count, void* userdata);
    bool following_this_response() const;
    // The requests of one call: the first, then each followed redirect as a
    // transfer of its own, the options for the next hop set between them.
    CURLcode perform_with_redirects(const std::string& method, curl_send_buffer* body);
    void setup_get();
    void setup_put(std::uint64_t size);
    void setup_post(std::uint64_t size);
    void setup_delete();
    void setup_other(const std::string& method);
    CURLcode send_http_request(std::uint32_t& status, const std::string& method,
                               curl_send_buffer* body);
    // Sends `body` (a GET sends none of it) under the request mutex, the
    // response going where `set_writer` points the handle.
    CURLcode send_body_request(const std::string& path, const std::uint8_t* body,
                               std::uint64_t body_length, const std::string& method,
                               bool trace, std::uint32_t& status,
                               const std::function<void()>& set_writer);
    bool trace_override(bool trace) const;
};

class production_https_client : public production_http_client {
public:
    production_https_client(const std::shared_ptr<conn_endpoint>& endpoint, bool verify_peer,
                            const std::shared_ptr<std::string>& ca_file, bool verify_host,
                            const std::string& content_type, bool keep_connection,
                            bool follow_redirects);

    std::string get_protocol_prefix() const override;
    bool establish_connection() override;

protected:
    // Never from TLS down to plain HTTP.
    const char* redirect_protocols() const override;

    bool verify_peer_;
    bool verify_host_;
    std::shared_ptr<std::string> ca_file_;
};

}  // namespace vlx
