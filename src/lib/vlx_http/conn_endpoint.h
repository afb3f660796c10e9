// The server endpoint an HTTP client is bound to: protocol, host, port, whether
// the port is the protocol's standard one, a base path, and the TLS trust
// settings the REST access hands to the TLS clients it builds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vlx {

class conn_endpoint {
public:
    // The standard-port flag is the URL parser's (vlx::url): it is set when the
    // port is 0 or the service port of the protocol's name in the system's
    // service database.
    conn_endpoint(const std::string& host, int port, const std::string& protocol,
                  const std::string& path);
    conn_endpoint(const conn_endpoint&) = delete;
    conn_endpoint& operator=(const conn_endpoint&) = delete;
    virtual ~conn_endpoint();

    std::string protocol;
    std::string host;
    std::int32_t port = 0;
    bool is_default_port = false;
    std::string path;
    // Trust settings; both checks are on and no CA file is named unless the
    // endpoint is configured otherwise.
    bool verify_peer = true;
    std::shared_ptr<std::string> ca_file;
    bool verify_host = true;
};

}  // namespace vlx
