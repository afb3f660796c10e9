// The host's interrupt thread: device interrupt handlers and timer functions.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace vmksim {

namespace {

struct IrqItem {
  vmk_sim_irq_fn fn;
  void *arg;
  uint64_t seq;
};

struct IrqState {
  std::mutex m;
  std::condition_variable done_cv;  // real-time waits of callers
  std::deque<IrqItem> queue;
  uint64_t posted = 0;
  uint64_t completed = 0;
  uint64_t handled = 0;
  bool stop = false;
  Task *task = nullptr;
  std::thread th;
  // Timers: armed ones ordered by (expiry tick, arm sequence).
  std::map<std::pair<uint64_t, uint64_t>, timer_list *> armed;
  uint64_t arm_seq = 0;
  timer_list *running_timer = nullptr;
};

IrqState &irq() {
  static IrqState *s = new IrqState();
  return *s;
}

void run_gated(void (*fn)(void *), void *arg) {
  if (!gate_try_enter_handler()) {
    vmk_count::CountWait gate;  // threads with interrupts off hold it
    gate_enter_handler();
  }
  fn(arg);
  gate_leave_handler();
}

struct TimerCall {
  void (*function)(unsigned long);
  unsigned long data;
};

void call_timer(void *p) {
  auto *c = static_cast<TimerCall *>(p);
  DriverCall driver;
  c->function(c->data);
}

void irq_main(Task *self) {
  set_current_task(self);
  pthread_setname_np(pthread_self(), "vmk-irq");
  IrqState &s = irq();
  // One count for the thread's life: its sleeps and the handlers it runs are
  // left out, and each piece is counted as it ends.
  HostCpu cpu;
  for (;;) {
    self->state = TASK_UNINTERRUPTIBLE;
    std::unique_lock<std::mutex> lk = vmk_count::lock(s.m);
    if (s.stop) break;
    if (!s.queue.empty()) {
      IrqItem it = s.queue.front();
      s.queue.pop_front();
      lk.unlock();
      self->state = TASK_RUNNING;
      run_gated(it.fn, it.arg);
      vmk_count::relock(lk);
      s.handled++;
      s.completed = it.seq;
      s.done_cv.notify_all();
      continue;
    }
    uint64_t deadline = kNever;
    if (!s.armed.empty()) {
      auto first = s.armed.begin();
      uint64_t now_tick = host_clock().now_ns() / kNsPerTick;
      if (first->first.first <= now_tick) {
        timer_list *t = first->second;
        s.armed.erase(first);
        t->vmklnx_pending = 0;
        s.running_timer = t;
        TimerCall call{t->function, t->data};
        lk.unlock();
        self->state = TASK_RUNNING;
        if (call.function) run_gated(call_timer, &call);
        vmk_count::relock(lk);
        s.running_timer = nullptr;
        s.done_cv.notify_all();
        continue;
      }
      deadline = first->first.first * kNsPerTick;
    }
    lk.unlock();
    task_sleep(self, deadline);
  }
  self->state = TASK_RUNNING;
}

}  // namespace

Task *irq_task() { return irq().task; }

void irq_start() {
  IrqState &s = irq();
  std::lock_guard<std::mutex> g(s.m);
  s.stop = false;
  s.queue.clear();
  s.armed.clear();
  s.posted = s.completed = s.handled = 0;
  s.running_timer = nullptr;
  if (!s.task) {
    s.task = new_task("irq", true);
    s.task->irq_thread = true;
    s.task->cpu = 0;
  }
  s.th = std::thread(irq_main, s.task);
}

void irq_stop() {
  IrqState &s = irq();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.stop = true;
  }
  task_wake(s.task, TASK_NORMAL);
  if (s.th.joinable()) s.th.join();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &kv : s.armed) kv.second->vmklnx_pending = 0;
  s.armed.clear();
  s.queue.clear();
  s.completed = s.posted;
  s.done_cv.notify_all();
}

uint64_t timers_next_deadline_ns() {
  IrqState &s = irq();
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
  IrqState &s = irq();
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(s.m);
    s.queue.push_back(IrqItem{fn, arg, ++s.posted});
  }
  task_wake(s.task, TASK_NORMAL);
}

static void wait_completed(uint64_t seq) {
  IrqState &s = irq();
  std::unique_lock<std::mutex> lk(s.m);
  s.done_cv.wait(lk, [&] { return s.completed >= seq || s.stop; });
}

void vmk_sim_irq_run(vmk_sim_irq_fn fn, void *arg) {
  ensure_host();
  Task *t = current_task();
  if (t->irq_thread) {
    fn(arg);
    return;
  }
  if (t->irq_disabled) {
    std::fprintf(stderr, "vmk_sim_irq_run: called with local interrupts disabled (would deadlock)\n");
    std::abort();
  }
  IrqState &s = irq();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(s.m);
    seq = ++s.posted;
    s.queue.push_back(IrqItem{fn, arg, seq});
  }
  task_wake(s.task, TASK_NORMAL);
  wait_completed(seq);
}

void vmk_sim_irq_sync(void) {
  ensure_host();
  if (current_task()->irq_thread) return;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(irq().m);
    seq = irq().posted;
  }
  wait_completed(seq);
}

uint64_t vmk_sim_irq_count(void) {
  std::lock_guard<std::mutex> g(irq().m);
  return irq().handled;
}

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

static int detach_locked(IrqState &s, struct timer_list *timer) {
  if (!timer->vmklnx_pending) return 0;
  s.armed.erase({timer->expires, timer->vmklnx_seq});
  timer->vmklnx_pending = 0;
  return 1;
}

int mod_timer(struct timer_list *timer, unsigned long expires) {
  ensure_host();
  HostCpu cpu;
  IrqState &s = irq();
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
  IrqState &s = irq();
  std::unique_lock<std::mutex> g = vmk_count::lock(s.m);
  return detach_locked(s, timer);
}

int del_timer_sync(struct timer_list *timer) {
  HostCpu cpu;
  IrqState &s = irq();
  std::unique_lock<std::mutex> lk = vmk_count::lock(s.m);
  int was = detach_locked(s, timer);
  if (current_task()->irq_thread) return was;
  // A running function may arm its timer again: wait and disarm until it
  // is neither running nor armed.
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
  std::lock_guard<std::mutex> g(irq().m);
  return timer->vmklnx_pending ? 1 : 0;
}
