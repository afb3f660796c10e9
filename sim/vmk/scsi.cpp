// Simulated SCSI mid-layer.
#include "vmk/scsi.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct dev_impl;
struct host_impl {
  Scsi_Host *h = nullptr;
  pci_dev *pdev = nullptr;
  bool added = false;
  std::vector<dev_impl *> devs;
  // Initiators' references (vmk_sim_scsi_host_hold): the driver's put
  // takes the host's devices away at once, its memory goes with the last
  // reference.
  int holds = 0;
  bool put = false;  // the driver's put has run
};

struct dev_impl {
  scsi_device sd{};
  bool removed = false;
  int refs = 1;  // the host's
  int inflight = 0;
  // Calls of the host's queuecommand running now: a command may complete
  // (and leave inflight) before its queuecommand returns, and the host must
  // stay until the call is over.
  int calling = 0;
  int opens = 0;         // vmk_sim_scsi_open not yet closed
  bool orphan = false;   // its host is gone; the last close frees it
  // Its commands not yet with the driver, oldest first, and whether a
  // thread is sending them: one thread at a time hands a device's commands
  // to queuecommand, in order; a submitter that finds another sending
  // leaves its command to that thread instead of waiting for it.
  std::deque<struct cmd_impl *> pending;
  bool sending = false;
  unsigned round = 0;  // the queue thread's last round that sent for it
  bool aborted_first() const;
};

// A command's completion as its waiter sees it: the waiter sleeps on the
// word itself, so a completion wakes that one thread and nothing else, and
// the woken thread takes no lock on its way out.
enum : uint32_t { kPending = 0, kPendingWaited = 1, kDone = 2 };

struct cmd_impl {
  scsi_cmnd c{};
  std::vector<scsi_sg> sg;
  dev_impl *dev = nullptr;
  int done_count = 0;
  int queue_calls = 0;
  bool done = false;
  bool owned_by_driver = false;  // queued and not completed
  bool aborted = false;
  bool on_queue = false;         // on its device's pending list
  std::atomic<uint32_t> state{kPending};
};

bool dev_impl::aborted_first() const { return !pending.empty() && pending.front()->aborted; }

struct midlayer {
  std::mutex mu;
  std::condition_variable cv;       // the queue's thread: work
  std::condition_variable done_cv;  // completions, for the host's removal and a busy submitter
  std::vector<host_impl *> hosts;   // registered and allocated
  // A device has commands pending and no thread sending them: the queue's
  // thread looks (room came, a device went, a host-busy retry is due).
  bool kick = false;
  unsigned round = 0;
  unsigned next_host_no = 0;
  int add_host_faults = 0;  // registrations still to refuse
  int add_host_error = 0;
  unsigned add_host_refused = 0;
  bool thread_started = false;
  bool stopping = false;  // the submit thread ends (host stop)
  std::thread submitter;
};

midlayer &ml() {
  static midlayer *m = new midlayer;
  return *m;
}

host_impl *impl(Scsi_Host *h) { return static_cast<host_impl *>(h->sim); }

long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, timeout, nullptr, 0);
}

// Marks the command complete and says whether its waiter sleeps. The
// waiter may return (and free the command) as soon as the word reads done:
// the wake-up that follows touches no memory of the command, a private
// futex wake being keyed by the address alone.
bool complete_locked(midlayer &m, cmd_impl *ci) {
  ci->done = true;
  ci->done_count++;
  if (ci->owned_by_driver) {
    ci->owned_by_driver = false;
    ci->dev->inflight--;
  }
  // Room on the device for a command that waits there (the driver's
  // completion context is no place to call queuecommand from: the queue's
  // thread sends it); the host's removal and a busy retry look again.
  if (!ci->dev->pending.empty() && !ci->dev->sending) {
    m.kick = true;
    m.cv.notify_one();
  }
  m.done_cv.notify_all();
  return ci->state.exchange(kDone, std::memory_order_acq_rel) == kPendingWaited;
}

void wake_waiter(cmd_impl *ci) { futex(&ci->state, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr); }

