// User-space access to the control devices that the simulated host serves:
// open, ioctl, poll and close. Results follow the driver's convention: a
// non-negative value on success, a negative errno on failure.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// `node` is a path, or a bare name looked up in $VLX_DEV_DIR (default
// "/dev"). Returns a descriptor (>= 0) or a negative errno (-ENOENT when no
// such node is served, -EACCES when the host refuses the caller).
int vmk_client_open(const char *node);
// Sends one request; the driver reads and writes the memory at `arg` as it
// needs (any address and length; a bad address answers -EFAULT). Requests
// and polls of several threads on one descriptor run one after another. A
// connection lost during a request answers -EPIPE, then and for every later
// request and poll on that descriptor.
long vmk_client_ioctl(int fd, unsigned int cmd, void *arg);
// Waits up to timeout_ms (negative: forever) for an event; the event mask,
// or 0 on time-out.
int vmk_client_poll(int fd, int timeout_ms);
int vmk_client_close(int fd);

#ifdef __cplusplus
}
#endif
