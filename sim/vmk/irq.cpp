// The host's interrupt threads: one for the functions tests post and the
// timers, and one per interrupt line or vector, as an SMP host delivers the
// interrupts of different devices to different processors at once. Each
// thread runs what it is given in order, so one line's handler never runs
// twice at once and timers keep their order.
#include <pthread.h>

#include <cstdio>

#include "internal.h"
#include "pci_irq.h"

namespace vmksim {

struct IrqItem {
  vmk_sim_irq_fn fn;
  void *arg;
};

struct IrqThread {
  std::mutex m;
  std::condition_variable done_cv;  // real-time waits of callers
  std::deque<IrqItem> queue;
  uint64_t posted = 0;
  uint64_t completed = 0;
  bool stop = false;     // the host is stopped: nothing more runs
  bool started = false;  // th runs (in this life of the host)
  Task *task = nullptr;
  std::thread th;
  char name[16] = {};
  // Timers (host thread only): armed ones ordered by (expiry tick, arm
  // sequence).
  std::map<std::pair<uint64_t, uint64_t>, timer_list *> armed;
  uint64_t arm_seq = 0;
  timer_list *running_timer = nullptr;
};

namespace {

struct IrqHost {
  IrqThread main;  // "vmk-irq": posted functions and timers
  std::atomic<uint64_t> handled{0};
  // Line threads are made on first use and kept for the process's life
  // (stopped and joined with the host): a line keeps the pointer.
  std::mutex lines_m;
  std::vector<IrqThread *> lines;
};

IrqHost &host() {
  static IrqHost *h = new IrqHost();
  return *h;
}

IrqThread &main_thread() { return host().main; }

struct TimerCall {
  void (*function)(unsigned long);
  unsigned long data;
};

void call_timer(void *p) {
  auto *c = static_cast<TimerCall *>(p);
  DriverCall driver;
  c->function(c->data);
}

void irq_main(IrqThread *s) {
  Task *self = s->task;
  set_current_task(self);
  pthread_setname_np(pthread_self(), s->name);
  // One count for the thread's life: its sleeps and the handlers it runs are
  // left out, and each piece is counted as it ends.
  HostCpu cpu;
  for (;;) {
    self->state = TASK_UNINTERRUPTIBLE;
    std::unique_lock<std::mutex> lk = vmk_count::lock(s->m);
    if (s->stop) break;
    if (!s->queue.empty()) {
      IrqItem it = s->queue.front();
      s->queue.pop_front();
      lk.unlock();
      self->state = TASK_RUNNING;
      // What the handler wakes runs once it has returned, as after a
      // processor's interrupt.
      hold_wakes();
      it.fn(it.arg);
      let_wakes_go();
      // A line's interrupts are counted by their delivery (irq_count_handled).
      if (s == &main_thread()) irq_count_handled();
      vmk_count::relock(lk);
      s->completed++;
      s->done_cv.notify_all();
      continue;
    }
    uint64_t deadline = kNever;
    if (!s->armed.empty()) {
      auto first = s->armed.begin();
      uint64_t now_tick = host_clock().now_ns() / kNsPerTick;
      if (first->first.first <= now_tick) {
        timer_list *t = first->second;
        s->armed.erase(first);
        t->vmklnx_pending = 0;
        s->running_timer = t;
        TimerCall call{t->function, t->data};
        lk.unlock();
        self->state = TASK_RUNNING;
        hold_wakes();
        if (call.function) call_timer(&call);
        let_wakes_go();
        vmk_count::relock(lk);
        s->running_timer = nullptr;
        s->done_cv.notify_all();
        continue;
      }
      deadline = first->first.first * kNsPerTick;
    }
    lk.unlock();
    task_sleep(self, deadline);
  }
  self->state = TASK_RUNNING;
}

// With s.m held.
void start_locked(IrqThread &s) {
  s.stop = false;
  s.started = true;
  s.th = std::thread(irq_main, &s);
}

// Stops and joins the thread; what it had queued is dropped.
void stop_thread(IrqThread &s) {
  {
    std::lock_guard<std::mutex> g(s.m);
    s.stop = true;
  }
  if (s.task) task_wake(s.task, TASK_NORMAL);
  if (s.th.joinable()) s.th.join();
  std::lock_guard<std::mutex> g(s.m);
  s.started = false;
  for (auto &kv : s.armed) kv.second->vmklnx_pending = 0;
  s.armed.clear();
  s.queue.clear();
  s.completed = s.posted;
  s.done_cv.notify_all();
}

void wait_completed(IrqThread &s, uint64_t seq) {
  deliver_held_wakes();
  std::unique_lock<std::mutex> lk(s.m);
  s.done_cv.wait(lk, [&] { return s.completed >= seq || s.stop; });
}

// Every interrupt thread, the host's first.
std::vector<IrqThread *> all_threads() {
  IrqHost &h = host();
  std::lock_guard<std::mutex> g(h.lines_m);
  std::vector<IrqThread *> v;
  v.reserve(h.lines.size() + 1);
  v.push_back(&h.main);
  v.insert(v.end(), h.lines.begin(), h.lines.end());
  return v;
}

}  // namespace

Task *irq_task() { return main_thread().task; }

void irq_count_handled() { host().handled.fetch_add(1, std::memory_order_relaxed); }

void irq_start() {
  IrqHost &h = host();
  h.handled.store(0);
  IrqThread &s = h.main;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.queue.clear();
    s.armed.clear();
    s.posted = s.completed = 0;
    s.running_timer = nullptr;
    if (!s.task) {
      std::snprintf(s.name, sizeof s.name, "vmk-irq");
      s.task = new_task("irq", true);
      s.task->irq_thread = true;
      s.task->cpu = 0;
    }
    start_locked(s);
  }
  // Line threads start with their line's first interrupt.
  std::lock_guard<std::mutex> lg(h.lines_m);
  for (IrqThread *t : h.lines) {
    std::lock_guard<std::mutex> tg(t->m);
    t->stop = false;
  }
}

