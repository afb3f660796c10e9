// nbdkit-vlx-plugin.so: the simulated host with its cards and the driver
// module inside the nbdkit process, every exposed SCSI disk an export.
//
//   nbdkit -U SOCKET nbdkit-vlx-plugin.so [cards=N] [media=DIR]
//          [clock=real|fast=F] [format=blank|never] [param=NAME=VALUE ...]
//          [powercut_flush=0|1] [dev-dir=DIR] [log=FILE]
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "host_devices.h"
#include "vlx_nbd_bridge.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

vlx_nbd::Config g_cfg;

// No exception may cross into nbdkit: each entry catches and reports, and
// gives FAIL.
template <typename R, typename F>
R guarded(R fail, F f) {
  try {
    return f();
  } catch (const std::exception &e) {
    nbdkit_error("%s", e.what());
  } catch (...) {
    nbdkit_error("unexpected failure");
  }
  nbdkit_set_error(EIO);
  return fail;
}

int with_errno(int e) {
  if (e == 0) return 0;
  nbdkit_set_error(e);
  return -1;
}

void vlx_load() {
  vlx_nbd::set_sinks([](const std::string &m) { nbdkit_error("%s", m.c_str()); },
                     [](const std::string &m) { nbdkit_debug("%s", m.c_str()); });
}

// The module's unload detaches every device and saves its metadata, so a
// clean exit leaves media that attach again.
void vlx_unload() {
  try {
    vlx_nbd::stop();
  } catch (...) {
  }
}

int vlx_config(const char *key, const char *value) {
  return guarded(-1, [&] {
    std::string why;
    if (vlx_nbd::config_key(&g_cfg, key, value, &why) != 0) {
      nbdkit_error("%s", why.c_str());
      return -1;
    }
    return 0;
  });
}

int vlx_config_complete() {
  return guarded(-1, [&] {
    std::string why;
    if (vlx_nbd::config_complete(&g_cfg, &why) != 0) {
      nbdkit_error("%s", why.c_str());
      return -1;
    }
    return 0;
  });
}

// Before nbdkit forks (for --run, or to become a daemon), while its errors
// still reach the caller and its exit status is still the command's: the
// media files are locked and the whole start runs once and stops again, so
// every start-up failure ends nbdkit here.
int vlx_get_ready() {
  return guarded(-1, [] {
    std::string why;
    if (vlx_nbd::prepare(g_cfg, &why) == 0) return 0;
    if (!why.empty()) nbdkit_error("%s", why.c_str());
    return -1;
  });
}

// Threads started before the fork would be lost in the child: the host
// serving the exports starts after it, on the same locked media files.
int vlx_after_fork() {
  return guarded(-1, [] {
    if (vlx_nbd::start(g_cfg) != 0) return -1;
    // The start's one line; the driver's own lines are in its log.
    std::string names;
    for (const std::string &n : vlx_nbd::exports()) names += " " + n;
    std::fprintf(stderr, "vlx-nbd: serving%s; the driver log is %s\n", names.empty() ? " no export" : names.c_str(),
                 g_cfg.log.c_str());
    return 0;
  });
}

int vlx_list_exports(int, int, struct nbdkit_exports *exports) {
  return guarded(-1, [&] {
    for (const std::string &n : vlx_nbd::exports())
      if (nbdkit_add_export(exports, n.c_str(), nullptr) != 0) return -1;
    return 0;
  });
}

const char *vlx_default_export(int, int) {
  const std::vector<std::string> names = vlx_nbd::exports();
  return names.empty() ? nullptr : nbdkit_strdup_intern(names.front().c_str());
}

// One client's connection: its disk, and its number in this process.
struct Conn {
  vlx_nbd::Disk *disk;
  unsigned id;
  std::string export_name;
};

std::atomic<unsigned> g_next_conn{1};

vlx_nbd::Disk *disk_of(void *h) { return static_cast<Conn *>(h)->disk; }

// The card models' count at each connection's open and close, printed
// whatever the debug setting: scripts/bench-nbd takes the card share of the
// workload's connections alone, leaving out the start and a fill before.
void log_card_count(const char *what, const Conn &c) {
  std::fprintf(stderr, "vlx-nbd: connection %u %s, export %s, card models at %llu us\n", c.id, what,
               c.export_name.c_str(), vlx_host_cards_cpu_ns() / 1000);
}

void *vlx_open(int) {
  return guarded<void *>(nullptr, []() -> void * {
    vlx_nbd::Disk *d = vlx_nbd::open(nbdkit_export_name());
    if (d == nullptr) {
      const int e = errno;
      if (e == ENOENT) nbdkit_error("no export named '%s'", nbdkit_export_name());
      nbdkit_set_error(e);
      return nullptr;
    }
    Conn *c = new Conn{d, g_next_conn.fetch_add(1), nbdkit_export_name()};
    log_card_count("open", *c);
    return c;
  });
}