void done_cb(scsi_cmnd *c) {
  auto &m = ml();
  auto *ci = static_cast<cmd_impl *>(c->sim);
  bool wake;
  {
    std::lock_guard<std::mutex> g(m.mu);
    wake = complete_locked(m, ci);
  }
  if (wake) wake_waiter(ci);
}

// Until the command completes or the deadline passes (none: forever);
// true when it completed.
bool wait_done(cmd_impl *ci, const std::chrono::steady_clock::time_point *deadline) {
  vmksim::deliver_held_wakes();
  for (;;) {
    uint32_t s = ci->state.load(std::memory_order_acquire);
    if (s == kDone) return true;
    if (s == kPending && !ci->state.compare_exchange_strong(s, kPendingWaited, std::memory_order_acq_rel)) {
      if (s == kDone) return true;
    }
    timespec ts{};
    const timespec *left = nullptr;
    if (deadline != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return ci->state.load(std::memory_order_acquire) == kDone;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
      ts.tv_sec = time_t(ns / 1000000000);
      ts.tv_nsec = long(ns % 1000000000);
      left = &ts;
    }
    futex(&ci->state, FUTEX_WAIT_PRIVATE, kPendingWaited, left);
  }
}

void ensure_thread(midlayer &m);

// The queue's thread looks at every device again (room or a device's
// removal may let a pending command go or end).
void kick_locked(midlayer &m) {
  m.kick = true;
  m.cv.notify_one();
}

int depth_of(const dev_impl *dev) { return std::max(1, dev->sd.queue_depth); }

// Hands the command to the host's queuecommand (called with the mutex held,
// returned with it held again; the call itself runs unlocked). False on a
// host-busy answer: the command is the mid-layer's again.
bool dispatch_locked(midlayer &m, std::unique_lock<std::mutex> &g, cmd_impl *ci) {
  dev_impl *dev = ci->dev;
  dev->inflight++;
  ci->owned_by_driver = true;
  ci->queue_calls++;
  Scsi_Host *h = dev->sd.host;
  dev->calling++;
  g.unlock();
  const int rc = h->hostt->queuecommand(&ci->c, done_cb);
  g.lock();
  if (--dev->calling == 0) m.done_cv.notify_all();
  if (rc != SCSI_MLQUEUE_HOST_BUSY) return true;
  if (ci->owned_by_driver) {
    ci->owned_by_driver = false;
    dev->inflight--;
  }
  return false;
}

// A sender's longest run before it leaves the rest to the queue's thread:
// a submitter's own command completes meanwhile and its client waits.
constexpr int kSendRun = 64;

// Sends the device's pending commands in order while it has room (mutex
// held; this thread is the device's sender for the while). Commands of a
// removed device end with no-connect, aborted ones leave the list. What
// stays pending (no room, host busy, a long run) is left to the queue's
// thread; true when the host answered busy (a retry is due).
bool send_pending_locked(midlayer &m, std::unique_lock<std::mutex> &g, dev_impl *dev) {
  dev->sending = true;
  bool busy = false;
  for (int run = 0; !dev->pending.empty() && run < kSendRun; run++) {
    cmd_impl *ci = dev->pending.front();
    if (ci->aborted || dev->removed) {
      dev->pending.pop_front();
      ci->on_queue = false;
      if (ci->aborted) continue;
      ci->c.result = DID_NO_CONNECT << 16;
      if (complete_locked(m, ci)) wake_waiter(ci);
      continue;
    }
    if (dev->inflight >= depth_of(dev)) break;  // a completion makes room
    dev->pending.pop_front();
    ci->on_queue = false;
    if (!dispatch_locked(m, g, ci)) {
      // Host busy: it goes first again, unless it completed meanwhile.
      if (!ci->done) {
        dev->pending.push_front(ci);
        ci->on_queue = true;
      }
      busy = true;
      break;
    }
  }
  dev->sending = false;
  if (!dev->pending.empty()) {
    ensure_thread(m);
    kick_locked(m);
  }
  return busy;
}

