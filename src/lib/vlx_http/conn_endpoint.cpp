#include "conn_endpoint.h"

#include <cctype>

#include <netdb.h>
#include <netinet/in.h>

namespace vlx {

namespace {

int service_port(const std::string& name) {
    struct servent entry {};
    struct servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name.c_str(), nullptr, &entry, buf, sizeof buf, &found) != 0 ||
        found == nullptr) {
        return 0;
    }
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace

conn_endpoint::conn_endpoint(const std::string& host_, int port_, const std::string& protocol_,
                             const std::string& path_)
    : protocol(protocol_), host(host_), port(port_), path(path_) {
    std::string scheme = protocol;
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    is_default_port = port == 0 || port == service_port(scheme);
}

conn_endpoint::~conn_endpoint() = default;

}  // namespace vlx
