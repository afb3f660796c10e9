// Whole-buffer send and receive on a stream socket, retrying on EINTR.
// Shared by the device server and its client.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace vmk {

// Sends all n bytes (without SIGPIPE); false if the peer went away.
inline bool send_all(int fd, const void *p, size_t n) {
  auto *b = static_cast<const char *>(p);
  while (n) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

// Receives exactly n bytes; false on end of stream or error.
inline bool recv_all(int fd, void *p, size_t n) {
  auto *b = static_cast<char *>(p);
  while (n) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace vmk
