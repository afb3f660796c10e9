// Client of the device server (protocol in vmk/devproto.h).
#include "vmk_client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmk/devproto.h"
#include "vmk/sockio.h"

namespace {

using vmk::recv_all;
using vmk::send_all;

// Our own memory is read and written through a pipe with raw system calls:
// the kernel checks the address, so a bad one gives EFAULT instead of a
// crash (and no sanitizer interceptor touches it).
struct safe_mem {
  int p[2] = {-1, -1};
  safe_mem() {
    if (::pipe2(p, O_CLOEXEC) != 0) p[0] = p[1] = -1;
  }
  ~safe_mem() {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
  }
  void drain() {
    char b[4096];
    int fl = ::fcntl(p[0], F_GETFL);
    ::fcntl(p[0], F_SETFL, fl | O_NONBLOCK);
    while (::syscall(SYS_read, p[0], b, sizeof b) > 0) {
    }
    ::fcntl(p[0], F_SETFL, fl);
  }
  // Copies up to n bytes from addr into out; returns bytes read.
  size_t read(uint64_t addr, char *out, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t piece = std::min<size_t>(n - done, 4096);
      long w = ::syscall(SYS_write, p[1], reinterpret_cast<const void *>(addr + done), piece);
      if (w <= 0) break;
      long r = ::syscall(SYS_read, p[0], out + done, size_t(w));
      if (r != w) {
        drain();
        break;
      }
      done += size_t(w);
      if (size_t(w) < piece) break;
    }
    return done;
  }
  // Copies n bytes of data to addr; returns bytes written.
  size_t write(uint64_t addr, const char *data, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t piece = std::min<size_t>(n - done, 4096);
      long w = ::syscall(SYS_write, p[1], data + done, piece);
      if (w <= 0) break;
      long r = ::syscall(SYS_read, p[0], reinterpret_cast<void *>(addr + done), size_t(w));
      if (r != w) {
        drain();
        if (r > 0) done += size_t(r);
        break;
      }
      done += size_t(w);
    }
    return done;
  }
};

// Serves the server's copy requests until the result arrives.
long run_request(int fd, const vmk_devproto_msg &req) {
  safe_mem mem;
  if (mem.p[0] < 0) return -EMFILE;
  if (!send_all(fd, &req, sizeof req)) return -EPIPE;
  std::vector<char> buf;
  for (;;) {
    vmk_devproto_msg m{};
    if (!recv_all(fd, &m, sizeof m)) return -EPIPE;
    if (m.type == VMK_DEVPROTO_RESULT) return long(m.value);
    if (m.len > VMK_DEVPROTO_CHUNK) return -EPROTO;
    buf.resize(m.len);
    vmk_devproto_msg reply{};
    reply.type = VMK_DEVPROTO_DATA;
    if (m.type == VMK_DEVPROTO_COPY_IN) {
      reply.len = uint32_t(mem.read(m.addr, buf.data(), m.len));
      if (!send_all(fd, &reply, sizeof reply) || !send_all(fd, buf.data(), reply.len))
        return -EPIPE;
    } else if (m.type == VMK_DEVPROTO_COPY_OUT) {
      if (!recv_all(fd, buf.data(), m.len)) return -EPIPE;
      reply.len = uint32_t(mem.write(m.addr, buf.data(), m.len));
      if (!send_all(fd, &reply, sizeof reply)) return -EPIPE;
    } else {
      return -EPROTO;
    }
  }
}

// One connection carries one request at a time: the messages of two
// requests (or polls) from different threads would interleave on the
// stream. Once a request broke off midway the stream is out of step, so the
// connection answers nothing more until it is closed.
struct connection {
  std::mutex busy;
  bool broken = false;
};

std::mutex g_conns_lock;
std::unordered_map<int, std::shared_ptr<connection>> g_conns;

std::shared_ptr<connection> connection_of(int fd) {
  std::lock_guard<std::mutex> g(g_conns_lock);
  auto &c = g_conns[fd];
  if (!c) c = std::make_shared<connection>();
  return c;
}

long serialized_request(int fd, const vmk_devproto_msg &req) {
  std::shared_ptr<connection> c = connection_of(fd);
  std::lock_guard<std::mutex> g(c->busy);
  if (c->broken) return -EPIPE;
  long r = run_request(fd, req);
  if (r == -EPIPE || r == -EPROTO) c->broken = true;
  return r;
}

}  // namespace

extern "C" int vmk_client_open(const char *node) {
  if (!node || !*node) return -EINVAL;
  std::string path = node;
  if (path.find('/') == std::string::npos) {
    const char *dir = std::getenv(VMK_DEVPROTO_DIR_ENV);
    path = std::string(dir && *dir ? dir : VMK_DEVPROTO_DIR_DEFAULT) + "/" + node;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -ENAMETOOLONG;
  std::strcpy(a.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int e = errno == ECONNREFUSED ? -ENOENT : -errno;
    ::close(fd);
    return e;
  }
  vmk_devproto_msg m{};
  if (!recv_all(fd, &m, sizeof m) || m.type != VMK_DEVPROTO_OPENED) {
    ::close(fd);
    return -EACCES;
  }
  if (m.value != 0) {
    ::close(fd);
    return int(m.value);
  }
  std::lock_guard<std::mutex> g(g_conns_lock);
  g_conns[fd] = std::make_shared<connection>();
  return fd;
}

extern "C" long vmk_client_ioctl(int fd, unsigned int cmd, void *arg) {
  vmk_devproto_msg req{};
  req.type = VMK_DEVPROTO_IOCTL;
  req.value = cmd;
  req.addr = reinterpret_cast<uint64_t>(arg);
  return serialized_request(fd, req);
}

extern "C" int vmk_client_poll(int fd, int timeout_ms) {
  vmk_devproto_msg req{};
  req.type = VMK_DEVPROTO_POLL;
  req.value = timeout_ms;
  return int(serialized_request(fd, req));
}

extern "C" int vmk_client_close(int fd) {
  {
    std::lock_guard<std::mutex> g(g_conns_lock);
    g_conns.erase(fd);
  }
  return ::close(fd) == 0 ? 0 : -errno;
}
