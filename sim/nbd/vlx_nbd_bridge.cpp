// The NBD export's bridge over the simulated host: start and stop, the
// control requests that format and attach, and each export's commands on
// the simulated mid-layer.
#include "vlx_nbd_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_devices.h"
#include "host_run.h"
#include "vmk/devsrv.h"
#include "vmk/mem.h"
#include "vmk/miscdev.h"
#include "vmk/scsi.h"
#include "vmk/sim.h"
#include "vortel_ioctl.h"

namespace vlx_nbd {

namespace {

// The ATTACH request's flags word: the device is exposed as a disk.
constexpr int32_t kAttachExposed = 1;
// Format defaults: 512-byte sectors, persistent trim, a brief erase-block
// index, a quick format of the card's default capacity.
constexpr uint32_t kSectorSize = 512;
// ABORTED COMMAND is sent again this many times.
constexpr int kAbortedRetries = 3;

std::function<void(const std::string &)> g_error = [](const std::string &m) { std::fprintf(stderr, "%s\n", m.c_str()); };
std::function<void(const std::string &)> g_debug = [](const std::string &) {};

void error_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void error_line(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_error(buf);
}
void debug_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_line(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_debug(buf);
}

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}
uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// Host memory for a command's data: machine pages the driver can map for
// the card, at one contiguous address. Released buffers are kept for the
// next command of the same size (pages are a shared resource of the host:
// taking them for every request would cost more than the request). Each
// disk keeps its own, under a lock of its own: the exports' clients do not
// wait on each other's.
struct Pages {
  std::vector<vmk_MPN> mpns;
  uint8_t *va = nullptr;
};
// A disk's kept buffers go back to the host with the disk (before the
// host stops).
struct Spares {
  Spares() = default;
  Spares(const Spares &) = delete;
  Spares &operator=(const Spares &) = delete;
  ~Spares();
  std::mutex mu;
  std::vector<Pages> kept;  // any size
};
constexpr size_t kSpareMax = 64;

bool pages_take(Spares &s, size_t n, Pages *out) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    for (size_t i = 0; i < s.kept.size(); i++)
      if (s.kept[i].mpns.size() == n) {
        *out = std::move(s.kept[i]);
        s.kept[i] = std::move(s.kept.back());
        s.kept.pop_back();
        return true;
      }
  }
  Pages p;
  std::vector<vmk_MpnRange> ranges;
  for (size_t i = 0; i < n; i++) {
    vmk_MPN m = VMK_INVALID_MPN;
    if (vmk_PageAlloc(vmk_MemPoolGetRoot(), VMK_PAGE_CAN_WAIT, &m) != VMK_OK) break;
    p.mpns.push_back(m);
    ranges.push_back({m, 1});
  }
  void *va = nullptr;
  if (p.mpns.size() != n || vmk_Map(ranges.data(), vmk_uint32(ranges.size()), &va) != VMK_OK) {
    for (vmk_MPN m : p.mpns) vmk_PageFree(vmk_MemPoolGetRoot(), m);
    return false;
  }
  p.va = static_cast<uint8_t *>(va);
  *out = std::move(p);
  return true;
}

// Back to the disk's kept buffers (keep, while there is room), else to
// the host.
void pages_release(Spares *s, Pages &&p) {
  if (p.va == nullptr) return;
  if (s != nullptr) {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->kept.size() < kSpareMax) {
      s->kept.push_back(std::move(p));
      return;
    }
  }
  vmk_Unmap(p.va);
  for (vmk_MPN m : p.mpns) vmk_PageFree(vmk_MemPoolGetRoot(), m);
}

Spares::~Spares() {
  for (Pages &p : kept) pages_release(nullptr, std::move(p));
}

struct HostBuf {
  HostBuf(Spares &s, size_t n) : len(n), spares(&s) {
    if (n != 0 && pages_take(s, (n + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE, &pages)) p = pages.va;
  }
  ~HostBuf() { pages_release(spares, std::move(pages)); }
  HostBuf(const HostBuf &) = delete;
  HostBuf &operator=(const HostBuf &) = delete;
  size_t len;
  uint8_t *p = nullptr;
  Spares *spares;
  Pages pages;
};

}  // namespace

