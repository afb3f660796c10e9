// A small scripted HTTP/1.1 server on 127.0.0.1 for the client tests: it binds
// an ephemeral port, answers every request through a handler, records what it
// received and stops by itself when destroyed. With an SSL_CTX it speaks TLS.
// Armed with drop_second_request_once(), it also plays a server that closes a
// kept connection just as the client sends its next request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlx_test {

inline std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

struct recorded_request {
    int connection = 0;  // 1 for the first connection the server accepted
    std::string method;
    std::string target;
    std::vector<std::string> header_lines;  // in order, without line ends
    std::string body;
    bool dropped = false;  // its connection was closed on it, unanswered

    // Index of the first header line with that name (any case), or -1.
    int header_index(const std::string& name) const {
        const std::string want = lower(name) + ":";
        for (std::size_t i = 0; i < header_lines.size(); ++i) {
            if (lower(header_lines[i]).rfind(want, 0) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    bool has_header(const std::string& name) const { return header_index(name) >= 0; }
    std::string header(const std::string& name) const {
        const int i = header_index(name);
        if (i < 0) {
            return {};
        }
        const std::string& line = header_lines[static_cast<std::size_t>(i)];
        std::size_t start = line.find(':') + 1;
        while (start < line.size() && line[start] == ' ') {
            ++start;
        }
        return line.substr(start);
    }
};

struct scripted_reply {
    std::string bytes;   // written exactly as given
    bool stall = false;  // then send nothing more until the client gives up
    bool close = false;  // close the connection after the reply
};

// A complete response with a Content-Length.
inline std::string reply_text(int status, const std::string& body,
                              const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

using request_handler = std::function<scripted_reply(const recorded_request&)>;

class loopback_server {
public:
    explicit loopback_server(request_handler handler, SSL_CTX* tls = nullptr)
        : loopback_server(std::move(handler), tls, "127.0.0.1", 0) {}

    // On a loopback address of its own and, when not 0, a given port (a test
    // that needs several hosts on one port binds 127.0.0.2, 127.0.0.3, ...).
    // listening() is false when the address or port cannot be bound.
    loopback_server(request_handler handler, SSL_CTX* tls, const std::string& address, int port)
        : handler_(std::move(handler)), tls_(tls) {
        ::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    ~loopback_server() { stop(); }

    void stop() {
        stop_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::list<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) {
            t.join();
        }
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
    }

    int port() const { return port_; }
    bool listening() const { return port_ != 0; }

    std::vector<recorded_request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

    // The next request that arrives on a connection which already served one is
    // recorded and its connection closed without an answer: after its body, or
    // at once when the client waits to be invited to send the body. (Reading
    // what the client sends keeps the close a clean one: unread data would make
    // it a reset.)
    void drop_second_request_once() { drop_armed_ = true; }
    int handshakes_failed() const { return handshakes_failed_.load(); }

private:
    struct channel {
        int fd = -1;
        SSL* ssl = nullptr;
    };

    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            timeval tv{0, 50 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const int id = ++connections_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    // Bytes read into `in`; false when the peer closed, failed or we stop.
    bool read_more(channel& ch, std::string& in) {
        char buf[16384];
        for (;;) {
            if (stop_) {
                return false;
            }
            if (ch.ssl != nullptr) {
                const int n = SSL_read(ch.ssl, buf, sizeof buf);
                if (n > 0) {
                    in.append(buf, static_cast<std::size_t>(n));
                    return true;
                }
                const int err = SSL_get_error(ch.ssl, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    continue;
                }
                return false;
            }
            const ssize_t n = ::recv(ch.fd, buf, sizeof buf, 0);
            if (n > 0) {
                in.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            return false;
        }
    }

    bool write_all(channel& ch, const std::string& out) {
        std::size_t done = 0;
        while (done < out.size() && !stop_) {
            if (ch.ssl != nullptr) {
                const int n = SSL_write(ch.ssl, out.data() + done,
                                        static_cast<int>(std::min<std::size_t>(out.size() - done,
                                                                               1 << 20)));
                if (n <= 0) {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            } else {
                const ssize_t n = ::send(ch.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
        }
        return done == out.size();
    }

    // Reads exactly n bytes of body from in/channel.
    bool take(channel& ch, std::string& in, std::size_t n, std::string& out) {
        while (in.size() < n) {
            if (!read_more(ch, in)) {
                return false;
            }
        }
        out.append(in, 0, n);
        in.erase(0, n);
        return true;
    }

    bool take_line(channel& ch, std::string& in, std::string& line) {
        std::size_t pos;
        while ((pos = in.find("\r\n")) == std::string::npos) {
            if (in.size() > (1 << 16) || !read_more(ch, in)) {
                return false;
            }
        }
        line = in.substr(0, pos);
        in.erase(0, pos + 2);
        return true;
    }

    void serve(int fd, int id) {
        channel ch{fd, nullptr};
        if (tls_ != nullptr) {
            ch.ssl = SSL_new(tls_);
            SSL_set_fd(ch.ssl, fd);
            int rc;
            while ((rc = SSL_accept(ch.ssl)) != 1) {
                const int err = SSL_get_error(ch.ssl, rc);
                if (stop_ || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
                    ++handshakes_failed_;
                    ERR_clear_error();
                    SSL_free(ch.ssl);
                    ::close(fd);
                    return;
                }
            }
        }
        std::string in;
        // A connection serves a bounded number of requests.
        for (int served = 0; served < 1000 && !stop_; ++served) {
            recorded_request req;
            req.connection = id;
            std::string line;
            if (!take_line(ch, in, line)) {
                break;
            }
            const std::size_t sp1 = line.find(' ');
            const std::size_t sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) {
                break;
            }
            req.method = line.substr(0, sp1);
            req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            bool ok = true;
            while ((ok = take_line(ch, in, line)) && !line.empty()) {
                req.header_lines.push_back(line);
            }
            if (!ok) {
                break;
            }
            const bool drop = served > 0 && drop_armed_.exchange(false);
            const bool expects = lower(req.header("Expect")) == "100-continue";
            if (expects && !drop) {
                write_all(ch, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (drop && expects) {
                // No body comes without the invitation.
            } else if (lower(req.header("Transfer-Encoding")) == "chunked") {
                for (;;) {
                    if (!take_line(ch, in, line)) {
                        ok = false;
                        break;
                    }
                    const std::size_t size = std::stoul(line, nullptr, 16);
                    if (size == 0) {
                        ok = take_line(ch, in, line);
                        break;
                    }
                    std::string crlf;
                    if (!take(ch, in, size, req.body) || !take(ch, in, 2, crlf)) {
                        ok = false;
                        break;
                    }
                }
            } else if (req.has_header("Content-Length")) {
                ok = take(ch, in, std::stoul(req.header("Content-Length")), req.body);
            }
            if (!ok) {
                break;
            }
            req.dropped = drop;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            if (drop) {
                break;
            }
            const scripted_reply reply = handler_(req);
            if (!write_all(ch, reply.bytes)) {
                break;
            }
            if (reply.stall) {
                std::string ignored;
                while (read_more(ch, ignored)) {
                    ignored.clear();
                }
                break;
            }
            if (reply.close || lower(req.header("Connection")) == "close") {
                break;
            }
        }
        if (ch.ssl != nullptr) {
            SSL_shutdown(ch.ssl);
            SSL_free(ch.ssl);
        }
        ::close(fd);
    }

    request_handler handler_;
    SSL_CTX* tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_armed_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_failed_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::list<std::thread> workers_;
    std::vector<recorded_request> requests_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vlx_test
