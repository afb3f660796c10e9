/*
 * Serves HTTP/1.x with one accepting thread and one thread per connection. listen opens the socket
 * and the wake pipe and must succeed before start; the accept loop then hands each client to
 * serve, which reads a request, asks check_ on its headers alone, reads the body and sends what
 * handler_ returns. stop sets a flag and writes one byte to the pipe. Nobody reads that byte, so
 * the pipe stays readable and wakes every thread that polls it. The callbacks run on connection
 * threads, several at once.
 */
#include "cimxml/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cimserver/values.h"

namespace cimserver::cimxml {

namespace {

using clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole list elements without regard to case: "Keep-Alive, Upgrade" holds "keep-alive",
// but "close-later" does not hold "close".
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (equal_ignore_case(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// NI_NUMERICHOST keeps this from asking a name server, which would stall the accepting thread.
std::string peer_of(const sockaddr_storage& sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "?";
  return host;
}

http_response plain(int status, bool close = true) {
  http_response r;
  r.status = status;
  r.close = close;
  return r;
}

// What is left in the socket without waiting, so that closing it does not
// reset the connection before the client has read the answer.
void drain_now(int fd) {
  // At most 16 reads of 4096 bytes, so a client that keeps sending cannot hold the accepting
  // thread here.
  char sink[4096];
  for (int i = 0; i < 16; ++i)
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
}

}  // namespace

// Gives the first match only, as a pointer into the request's own headers, or null. serve walks
// the list itself where repeated headers matter.
const std::string* http_request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equal_ignore_case(n, name)) return &v;
  return nullptr;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connection's thread keeps a reference to its entry, so entries live in a std::list, whose
// nodes do not move. done is set as the thread's last step and tells reap that a join will hardly
// wait.
struct http_server::connection {
  int fd = -1;
  std::string peer;
  std::thread thread;
  std::atomic<bool> done{false};
};

http_server::http_server(http_limits limits, check_fn check, handler_fn handler)
    : limits_(limits), check_(std::move(check)), handler_(std::move(handler)) {}

http_server::~http_server() {
  // Must come before the pipe is closed, because the threads poll it until they have ended.
  stop();
  for (int& fd : wake_)
    if (fd >= 0) ::close(fd), fd = -1;
}

bool http_server::listen(const std::string& address, std::uint16_t port, std::string& error) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  // IPv4 is tried first, then IPv6. Host names are refused, as inet_pton parses only numeric
  // addresses.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    error = "not a numeric address: " + address;
    return false;
  }
  listen_fd_ = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  // Allows a restarted server to bind its port while old connections are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    error = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Port 0 lets the system choose a port, so the real one is read back from the socket.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void http_server::start() { acceptor_ = std::thread([this] { accept_loop(); }); }

// Only the first call does the work; a later one, such as the destructor's after an explicit stop,
// returns at once.
void http_server::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  }
  // The acceptor is joined first: after that no connection can be added and nobody polls the
  // listening socket.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_), listen_fd_ = -1;
  std::list<connection> all;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Swapped out so that the joins run without the mutex. Swapping lists leaves the nodes in
    // place, so the references held by running threads stay valid.
    all.swap(connections_);
  }
  for (auto& c : all)
    if (c.thread.joinable()) c.thread.join();
}

void http_server::reap() {
  std::list<connection> ended;
  // Joining under the lock is short, since only threads that have set done are moved to ended, and
  // they have nothing left to do but return.
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    if (it->done.load()) ended.splice(ended.end(), connections_, it);
    it = next;
  }
  for (auto& c : ended) c.thread.join();
}