struct Disk {
  std::string name;
  // The mid-layer's host of the disk, held (vmk_sim_scsi_host_hold) for as
  // long as the disk uses it: a detach removes and puts the host, and a
  // held one stays readable (with no device) until it is released. Looked
  // up again by the target at an open with no client, as an attach makes a
  // new host for the same target. Null while the module is detached.
  Scsi_Host *host = nullptr;
  unsigned target = 0;  // also the number of the module's control device
  bool probed = false;  // info describes the held host's disk
  Info info;
  // Open connections, and the mid-layer open they share: while a client
  // has the disk open, its data device is held and a detach refused.
  int users = 0;
  scsi_device *held = nullptr;
  Spares spares;  // the disk's kept command buffers
};

namespace {

std::mutex g_mu;  // start and stop
bool g_started = false;
// The driver's log of the running start (Config::log), and its path for
// the lines that point the user to it.
FILE *g_log = nullptr;
std::string g_log_path;
std::vector<Disk *> g_disks;
// 0, or -1 after a line for every driver fault the host flagged since the
// start (the card models', DMA outside the live mappings), whatever the
// data looked like.
int report_flags() {
  int rc = 0;
  for (const std::string &fault : vlx_host_run_faults()) {
    error_line("%s", fault.c_str());
    rc = -1;
  }
  return rc;
}

// A sent command's outcome.
struct Outcome {
  int result = -1;
  int resid = 0;
  uint8_t sense[18] = {};
  int key() const { return sense[2] & 0x0F; }
  int asc() const { return sense[12] << 8 | sense[13]; }
};

// Starts one command (null when the disk has gone).
vmk_sim_scsi_cmd *send(const Disk *d, const uint8_t *cdb, unsigned len, HostBuf *buf, int dir) {
  if (buf != nullptr && buf->p == nullptr) {
    error_line("%s: no host memory for a command of %zu bytes", d->name.c_str(), buf->len);
    return nullptr;
  }
  return vmk_sim_scsi_start(d->host, 0, d->target, 0, cdb, len, buf != nullptr ? buf->p : nullptr,
                            buf != nullptr ? unsigned(buf->len) : 0, buf != nullptr ? dir : DMA_NONE, 0);
}
Outcome collect(vmk_sim_scsi_cmd *c) {
  Outcome o;
  vmk_sim_scsi_wait(c, -1);
  scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
  o.result = sc->result;
  o.resid = sc->resid;
  std::memcpy(o.sense, sc->sense_buffer, sizeof o.sense);
  vmk_sim_scsi_free(c);
  return o;
}

// 0, or the errno a failed command stands for (after its error line).
int errno_of(const Disk *d, const char *what, const Outcome &o) {
  if (o.result == 0) return 0;
  if ((o.result & 0xFF) == 2) {
    error_line("%s: %s: CHECK CONDITION, sense key 0x%X, code 0x%04X", d->name.c_str(), what, o.key(), o.asc());
    switch (o.key()) {
      case 0x5:
        return EINVAL;
      case 0x7:
        return EROFS;
      default:
        return EIO;
    }
  }
  error_line("%s: %s: result 0x%08X", d->name.c_str(), what, unsigned(o.result));
  return EIO;
}

// Sends and waits, sending an aborted command again; the outcome.
Outcome run(const Disk *d, const uint8_t *cdb, unsigned len, HostBuf *buf, int dir) {
  Outcome o;
  for (int attempt = 0; attempt <= kAbortedRetries; attempt++) {
    vmk_sim_scsi_cmd *c = send(d, cdb, len, buf, dir);
    if (c == nullptr) {
      o.result = DID_NO_CONNECT << 16;
      return o;
    }
    o = collect(c);
    if (!((o.result & 0xFF) == 2 && o.key() == 0xB)) break;
  }
  return o;
}

bool probe(Disk *d) {
  // READ CAPACITY(16): size, block length, logical block provisioning.
  uint8_t rc16[16] = {0x9E, 0x10};
  put_be(rc16 + 10, 32, 4);
  HostBuf cap(d->spares, 32);
  Outcome o = run(d, rc16, 16, &cap, DMA_FROM_DEVICE);
  if (errno_of(d, "READ CAPACITY(16)", o) != 0) return false;
  d->info.blocks = get_be(cap.p, 8) + 1;
  d->info.block_size = uint32_t(get_be(cap.p + 8, 4));
  d->info.thin = (cap.p[14] & 0x80) != 0;
  // MODE SENSE(6) of the caching page: write protection and WCE.
  uint8_t ms6[6] = {0x1A, 0, 0x08, 0, 255, 0};
  HostBuf mode(d->spares, 255);
  o = run(d, ms6, 6, &mode, DMA_FROM_DEVICE);
  if (errno_of(d, "MODE SENSE(6)", o) != 0) return false;
  d->info.write_protected = (mode.p[2] & 0x80) != 0;
  const uint8_t *page = mode.p + 4 + mode.p[3];
  d->info.write_cache = (page[0] & 0x3F) == 0x08 && (page[2] & 0x04) != 0;
  // The block limits page's largest transfer, within the host's.
  d->info.max_blocks = d->host->max_sectors != 0 ? d->host->max_sectors : 256;
  uint8_t inq[6] = {0x12, 0x01, 0xB0, 0, 64, 0};
  HostBuf vpd(d->spares, 64);
  o = run(d, inq, 6, &vpd, DMA_FROM_DEVICE);
  if (o.result == 0) {
    const uint32_t mtl = uint32_t(get_be(vpd.p + 8, 4));
    if (mtl != 0 && mtl < d->info.max_blocks) d->info.max_blocks = mtl;
  }
  if (d->info.block_size < 512 || d->info.blocks == 0) {
    error_line("%s: unusable capacity (%llu blocks of %u bytes)", d->name.c_str(),
               (unsigned long long)d->info.blocks, d->info.block_size);
    return false;
  }
  return true;
}

// The control device of card i, opened in this process.
struct Control {
  explicit Control(int i) {
    const std::string name = "vxc" + std::to_string(i);
    if (vmk_sim_dev_open(name.c_str(), &f) != 0) f = nullptr;
  }
  ~Control() {
    if (f != nullptr) vmk_sim_dev_close(f);
  }
  long ioctl(unsigned cmd, void *arg) { return vmk_sim_dev_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg)); }
  vmk_sim_file *f = nullptr;
};