// The queue's thread sends what its submitters left: commands over their
// device's depth once room comes, host-busy retries, a removed device's.
// A send unlocks the mutex (hosts and devices may come and go meanwhile):
// each walk starts again after a send, passing over the devices this round
// already tried.
void submit_loop() {
  pthread_setname_np(pthread_self(), "scsi_midlayer");
  auto &m = ml();
  std::unique_lock<std::mutex> g(m.mu);
  for (;;) {
    m.cv.wait(g, [&] { return m.kick || m.stopping; });
    if (m.stopping) return;
    m.kick = false;
    const unsigned round = ++m.round;
    bool retry = false;  // a host answered busy: try again shortly
    for (bool sent = true; sent;) {
      sent = false;
      for (host_impl *hi : m.hosts) {
        for (dev_impl *d : hi->devs) {
          if (d->round == round || d->pending.empty() || d->sending) continue;
          if (!d->removed && !d->aborted_first() && d->inflight >= depth_of(d)) continue;  // a completion kicks
          d->round = round;
          if (send_pending_locked(m, g, d)) retry = true;
          sent = true;
          break;
        }
        if (sent) break;
      }
    }
    if (retry) {
      m.done_cv.wait_for(g, std::chrono::milliseconds(1));
      m.kick = true;
    }
  }
}

void ensure_thread(midlayer &m) {
  if (m.thread_started) return;
  m.thread_started = true;
  m.submitter = std::thread(submit_loop);
}

}  // namespace

namespace vmksim {

// At host stop the submit thread ends (a process that forks after a stop
// leaves no thread of the host behind); the next command starts it again.
void scsi_stop() {
  auto &m = ml();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m.mu);
    m.add_host_faults = 0;
    m.add_host_refused = 0;
    if (!m.thread_started) return;
    m.stopping = true;
    m.cv.notify_all();
    t = std::move(m.submitter);
  }
  t.join();
  std::lock_guard<std::mutex> g(m.mu);
  m.stopping = false;
  m.thread_started = false;
}

}  // namespace vmksim

Scsi_Host *scsi_host_alloc(scsi_host_template *t, int privsize) {
  if (!t || privsize < 0) return nullptr;
  size_t sz = sizeof(Scsi_Host) + size_t(privsize);
  auto *h = static_cast<Scsi_Host *>(std::calloc(1, sz));
  if (!h) return nullptr;
  h->hostt = t;
  h->can_queue = t->can_queue;
  h->cmd_per_lun = t->cmd_per_lun;
  h->this_id = t->this_id;
  h->sg_tablesize = t->sg_tablesize;
  h->max_sectors = t->max_sectors;
  h->max_id = 256;
  h->max_lun = 256;
  auto *hi = new host_impl;
  hi->h = h;
  h->sim = hi;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  h->host_no = m.next_host_no++;
  m.hosts.push_back(hi);
  return h;
}

int scsi_add_host(Scsi_Host *h, pci_dev *dev) {
  if (!h) return -22;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  host_impl *hi = impl(h);
  if (hi->added) return -17;
  if (m.add_host_faults > 0) {
    m.add_host_faults--;
    m.add_host_refused++;
    return m.add_host_error;
  }
  hi->added = true;
  hi->pdev = dev;
  return 0;
}

void scsi_remove_host(Scsi_Host *h) {
  if (!h) return;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  host_impl *hi = impl(h);
  hi->added = false;
  for (dev_impl *d : hi->devs) d->removed = true;
  kick_locked(m);
}

void scsi_host_put(Scsi_Host *h) {
  if (!h) return;
  auto &m = ml();
  {
    std::unique_lock<std::mutex> g(m.mu);
    host_impl *hi = impl(h);
    for (dev_impl *d : hi->devs) d->removed = true;
    kick_locked(m);
    // Commands still queued towards this host finish with no-connect.
    m.done_cv.wait(g, [&] {
      for (dev_impl *d : hi->devs)
        if (d->inflight || d->calling) return false;
      for (dev_impl *d : hi->devs)
        if (!d->pending.empty()) return false;
      return true;
    });
    m.hosts.erase(std::remove(m.hosts.begin(), m.hosts.end(), hi), m.hosts.end());
    // Commands must have been freed before their host goes; an open
    // device stays for its close.
    for (dev_impl *d : hi->devs) {
      if (d->opens > 0) {
        d->orphan = true;
        d->sd.host = nullptr;
      } else {
        delete d;
      }
    }
    hi->devs.clear();
    hi->put = true;
    if (hi->holds > 0) return;  // a holder's submissions find no device
    delete hi;
  }
  std::free(h);
}

