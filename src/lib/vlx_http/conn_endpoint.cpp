#include "conn_endpoint.h"

#include "url.h"

namespace vlx {

conn_endpoint::conn_endpoint(const std::string& host_, int port_, const std::string& protocol_,
                             const std::string& path_)
    : protocol(protocol_), host(host_), port(port_), path(path_) {
    // The flag is the URL parser's: set for port 0 or the protocol's service port.
    try {
        is_default_port = url(protocol + url::SCHEME_END_MARKER + "localhost:" + std::to_string(port))
                              .is_default_port;
    } catch (const url::bad_url&) {
        // A port outside 0..65535 is nobody's standard port.
        is_default_port = false;
    }
}

conn_endpoint::~conn_endpoint() = default;

}  // namespace vlx
