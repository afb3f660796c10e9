// The one low-level call through which the device library reaches a control
// device, and the back ends behind it.
//
// uvxc_ioctl has ioctl(2) semantics: the request's result, or -1 with errno
// set. Opening, closing and the existence test of a node go through the same
// seam. The back end is a table; the build picks the default once (a CMake
// cache option), and tests install another one (the fake driver) with
// uvxc_set_transport.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct uvxc_transport {
  const char *name;
  // Directory of the control-device nodes.
  const char *(*dev_root)(void);
  // A descriptor, or a negative errno.
  int (*open)(const char *path);
  // The request's result, or a negative errno.
  long (*request)(int fd, unsigned long cmd, void *arg);
  // 0 or a negative errno.
  int (*close)(int fd);
  // 1 when the node exists, 0 otherwise.
  int (*exists)(const char *path);
};

// ioctl(2) on character devices (a real host).
extern const struct uvxc_transport uvxc_transport_os;
// The simulated host's served control devices (sim/client).
extern const struct uvxc_transport uvxc_transport_sim;

const struct uvxc_transport *uvxc_get_transport(void);
// Installs `t` (null: the build's default) and returns the previous one.
const struct uvxc_transport *uvxc_set_transport(const struct uvxc_transport *t);

int uvxc_ioctl(int fd, unsigned long cmd, void *arg);
// A descriptor, or -1 with errno.
int uvxc_sys_open(const char *path);
// 0, or -1 with errno.
int uvxc_sys_close(int fd);
int uvxc_node_exists(const char *path);
const char *uvxc_dev_root(void);

// Writes the root, "/vxc" and the index into buf. A name that does not fit
// is never cut: -1 and the node counts as absent.
int uvxc_node_name(char *buf, size_t len, unsigned index);

#ifdef __cplusplus
}
#endif
