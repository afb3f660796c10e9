// The host's device server: every registered misc device is served to other
// processes as a Unix-domain socket <dir>/<name> (mode 0600), one connection
// per open file (vmk/devproto.h). Only root or the host's own user may
// connect. Each connection has its own thread, so a request that blocks
// never holds up another connection; the driver's user copies of a request
// travel back to the calling process while the request runs.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The directory to serve in: `dir` when non-null, else $VLX_DEV_DIR, else
// "/dev".
const char *vmk_sim_devsrv_dir(const char *dir);
// A directory of control devices is served by one process at a time: the
// process that serves it holds the directory's lock (an flock on the
// directory itself), as a media file is locked by the process that drives
// it. vmk_sim_devsrv_hold opens `dir` (resolved as above) and locks it
// before a start: 0 when this process holds it (already, or now), else a
// negative errno: -EWOULDBLOCK when another process holds it, the open's
// error (-ENOENT, -ENOTDIR, ...), -EBUSY while serving another directory.
// The lock is kept across a fork (a child that serves after the fork
// serves under it) and until vmk_sim_devsrv_release (or the stop after
// it), or the end of every process that shares it.
int vmk_sim_devsrv_hold(const char *dir);
void vmk_sim_devsrv_release(void);
// The one line for a hold or start that failed with `rc` in `dir`:
// "control-device directory DIR is in use by another process", or "cannot
// serve control devices in DIR: REASON".
void vmk_sim_devsrv_describe(int rc, const char *dir, char *buf, size_t len);
// Starts serving (nodes registered now and later), holding the directory's
// lock (taken here unless held; one taken here goes at the stop). 0, or a
// negative errno: the directory is missing (-ENOENT) or no directory
// (-ENOTDIR), another process holds it (-EWOULDBLOCK), or the socket of a
// node registered now cannot be made (the first such error; the server is
// then stopped again, leaving no socket). A node registered later whose
// socket fails gets a line in the host's log.
int vmk_sim_devsrv_start(const char *dir);
// Stops: no new connections; open connections are closed after their
// current request; the sockets this server made are removed (a node put
// in the place of one since is left).
void vmk_sim_devsrv_stop(void);
// Never serves the node `name` (call before the start): a host that passes
// only some of a card's controllers on to other processes.
void vmk_sim_devsrv_withhold(const char *name);
// Whether a peer with this user id may connect to a host run by host_uid.
int vmk_sim_devsrv_peer_allowed(uid_t peer_uid, uid_t host_uid);
// The process id of the caller whose request the current thread runs (the
// host's own pid outside served requests).
int vmk_sim_devsrv_caller_pid(void);
// Tests: the calling thread's requests report `pid` as their caller (0 ends
// the pose).
void vmk_sim_devsrv_pose_caller_pid(int pid);
// Open connections.
unsigned vmk_sim_devsrv_connections(void);
