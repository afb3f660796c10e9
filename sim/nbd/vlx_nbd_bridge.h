// The NBD export's bridge: the simulated host with its cards and the driver
// module inside the serving process, and every exposed SCSI disk of the
// simulated mid-layer as an export. It is an initiator on the mid-layer
// only: it formats and attaches through the control requests, as a user
// process would, and moves data with READ(16), WRITE(16), UNMAP and the
// rest. The nbdkit entry table (nbdkit_vlx_plugin.cpp) is a thin layer over
// these calls; tests call them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlx_nbd {

struct Config {
  int cards = 1;
  std::string media;  // empty: temporary media files removed at stop()
  int clock_mode = 0;  // VMK_SIM_CLOCK_REAL
  double clock_speed = 1.0;
  bool format_blank = true;  // a card without a format is formatted
  bool powercut_flush = true;
  // The media mapped with every page resident before the first request (a
  // server's start pays the card's size in page-cache pages once).
  bool prefault_media = true;
  std::vector<std::string> params;  // module parameters, name=value
  std::string dev_dir;  // non-empty: the control devices are served there
  // The driver's log, appended to; config_complete makes it vlx-nbd.log
  // beside the media, or a file of this process in $TMPDIR without them.
  std::string log;
};

// Error and debug lines of the bridge (nbdkit_error / nbdkit_debug in the
// plugin; stderr unless set).
void set_sinks(std::function<void(const std::string &)> error, std::function<void(const std::string &)> debug);

// One key of the command line: 0, or -1 with the reason.
int config_key(Config *cfg, const std::string &key, const std::string &value, std::string *why);
// After the last key: every value checked, enable_unmap=1 and
// auto_attach=0 added unless given. 0, or -1 with the reason.
int config_complete(Config *cfg, std::string *why);

// Before the server forks: checks every module parameter, locks the
// control-device directory (dev_dir: it exists, nodes can be made in it
// and no other process serves it), opens and locks every media file (the
// locks kept until stop(), across the fork), then runs the whole start and
// stops it again, every host thread joined, so that whatever would fail
// the start fails here. 0, or -1 with the reason in *why (empty when the
// start's own error lines gave it); the directory and the media files are
// then released.
int prepare(const Config &cfg, std::string *why);
// Starts the host, plugs the cards (on the files prepare() holds, when it
// ran), loads the module and attaches every card exposed. A card is
// formatted first (format=blank) only when it reads as never formatted
// (no stored format) and its attach was refused; any other failed attach
// fails the start and writes nothing to the card. With dev_dir, the host's
// control devices are then served there (under the directory's lock, taken
// here unless prepare() holds it). 0, or -1 after an error line
// (what came up is then stopped again).
int start(const Config &cfg);
// Stops serving the control devices, unloads the module (every device
// detached, its metadata saved), stops the host and releases the media
// files; logs the card models' CPU time. 0, or -1 when the unload failed or
// the host flagged a driver fault since start (a line for each flag).
// Harmless when nothing was started.
int stop();

// The exports, one per exposed disk ("vlxnbm<N>"), lowest number first.
std::vector<std::string> exports();

struct Disk;
// An export by name (empty: the default, the lowest), opened for one
// client; null with errno ENOENT for an unknown name, or ENXIO after an
// error line naming the module while its module is detached. While any
// client has it open, the disk holds its data device (a detach is refused
// as busy); the last close lets it go, and stop() drops what was left
// open. The first client's open finds the module's disk again, so a
// module detached and attached again (formatted anew or not) is served
// under the same name, its figures (info) probed again.
Disk *open(const std::string &name);
void close(Disk *d);

struct Info {
  uint64_t blocks = 0;
  uint32_t block_size = 0;
  bool thin = false;             // READ CAPACITY(16) LBPME: trims served
  bool write_protected = false;  // MODE SENSE(6) WP
  bool write_cache = false;      // caching page WCE
  uint32_t max_blocks = 0;       // blocks per READ or WRITE
};
const Info &info(const Disk *d);

// Data transfers: 0 or a positive errno (EINVAL for a request not aligned
// to the block size or beyond the end, EIO, EROFS), with an error line.
int pread(Disk *d, void *buf, uint32_t count, uint64_t offset);
int pwrite(Disk *d, const void *buf, uint32_t count, uint64_t offset);
int trim(Disk *d, uint32_t count, uint64_t offset);
// SYNCHRONIZE CACHE(10) when the disk has a volatile write cache, else
// nothing (every acknowledged write already survives a power loss).
int flush(Disk *d);

struct Extent {
  uint64_t offset = 0, length = 0;
  bool hole = false;  // unmapped: a hole that reads zeros
};
// The runs from GET LBA STATUS that cover [offset, offset + count), at
// least one; 0 or a positive errno.
int extents(Disk *d, uint32_t count, uint64_t offset, std::vector<Extent> *out);

}  // namespace vlx_nbd
