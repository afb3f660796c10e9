// Control-device access: node names, opening with the version handshake,
// the re-handshake after an unknown request, probing and the node scan, and
// the process services (semaphores, UUIDs, process id, error texts).
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vlx/uvxc.h"

namespace {

void report(int *err, int value) {
  if (err) *err = value;
}

// Process-wide cursor of the node scan (single-threaded enumeration).
unsigned g_scan_next = 256;

}  // namespace

extern "C" {

int uvxc_check_version(int fd, int *err, vortel_driver_info_arg *info) {
  vortel_api_version_arg api{};
  errno = 0;
  if (uvxc_ioctl(fd, VORTEL_IOCTL_GET_API_VERSION, &api) < 0) {
    report(err, errno);
    return 0;
  }
  if (api.major != UVXC_API_MAJOR || api.minor != UVXC_API_MINOR) {
    errno = UVXC_EAPIVERSION;
    report(err, UVXC_EAPIVERSION);
    return 0;
  }
  report(err, 0);
  vortel_driver_info_arg own;
  vortel_driver_info_arg *rec = info ? info : &own;
  // A driver that answers with fewer bytes must not leave us reading old
  // memory as its version.
  std::memset(rec, 0, sizeof *rec);
  errno = 0;
  int r = uvxc_ioctl(fd, VORTEL_IOCTL_GET_DRIVER_INFO, rec);
  report(err, errno);
  if (r < 0) return 0;
  return rec->major == UVXC_DRIVER_MAJOR && rec->minor == UVXC_DRIVER_MINOR &&
         rec->micro == UVXC_DRIVER_MICRO;
}

int uvxc_request_done(int fd, int result) {
  if (result < 0 && errno == ENOTTY) {
    int why = 0;
    // A failed request must never read as success: ENOTTY stands unless the
    // driver no longer passes for a reason of its own.
    errno = uvxc_check_version(fd, &why, nullptr) || why == 0 ? ENOTTY : why;
  }
  return result;
}

uvxc_device *uvxc_open(const char *path, int *err) {
  int fd = uvxc_sys_open(path);
  if (fd < 0) {
    report(err, errno);
    return nullptr;
  }
  auto *dev = new (std::nothrow) uvxc_device{0, fd};
  if (!dev) {
    uvxc_sys_close(fd);
    errno = ENOMEM;
    report(err, ENOMEM);
    return nullptr;
  }
  int why = 0;
  if (!uvxc_check_version(fd, &why, nullptr)) {
    delete dev;
    uvxc_sys_close(fd);
    errno = why;
    report(err, why);
    return nullptr;
  }
  report(err, 0);
  return dev;
}

uvxc_device *uvxc_open_by_index(int index, int *err) {
  char name[UVXC_NODE_NAME_BYTES];
  if (index < 0 || uvxc_node_name(name, sizeof name, unsigned(index)) != 0) {
    errno = ENOENT;
    report(err, ENOENT);
    return nullptr;
  }
  return uvxc_open(name, err);
}

uvxc_device *uvxc_open_by_index_errno(int index) {
  int err = 0;
  uvxc_device *dev = uvxc_open_by_index(index, &err);
  errno = err;
  return dev;
}

int uvxc_close(uvxc_device *dev, int *err) {
  if (!dev) {
    report(err, EINVAL);
    return -1;
  }
  if (dev->users > 0) {
    report(err, EBUSY);
    return -1;
  }
  if (uvxc_sys_close(dev->fd) != 0) {
    report(err, errno);
    return -1;
  }
  delete dev;
  report(err, 0);
  return 0;
}

int uvxc_close_errno(uvxc_device *dev) {
  int err = 0;
  int r = uvxc_close(dev, &err);
  if (r != 0) errno = err;
  return r;
}

int uvxc_probe_driver(void) {
  for (int i = 0; i <= UVXC_PROBE_LAST; ++i) {
    if (uvxc_device *dev = uvxc_open_by_index_errno(i)) {
      uvxc_close_errno(dev);
      return 1;
    }
  }
  return 0;
}

int uvxc_is_control_device(const char *path, int type) {
  int fd = uvxc_sys_open(path);
  if (fd < 0) return 2;
  int answer = 2;
  if (type != 2 && type != 3) {
    errno = EINVAL;
  } else {
    vortel_identify_arg id{};
    errno = 0;
    if (uvxc_ioctl(fd, VORTEL_IOCTL_IDENTIFY, &id) == 0) answer = id.object_type == type ? 0 : 1;
  }
  int saved = errno;
  uvxc_sys_close(fd);
  errno = saved;
  return answer;
}

int uvxc_next_node(char name[UVXC_SCAN_NAME_BYTES]) {
  while (g_scan_next <= UVXC_SCAN_LAST) {
    char candidate[UVXC_SCAN_NAME_BYTES];
    unsigned index = g_scan_next++;
    if (uvxc_node_name(candidate, sizeof candidate, index) == 0 && uvxc_node_exists(candidate)) {
      std::memcpy(name, candidate, sizeof candidate);
      return 0;
    }
  }
  return -1;
}

int uvxc_first_node(char name[UVXC_SCAN_NAME_BYTES]) {
  g_scan_next = 0;
  return uvxc_next_node(name);
}

int mzl_sem_create(sem_t **sem, unsigned value) {
  auto *s = static_cast<sem_t *>(std::malloc(sizeof(sem_t)));
  if (!s) {
    errno = ENOMEM;
    return ENOMEM;
  }
  if (sem_init(s, 0, value) != 0) {
    int e = errno;
    std::free(s);
    return e;
  }
  *sem = s;
  return 0;
}

int mzl_sem_wait(sem_t **sem) { return sem_wait(*sem); }
int mzl_sem_post(sem_t **sem) { return sem_post(*sem); }

void mzl_sem_destroy(sem_t **sem) {
  if (!sem || !*sem) return;
  sem_destroy(*sem);
  std::free(*sem);
  *sem = nullptr;
}

int mzl_uuid_parse(const char *text, unsigned char uu[16]) { return uuid_parse(text, uu); }
void mzl_uuid_unparse(const unsigned char uu[16], char text[37]) { uuid_unparse(uu, text); }
void mzl_uuid_generate(unsigned char uu[16]) { uuid_generate(uu); }
void mzl_uuid_copy(unsigned char dst[16], const unsigned char src[16]) { uuid_copy(dst, src); }
int mzl_getpid(void) { return int(getpid()); }
int mzl_errno(void) { return errno; }
const char *mzl_strerror(int err) { return std::strerror(err); }

}  // extern "C"