int scsi_add_device(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun) {
  if (!h) return -22;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  host_impl *hi = impl(h);
  if (!hi->added) return -19;
  for (dev_impl *d : hi->devs)
    if (!d->removed && d->sd.channel == channel && d->sd.id == id && d->sd.lun == lun) return -17;
  auto *d = new dev_impl;
  d->sd.host = h;
  d->sd.channel = channel;
  d->sd.id = id;
  d->sd.lun = lun;
  d->sd.queue_depth = h->cmd_per_lun > 0 ? h->cmd_per_lun : 1;
  d->sd.sim = d;
  hi->devs.push_back(d);
  return 0;
}

scsi_device *scsi_device_lookup(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun) {
  if (!h) return nullptr;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  for (dev_impl *d : impl(h)->devs)
    if (!d->removed && d->sd.channel == channel && d->sd.id == id && d->sd.lun == lun) {
      d->refs++;
      return &d->sd;
    }
  return nullptr;
}

void scsi_device_put(scsi_device *sd) {
  if (!sd) return;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  auto *d = static_cast<dev_impl *>(sd->sim);
  if (d->refs > 0) d->refs--;
}

// Once it returns no queuecommand call for the device is running: the
// driver frees what the device's commands use after it.
void scsi_remove_device(scsi_device *sd) {
  if (!sd) return;
  auto &m = ml();
  std::unique_lock<std::mutex> g(m.mu);
  auto *d = static_cast<dev_impl *>(sd->sim);
  d->removed = true;
  kick_locked(m);
  m.done_cv.wait(g, [&] { return d->calling == 0; });
}

void scsi_adjust_queue_depth(scsi_device *sd, int tagged, int depth) {
  if (!sd) return;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  sd->tagged = tagged;
  sd->queue_depth = depth < 1 ? 1 : depth;
  kick_locked(m);
}

void shost_for_each_device_call(Scsi_Host *h, void (*fn)(scsi_device *, void *), void *arg) {
  std::vector<scsi_device *> list;
  {
    auto &m = ml();
    std::lock_guard<std::mutex> g(m.mu);
    for (dev_impl *d : impl(h)->devs)
      if (!d->removed) list.push_back(&d->sd);
  }
  for (scsi_device *sd : list) fn(sd, arg);
}

scsi_device *vmk_sim_scsi_open(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun, int *err) {
  auto &m = ml();
  dev_impl *d = nullptr;
  {
    std::lock_guard<std::mutex> g(m.mu);
    if (h)
      for (dev_impl *x : impl(h)->devs)
        if (!x->removed && x->sd.channel == channel && x->sd.id == id && x->sd.lun == lun) d = x;
    if (d == nullptr) {
      *err = -19;
      return nullptr;
    }
    d->calling++;  // the host stays until the call is over
  }
  const int rc = h->hostt->open_device ? h->hostt->open_device(&d->sd) : 0;
  std::lock_guard<std::mutex> g(m.mu);
  if (--d->calling == 0) m.done_cv.notify_all();
  *err = rc;
  if (rc != 0) return nullptr;
  d->opens++;
  return &d->sd;
}

void vmk_sim_scsi_close(scsi_device *sd) {
  if (!sd) return;
  auto &m = ml();
  auto *d = static_cast<dev_impl *>(sd->sim);
  bool release = false;
  {
    std::lock_guard<std::mutex> g(m.mu);
    release = !d->removed && !d->orphan && sd->host->hostt->release_device;
    if (release) d->calling++;  // the host stays until the call is over
  }
  if (release) sd->host->hostt->release_device(sd);
  std::lock_guard<std::mutex> g(m.mu);
  if (release && --d->calling == 0) m.done_cv.notify_all();
  if (--d->opens == 0 && d->orphan) delete d;
}