void http_server::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe means stop, and it wins over a client waiting at the same moment.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ended threads are joined here, on the next accepted client, or at stop; no other thread
    // collects them.
    reap();
    if (active_.load() >= limits_.max_connections) {
      // Refused at once: the threads that serve stay within the limit.
      std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n";
      // MSG_DONTWAIT keeps a refused client from blocking the accept loop.
      [[maybe_unused]] ssize_t n = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      drain_now(fd);
      ::close(fd);
      continue;
    }
    // Counted before the thread starts, so the next client is already measured against it. The new
    // thread lowers the count after closing its socket.
    ++active_;
    std::lock_guard<std::mutex> hold(mutex_);
    connections_.emplace_back();
    connection& c = connections_.back();
    // fd and peer must be set before the thread starts, as serve reads both without a lock. The
    // assignment to c.thread cannot race with a join: reap runs on this same thread, and stop
    // joins this thread first.
    c.fd = fd;
    c.peer = peer_of(sa, len);
    c.thread = std::thread([this, &c] {
      serve(c);
      ::close(c.fd);
      --active_;
      c.done = true;
    });
  }
}

// Waits for data, a stop or the deadline. A hang-up or socket error also counts as ready, and the
// recv that follows then reports it.
http_server::wait_result http_server::wait_readable(int fd, clock::time_point deadline) {
  while (true) {
    if (stopping_.load()) return wait_result::stopping;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return wait_result::timed_out;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Milliseconds are cut off, so 5.7 ms left counts as 5; adding one makes poll sleep past the
    // deadline rather than wake just before it. The cap keeps the value within int, and the loop
    // waits again if time remains.
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno != EINTR) return wait_result::closed;
    if (n <= 0) continue;
    if (fds[1].revents) return wait_result::stopping;
    if (fds[0].revents) return wait_result::ready;
  }
}

// The deadline covers the whole data, not each piece. Accepted sockets are blocking, so
// MSG_DONTWAIT is what lets a full send buffer lead to the timed poll.
bool http_server::send_all(int fd, std::string_view data) {
  const auto deadline = clock::now() + limits_.request_time;
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count() + 1)) < 0 && errno != EINTR) return false;
    // At stop, a response under way is still finished within its time.
  }
  return true;
}

// Content-Length and Connection are added here, so a handler that also set them in its headers
// would send them twice.
void http_server::send_response(int fd, const http_response& r, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // One write: a head sent apart from its body waits on the client's
  // delayed acknowledgement (some 40 ms a response).
  head += r.body;
  send_all(fd, head);
}

