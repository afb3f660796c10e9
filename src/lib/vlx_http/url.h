// A URL text split into its parts: scheme "://" [user [":" password] "@"]
// host [":" port] [path] ["?" query] ["#" fragment]. Scheme and host are
// kept in lower case, every other part as written and undecoded. A text
// that names no port, or names 0, takes the scheme's port from the
// system's service database; is_default_port tells whether the port is that
// standard one.
//
// text and password hold credentials: a log line shows a URL only through
// printable(), and bad_url's message has the user information masked.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vlx {

class url {
 public:
  // The service lookup: the system's entry of a service name (and protocol,
  // which may be null), or null. Only the entry's port, in network byte
  // order, is used, and only until the next call on the same object.
  class network {
   public:
    virtual ~network();
    virtual const struct servent* getservbyname(const char* name, const char* protocol) = 0;
  };

  // The system's service database. Each object answers into a buffer of its
  // own, so objects used on different threads never share one; a single
  // object is not for concurrent use.
  class production_network : public network {
   public:
    const struct servent* getservbyname(const char* name, const char* protocol) override;

   private:
    struct servent entry_ {};
    char buffer_[4096] = {};
  };

  // A text that is no URL: no "://", or a port outside 0..65535. The
  // message is the text with any user information replaced by "***".
  class bad_url : public std::runtime_error {
   public:
    explicit bad_url(const std::string& text);
  };

  static const std::string SCHEME_END_MARKER;  // "://"
  static const char* const PQF_SET;            // "/?#"
  static constexpr char ATSIGN = '@';
  static constexpr char COLON = ':';
  static constexpr char QUESTION = '?';
  static constexpr char HASH = '#';
  static constexpr char SLASH = '/';

  // Parses with a service lookup of its own. Throws bad_url.
  explicit url(const std::string& text);
  // Parses with the given lookup (tests inject one). Throws bad_url.
  url(const std::string& text, std::shared_ptr<network> lookup);
  ~url();

  // The one form a log line may show: scheme "://" host, ":" port unless
  // it is the standard one, and the path; never user, password, query or
  // fragment.
  std::string printable() const;

  std::string text;
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::int32_t port = 0;
  bool is_default_port = false;
  std::string path;
  std::string query;
  std::string fragment;
  std::shared_ptr<network> network_lookup;

 private:
  void parse(const std::string& text);
};

}  // namespace vlx