size_t scsi_sg_copy_to_buffer(scsi_cmnd *cmd, void *buf, size_t len) {
  size_t done = 0;
  for (unsigned i = 0; i < cmd->sg_count && done < len; ++i) {
    size_t n = std::min<size_t>(cmd->sglist[i].length, len - done);
    std::memcpy(static_cast<char *>(buf) + done, cmd->sglist[i].addr, n);
    done += n;
  }
  return done;
}

size_t scsi_sg_copy_from_buffer(scsi_cmnd *cmd, const void *buf, size_t len) {
  size_t done = 0;
  for (unsigned i = 0; i < cmd->sg_count && done < len; ++i) {
    size_t n = std::min<size_t>(cmd->sglist[i].length, len - done);
    std::memcpy(cmd->sglist[i].addr, static_cast<const char *>(buf) + done, n);
    done += n;
  }
  return done;
}

namespace {

host_impl *added_host_locked(midlayer &m, unsigned unique_id) {
  for (host_impl *hi : m.hosts)
    if (hi->added && hi->h->unique_id == unique_id) return hi;
  return nullptr;
}

}  // namespace

Scsi_Host *vmk_sim_scsi_host_by_unique(unsigned unique_id) {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  host_impl *hi = added_host_locked(m, unique_id);
  return hi ? hi->h : nullptr;
}

Scsi_Host *vmk_sim_scsi_host_hold(unsigned unique_id) {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  host_impl *hi = added_host_locked(m, unique_id);
  if (!hi) return nullptr;
  hi->holds++;
  return hi->h;
}

void vmk_sim_scsi_host_release(Scsi_Host *h) {
  if (!h) return;
  host_impl *hi = impl(h);
  {
    std::lock_guard<std::mutex> g(ml().mu);
    if (--hi->holds > 0 || !hi->put) return;
  }
  delete hi;
  std::free(h);
}

unsigned vmk_sim_scsi_host_count() {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  unsigned n = 0;
  for (host_impl *hi : m.hosts) n += hi->added;
  return n;
}

int vmk_sim_scsi_queue_depth(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun) {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  for (dev_impl *d : impl(h)->devs)
    if (!d->removed && d->sd.channel == channel && d->sd.id == id && d->sd.lun == lun)
      return d->sd.queue_depth;
  return -1;
}

struct vmk_sim_scsi_cmd : cmd_impl {};

vmk_sim_scsi_cmd *vmk_sim_scsi_start(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun,
                                     const unsigned char *cdb, unsigned cdb_len, void *data,
                                     unsigned len, int direction, unsigned sg_piece) {
  if (!h || cdb_len > 16) return nullptr;
  // The command is made before the host-wide lock is taken: every
  // submitter and every completion waits on that lock, and an allocation
  // under it lengthens each of their waits.
  auto *ci = new vmk_sim_scsi_cmd;
  std::memcpy(ci->c.cmnd, cdb, cdb_len);
  ci->c.cmd_len = cdb_len;
  ci->c.sc_data_direction = data ? direction : DMA_NONE;
  ci->c.request_bufflen = data ? len : 0;
  if (data && len) {
    unsigned piece = sg_piece ? sg_piece : len;
    for (unsigned off = 0; off < len; off += piece)
      ci->sg.push_back({static_cast<char *>(data) + off, std::min(piece, len - off), 0});
  }
  ci->c.sglist = data ? ci->sg.data() : nullptr;
  ci->c.sg_count = unsigned(ci->sg.size());
  ci->c.sim = static_cast<cmd_impl *>(ci);
  auto &m = ml();
  std::unique_lock<std::mutex> g(m.mu);
  dev_impl *dev = nullptr;
  for (dev_impl *d : impl(h)->devs)
    if (!d->removed && d->sd.channel == channel && d->sd.id == id && d->sd.lun == lun) dev = d;
  if (!dev) {
    g.unlock();
    delete ci;
    return nullptr;
  }
  ci->dev = dev;
  ci->c.device = &dev->sd;
  // As a real mid-layer does, the submitter's own thread calls
  // queuecommand (no host lock is held across the call, and the devices of
  // a host are sent to at once). A device's commands go one call at a
  // time: a submitter that finds another sending for the device leaves its
  // command to it rather than spin on the driver's locks beside it.
  dev->pending.push_back(ci);
  ci->on_queue = true;
  if (!dev->sending) send_pending_locked(m, g, dev);
  return ci;
}

