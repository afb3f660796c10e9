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
  // Its commands on the mid-layer's queue: while any waits, a new command
  // queues behind it instead of overtaking it.
  int waiting = 0;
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
  bool on_queue = false;         // on the mid-layer's queue
  std::atomic<uint32_t> state{kPending};
};

struct midlayer {
  std::mutex mu;
  std::condition_variable cv;       // the queue's thread: work
  std::condition_variable done_cv;  // completions, for the host's removal and a busy submitter
  std::vector<host_impl *> hosts;   // registered and allocated
  std::deque<cmd_impl *> queue;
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
  // Room on the device for a command that waits on the queue; the host's
  // removal and a submitter waiting for room look again.
  if (!m.queue.empty()) m.cv.notify_one();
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

// The mid-layer's queue, under its mutex.
void enqueue_locked(midlayer &m, cmd_impl *ci);
void ensure_thread(midlayer &m);

cmd_impl *dequeue_locked(midlayer &m) {
  cmd_impl *ci = m.queue.front();
  m.queue.pop_front();
  ci->on_queue = false;
  ci->dev->waiting--;
  return ci;
}

// Hands the command to the host's queuecommand (called with the mutex held,
// returned with it held again; the call itself runs unlocked). True when
// the driver took it; on a host-busy answer the command goes back on the
// queue, behind the others of its device, unless it completed meanwhile.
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
  if (!ci->done) enqueue_locked(m, ci);  // retry
  return false;
}

void enqueue_locked(midlayer &m, cmd_impl *ci) {
  ensure_thread(m);
  ci->on_queue = true;
  ci->dev->waiting++;
  m.queue.push_back(ci);
  m.cv.notify_one();
}

// The queue's thread sends what could not go at once from the submitter's
// thread: commands over their device's depth, host-busy retries, and those
// behind them.
void submit_loop() {
  pthread_setname_np(pthread_self(), "scsi_midlayer");
  auto &m = ml();
  std::unique_lock<std::mutex> g(m.mu);
  for (;;) {
    m.cv.wait(g, [&] { return !m.queue.empty() || m.stopping; });
    if (m.stopping) return;
    size_t n = m.queue.size();
    bool progressed = false;
    for (size_t i = 0; i < n && !m.queue.empty(); ++i) {
      cmd_impl *ci = dequeue_locked(m);
      if (ci->aborted) continue;
      if (ci->dev->removed) {
        ci->c.result = DID_NO_CONNECT << 16;
        const bool wake = complete_locked(m, ci);
        if (wake) wake_waiter(ci);
        progressed = true;
        continue;
      }
      if (ci->dev->inflight >= std::max(1, ci->dev->sd.queue_depth)) {
        enqueue_locked(m, ci);  // device queue full: later
        continue;
      }
      if (dispatch_locked(m, g, ci)) progressed = true;
    }
    if (!progressed && !m.queue.empty()) {
      // Everything is busy: give completions a moment.
      m.done_cv.wait_for(g, std::chrono::milliseconds(1));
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
}

void scsi_host_put(Scsi_Host *h) {
  if (!h) return;
  auto &m = ml();
  {
    std::unique_lock<std::mutex> g(m.mu);
    host_impl *hi = impl(h);
    for (dev_impl *d : hi->devs) d->removed = true;
    // Commands still queued towards this host finish with no-connect.
    m.done_cv.wait(g, [&] {
      for (dev_impl *d : hi->devs)
        if (d->inflight || d->calling) return false;
      for (cmd_impl *c : m.queue)
        if (c->dev->sd.host == h) return false;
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

void scsi_remove_device(scsi_device *sd) {
  if (!sd) return;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  static_cast<dev_impl *>(sd->sim)->removed = true;
}

void scsi_adjust_queue_depth(scsi_device *sd, int tagged, int depth) {
  if (!sd) return;
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  sd->tagged = tagged;
  sd->queue_depth = depth < 1 ? 1 : depth;
  m.cv.notify_all();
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

Scsi_Host *vmk_sim_scsi_host_by_unique(unsigned unique_id) {
  auto &m = ml();
  std::lock_guard<std::mutex> g(m.mu);
  for (host_impl *hi : m.hosts)
    if (hi->added && hi->h->unique_id == unique_id) return hi->h;
  return nullptr;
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
  auto &m = ml();
  std::unique_lock<std::mutex> g(m.mu);
  dev_impl *dev = nullptr;
  for (dev_impl *d : impl(h)->devs)
    if (!d->removed && d->sd.channel == channel && d->sd.id == id && d->sd.lun == lun) dev = d;
  if (!dev) return nullptr;
  auto *ci = new vmk_sim_scsi_cmd;
  ci->dev = dev;
  ci->c.device = &dev->sd;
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
  // As a real mid-layer does, the submitter's own thread calls
  // queuecommand when the device has room and nothing of it waits ahead;
  // several submitters call it at once (the host's template allows that:
  // no host lock is held across the call). The rest waits for the queue's
  // thread.
  if (dev->waiting == 0 && dev->inflight < std::max(1, dev->sd.queue_depth))
    dispatch_locked(m, g, ci);
  else
    enqueue_locked(m, ci);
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
    m.cv.notify_all();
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
  auto &m = ml();
  bool aborted;
  {
    std::lock_guard<std::mutex> g(m.mu);
    aborted = c->aborted;
  }
  // A completed command is on no queue: only an aborted one may still be.
  if (!aborted) wait_done(c, nullptr);
  if (aborted) {
    std::lock_guard<std::mutex> g(m.mu);
    if (c->on_queue) {
      m.queue.erase(std::remove(m.queue.begin(), m.queue.end(), static_cast<cmd_impl *>(c)), m.queue.end());
      c->on_queue = false;
      c->dev->waiting--;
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