// Handles the requests of one connection in turn until it closes, fails, times out or the server
// stops. buf may hold more than one request: each pass removes just its own headers and body, and
// the rest starts the next pass. The caller closes the socket, so every path can simply return.
void http_server::serve(connection& c) {
  std::string buf;
  char chunk[65536];
  // Reads what the socket has; false when the peer closed or failed.
  auto read_some = [&]() {
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // Used for every answer after which the connection ends. It reads and throws away what the
  // client still sends, for at most 500 ms or about 1 MiB.
  auto finish = [&](const http_response& r) {
    send_response(c.fd, r, false);
    // A lingering close: the client reads the answer before the
    // connection goes.
    shutdown(c.fd, SHUT_WR);
    const auto until = clock::now() + std::chrono::milliseconds(500);
    std::size_t discarded = 0;
    while (discarded < (std::size_t(1) << 20) &&
           wait_readable(c.fd, until) == wait_result::ready) {
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      discarded += static_cast<std::size_t>(n);
    }
  };
  while (!stopping_.load()) {
    // The headers: an idle connection waits for a first byte, a begun
    // request for the rest within its time.
    clock::time_point began{};
    // Bytes left over from the previous request mean that this one has begun, so it gets the
    // request time instead of the idle time.
    bool begun = !buf.empty();
    if (begun) began = clock::now();
    std::size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > limits_.max_header_bytes) return finish(plain(431));
      const auto deadline = begun ? began + limits_.request_time : clock::now() + limits_.idle_time;
      const wait_result w = wait_readable(c.fd, deadline);
      if (w == wait_result::stopping) return;
      if (w == wait_result::timed_out) {
        // An idle connection is closed without a word, while a request that was begun and not
        // finished is answered 408.
        if (begun) return finish(plain(408));
        return;
      }
      if (!read_some()) return;
      if (!begun) {
        begun = true;
        began = clock::now();
      }
    }
    // The test in the loop runs only while the blank line is missing. One read can bring up to
    // 65536 bytes, an overlong header block and its end together, so the size is tested again
    // here.
    if (end > limits_.max_header_bytes) return finish(plain(431));
    http_request req;
    req.peer = c.peer;
    std::string_view head(buf.data(), end);
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // In "POST /cimom HTTP/1.1" the spaces are at 4 and 11, which gives the method from 0 to 3 and
    // the target from 5 to 10. A further space would fall into the version and lead to 505.
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return finish(plain(400));
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    const std::string_view version = line.substr(s2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return finish(plain(505));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{}
                                                               : head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      const std::size_t colon = h.find(':');
      // A line that starts with a blank would be a folded continuation of the header before it;
      // these are refused. An empty line has no colon, so front() is not reached for it.
      if (colon == 0 || colon == std::string_view::npos || h.front() == ' ' || h.front() == '\t')
        return finish(plain(400));
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(trim(h.substr(colon + 1))));
    }
    // HTTP/1.1 stays open by default and HTTP/1.0 closes; a Connection header can change either.
    // version is a view into buf, so it must be read before the erase.
    bool keep_alive = version == "HTTP/1.1";
    // The views into the headers end here.
    buf.erase(0, end + 4);
    if (const std::string* conn = req.header("Connection")) {
      if (has_token(*conn, "close")) keep_alive = false;
      if (has_token(*conn, "keep-alive")) keep_alive = true;
    }
    // Only Content-Length tells this loop where a body ends. A chunked body would be left in buf
    // and parsed as the next request.
    if (req.header("Transfer-Encoding")) return finish(plain(501));
    std::size_t length = 0;
    bool have_length = false;
    for (const auto& [n, v] : req.headers) {
      if (!equal_ignore_case(n, "Content-Length")) continue;
      // Nineteen digits stay below 2^64, so the sum below cannot wrap in a 64-bit size_t. Longer
      // values are refused as too large without being read.
      if (v.empty() || v.size() > 19) return finish(plain(v.size() > 19 ? 413 : 400));
      std::size_t x = 0;
      for (char ch : v) {
        if (ch < '0' || ch > '9') return finish(plain(400));
        x = x * 10 + static_cast<std::size_t>(ch - '0');
      }
      // Repeated equal lengths are accepted; differing ones leave the end of the body unclear.
      if (have_length && x != length) return finish(plain(400));
      length = x;
      have_length = true;
    }
    if (!have_length && req.method == "POST") return finish(plain(411));
    if (length > limits_.max_body) return finish(plain(413));
    const std::string* expect = req.header("Expect");
    const bool expects_continue = expect && equal_ignore_case(*expect, "100-continue");
    // The request has no body yet at this point, so check_ can judge only the method, target,
    // headers and peer. A refusal therefore costs no reading of a large body.
    if (std::optional<http_response> refusal = check_(req)) {
      // A small body the client sends anyway is passed over, so that the
      // connection can go on; otherwise it closes.
      const bool skip = !refusal->close && !expects_continue && length <= 64 * 1024;
      if (!skip) return finish(*refusal);
      while (buf.size() < length) {
        if (wait_readable(c.fd, began + limits_.request_time) != wait_result::ready ||
            !read_some())
          return;
      }
      buf.erase(0, length);
      send_response(c.fd, *refusal, keep_alive);
      if (!keep_alive) return;
      continue;
    }
    // Not sent when the whole body has already arrived, as the client is then not waiting for it.
    if (expects_continue && buf.size() < length &&
        !send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    while (buf.size() < length) {
      // The time still runs from the first byte of the request, so headers and body share one
      // request_time.
      const wait_result w = wait_readable(c.fd, began + limits_.request_time);
      if (w == wait_result::stopping) return;
      if (w == wait_result::timed_out) return finish(plain(408));
      if (!read_some()) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    http_response r = handler_(req);
    // A handler can force the connection closed, but cannot keep it open against the client's
    // wish.
    if (r.close) keep_alive = false;
    if (!keep_alive) return finish(r);
    send_response(c.fd, r, true);
  }
}

}  // namespace cimserver::cimxml
