// Device server: misc devices as Unix-domain sockets for other processes.
#include "vmk/devsrv.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmk/devproto.h"
#include "vmk/miscdev.h"
#include "vmk/sim.h"
#include "vmk/sockio.h"
#include "vmk/vmkapi.h"

namespace {

using vmk::recv_all;
using vmk::send_all;

struct connection {
  int fd = -1;
  std::string node;
  pid_t peer_pid = 0;
  bool broken = false;
  std::atomic<bool> finished{false};
  std::thread t;
};

thread_local int t_caller_pid = 0;
std::atomic<bool> g_stopping{false};

bool peer_gone(int fd) {
  char b;
  ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Polls in short slices so that a caller who went away, or a server that
// stops, never leaves this thread waiting forever.
int sliced_poll(connection *c, vmk_sim_file *f, int timeout_ms) {
  constexpr int kSliceMs = 50;
  for (int waited = 0;;) {
    int slice = timeout_ms < 0 ? kSliceMs : std::min(kSliceMs, timeout_ms - waited);
    int r = vmk_sim_dev_poll(f, slice);
    if (r != 0) return r;
    waited += slice;
    if (timeout_ms >= 0 && waited >= timeout_ms) return 0;
    if (g_stopping || peer_gone(c->fd)) return -EPIPE;
  }
}

// Bounds (0: none) every send and receive on the connection.
void set_io_timeout(int fd, unsigned ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Copies of a served request go to the calling process, chunk by chunk. A
// caller that does not answer within the host's bound loses the copy and
// its connection, so a request holding a driver lock is not stuck on it.
unsigned long remote_copy(void *ctx, int direction, void *to, const void *from, unsigned long n) {
  auto *c = static_cast<connection *>(ctx);
  unsigned long done = 0;
  if (!c->broken) set_io_timeout(c->fd, vmk_sim_user_copy_timeout_ms());
  while (done < n && !c->broken) {
    uint32_t chunk = uint32_t(std::min<unsigned long>(n - done, VMK_DEVPROTO_CHUNK));
    vmk_devproto_msg m{};
    m.len = chunk;
    vmk_devproto_msg reply{};
    if (direction == VMK_SIM_COPY_FROM_USER) {
      m.type = VMK_DEVPROTO_COPY_IN;
      m.addr = reinterpret_cast<uint64_t>(from) + done;
      if (!send_all(c->fd, &m, sizeof m) || !recv_all(c->fd, &reply, sizeof reply) ||
          reply.type != VMK_DEVPROTO_DATA || reply.len > chunk ||
          !recv_all(c->fd, static_cast<char *>(to) + done, reply.len)) {
        c->broken = true;
        break;
      }
    } else {
      m.type = VMK_DEVPROTO_COPY_OUT;
      m.addr = reinterpret_cast<uint64_t>(to) + done;
      if (!send_all(c->fd, &m, sizeof m) ||
          !send_all(c->fd, static_cast<const char *>(from) + done, chunk) ||
          !recv_all(c->fd, &reply, sizeof reply) || reply.type != VMK_DEVPROTO_DATA ||
          reply.len > chunk) {
        c->broken = true;
        break;
      }
    }
    done += reply.len;
    if (reply.len < chunk) break;  // bad address in the caller
  }
  if (!c->broken) set_io_timeout(c->fd, 0);
  return n - done;
}

void serve(connection *c) {
  vmk_sim_file *f = nullptr;
  int rc = vmk_sim_dev_open(c->node.c_str(), &f);
  vmk_devproto_msg m{};
  m.type = VMK_DEVPROTO_OPENED;
  m.value = rc;
  if (send_all(c->fd, &m, sizeof m) && rc == 0) {
    vmk_sim_user_copy_set_thread_hook(remote_copy, c);
    t_caller_pid = c->peer_pid;
    vmk_devproto_msg req{};
    while (!c->broken && recv_all(c->fd, &req, sizeof req)) {
      vmk_devproto_msg res{};
      res.type = VMK_DEVPROTO_RESULT;
      if (req.type == VMK_DEVPROTO_IOCTL)
        res.value = vmk_sim_dev_ioctl(f, unsigned(req.value), static_cast<unsigned long>(req.addr));
      else if (req.type == VMK_DEVPROTO_POLL)
        res.value = sliced_poll(c, f, int(req.value));
      else
        break;  // protocol violation: drop the connection
      if (c->broken || !send_all(c->fd, &res, sizeof res)) break;
    }
    vmk_sim_user_copy_set_thread_hook(nullptr, nullptr);
    t_caller_pid = 0;
  }
  if (f) vmk_sim_dev_close(f);
  ::shutdown(c->fd, SHUT_RDWR);
  c->finished = true;
}

struct listener {
  std::string name, path;
  // The socket's node as bound: at the stop the path is removed only while
  // it is still this node.
  dev_t node_dev = 0;
  ino_t node_ino = 0;
  int fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread t;
};

struct server {
  std::mutex mu;
  bool running = false;
  std::string dir;
  // The served directory's lock: an flock on the directory itself, kept
  // across a fork (the lock belongs to the open file, which the child
  // shares) and gone when the last process holding the file closes it or
  // ends. Never unlocked explicitly: that would unlock it for a process
  // that shares the file. Taken by vmk_sim_devsrv_hold, or by the start
  // itself (then closed at the stop).
  int lock_fd = -1;
  dev_t lock_dev = 0;
  ino_t lock_ino = 0;
  bool lock_by_start = false;
  std::vector<std::unique_ptr<listener>> listeners;
  std::vector<std::unique_ptr<connection>> conns;
  vmk_sim_dev_watcher watcher{};
  std::vector<std::string> withheld;  // nodes never served
};

server &srv() {
  static server *s = new server;
  return *s;
}

void reap_locked(server &s) {
  for (auto it = s.conns.begin(); it != s.conns.end();) {
    if ((*it)->finished) {
      (*it)->t.join();
      ::close((*it)->fd);
      it = s.conns.erase(it);
    } else {
      ++it;
    }
  }
}

void accept_loop(listener *l) {
  for (;;) {
    pollfd p[2] = {{l->fd, POLLIN, 0}, {l->stop_pipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !vmk_sim_devsrv_peer_allowed(cred.uid, ::geteuid())) {
      vmk_devproto_msg m{};
      m.type = VMK_DEVPROTO_OPENED;
      m.value = -EACCES;
      send_all(fd, &m, sizeof m);
      ::close(fd);
      continue;
    }
    auto &s = srv();
    std::lock_guard<std::mutex> g(s.mu);
    reap_locked(s);
    if (!s.running) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<connection>();
    c->fd = fd;
    c->node = l->name;
    c->peer_pid = cred.pid;
    connection *cp = c.get();
    c->t = std::thread(serve, cp);
    s.conns.push_back(std::move(c));
  }
}

// Creates the node's socket with mode 0600 before it becomes visible: bind
// under a temporary name, restrict, then rename into place.
int listen_on(server &s, const char *name) {
  for (const std::string &w : s.withheld)
    if (w == name) return 0;
  auto l = std::make_unique<listener>();
  l->name = name;
  l->path = s.dir + "/" + name;
  std::string tmp = s.dir + "/." + name + ".tmp" + std::to_string(::getpid());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (tmp.size() >= sizeof a.sun_path || l->path.size() >= sizeof a.sun_path) return -ENAMETOOLONG;
  std::strcpy(a.sun_path, tmp.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ::unlink(tmp.c_str());
  struct stat node {};
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::chmod(tmp.c_str(), 0600) != 0 || ::lstat(tmp.c_str(), &node) != 0 || ::listen(fd, 16) != 0 ||
      ::rename(tmp.c_str(), l->path.c_str()) != 0) {
    int e = -errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::pipe2(l->stop_pipe, O_CLOEXEC) != 0) {
    int e = -errno;
    ::close(fd);
    ::unlink(l->path.c_str());
    return e;
  }
  l->node_dev = node.st_dev;
  l->node_ino = node.st_ino;
  l->fd = fd;
  listener *lp = l.get();
  l->t = std::thread(accept_loop, lp);
  s.listeners.push_back(std::move(l));
  return 0;
}

void stop_listener(std::unique_ptr<listener> &l) {
  char b = 1;
  (void)!::write(l->stop_pipe[1], &b, 1);
  l->t.join();
  ::close(l->fd);
  ::close(l->stop_pipe[0]);
  ::close(l->stop_pipe[1]);
  // Only the node this listener made: a node put in its place since (by a
  // user, or another program) stays.
  struct stat st {};
  if (::lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->node_dev && st.st_ino == l->node_ino)
    ::unlink(l->path.c_str());
}

// A node registered while serving: a socket that cannot be made is told in
// the host's log (the node stays unserved).
void node_added(const char *name, void *) {
  auto &s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.running) return;
  const int rc = listen_on(s, name);
  if (rc != 0)
    vmk_LogNoLevel(VMK_LOG_ERROR, "device server: cannot serve %s in %s: %s\n", name, s.dir.c_str(),
                   std::strerror(-rc));
}

void node_removed(const char *name, void *) {
  auto &s = srv();
  std::unique_ptr<listener> gone;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it)
      if ((*it)->name == name) {
        gone = std::move(*it);
        s.listeners.erase(it);
        break;
      }
    // Open files of a node that went away take no further requests.
    for (auto &c : s.conns)
      if (c->node == name) ::shutdown(c->fd, SHUT_RDWR);
  }
  if (gone) stop_listener(gone);
}

// The nodes present at the start: the first socket that cannot be made is
// the start's result.
void add_existing(const char *name, unsigned, void *arg) {
  int *first = static_cast<int *>(arg);
  auto &s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.running || *first != 0) return;
  *first = listen_on(s, name);
}