// CAN_DETACH once no attach is running (bounded): 0 attached, else the
// negative errno (-EINVAL: detached).
long settled(Control &c) {
  long rc = -EBUSY;
  for (int k = 0; k < 30000 && rc == -EBUSY; k++) {
    int32_t idle = 0;  // the request's word: 1 when no I/O is outstanding
    rc = c.ioctl(VORTEL_IOCTL_CAN_DETACH, &idle);
    if (rc == -EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return rc;
}

// 0, -EBUSY when the channel is taken (to be tried again), -1 after an
// error line.
int format(int i, Control &c) {
  vortel_format_check_arg check{};
  long rc = c.ioctl(VORTEL_IOCTL_FORMAT_CHECK, &check);
  if (rc != 0) {
    error_line("vxc%d: format check failed (%ld)", i, rc);
    return -1;
  }
  vortel_format_arg rec{};
  rec.sector_size = kSectorSize;
  rec.sector_count = check.default_capacity / kSectorSize;
  std::random_device rd;
  for (uint8_t &b : rec.uuid) b = uint8_t(rd());
  rec.quick = 1;
  rec.eb_index = 2;
  rec.persistent_trim = 1;
  rc = c.ioctl(VORTEL_IOCTL_FORMAT, &rec);
  if (rc == -EBUSY) return -EBUSY;
  if (rc != 0) {
    error_line("vxc%d: format failed (%ld)", i, rc);
    return -1;
  }
  // The format is the channel's client while it runs: the data-device
  // figures answer once it has ended.
  vortel_data_device_info_arg info{};
  for (int k = 0; k < 60000 && c.ioctl(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, &info) != 0; k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (settled(c) != -EINVAL) {
    error_line("vxc%d: the format did not end", i);
    return -1;
  }
  debug_line("vxc%d: formatted, %llu sectors of %u bytes", i, (unsigned long long)rec.sector_count, kSectorSize);
  return 0;
}

void drop_disks() {
  for (Disk *d : g_disks) {
    vmk_sim_scsi_close(d->held);
    vmk_sim_scsi_host_release(d->host);
    delete d;
  }
  g_disks.clear();
}

bool g_serving = false;  // the control devices in Config::dev_dir

int stop_locked() {
  if (g_serving) {
    vmk_sim_devsrv_stop();
    g_serving = false;
  }
  if (!g_started) return 0;
  drop_disks();
  const unsigned long long card_ns = vlx_host_cards_cpu_ns();
  int rc = vlx_host_run_stop();
  g_started = false;
  if (g_log != nullptr) {
    // Each start's end in its log, as on standard error.
    std::fprintf(g_log, "vlx-nbd: card models' CPU time %llu us\n", card_ns / 1000);
    std::fclose(g_log);
    g_log = nullptr;
  }
  if (report_flags() != 0) rc = -1;
  debug_line("card models' CPU time: %llu us", card_ns / 1000);
  // Printed for scripts/bench-nbd, whatever the debug setting.
  std::fprintf(stderr, "vlx-nbd: card models' CPU time %llu us\n", card_ns / 1000);
  return rc == 0 ? 0 : -1;
}

}  // namespace

void set_sinks(std::function<void(const std::string &)> error, std::function<void(const std::string &)> debug) {
  g_error = std::move(error);
  g_debug = std::move(debug);
}

int config_key(Config *cfg, const std::string &key, const std::string &value, std::string *why) {
  if (key == "cards") {
    char *end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 1 || n > 16) {
      *why = "cards: a count from 1 to 16, not '" + value + "'";
      return -1;
    }
    cfg->cards = int(n);
  } else if (key == "media") {
    if (value.empty()) {
      *why = "media: a directory";
      return -1;
    }
    cfg->media = value;
  } else if (key == "log") {
    if (value.empty()) {
      *why = "log: a file";
      return -1;
    }
    cfg->log = value;
  } else if (key == "dev-dir") {
    if (value.empty()) {
      *why = "dev-dir: a directory";
      return -1;
    }
    cfg->dev_dir = value;
  } else if (key == "clock") {
    if (value == "real") {
      cfg->clock_mode = VMK_SIM_CLOCK_REAL;
      cfg->clock_speed = 1.0;
    } else if (value.rfind("fast=", 0) == 0) {
      char *end = nullptr;
      const double f = std::strtod(value.c_str() + 5, &end);
      if (*end != '\0' || !(f > 0)) {
        *why = "clock: bad speed '" + value.substr(5) + "'";
        return -1;
      }
      cfg->clock_mode = VMK_SIM_CLOCK_FAST;
      cfg->clock_speed = f;
    } else {
      *why = "clock: real or fast=F, not '" + value + "'";
      return -1;
    }
  } else if (key == "format") {
    if (value != "blank" && value != "never") {
      *why = "format: blank or never, not '" + value + "'";
      return -1;
    }
    cfg->format_blank = value == "blank";
  } else if (key == "powercut_flush") {
    if (value != "0" && value != "1") {
      *why = "powercut_flush: 0 or 1, not '" + value + "'";
      return -1;
    }
    cfg->powercut_flush = value == "1";
  } else if (key == "param") {
    const size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "param: NAME=VALUE, not '" + value + "'";
      return -1;
    }
    cfg->params.push_back(value);
  } else {
    *why = "unknown key '" + key + "'";
    return -1;
  }
  return 0;
}

