// The HTTP/1.1 listener of the CIM server: keep-alive connections, bodies
// of a Content-Length (chunked bodies are refused), limits on sizes, times
// and connections. Each connection is served by a thread of its own; the
// request's headers are shown to a check before its body is read, so that
// a refused request costs no body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cimserver::cimxml {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct http_request {
  std::string method;
  std::string target;
  header_list headers;
  std::string body;
  std::string peer;  // the client's address

  // The first header of the name (letter case ignored), or null.
  const std::string* header(std::string_view name) const;
};

struct http_response {
  int status = 200;
  header_list headers;
  std::string body;
  // The connection closes once the response is sent.
  bool close = false;
};

struct http_limits {
  std::size_t max_body = std::size_t(32) << 20;
  std::size_t max_header_bytes = 64 * 1024;
  // From a request's first byte until its body is whole.
  std::chrono::milliseconds request_time{30000};
  // An open connection with no request begun.
  std::chrono::milliseconds idle_time{60000};
  std::size_t max_connections = 64;
};

const char* reason_phrase(int status);

// A client's connection to a listener on the IPv4 loopback, for the tests
// and benches that talk to one: its socket, or -1.
int connect_loopback(std::uint16_t port);

class http_server {
 public:
  // Sees the headers (no body yet); a response refuses the request, and the
  // connection closes after it unless the refusal leaves no body unread.
  using check_fn = std::function<std::optional<http_response>(const http_request&)>;
  using handler_fn = std::function<http_response(const http_request&)>;

  http_server(http_limits limits, check_fn check, handler_fn handler);
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // Binds and listens on the numeric address (IPv4 or IPv6) and port (0:
  // a free one). False with the reason on failure.
  bool listen(const std::string& address, std::uint16_t port, std::string& error);
  std::uint16_t port() const { return port_; }
  void start();
  // Stops accepting, ends every connection between requests (a request
  // being handled is finished first) and joins the threads.
  void stop();
  std::size_t connections() const { return active_.load(); }

 private:
  struct connection;
  void accept_loop();
  void serve(connection& c);
  // Reads until the pattern or the deadline; false on a close, an error,
  // the deadline or stop.
  enum class wait_result { ready, closed, timed_out, stopping };
  wait_result wait_readable(int fd, std::chrono::steady_clock::time_point deadline);
  bool send_all(int fd, std::string_view data);
  void send_response(int fd, const http_response& r, bool keep_alive);
  void reap();

  http_limits limits_;
  check_fn check_;
  handler_fn handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once at stop: every wait wakes
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<connection> connections_;
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace cimserver::cimxml
