#include "url.h"

#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vlx {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text with the user information (up to the last '@' of the authority,
// or of the whole text when it has no scheme marker) masked.
std::string masked(const std::string& text) {
  std::string::size_type start = text.find(url::SCHEME_END_MARKER);
  std::string::size_type end;
  if (start == std::string::npos) {
    start = 0;
    end = text.size();
  } else {
    start += url::SCHEME_END_MARKER.size();
    end = text.find_first_of(url::PQF_SET, start);
    if (end == std::string::npos) end = text.size();
  }
  const std::string::size_type at = text.rfind(url::ATSIGN, end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return text;
  return text.substr(0, start) + "***" + text.substr(at);
}

}  // namespace

const std::string url::SCHEME_END_MARKER = "://";
const char* const url::PQF_SET = "/?#";

url::network::~network() = default;

const struct servent* url::production_network::getservbyname(const char* name,
                                                              const char* protocol) {
  struct servent* found = nullptr;
  if (getservbyname_r(name, protocol, &entry_, buffer_, sizeof buffer_, &found) != 0) return nullptr;
  return found;
}

url::bad_url::bad_url(const std::string& text) : std::runtime_error(masked(text)) {}

url::url(const std::string& t) : url(t, std::make_shared<production_network>()) {}

url::url(const std::string& t, std::shared_ptr<network> lookup) : network_lookup(std::move(lookup)) {
  parse(t);
}

url::~url() = default;

void url::parse(const std::string& t) {
  using size_type = std::string::size_type;
  text = t;
  const size_type marker = t.find(SCHEME_END_MARKER);
  if (marker == std::string::npos) throw bad_url(t);
  scheme = lower(t.substr(0, marker));

  const size_type authority = marker + SCHEME_END_MARKER.size();
  size_type authority_end = t.find_first_of(PQF_SET, authority);
  if (authority_end == std::string::npos) authority_end = t.size();

  size_type host_start = authority;
  const size_type at = t.find(ATSIGN, authority);
  if (at != std::string::npos && at < authority_end) {
    const size_type colon = t.find(COLON, authority);
    if (colon != std::string::npos && colon < at) {
      user = t.substr(authority, colon - authority);
      password = t.substr(colon + 1, at - colon - 1);
    } else {
      user = t.substr(authority, at - authority);
    }
    host_start = at + 1;
  }

  std::string port_text;
  const size_type colon = t.find(COLON, host_start);
  if (colon != std::string::npos && colon < authority_end) {
    host = lower(t.substr(host_start, colon - host_start));
    port_text = t.substr(colon + 1, authority_end - colon - 1);
  } else {
    host = lower(t.substr(host_start, authority_end - host_start));
  }

  // strtol's reading (blanks, a sign, digits up to the first other
  // character, none giving 0); a port no peer can have is refused rather
  // than wrapped onto another one.
  errno = 0;
  const long given = std::strtol(port_text.c_str(), nullptr, 10);
  if (errno == ERANGE || given < 0 || given > 65535) throw bad_url(t);

  int service = 0;
  if (network_lookup) {
    if (const struct servent* e = network_lookup->getservbyname(scheme.c_str(), nullptr)) {
      service = ntohs(static_cast<std::uint16_t>(e->s_port));
    }
  }
  if (given != 0 && given != service) {
    port = static_cast<std::int32_t>(given);
    is_default_port = false;
  } else {
    port = service;
    is_default_port = true;
  }

  size_type hash = t.find(HASH, authority_end);
  if (hash != std::string::npos) fragment = t.substr(hash);
  const size_type rest_end = hash == std::string::npos ? t.size() : hash;
  size_type query_start = t.find(QUESTION, authority_end);
  if (query_start == std::string::npos || query_start >= rest_end) query_start = rest_end;
  query = t.substr(query_start, rest_end - query_start);
  const size_type slash = t.find(SLASH, authority_end);
  if (slash != std::string::npos && slash < query_start) path = t.substr(slash, query_start - slash);
}

std::string url::printable() const {
  std::string out = scheme + SCHEME_END_MARKER + host;
  if (!is_default_port) out += ":" + std::to_string(port);
  return out + path;
}

}  // namespace vlx