bool is_locked_dir(const server &s, const struct stat &st) {
  return s.lock_fd >= 0 && s.lock_dev == st.st_dev && s.lock_ino == st.st_ino;
}

void drop_lock_locked(server &s) {
  if (s.lock_fd >= 0) ::close(s.lock_fd);
  s.lock_fd = -1;
  s.lock_by_start = false;
}

// Opens and locks `dir` (mutex held): 0 when it is locked by this process
// (already, or now), else a negative errno (-EWOULDBLOCK: another process
// holds it), the lock held before kept.
int hold_locked(server &s, const std::string &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = -errno;
    ::close(fd);
    return e;
  }
  if (is_locked_dir(s, st)) {
    ::close(fd);
    return 0;
  }
  if (s.running) {
    ::close(fd);
    return -EBUSY;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = -errno;
    ::close(fd);
    return e;
  }
  drop_lock_locked(s);
  s.lock_fd = fd;
  s.lock_dev = st.st_dev;
  s.lock_ino = st.st_ino;
  return 0;
}

}  // namespace

int vmk_sim_devsrv_hold(const char *dir) {
  auto &s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  return hold_locked(s, vmk_sim_devsrv_dir(dir));
}

void vmk_sim_devsrv_release(void) {
  auto &s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.running)
    s.lock_by_start = true;  // the stop closes it
  else
    drop_lock_locked(s);
}

