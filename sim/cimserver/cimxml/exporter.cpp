/*
 * Sends indications as CIM-XML requests over HTTP, away from the caller's thread. submit puts a
 * copy in the queue of its destination and starts that queue's thread on first use; run takes
 * items one at a time, builds the body once and hands it to send_once until a try succeeds or the
 * tries run out. One mutex guards the queues, counters and stop flag, and one condition variable
 * announces every change of them to senders and to wait_idle. The mutex is released while a
 * request is built or sent, so a slow listener holds up neither submit nor the other senders.
 */
#include "cimxml/exporter.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "cimxml/response_writer.h"

namespace cimserver::cimxml {

// Builds the XML by plain concatenation, so only the message id is escaped here and the instance
// is left to write_instance. A null description is passed on as it is; run does so when no
// describe function is set.
std::string export_request_body(const instance& indication, const class_info* description,
                                std::string_view message_id) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"";
  append_escaped(out, message_id);
  out += "\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\">"
         "<EXPPARAMVALUE NAME=\"NewIndication\">";
  write_instance(out, indication, description);
  out += "</EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";
  return out;
}

bool split_http_url(const std::string& url, std::string& host, std::uint16_t& port,
                    std::string& path) {
  if (url.size() < 7 || !equal_ignore_case(std::string_view(url).substr(0, 7), "http://"))
    return false;
  std::string_view rest = std::string_view(url).substr(7);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading slash, and a query stays part of it.
  path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view p;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      p = after.substr(1);
    }
  } else {
    // With no colon the position is npos, so the substr below takes the whole authority as host
    // and p stays empty, which means port 80. "host:" with nothing after the colon gives 80 too.
    const std::size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) p = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  port = 80;
  if (!p.empty()) {
    // At most five digits reach stoul, so it cannot throw for a bad or overlong number; 65536 to
    // 99999 pass this test and fail the range test below.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const unsigned long n = std::stoul(std::string(p));
    if (n == 0 || n > 65535) return false;
    port = static_cast<std::uint16_t>(n);
  }
  return true;
}

// The items are touched only with the exporter's mutex_ held. The url is set before the thread
// starts and not written afterwards, which lets run read it without the lock.
struct exporter::queue {
  std::string destination;
  std::string url;
  struct item {
    std::string subscription;
    instance indication;
  };
  std::deque<item> items;
  std::thread thread;
};

exporter::exporter(options opts) : opts_(std::move(opts)) {
  // Zero tries would skip the sending loop and drop everything unsent. A zero limit would make
  // submit call pop_front on an empty deque.
  if (opts_.tries == 0) opts_.tries = 1;
  if (opts_.queue_limit == 0) opts_.queue_limit = 1;
}

exporter::~exporter() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex so that a sender cannot test the flag, miss the notification and then
    // sleep for good.
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined without the mutex, which each sender needs in order to leave its wait. The map can be
  // walked unlocked because submit adds no queue once stopping_ is set.
  for (auto& [k, q] : queues_)
    if (q->thread.joinable()) q->thread.join();
}

void exporter::submit(const delivery& d) {
  std::string warning;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return;
    auto& q = queues_[d.destination];
    if (!q) {
      q = std::make_unique<queue>();
      q->destination = d.destination;
      q->url = d.url;
      // The thread keeps this raw pointer. It stays valid because the map holds the queue by
      // unique_ptr and entries go only with the exporter, after the join. The new thread first
      // waits for mutex_, so it sees the queue filled in.
      queue* raw = q.get();
      q->thread = std::thread([this, raw] { run(*raw); });
    }
    // With a limit of 1000 and 1000 items waiting, the oldest goes and the new one takes the last
    // place, so the size stays 1000. An indication being sent has already left the queue and does
    // not count.
    if (q->items.size() >= opts_.queue_limit) {
      q->items.pop_front();
      ++dropped_;
      warning = "the queue of " + q->url + " is full (" + std::to_string(opts_.queue_limit) +
                " indications): its oldest indication is dropped";
    }
    q->items.push_back({d.subscription, d.indication});
    // All senders and wait_idle share one condition variable, so waking a single waiter could pick
    // a thread whose queue is empty.
    changed_.notify_all();
  }
  // Called after the lock is released, so that the callback may take its time or call the exporter
  // again. It can run on submitting and sending threads at once and must cope with that.
  if (!warning.empty() && opts_.warn) opts_.warn(warning);
}

// An indication that run has already taken out is not reached and goes through its tries. The
// notification matters to wait_idle, since a queue may have just become empty.
void exporter::forget(const std::string& subscription) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [k, q] : queues_)
    for (auto it = q->items.begin(); it != q->items.end();)
      it = it->subscription == subscription ? q->items.erase(it) : it + 1;
  changed_.notify_all();
}

bool exporter::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] {
    if (busy_) return false;
    for (const auto& [k, q] : queues_)
      if (!q->items.empty()) return false;
    return true;
  });
}

std::size_t exporter::delivered() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return delivered_;
}

std::size_t exporter::dropped() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