void vlx_close(void *h) {
  Conn *c = static_cast<Conn *>(h);
  log_card_count("close", *c);
  vlx_nbd::close(c->disk);
  delete c;
}

const vlx_nbd::Info &info_of(void *h) { return vlx_nbd::info(disk_of(h)); }

int64_t vlx_get_size(void *h) { return int64_t(info_of(h).blocks * info_of(h).block_size); }

int vlx_block_size(void *h, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum) {
  *minimum = info_of(h).block_size;
  *preferred = 4096;
  *maximum = 32u << 20;
  return 0;
}

int vlx_can_write(void *h) { return info_of(h).write_protected ? 0 : 1; }
int vlx_can_flush(void *) { return 1; }
int vlx_can_trim(void *h) { return info_of(h).thin ? 1 : 0; }
int vlx_can_extents(void *) { return 1; }
int vlx_can_multi_conn(void *) { return 1; }
// With no volatile cache every acknowledged write is durable: FUA costs
// nothing. With one, nbdkit emulates FUA by a flush after the write.
int vlx_can_fua(void *h) { return info_of(h).write_cache ? NBDKIT_FUA_EMULATE : NBDKIT_FUA_NATIVE; }
int vlx_is_rotational(void *) { return 0; }

int vlx_pread(void *h, void *buf, uint32_t count, uint64_t offset, uint32_t) {
  return guarded(-1, [&] { return with_errno(vlx_nbd::pread(disk_of(h), buf, count, offset)); });
}

int vlx_pwrite(void *h, const void *buf, uint32_t count, uint64_t offset, uint32_t) {
  return guarded(-1, [&] { return with_errno(vlx_nbd::pwrite(disk_of(h), buf, count, offset)); });
}

int vlx_trim(void *h, uint32_t count, uint64_t offset, uint32_t) {
  return guarded(-1, [&] { return with_errno(vlx_nbd::trim(disk_of(h), count, offset)); });
}

int vlx_flush(void *h, uint32_t) {
  return guarded(-1, [&] { return with_errno(vlx_nbd::flush(disk_of(h))); });
}

int vlx_extents(void *h, uint32_t count, uint64_t offset, uint32_t, struct nbdkit_extents *out) {
  return guarded(-1, [&] {
    std::vector<vlx_nbd::Extent> runs;
    if (int e = vlx_nbd::extents(disk_of(h), count, offset, &runs)) return with_errno(e);
    for (const vlx_nbd::Extent &x : runs)
      if (nbdkit_add_extent(out, x.offset, x.length, x.hole ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0) != 0)
        return -1;
    return 0;
  });
}

struct nbdkit_plugin make_plugin() {
  struct nbdkit_plugin p {};
  p.name = "vlx";
  p.longname = "the simulated host's SCSI disks";
  p.description = "Exports every exposed data device of simulated cards driven by the driver module.";
  p.load = vlx_load;
  p.unload = vlx_unload;
  p.config = vlx_config;
  p.config_complete = vlx_config_complete;
  p.config_help =
      "cards=N                  simulated cards (default 1)\n"
      "media=DIR                card i's NAND in DIR/card<i>.nand (default temporary)\n"
      "clock=real|fast=F        the simulated host's clock\n"
      "format=blank|never       format never-formatted cards (default blank)\n"
      "dev-dir=DIR              serve the control devices in DIR\n"
      "log=FILE                 the driver's log (default vlx-nbd.log beside the media)\n"
      "param=NAME=VALUE         a module parameter (repeatable)\n"
      "powercut_flush=0|1       cards with the power-cut flush (default 1)";
  p.get_ready = vlx_get_ready;
  p.after_fork = vlx_after_fork;
  p.list_exports = vlx_list_exports;
  p.default_export = vlx_default_export;
  p.open = vlx_open;
  p.close = vlx_close;
  p.get_size = vlx_get_size;
  p.block_size = vlx_block_size;
  p.can_write = vlx_can_write;
  p.can_flush = vlx_can_flush;
  p.can_trim = vlx_can_trim;
  p.can_extents = vlx_can_extents;
  p.can_multi_conn = vlx_can_multi_conn;
  p.can_fua = vlx_can_fua;
  p.is_rotational = vlx_is_rotational;
  p.pread = vlx_pread;
  p.pwrite = vlx_pwrite;
  p.trim = vlx_trim;
  p.flush = vlx_flush;
  p.extents = vlx_extents;
  p.errno_is_preserved = 0;
  return p;
}

struct nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