int config_complete(Config *cfg, std::string *why) {
  bool unmap_given = false, auto_given = false;
  for (const std::string &p : cfg->params) {
    unmap_given |= p.rfind("enable_unmap=", 0) == 0;
    auto_given |= p.rfind("auto_attach=", 0) == 0;
  }
  if (!unmap_given) cfg->params.push_back("enable_unmap=1");
  // The plugin's own ATTACH is the one attach of a start.
  if (!auto_given) cfg->params.push_back("auto_attach=0");
  if (!cfg->media.empty()) {
    FILE *probe_file = std::fopen((cfg->media + "/.").c_str(), "r");
    if (probe_file == nullptr) {
      *why = "media: " + cfg->media + ": " + std::strerror(errno);
      return -1;
    }
    std::fclose(probe_file);
  }
  if (cfg->log.empty()) {
    if (!cfg->media.empty()) {
      cfg->log = cfg->media + "/vlx-nbd.log";
    } else {
      const char *tmp = std::getenv("TMPDIR");
      cfg->log = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlx-nbd-" + std::to_string(getpid()) + ".log";
    }
  }
  return 0;
}

namespace {

// A card's stored format as GET_FORMAT_PARAMS gives it and its channel's
// state: it reads as never formatted when it stores no format at all and
// its channel has not failed.
bool never_formatted(Control &c) {
  vortel_format_params_arg fp{};
  if (c.ioctl(VORTEL_IOCTL_GET_FORMAT_PARAMS, &fp) != 0) return false;
  if (fp.format_version != 0 || fp.sector_count != 0) return false;
  vortel_channel_state_arg cs{};
  if (c.ioctl(VORTEL_IOCTL_GET_CHANNEL_STATE, &cs) != 0) return false;
  return cs.state != 10;  // 10: the channel failed
}

bool auto_attach_on(const Config &cfg) {
  bool on = true;  // the module's default
  for (const std::string &p : cfg.params)
    if (p.rfind("auto_attach=", 0) == 0) on = std::strtol(p.c_str() + 12, nullptr, 0) != 0;
  return on;
}

// The module's automatic attach of a card (when it is on) has ended: CAN_DETACH
// no longer answers busy and the data-device figures stand still.
void wait_for_auto_attach(Control &c) {
  vortel_data_device_info_arg last{};
  for (int k = 0; k < 6000; k++) {
    settled(c);
    vortel_data_device_info_arg now{};
    (void)c.ioctl(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, &now);
    if (k > 0 && std::memcmp(&now, &last, sizeof now) == 0 && settled(c) != -EBUSY) return;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ATTACH, sent again while the channel is busy (a format ending, for up to
// two minutes); the result.
long attach(Control &c) {
  long st = -EBUSY;
  for (int attempt = 0; attempt < 6000; attempt++) {
    st = settled(c);
    if (st != -EINVAL) return st;  // attached already (0), or still busy
    int32_t flags = kAttachExposed;
    st = c.ioctl(VORTEL_IOCTL_ATTACH, &flags);
    if (st != -EBUSY) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return st;
}

// Attaches card i, formatting it first only when it reads as never
// formatted and its ATTACH was refused (format=blank). 0, or -1 after an
// error line; nothing is written to a card whose attach failed otherwise.
int attach_card(const Config &cfg, int i, Control &c) {
  if (auto_attach_on(cfg)) wait_for_auto_attach(c);
  long st = attach(c);
  if (st == -EINVAL && cfg.format_blank && never_formatted(c)) {
    int f = -EBUSY;
    for (int attempt = 0; attempt < 6000 && f == -EBUSY; attempt++) {
      f = format(i, c);
      if (f == -EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (f != 0) return -1;
    st = attach(c);
  }
  if (st != 0) {
    const int e = st < 0 ? int(-st) : EIO;
    // A card that stores a format holds data: it is left as it is. One
    // that stores none was not formatted (format=never).
    const char *left = never_formatted(c) ? "the card was not formatted"
                                          : "the card holds data that could not be attached and was left as it is";
    const std::string where = g_log_path.empty() ? "see the kernel log above" : "see the driver log in " + g_log_path;
    error_line("vxc%d: attach failed: %s (%d); %s; %s", i, std::strerror(e), -e, left, where.c_str());
    return -1;
  }
  return 0;
}

int start_locked(const Config &cfg) {
  if (g_started) return 0;
  vlx_host_run_config rc;
  rc.clock_mode = cfg.clock_mode;
  rc.clock_speed = cfg.clock_speed;
  rc.cards = cfg.cards;
  rc.media_dir = cfg.media.empty() ? nullptr : cfg.media.c_str();
  for (const std::string &p : cfg.params) rc.params.push_back(p.c_str());
  rc.count_card_cpu = true;
  rc.powercut_flush = cfg.powercut_flush;
  rc.prefault_media = cfg.prefault_media;
  // The driver's log goes to its file; standard error keeps the lines of
  // this bridge.
  if (!cfg.log.empty()) {
    g_log = std::fopen(cfg.log.c_str(), "a");
    if (g_log == nullptr) {
      error_line("log: cannot open the driver log %s: %s", cfg.log.c_str(), std::strerror(errno));
      return -1;
    }
    setvbuf(g_log, nullptr, _IOLBF, 0);
    rc.log_sink = g_log;
    g_log_path = cfg.log;
  } else {
    g_log_path.clear();
  }
  g_started = true;
  if (vlx_host_run_start(rc) != 0) {
    error_line("the simulated host did not come up");
    stop_locked();
    return -1;
  }
  // A card fresh from the model has no erase-block map on its media; the
  // factory would have written one. Written here, it is loaded (and attach
  // allowed) from the next load of the module on. Only a card that reads as
  // never formatted gets one: on any other the map on the media (retired
  // blocks among it) is the card's own, whether or not it loaded.
  if (cfg.format_blank) {
    bool written = false;
    for (int i = 0; i < cfg.cards; i++) {
      Control c(i);
      vortel_ebmap_status_arg st{};
      if (c.f != nullptr && c.ioctl(VORTEL_IOCTL_GET_EBMAP_STATUS, &st) == 0 && st.loaded == 0 &&
          never_formatted(c)) {
        if (c.ioctl(VORTEL_IOCTL_EBMAP_WRITE, nullptr) != 0) {
          error_line("vxc%d: writing the erase-block map failed", i);
          stop_locked();
          return -1;
        }
        written = true;
      }
    }
    if (written && vlx_host_run_reload() != 0) {
      error_line("reloading the module failed");
      stop_locked();
      return -1;
    }
  }
  for (int i = 0; i < cfg.cards; i++) {
    Control c(i);
    if (c.f == nullptr) {
      error_line("vxc%d: no control device", i);
      stop_locked();
      return -1;
    }
    if (attach_card(cfg, i, c) != 0) {
      stop_locked();
      return -1;
    }
  }
  // Every exposed disk: one target per card, LUN 0, on the card's host.
  for (unsigned t = 0; t < 256 && int(g_disks.size()) < cfg.cards; t++) {
    Scsi_Host *h = vmk_sim_scsi_host_hold(t);
    if (h == nullptr) continue;
    if (vmk_sim_scsi_queue_depth(h, 0, t, 0) < 0) {
      vmk_sim_scsi_host_release(h);
      continue;
    }
    auto *d = new Disk;
    d->name = "vlxnbm" + std::to_string(t);
    d->host = h;
    d->target = t;
    if (!probe(d)) {
      vmk_sim_scsi_host_release(h);
      delete d;
      continue;
    }
    d->probed = true;
    debug_line("%s: %llu blocks of %u bytes", d->name.c_str(), (unsigned long long)d->info.blocks, d->info.block_size);
    g_disks.push_back(d);
  }
  if (g_disks.empty()) {
    error_line("no exposed disk");
    stop_locked();
    return -1;
  }
  return 0;
}

// The control-device directory, locked for this process (held across the
// fork, as the media files are) once the nodes can be made in it: 0, or -1
// with the line in *why (nothing then held).
int hold_dev_dir(const std::string &dir, std::string *why) {
  int rc = vmk_sim_devsrv_hold(dir.c_str());
  if (rc == 0 && ::access(dir.c_str(), W_OK | X_OK) != 0) rc = -errno;
  if (rc == 0) return 0;
  vmk_sim_devsrv_release();
  char line[512];
  vmk_sim_devsrv_describe(rc, dir.c_str(), line, sizeof line);
  *why = line;
  return -1;
}

}  // namespace

int prepare(const Config &cfg, std::string *why) {
  std::lock_guard<std::mutex> lk(g_mu);
  why->clear();
  if (g_started) return 0;
  std::vector<const char *> params;
  for (const std::string &p : cfg.params) params.push_back(p.c_str());
  if (vlx_host_run_check_params(params, why) != 0) return -1;
  if (!cfg.dev_dir.empty() && hold_dev_dir(cfg.dev_dir, why) != 0) return -1;
  if (vlx_host_hold_media(cfg.cards, cfg.media.empty() ? nullptr : cfg.media.c_str(), why) != 0) {
    vmk_sim_devsrv_release();
    return -1;
  }
  if (start_locked(cfg) != 0 || stop_locked() != 0) {
    vlx_host_release_media();
    vmk_sim_devsrv_release();
    return -1;
  }
  return 0;
}

int start(const Config &cfg) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_started) return 0;
  if (start_locked(cfg) != 0) return -1;
  if (!cfg.dev_dir.empty()) {
    const int rc = vmk_sim_devsrv_start(cfg.dev_dir.c_str());
    if (rc != 0) {
      char why[512];
      vmk_sim_devsrv_describe(rc, cfg.dev_dir.c_str(), why, sizeof why);
      error_line("%s", why);
      stop_locked();
      return -1;
    }
    g_serving = true;
  }
  return 0;
}

int stop() {
  std::lock_guard<std::mutex> lk(g_mu);
  const int rc = stop_locked();
  vlx_host_release_media();
  vmk_sim_devsrv_release();
  return rc;
}

std::vector<std::string> exports() {
  std::vector<std::string> names;
  for (const Disk *d : g_disks) names.push_back(d->name);
  return names;
}

namespace {

// The first client's open (g_mu held): the disk's host is looked up again
// by its target, since a detach removes it and an attach makes another,
// and a new host's disk is probed again (a format in between may have
// changed its size). True with the data device held; else false with
// errno set, after an error line.
bool reach(Disk *d) {
  Scsi_Host *now = vmk_sim_scsi_host_hold(d->target);
  if (now != d->host) {
    vmk_sim_scsi_host_release(d->host);
    d->host = now;
    d->probed = false;
  } else {
    vmk_sim_scsi_host_release(now);  // the disk holds it already
  }
  if (d->host == nullptr || vmk_sim_scsi_queue_depth(d->host, 0, d->target, 0) < 0) {
    error_line("%s: the module vxc%u is detached; the export is served again once it is attached", d->name.c_str(),
               d->target);
    errno = ENXIO;
    return false;
  }
  if (!d->probed) {
    if (!probe(d)) {
      errno = EIO;
      return false;
    }
    d->probed = true;
    debug_line("%s: attached again, %llu blocks of %u bytes", d->name.c_str(), (unsigned long long)d->info.blocks,
               d->info.block_size);
  }
  int err = 0;
  d->held = vmk_sim_scsi_open(d->host, 0, d->target, 0, &err);
  if (d->held == nullptr) {
    error_line("%s: cannot open the disk: %s", d->name.c_str(), std::strerror(-err));
    errno = -err;
    return false;
  }
  return true;
}

}  // namespace

Disk *open(const std::string &name) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (Disk *d : g_disks) {
    if (!name.empty() && d->name != name) continue;
    if (d->users == 0 && !reach(d)) return nullptr;
    d->users++;
    return d;
  }
  errno = ENOENT;
  return nullptr;
}

void close(Disk *d) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (d->users == 0 || --d->users > 0) return;
  vmk_sim_scsi_close(d->held);
  d->held = nullptr;
}

const Info &info(const Disk *d) { return d->info; }

namespace {

// The blocks of a request, or EINVAL (logged) when it is not aligned or
// runs beyond the end.
int blocks_of(const Disk *d, const char *what, uint32_t count, uint64_t offset, uint64_t *lba, uint64_t *n) {
  const uint32_t bs = d->info.block_size;
  if (offset % bs != 0 || count % bs != 0 || offset / bs + count / bs > d->info.blocks) {
    error_line("%s: %s of %u bytes at %llu: not whole blocks of %u bytes within the disk", d->name.c_str(), what,
               count, (unsigned long long)offset, bs);
    return EINVAL;
  }
  *lba = offset / bs;
  *n = count / bs;
  return 0;
}

// READ(16) or WRITE(16) pieces of at most max_blocks, all in flight
// together; an aborted piece is sent again.
int transfer(Disk *d, bool write, uint8_t *buf, uint32_t count, uint64_t offset) {
  uint64_t lba = 0, n = 0;
  if (int e = blocks_of(d, write ? "write" : "read", count, offset, &lba, &n)) return e;
  const uint32_t bs = d->info.block_size;
  struct Piece {
    uint8_t cdb[16] = {};
    std::unique_ptr<HostBuf> buf;
    uint8_t *user = nullptr;
    vmk_sim_scsi_cmd *cmd = nullptr;
  };
  std::vector<Piece> pieces;
  for (uint64_t done = 0; done < n;) {
    const uint64_t take = std::min<uint64_t>(n - done, d->info.max_blocks);
    Piece p;
    p.cdb[0] = write ? 0x8A : 0x88;
    put_be(p.cdb + 2, lba + done, 8);
    put_be(p.cdb + 10, take, 4);
    p.buf = std::make_unique<HostBuf>(d->spares, size_t(take) * bs);
    if (p.buf->p == nullptr) {
      error_line("%s: no host memory for %llu blocks", d->name.c_str(), (unsigned long long)take);
      return ENOMEM;
    }
    p.user = buf + done * bs;
    if (write) std::memcpy(p.buf->p, p.user, p.buf->len);
    pieces.push_back(std::move(p));
    done += take;
  }
  for (Piece &p : pieces) p.cmd = send(d, p.cdb, 16, p.buf.get(), write ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
  int err = 0;
  for (Piece &p : pieces) {
    Outcome o;
    if (p.cmd == nullptr) {
      o.result = DID_NO_CONNECT << 16;
    } else {
      o = collect(p.cmd);
      if ((o.result & 0xFF) == 2 && o.key() == 0xB)
        o = run(d, p.cdb, 16, p.buf.get(), write ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    }
    const int e = errno_of(d, write ? "WRITE(16)" : "READ(16)", o);
    if (e == 0 && !write) std::memcpy(p.user, p.buf->p, p.buf->len);
    if (err == 0) err = e;
  }
  return err;
}

}  // namespace

int pread(Disk *d, void *buf, uint32_t count, uint64_t offset) {
  return transfer(d, false, static_cast<uint8_t *>(buf), count, offset);
}

int pwrite(Disk *d, const void *buf, uint32_t count, uint64_t offset) {
  return transfer(d, true, static_cast<uint8_t *>(const_cast<void *>(buf)), count, offset);
}

int trim(Disk *d, uint32_t count, uint64_t offset) {
  uint64_t lba = 0, n = 0;
  if (int e = blocks_of(d, "trim", count, offset, &lba, &n)) return e;
  if (n == 0) return 0;
  // UNMAP with one descriptor: a request's count fits in 32 bits.
  HostBuf list(d->spares, 24);
  if (list.p == nullptr) return ENOMEM;
  std::memset(list.p, 0, list.len);
  put_be(list.p, 22, 2);
  put_be(list.p + 2, 16, 2);
  put_be(list.p + 8, lba, 8);
  put_be(list.p + 16, n, 4);
  uint8_t cdb[10] = {0x42};
  put_be(cdb + 7, 24, 2);
  return errno_of(d, "UNMAP", run(d, cdb, 10, &list, DMA_TO_DEVICE));
}

int flush(Disk *d) {
  // Sent also to a disk without a volatile cache: such a disk refuses it
  // as needless, except after a write it lost, which the flush reports.
  uint8_t cdb[10] = {0x35};
  const Outcome o = run(d, cdb, 10, nullptr, DMA_NONE);
  if (!d->info.write_cache && (o.result & 0xFF) == 2 && o.key() == 0x5) return 0;
  return errno_of(d, "SYNCHRONIZE CACHE(10)", o);
}

int extents(Disk *d, uint32_t count, uint64_t offset, std::vector<Extent> *out) {
  out->clear();
  const uint32_t bs = d->info.block_size;
  const uint64_t first = offset / bs;
  const uint64_t end = std::min<uint64_t>((offset + count + bs - 1) / bs, d->info.blocks);
  constexpr uint32_t kDescriptors = 64;
  HostBuf buf(d->spares, 8 + 16 * kDescriptors);
  if (buf.p == nullptr) return ENOMEM;
  for (uint64_t lba = first; lba < end;) {
    uint8_t cdb[16] = {0x9E, 0x12};
    put_be(cdb + 2, lba, 8);
    put_be(cdb + 10, buf.len, 4);
    std::memset(buf.p, 0, buf.len);
    const Outcome o = run(d, cdb, 16, &buf, DMA_FROM_DEVICE);
    if (int e = errno_of(d, "GET LBA STATUS", o)) return e;
    const uint64_t len = get_be(buf.p, 4) + 4;
    const uint64_t have = std::min<uint64_t>((std::min<uint64_t>(len, buf.len - o.resid) - 8) / 16, kDescriptors);
    uint64_t next = lba;
    for (uint64_t i = 0; i < have && next < end; i++) {
      const uint8_t *e = buf.p + 8 + 16 * i;
      const uint64_t at = get_be(e, 8), blocks = get_be(e + 8, 4);
      if (blocks == 0 || at + blocks <= next) continue;
      if (at > next) break;  // a gap: ask again from there
      const uint64_t stop_at = std::min<uint64_t>(at + blocks, end);
      Extent x;
      x.offset = next * bs;
      x.length = (stop_at - next) * bs;
      x.hole = (e[12] & 0x0F) != 0;
      if (!out->empty() && out->back().hole == x.hole && out->back().offset + out->back().length == x.offset)
        out->back().length += x.length;
      else
        out->push_back(x);
      next = stop_at;
    }
    if (next == lba) {
      error_line("%s: GET LBA STATUS at %llu described nothing", d->name.c_str(), (unsigned long long)lba);
      return EIO;
    }
    lba = next;
  }
  return 0;
}

}  // namespace vlx_nbd