void vmk_sim_devsrv_describe(int rc, const char *dir, char *buf, size_t len) {
  if (len == 0) return;
  const char *d = vmk_sim_devsrv_dir(dir);
  if (rc == -EWOULDBLOCK)
    std::snprintf(buf, len, "control-device directory %s is in use by another process", d);
  else
    std::snprintf(buf, len, "cannot serve control devices in %s: %s", d, std::strerror(-rc));
}

void vmk_sim_devsrv_withhold(const char *name) {
  auto &s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  if (name && *name) s.withheld.emplace_back(name);
}

const char *vmk_sim_devsrv_dir(const char *dir) {
  if (dir && *dir) return dir;
  const char *e = std::getenv(VMK_DEVPROTO_DIR_ENV);
  return e && *e ? e : VMK_DEVPROTO_DIR_DEFAULT;
}

int vmk_sim_devsrv_start(const char *dir) {
  auto &s = srv();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.running) return -EBUSY;
    s.dir = vmk_sim_devsrv_dir(dir);
    struct stat st {};
    if (::stat(s.dir.c_str(), &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    if (!is_locked_dir(s, st)) {
      const int rc = hold_locked(s, s.dir);
      if (rc != 0) return rc;
      s.lock_by_start = true;
    }
    s.running = true;
    g_stopping = false;
    s.watcher = {node_added, node_removed, nullptr};
  }
  vmk_sim_dev_watch(&s.watcher);
  int first = 0;
  vmk_sim_dev_for_each(add_existing, &first);
  if (first != 0) vmk_sim_devsrv_stop();  // nothing stays behind
  return first;
}

void vmk_sim_devsrv_stop(void) {
  auto &s = srv();
  vmk_sim_dev_watch(nullptr);
  std::vector<std::unique_ptr<listener>> ls;
  std::vector<std::unique_ptr<connection>> cs;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.running) return;
    s.running = false;
    g_stopping = true;
    ls.swap(s.listeners);
  }
  for (auto &l : ls) stop_listener(l);
  {
    std::lock_guard<std::mutex> g(s.mu);
    cs.swap(s.conns);
  }
  for (auto &c : cs) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->t.join();
    ::close(c->fd);
  }
  std::lock_guard<std::mutex> g(s.mu);
  if (s.lock_by_start) drop_lock_locked(s);
}

int vmk_sim_devsrv_peer_allowed(uid_t peer_uid, uid_t host_uid) {
  return peer_uid == 0 || peer_uid == host_uid;
}

int vmk_sim_devsrv_caller_pid(void) { return t_caller_pid ? t_caller_pid : int(::getpid()); }
void vmk_sim_devsrv_pose_caller_pid(int pid) { t_caller_pid = pid; }

unsigned vmk_sim_devsrv_connections(void) {
  auto &s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  reap_locked(s);
  return unsigned(s.conns.size());
}