void irq_stop() {
  IrqHost &h = host();
  stop_thread(h.main);
  std::vector<IrqThread *> lines;
  {
    std::lock_guard<std::mutex> g(h.lines_m);
    lines = h.lines;
  }
  for (IrqThread *t : lines) stop_thread(*t);
  vmk_sim_pci_line_forget_pending();
}

IrqThread *irq_line_thread(unsigned line) {
  IrqHost &h = host();
  auto *t = new IrqThread();
  std::snprintf(t->name, sizeof t->name, "vmk-irq-%u", line);
  t->task = new_task("irq", true);
  t->task->irq_thread = true;
  std::lock_guard<std::mutex> g(h.lines_m);
  // Read under lines_m, which irq_start takes after it has started the
  // host's thread: a line made while the host is stopped waits for the
  // start like the others.
  {
    std::lock_guard<std::mutex> mg(h.main.m);
    t->stop = !h.main.started;
  }
  h.lines.push_back(t);
  return t;
}

bool irq_thread_post(IrqThread *s, vmk_sim_irq_fn fn, void *arg) {
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(s->m);
    if (s->stop) return false;
    if (!s->started) start_locked(*s);
    s->queue.push_back(IrqItem{fn, arg});
    s->posted++;
  }
  task_wake(s->task, TASK_NORMAL);
  return true;
}

uint64_t timers_next_deadline_ns() {
  IrqThread &s = main_thread();
  std::lock_guard<std::mutex> g(s.m);
  if (s.armed.empty()) return kNever;
  return s.armed.begin()->first.first * kNsPerTick;
}

}  // namespace vmksim

using namespace vmksim;

// ---------------------------------------------------------------------------
// Interrupt delivery.
void vmk_sim_irq_post(vmk_sim_irq_fn fn, void *arg) {
  ensure_host();
  HostCpu cpu;
  (void)irq_thread_post(&main_thread(), fn, arg);
}

void vmk_sim_irq_run(vmk_sim_irq_fn fn, void *arg) {
  ensure_host();
  Task *t = current_task();
  if (t->irq_thread) {
    fn(arg);
    return;
  }
  IrqThread &s = main_thread();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.stop) return;
    seq = ++s.posted;
    s.queue.push_back(IrqItem{fn, arg});
  }
  task_wake(s.task, TASK_NORMAL);
  wait_completed(s, seq);
}

void vmk_sim_irq_sync(void) {
  ensure_host();
  // Called from a handler it would wait for itself, or for a handler that
  // waits for a lock the caller holds.
  if (current_task()->irq_thread) return;
  for (IrqThread *s : all_threads()) {
    uint64_t seq;
    {
      std::lock_guard<std::mutex> g(s->m);
      seq = s->posted;
    }
    wait_completed(*s, seq);
  }
}

uint64_t vmk_sim_irq_count(void) { return host().handled.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Timers.
void init_timer(struct timer_list *timer) {
  timer->expires = 0;
  timer->function = nullptr;
  timer->data = 0;
  timer->vmklnx_pending = 0;
  timer->vmklnx_seq = 0;
}

void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data) {
  init_timer(timer);
  timer->function = function;
  timer->data = data;
}

static int detach_locked(IrqThread &s, struct timer_list *timer) {
  if (!timer->vmklnx_pending) return 0;
  s.armed.erase({timer->expires, timer->vmklnx_seq});
  timer->vmklnx_pending = 0;
  return 1;
}

int mod_timer(struct timer_list *timer, unsigned long expires) {
  ensure_host();
  HostCpu cpu;
  IrqThread &s = main_thread();
  int was;
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(s.m);
    was = detach_locked(s, timer);
    timer->expires = expires;
    timer->vmklnx_seq = ++s.arm_seq;
    timer->vmklnx_pending = 1;
    s.armed.emplace(std::make_pair(static_cast<uint64_t>(expires), timer->vmklnx_seq), timer);
  }
  task_wake(s.task, TASK_NORMAL);
  return was;
}

void add_timer(struct timer_list *timer) { (void)mod_timer(timer, timer->expires); }

int del_timer(struct timer_list *timer) {
  HostCpu cpu;
  IrqThread &s = main_thread();
  std::unique_lock<std::mutex> g = vmk_count::lock(s.m);
  return detach_locked(s, timer);
}

int del_timer_sync(struct timer_list *timer) {
  HostCpu cpu;
  IrqThread &s = main_thread();
  std::unique_lock<std::mutex> lk = vmk_count::lock(s.m);
  int was = detach_locked(s, timer);
  // A timer function that deletes its own timer cannot wait for itself.
  if (current_task() == s.task) return was;
  // A running function may arm its timer again: wait and disarm until it
  // is neither running nor armed.
  deliver_held_wakes();
  for (;;) {
    {
      vmk_count::CountWait running;
      s.done_cv.wait(lk, [&] { return s.running_timer != timer; });
    }
    if (!detach_locked(s, timer)) break;
    was = 1;
  }
  return was;
}

int timer_pending(const struct timer_list *timer) {
  std::lock_guard<std::mutex> g(main_thread().m);
  return timer->vmklnx_pending ? 1 : 0;
}
