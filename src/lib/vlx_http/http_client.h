// The provider's HTTP client interface, the factory that makes a plain or a TLS
// client for an endpoint, and the small helpers the libcurl callbacks use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "conn_endpoint.h"

namespace vlx {

using shared_byte_array = std::shared_ptr<std::uint8_t[]>;

// Headers of the last response, by name as received (byte-wise order).
class curl_header : public std::map<std::string, std::string> {
public:
    // Splits a header line at its first colon; the value starts after the colon
    // and any white space behind it. Lines without a colon are ignored.
    void add_header(const std::string& line);
    // The value stored under exactly that name, or an empty text.
    const std::string& get_header(const std::string& name) const;
    // libcurl header callback; userdata is the curl_header to fill.
    static size_t receive_headers(char* data, size_t size, size_t count, void* userdata);
};

// Where the write callback puts a response body held in memory. The array grows
// geometrically up to `limit` bytes; a body beyond that aborts the transfer.
struct curl_receive_buffer {
    shared_byte_array* array = nullptr;
    std::uint64_t* length = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t limit = 0;

    static size_t receive(char* data, size_t size, size_t count, void* userdata);
};

// The request body handed to the read callback. The seek callback lets the
// library send it again from the start (or any offset): a request retried on a
// new connection after a kept one died under it, or repeated with its body
// after a 307 or 308.
struct curl_send_buffer {
    const std::uint8_t* body = nullptr;
    std::uint64_t size = 0;
    std::uint64_t remaining = 0;

    static size_t send(char* target, size_t size, size_t count, void* userdata);
    // An offset outside the body fails the transfer; without a buffer the
    // library is told that it cannot seek.
    static int seek(void* userdata, curl_off_t offset, int origin);
};

class http_client {
public:
    http_client() = default;
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;
    virtual ~http_client();

    // Every request returns the libcurl result (CURLE_OK when the transfer
    // completed) and writes the HTTP status only when it did.
    virtual CURLcode http_get(const std::string& path, shared_byte_array& out,
                              std::uint64_t& out_length, std::uint32_t& status) = 0;
    virtual CURLcode http_get_to_file(const std::string& path, FILE* stream,
                                      std::uint32_t& status) = 0;
    virtual CURLcode http_delete(const std::string& path, std::uint32_t& status) = 0;
    virtual CURLcode http_file_upload(const std::string& path, const std::string& file_path,
                                      std::uint32_t& status) = 0;
    virtual CURLcode send_request(const std::string& path, const std::uint8_t* body,
                                  std::uint64_t body_length, shared_byte_array& out,
                                  std::uint64_t& out_length, const std::string& method,
                                  bool trace, std::uint32_t& status) = 0;
    virtual CURLcode send_request(const std::string& path, const std::uint8_t* body,
                                  std::uint64_t body_length, FILE* stream,
                                  const std::string& method, bool trace,
                                  std::uint32_t& status) = 0;
    // A multipart POST of the file; throws std::runtime_error for another method
    // and the file-system error when the file's size cannot be read.
    virtual CURLcode send_request(const std::string& path, const std::string& file_path,
                                  const std::string& method, bool trace,
                                  std::uint32_t& status) = 0;
    virtual void set_timeout_ms(std::int32_t timeout_ms) = 0;
    virtual std::string get_printable_destination() const = 0;
    virtual std::string get_protocol_prefix() const = 0;
    virtual void set_request_header(const std::string& name, const std::string& value) = 0;
    virtual void clear_request_headers() = 0;
    virtual std::string get_response_header(const std::string& name) const = 0;
    virtual const curl_header& get_response_headers() const = 0;
    virtual std::uint32_t get_response_code() const = 0;
    virtual std::string escape_object(const std::string& text) = 0;
};

class http_client_factory {
public:
    virtual ~http_client_factory();

    // A TLS client when the endpoint's protocol is exactly "https" (peer and host
    // verified, the endpoint's CA file as trust store), a plain one otherwise;
    // both keep their connection and follow redirects. A time-out of 0 keeps the
    // default of 60000 ms.
    static std::shared_ptr<http_client> create_http_client(
        const std::shared_ptr<conn_endpoint>& endpoint, std::int32_t timeout_ms,
        const std::string& content_type);
};

}  // namespace vlx
