#include "vlx/uvxc_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vmk_client/client.h"

namespace {

const char *os_root() { return "/dev"; }

int os_open(const char *path) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return -ENODEV;
  }
  return fd;
}

long os_request(int fd, unsigned long cmd, void *arg) {
  int r = ::ioctl(fd, cmd, arg);
  return r < 0 ? -errno : r;
}

int os_close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

int stat_exists(const char *path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The host's rule for where its nodes live.
const char *sim_root() {
  const char *dir = std::getenv("VLX_DEV_DIR");
  return dir && *dir ? dir : "/dev";
}

int sim_open(const char *path) { return vmk_client_open(path); }

long sim_request(int fd, unsigned long cmd, void *arg) {
  long r = vmk_client_ioctl(fd, static_cast<unsigned int>(cmd), arg);
  // The stream to the host broke (or went out of step) during the request.
  if (r == -EPIPE || r == -EPROTO) return -EIO;
  return r;
}

int sim_close(int fd) { return vmk_client_close(fd); }

#ifndef VLX_UVXC_DEFAULT_TRANSPORT
#error "VLX_UVXC_DEFAULT_TRANSPORT must name the default back end"
#endif

std::atomic<const uvxc_transport *> g_transport{&VLX_UVXC_DEFAULT_TRANSPORT};

}  // namespace

extern "C" {

const uvxc_transport uvxc_transport_os = {"os", os_root, os_open, os_request, os_close, stat_exists};
const uvxc_transport uvxc_transport_sim = {"sim", sim_root, sim_open, sim_request, sim_close,
                                           stat_exists};

const uvxc_transport *uvxc_get_transport(void) { return g_transport.load(); }

const uvxc_transport *uvxc_set_transport(const uvxc_transport *t) {
  return g_transport.exchange(t ? t : &VLX_UVXC_DEFAULT_TRANSPORT);
}

int uvxc_ioctl(int fd, unsigned long cmd, void *arg) {
  long r = g_transport.load()->request(fd, cmd, arg);
  if (r < 0) {
    errno = int(-r);
    return -1;
  }
  return int(r);
}

int uvxc_sys_open(const char *path) {
  int r = g_transport.load()->open(path);
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

int uvxc_sys_close(int fd) {
  int r = g_transport.load()->close(fd);
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return 0;
}

int uvxc_node_exists(const char *path) { return g_transport.load()->exists(path); }

const char *uvxc_dev_root(void) { return g_transport.load()->dev_root(); }

int uvxc_node_name(char *buf, size_t len, unsigned index) {
  int n = std::snprintf(buf, len, "%s/vxc%u", uvxc_dev_root(), index);
  if (n < 0 || size_t(n) >= len) {
    if (len) buf[0] = 0;
    return -1;
  }
  return 0;
}

}  // extern "C"