// The loop of one sending thread. It holds the lock except while it builds, sends or warns, and
// ends at stop even when items are still queued.
void exporter::run(queue& q) {
  std::unique_lock<std::mutex> hold(mutex_);
  while (true) {
    changed_.wait(hold, [&] { return stopping_ || !q.items.empty(); });
    if (stopping_) return;
    // Moved out before the lock is released, because submit may drop the front item and forget may
    // erase it meanwhile. Raising busy_ under the same lock keeps wait_idle from seeing an empty
    // queue while this item is still on its way.
    queue::item it = std::move(q.items.front());
    q.items.pop_front();
    ++busy_;
    // Numbers are shared by all destinations. The body is built once, so every retry of an
    // indication carries the same message id.
    const std::string id = std::to_string(next_id_++);
    hold.unlock();
    const class_info* c = opts_.describe ? opts_.describe(it.indication) : nullptr;
    const std::string body = export_request_body(it.indication, c, id);
    bool sent = false, ending = false;
    std::string why;
    auto pause = opts_.backoff;
    for (std::size_t attempt = 1; attempt <= opts_.tries && !sent; ++attempt) {
      sent = send_once(q.url, body, why);
      // The last failure leaves here without a pause or a "try" line; the warning after the loop
      // reports it. With 3 tries and a backoff of 1000 ms the pauses are 1000 and 2000 ms.
      if (sent || attempt == opts_.tries) break;
      if (opts_.warn)
        opts_.warn("exporting an indication to " + q.url + " failed (try " +
                   std::to_string(attempt) + " of " + std::to_string(opts_.tries) + "): " + why);
      hold.lock();
      // The predicate looks only at stopping_, so notifications from submit do not cut the pause
      // short, while the destructor does.
      ending = changed_.wait_for(hold, pause, [&] { return stopping_; });
      hold.unlock();
      if (ending) break;
      pause *= 2;
    }
    if (!sent && opts_.warn)
      opts_.warn(ending ? "an indication for " + q.url + " is dropped: the server ends"
                        : "an indication for " + q.url + " is dropped after " +
                              std::to_string(opts_.tries) + " tries: " + why);
    hold.lock();
    --busy_;
    if (sent)
      ++delivered_;
    else
      ++dropped_;
    changed_.notify_all();
  }
}

namespace {

using clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting without end.
int remaining_ms(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Closes the descriptor on every return path of send_once once an address has connected.
struct socket_holder {
  int fd = -1;
  ~socket_holder() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// One try on a fresh connection. True needs a 200 status, an export response in the content and no
// CIM error; otherwise why holds the reason that run puts in its warnings.
bool exporter::send_once(const std::string& url, const std::string& body, std::string& why) {
  std::string host, path;
  std::uint16_t port = 0;
  if (!split_http_url(url, host, port, path)) {
    why = "not an http:// URL";
    return false;
  }
  // One deadline is shared by connecting, sending and receiving, so these waits do not each get
  // the full time-out.
  const auto deadline = clock::now() + opts_.timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0 || !found) {
    why = std::string("cannot resolve ") + host + ": " + gai_strerror(gai);
    return false;
  }
  socket_holder s;
  why = "no address of " + host + " answers";
  for (addrinfo* a = found; a && s.fd < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, remaining_ms(deadline)) == 1) {
        // A socket also turns writable when its connect has failed, so the outcome is read from
        // SO_ERROR. It is copied to errno for the message below.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      s.fd = fd;
    } else {
      why = std::string("cannot connect: ") + std::strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (s.fd < 0) return false;
  // Puts back the brackets that split_http_url took off an IPv6 address, as the port follows after
  // a colon.
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + shown_host + ":" +
                        std::to_string(port) +
                        "\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
                        "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\n"
                        "Connection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the listener into an error return instead of a
    // SIGPIPE, which by default ends the process.
    const ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{s.fd, POLLOUT, 0};
      if (poll(&p, 1, remaining_ms(deadline)) == 1) continue;
      why = "no answer within " + std::to_string(opts_.timeout.count()) + " ms";
      return false;
    }
    why = std::string("the request was not sent: ") + std::strerror(errno);
    return false;
  }
  std::string answer;
  std::size_t header_end = std::string::npos, content_length = std::string::npos;
  while (true) {
    // With a Content-Length the answer is complete at header_end plus that length; without one,
    // reading goes on until the listener closes, which "Connection: close" asks for.
    if (header_end != std::string::npos && content_length != std::string::npos &&
        answer.size() >= header_end + content_length)
      break;
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) != 1) {
      why = "no answer within " + std::to_string(opts_.timeout.count()) + " ms";
      return false;
    }
    char chunk[4096];
    const ssize_t n = recv(s.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    if (answer.size() > (std::size_t(1) << 20)) {
      why = "the answer is too long";
      return false;
    }
    if (header_end == std::string::npos) {
      // The whole answer is searched after each read, since the blank line may be split between
      // two chunks.
      const std::size_t at = answer.find("\r\n\r\n");
      if (at == std::string::npos) continue;
      header_end = at + 4;
      std::string head = answer.substr(0, at);
      // Header names are case-insensitive, so a lowered copy is searched; the answer itself stays
      // as received. The searched text is 17 characters long, which is the offset to the value.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos)
        content_length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) {
    why = "the listener gave no HTTP answer";
    return false;
  }
  // In "HTTP/1.1 200 OK" the status starts at offset 9 and ends at 12, hence the minimum length
  // above.
  const int status = std::atoi(answer.c_str() + 9);
  if (status != 200) {
    why = "the listener answered HTTP " + std::to_string(status);
    return false;
  }
  const std::string content = header_end == std::string::npos ? "" : answer.substr(header_end);
  // A 200 status can still carry a CIM failure, so the content is searched as text for an error
  // element.
  if (content.find("<ERROR") != std::string::npos) {
    why = "the listener answered a CIM error";
    return false;
  }
  if (content.find("SIMPLEEXPRSP") == std::string::npos) {
    why = "the listener's answer is not an export response";
    return false;
  }
  return true;
}

}  // namespace cimserver::cimxml