int vmk_sim_scsi_wait(vmk_sim_scsi_cmd *c, int timeout_ms) {
  if (timeout_ms < 0) return wait_done(c, nullptr) ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return wait_done(c, &deadline) ? 1 : 0;
}

scsi_cmnd *vmk_sim_scsi_cmnd(vmk_sim_scsi_cmd *c) { return &c->c; }

int vmk_sim_scsi_done_count(vmk_sim_scsi_cmd *c) {
  std::lock_guard<std::mutex> g(ml().mu);
  return c->done_count;
}

int vmk_sim_scsi_queue_calls(vmk_sim_scsi_cmd *c) {
  std::lock_guard<std::mutex> g(ml().mu);
  return c->queue_calls;
}

int vmk_sim_scsi_abort(vmk_sim_scsi_cmd *c) {
  auto *t = c->dev->sd.host->hostt;
  if (!t->eh_abort_handler) return FAILED;
  int rc = t->eh_abort_handler(&c->c);
  if (rc == SUCCESS) {
    auto &m = ml();
    std::lock_guard<std::mutex> g(m.mu);
    c->aborted = true;
    if (c->owned_by_driver) {
      c->owned_by_driver = false;
      c->dev->inflight--;
    }
    kick_locked(m);
  }
  return rc;
}

int vmk_sim_scsi_reset(vmk_sim_scsi_cmd *c, int kind) {
  auto *t = c->dev->sd.host->hostt;
  int (*fn)(scsi_cmnd *) = kind == VMK_SIM_SCSI_DEVICE_RESET ? t->eh_device_reset_handler
                           : kind == VMK_SIM_SCSI_BUS_RESET  ? t->eh_bus_reset_handler
                                                             : t->eh_host_reset_handler;
  return fn ? fn(&c->c) : FAILED;
}

void vmk_sim_scsi_free(vmk_sim_scsi_cmd *c) {
  if (!c) return;
  // A completed command is on no list, and nothing touches it once its
  // word reads done (the waiter frees it so): no lock on the way out.
  if (c->state.load(std::memory_order_acquire) == kDone) {
    delete c;
    return;
  }
  auto &m = ml();
  bool aborted;
  {
    std::lock_guard<std::mutex> g(m.mu);
    aborted = c->aborted;
  }
  // A completed command is on no list: only an aborted one may still be.
  if (!aborted) wait_done(c, nullptr);
  if (aborted) {
    std::lock_guard<std::mutex> g(m.mu);
    if (c->on_queue) {
      auto &p = c->dev->pending;
      p.erase(std::remove(p.begin(), p.end(), static_cast<cmd_impl *>(c)), p.end());
      c->on_queue = false;
    }
  }
  delete c;
}

int vmk_sim_scsi_run(Scsi_Host *h, unsigned id, unsigned lun, const unsigned char *cdb,
                     unsigned cdb_len, void *data, unsigned len, int direction, int *resid_out,
                     unsigned char *sense_out) {
  vmk_sim_scsi_cmd *c = vmk_sim_scsi_start(h, 0, id, lun, cdb, cdb_len, data, len, direction, 0);
  if (!c) return -1;
  vmk_sim_scsi_wait(c, -1);
  int result = c->c.result;
  if (resid_out) *resid_out = c->c.resid;
  if (sense_out) std::memcpy(sense_out, c->c.sense_buffer, SCSI_SENSE_BUFFERSIZE);
  vmk_sim_scsi_free(c);
  return result;
}

void vmk_sim_scsi_inject_add_host(int count, int error) {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  m.add_host_faults = count > 0 ? count : 0;
  m.add_host_error = error;
}

unsigned vmk_sim_scsi_add_host_refused() {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  return m.add_host_refused;
}
