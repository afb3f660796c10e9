// Tasks, the host's life cycle, the local interrupt state, spin locks,
// scheduling, wait queues and semaphores.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace vmksim {

namespace {

struct Registry {
  std::mutex m;
  std::vector<Task *> tasks;
  std::atomic<unsigned int> next_cpu{1};
};
Registry &registry() {
  static Registry *r = new Registry();
  return *r;
}

struct HostState {
  std::mutex m;
  std::atomic<bool> running{false};
  vmk_sim_host_config cfg{};
};
HostState &hoststate() {
  static HostState *h = new HostState();
  return *h;
}

// Tasks of threads the host did not create; freed when the thread ends.
struct ForeignTask {
  Task *t = nullptr;
  ~ForeignTask() {
    if (t) {
      unregister_task(t);
      delete t;
    }
  }
};
thread_local ForeignTask tl_foreign;

// Tasks in task_block with a deadline.
std::atomic<unsigned> g_timed_sleepers{0};
thread_local Task *tl_current = nullptr;

// Wake-ups held back on this thread: made while it runs an interrupt
// handler or a timer, or holds a wait queue's lock, they reach their
// sleepers once that ends, so a woken thread does not find the locks taken
// there still held and sleep on them. Before this thread waits or spins for
// anything they are let go.
struct HeldWakes {
  unsigned depth = 0;
  unsigned n = 0;
  std::atomic<uint32_t> *words[16] = {};
  ~HeldWakes() { deliver(); }
  void deliver() {
    const unsigned count = n;
    n = 0;
    for (unsigned i = 0; i < count; ++i) wake_word(words[i]);
  }
};
thread_local HeldWakes tl_held_wakes;

// Wakes the word now, or once the section this thread is in ends. A sleeper
// may have returned and freed its task meanwhile: a private futex wake is
// keyed by the address alone and touches no memory there.
void wake_word_or_hold(std::atomic<uint32_t> *word) {
  HeldWakes &h = tl_held_wakes;
  if (h.depth > 0 && h.n < sizeof h.words / sizeof h.words[0]) {
    h.words[h.n++] = word;
    return;
  }
  wake_word(word);
}

}  // namespace

SleepEnd task_block(Task *t, uint64_t deadline_ns);

void register_task(Task *t) {
  std::lock_guard<std::mutex> g(registry().m);
  registry().tasks.push_back(t);
}

void unregister_task(Task *t) {
  std::lock_guard<std::mutex> g(registry().m);
  auto &v = registry().tasks;
  v.erase(std::remove(v.begin(), v.end(), t), v.end());
}

Task *new_task(const char *name, bool internal) {
  Task *t = new Task();
  std::snprintf(t->comm, sizeof t->comm, "%s", name);
  t->internal = internal;
  unsigned int n = ncpus();
  t->cpu = static_cast<int>(registry().next_cpu.fetch_add(1) % (n ? n : 1));
  register_task(t);
  return t;
}

void set_current_task(Task *t) { tl_current = t; }

Task *current_task() {
  if (tl_current) return tl_current;
  Task *t = new_task("host-thread", false);
  tl_foreign.t = t;
  tl_current = t;
  return t;
}

void notify_all_sleepers() {
  HostCpu cpu;
  // Only a sleep with a deadline looks at the clock: one without wakes by
  // task_wake or an interruption alone, and on the manual clock one whose
  // deadline is still ahead would only wait again. Waking those anyway made
  // every delay on the manual clock (a bit of an I2C transfer, a poll step)
  // a wake-up of every sleeping host thread. A task that is not sleeping
  // yet reads the clock, already moved, under its mutex before it waits.
  // With nobody sleeping with a deadline there is nothing to do: a sleeper
  // counts itself before it reads the clock, the clock has moved before the
  // count is read here. The count is read by a read-modify-write: it reads
  // the latest count, and a sleeper's own add after it reads this one and
  // so sees the clock as it was moved before.
  if (g_timed_sleepers.fetch_add(0, std::memory_order_seq_cst) == 0) return;
  const bool manual = host_clock().mode() == VMK_SIM_CLOCK_MANUAL;
  const uint64_t now = host_clock().now_ns();
  // The registry's lock keeps every task it lists alive while its word is
  // woken.
  std::unique_lock<std::mutex> g = vmk_count::lock(registry().m);
  for (Task *t : registry().tasks) {
    {
      std::unique_lock<std::mutex> tg = vmk_count::lock(t->m);
      if (!t->sleeping || t->deadline_ns == kNever || (manual && t->deadline_ns > now)) continue;
      word_bump(t);
    }
    wake_word(&t->wake_word);
  }
}

// The interrupt state belongs to the task: it sleeps and wakes with it.
SleepEnd task_sleep(Task *t, uint64_t deadline_ns) {
  HostCpu cpu;
  return task_block(t, deadline_ns);
}

SleepEnd task_block(Task *t, uint64_t deadline_ns) {
  deliver_held_wakes();
  std::unique_lock<std::mutex> lk = vmk_count::lock(t->m);
  long st = t->state;
  if (st == TASK_RUNNING) return SleepEnd::kWoken;
  vmk_count::CountWait asleep;
  SleepEnd end = SleepEnd::kTimeout;
  t->sleeping = true;
  t->deadline_ns = deadline_ns;
  const bool timed = deadline_ns != kNever;
  if (timed) {
    g_timed_sleepers.fetch_add(1, std::memory_order_seq_cst);
  }
  for (;;) {
    if (t->state == TASK_RUNNING) {
      end = SleepEnd::kWoken;
      break;
    }
    if (st == TASK_INTERRUPTIBLE && t->sigpending.exchange(false)) {
      end = SleepEnd::kInterrupted;
      break;
    }
    if (deadline_ns != kNever && host_clock().now_ns() >= deadline_ns) break;
    host_clock().wait(lk, &t->wake_word, t->wake_word.load(std::memory_order_relaxed), deadline_ns);
  }
  if (timed) g_timed_sleepers.fetch_sub(1, std::memory_order_seq_cst);
  t->sleeping = false;
  t->deadline_ns = kNever;
  t->state = TASK_RUNNING;
  return end;
}

int task_wake(Task *t, unsigned int mask) {
  HostCpu cpu;
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(t->m);
    if (t->kthread && !t->started) {
      t->started = true;
      t->cv.notify_all();
      return 1;
    }
    long st = t->state;
    if (st == TASK_RUNNING || !(static_cast<unsigned long>(st) & mask)) return 0;
    t->state = TASK_RUNNING;
    // A task not asleep reads its state under m before it sleeps.
    if (!t->sleeping) return 1;
    count_wakeup();
    word_bump(t);
  }
  wake_word_or_hold(&t->wake_word);
  return 1;
}

void hold_wakes() { tl_held_wakes.depth++; }

void let_wakes_go() {
  HeldWakes &h = tl_held_wakes;
  if (h.depth > 0 && --h.depth == 0) h.deliver();
}

void deliver_held_wakes() { tl_held_wakes.deliver(); }

unsigned int ncpus() {
  unsigned int n = hoststate().cfg.ncpus;
  return n ? n : VMK_SIM_DEFAULT_NCPUS;
}

void ensure_host() {
  if (!hoststate().running.load(std::memory_order_acquire)) vmk_sim_host_start(nullptr);
}

}  // namespace vmksim

using namespace vmksim;

int vmk_sim_spin_wait_waiter(const spinlock_t *l, unsigned int real_timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  while (__atomic_load_n(&l->slock, __ATOMIC_SEQ_CST) != 2) {
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::yield();
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Host life cycle.
void vmk_sim_host_config_defaults(vmk_sim_host_config *cfg) {
  cfg->ncpus = VMK_SIM_DEFAULT_NCPUS;
  cfg->clock_mode = VMK_SIM_CLOCK_REAL;
  cfg->clock_speed = 1.0;
  cfg->log_sink = nullptr;
  cfg->user_copy_timeout_ms = VMK_SIM_DEFAULT_USER_COPY_TIMEOUT_MS;
  cfg->wall_base_s = 0;
  cfg->count_cpu_time = 0;
  cfg->count_clock = VMK_SIM_COUNT_CHEAP;
}

VMK_ReturnStatus vmk_sim_host_start(const vmk_sim_host_config *cfg) {
  HostState &h = hoststate();
  std::lock_guard<std::mutex> g(h.m);
  if (h.running.load()) return cfg ? VMK_BUSY : VMK_OK;
  vmk_sim_host_config c;
  vmk_sim_host_config_defaults(&c);
  if (cfg) c = *cfg;
  if (c.ncpus == 0) c.ncpus = VMK_SIM_DEFAULT_NCPUS;
  h.cfg = c;
  cpu_account_reset(c.count_cpu_time != 0, c.count_clock);
  host_clock().reset(c.clock_mode, c.clock_speed, c.wall_base_s);
  log_reset();
  vmk_sim_log_set_sink(c.log_sink);
  usercopy_reset();
  vmk_sim_user_copy_set_timeout_ms(c.user_copy_timeout_ms);
  modules_reset();
  threads_reset();
  h.running.store(true, std::memory_order_release);
  irq_start();
  wq_start();
  return VMK_OK;
}

void vmk_sim_host_stop(void) {
  HostState &h = hoststate();
  std::lock_guard<std::mutex> g(h.m);
  if (!h.running.load()) return;
  wq_stop();
  irq_stop();
  scsi_stop();
  threads_reset();
  h.running.store(false, std::memory_order_release);
  vmk_sim_log_set_sink(nullptr);
}

int vmk_sim_host_running(void) { return hoststate().running.load() ? 1 : 0; }

unsigned int vmk_sim_timed_sleepers(void) {
  unsigned int n = 0;
  std::lock_guard<std::mutex> g(registry().m);
  for (Task *t : registry().tasks) {
    std::lock_guard<std::mutex> tg(t->m);
    if (!t->internal && t->sleeping && t->deadline_ns != kNever) n++;
  }
  return n;
}

unsigned int vmk_sim_sleepers(void) {
  unsigned int n = 0;
  std::lock_guard<std::mutex> g(registry().m);
  for (Task *t : registry().tasks) {
    std::lock_guard<std::mutex> tg(t->m);
    if (!t->internal && t->sleeping) n++;
  }
  return n;
}

int vmk_sim_wait_sleepers(unsigned int n, unsigned int real_timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  for (;;) {
    if (vmk_sim_sleepers() >= n) return 1;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

uint64_t vmk_sim_clock_next_deadline_ns(void) {
  ensure_host();
  uint64_t best = timers_next_deadline_ns();
  std::lock_guard<std::mutex> g(registry().m);
  for (Task *t : registry().tasks) {
    std::lock_guard<std::mutex> tg(t->m);
    if (!t->internal && t->sleeping && t->deadline_ns < best) best = t->deadline_ns;
  }
  return best;
}

int vmk_sim_clock_advance_to_next(void) {
  uint64_t next = vmk_sim_clock_next_deadline_ns();
  if (next == kNever) return 0;
  uint64_t now = host_clock().now_ns();
  if (next > now) {
    host_clock().advance_ns(next - now);
  } else {
    notify_all_sleepers();
  }
  return 1;
}

void vmk_sim_thread_interrupt(struct task_struct *task) {
  Task *t = reinterpret_cast<Task *>(task);
  {
    std::lock_guard<std::mutex> g(t->m);
    t->sigpending = true;
    word_bump(t);
  }
  wake_word(&t->wake_word);
}

// ---------------------------------------------------------------------------
// Local interrupt state: the calling thread's own, as a processor's. No
// handler runs on a thread that is not an interrupt thread, so turning
// interrupts off holds nobody back; it is recorded for irqs_disabled and
// for the saved flags of nested sections.
unsigned long vmklnx_local_irq_save(void) {
  Task *t = current_task();
  if (t->irq_thread || t->irq_disabled) return 0;
  t->irq_disabled = true;
  return IRQ_FLAGS_ENABLED;
}

void vmklnx_local_irq_restore(unsigned long flags) {
  Task *t = current_task();
  if (t->irq_thread) return;
  if (flags & IRQ_FLAGS_ENABLED) t->irq_disabled = false;
}

void local_irq_disable(void) { (void)vmklnx_local_irq_save(); }
void local_irq_enable(void) { vmklnx_local_irq_restore(IRQ_FLAGS_ENABLED); }

int irqs_disabled(void) {
  Task *t = current_task();
  return (t->irq_thread || t->irq_disabled) ? 1 : 0;
}

int in_interrupt(void) { return current_task()->irq_thread ? 1 : 0; }
int in_irq(void) { return in_interrupt(); }

// ---------------------------------------------------------------------------
// Spin locks.
// A spinning thread may wait for one it has woken.
void cpu_relax(void) {
  deliver_held_wakes();
  __builtin_ia32_pause();
}

// A lock word of 2 is held with a sleeper waiting: its release wakes one.
void spin_lock(spinlock_t *l) {
  int expected = 0;
  if (__atomic_compare_exchange_n(&l->slock, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  // Held by another thread: a short spin, as a processor's, is the host's
  // work; a longer wait sleeps, off the processor, and is nobody's.
  for (int spins = 0; spins < 64; ++spins) {
    cpu_relax();
    expected = 0;
    if (__atomic_load_n(&l->slock, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&l->slock, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return;
    }
  }
  deliver_held_wakes();
  vmk_count::CountWait held;
  while (__atomic_exchange_n(&l->slock, 2, __ATOMIC_ACQUIRE) != 0) {
    syscall(SYS_futex, &l->slock, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void spin_unlock(spinlock_t *l) {
  if (__atomic_exchange_n(&l->slock, 0, __ATOMIC_RELEASE) == 2) {
    syscall(SYS_futex, &l->slock, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void vmklnx_lock_word_wait(volatile int *word, int val) {
  deliver_held_wakes();
  vmk_count::CountWait held;
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
}

void vmklnx_lock_word_wake(volatile int *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

int spin_trylock(spinlock_t *l) {
  int expected = 0;
  return __atomic_compare_exchange_n(&l->slock, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Scheduling.
struct task_struct *get_current(void) { return reinterpret_cast<struct task_struct *>(current_task()); }

void set_current_state(long state) { current_task()->state.store(state, std::memory_order_seq_cst); }
void __set_current_state(long state) { current_task()->state.store(state, std::memory_order_seq_cst); }

long schedule_timeout(long timeout) {
  ensure_host();
  HostCpu cpu;
  Task *t = current_task();
  if (timeout < 0) timeout = 0;
  if (t->state == TASK_RUNNING) {
    // Not a wait: on an idle processor the yield comes straight back, and
    // its time is the host's work.
    deliver_held_wakes();
    sched_yield();
    return timeout;
  }
  uint64_t start = host_clock().now_ns();
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    task_sleep(t, kNever);
    return timeout;
  }
  // Only MAX_SCHEDULE_TIMEOUT sleeps without limit. Any other count is a
  // deadline, however distant: one beyond the clock's range is held at the
  // last instant the clock can name, so a caller that means "forever" but
  // passes a big count is seen to sleep with a deadline.
  // The limit counts whole ticks from now; what is left is rounded up, so a
  // sleep that ends before its limit reports at least one tick left.
  uint64_t deadline = static_cast<uint64_t>(timeout) >= (kNever - 1 - start) / kNsPerTick
                          ? kNever - 1
                          : start + static_cast<uint64_t>(timeout) * kNsPerTick;
  task_sleep(t, deadline);
  uint64_t now = host_clock().now_ns();
  return now >= deadline ? 0 : static_cast<long>((deadline - now + kNsPerTick - 1) / kNsPerTick);
}

void schedule(void) { (void)schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

long schedule_timeout_interruptible(long timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

int wake_up_process(struct task_struct *task) { return task_wake(reinterpret_cast<Task *>(task), TASK_NORMAL); }

int wake_up_state(struct task_struct *task, unsigned int state) {
  return task_wake(reinterpret_cast<Task *>(task), state);
}

int signal_pending(struct task_struct *task) { return reinterpret_cast<Task *>(task)->sigpending.load() ? 1 : 0; }

void yield(void) {
  deliver_held_wakes();
  sched_yield();
}

// A kernel's cond_resched gives the processor away only when its time slice
// is over. Here a thread's slice is the real time since its last such yield:
// a call on every request (the driver's submit loop makes one) yielded each
// time, a system call per request and a switch whenever another thread was
// runnable, where a long loop needs one now and then to let others run.
namespace {
constexpr int64_t kReschedSliceNs = 1000000;
thread_local int64_t tl_resched_ns = 0;
}  // namespace

int cond_resched(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (now - tl_resched_ns < kReschedSliceNs) return 0;
  deliver_held_wakes();
  sched_yield();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  tl_resched_ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return 0;
}

int smp_processor_id(void) { return current_task()->cpu; }
int raw_smp_processor_id(void) { return current_task()->cpu; }
unsigned int num_online_cpus(void) { return ncpus(); }

const char *vmklnx_task_name(const struct task_struct *task) {
  return reinterpret_cast<const Task *>(task)->comm;
}

// ---------------------------------------------------------------------------
// Wait queues. Non-exclusive waiters sit before exclusive ones.
void init_waitqueue_head(wait_queue_head_t *q) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key) {
  return task_wake(static_cast<Task *>(wait->private_data), mode);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key) {
  int ret = default_wake_function(wait, mode, flags, key);
  if (ret) list_del_init(&wait->task_list);
  return ret;
}

void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *task) {
  wait->flags = 0;
  wait->private_data = task;
  wait->func = default_wake_function;
  INIT_LIST_HEAD(&wait->task_list);
}

void init_wait(wait_queue_t *wait) {
  wait->flags = 0;
  wait->private_data = current_task();
  wait->func = autoremove_wake_function;
  INIT_LIST_HEAD(&wait->task_list);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  list_add(&wait->task_list, &q->task_list);
  spin_unlock(&q->lock);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait) {
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  list_add_tail(&wait->task_list, &q->task_list);
  spin_unlock(&q->lock);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  spin_lock(&q->lock);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
  spin_unlock(&q->lock);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
  set_current_state(state);
  spin_unlock(&q->lock);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state) {
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  if (list_empty(&wait->task_list)) list_add_tail(&wait->task_list, &q->task_list);
  set_current_state(state);
  spin_unlock(&q->lock);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
  __set_current_state(TASK_RUNNING);
  spin_lock(&q->lock);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
  spin_unlock(&q->lock);
}

int waitqueue_active(wait_queue_head_t *q) {
  spin_lock(&q->lock);
  int r = !list_empty(&q->task_list);
  spin_unlock(&q->lock);
  return r;
}

// The test's hook on one wait queue (vmk_sim_wake_hook). Its lock is held
// while the hook runs, so that a removal returns only once no call is left.
namespace {
struct WakeHook {
  std::mutex m;
  std::atomic<const void *> queue{nullptr};
  void (*fn)(void *ctx) = nullptr;
  void *ctx = nullptr;
};
WakeHook &wake_hook() {
  static WakeHook *h = new WakeHook();
  return *h;
}
void run_wake_hook(const wait_queue_head_t *q) {
  WakeHook &h = wake_hook();
  if (h.queue.load(std::memory_order_acquire) != q) return;
  std::lock_guard<std::mutex> g(h.m);
  if (h.queue.load(std::memory_order_relaxed) == q) h.fn(h.ctx);
}
}  // namespace

void vmk_sim_wake_hook(const void *queue, void (*fn)(void *ctx), void *ctx) {
  WakeHook &h = wake_hook();
  std::lock_guard<std::mutex> g(h.m);
  const bool on = queue != nullptr && fn != nullptr;
  h.fn = on ? fn : nullptr;
  h.ctx = on ? ctx : nullptr;
  h.queue.store(on ? queue : nullptr, std::memory_order_release);
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {
  run_wake_hook(q);  // the test's own work, not the host's
  HostCpu cpu;
  hold_wakes();
  spin_lock(&q->lock);
  struct list_head *pos = q->task_list.next;
  while (pos != &q->task_list) {
    struct list_head *next = pos->next;
    wait_queue_t *w = container_of(pos, wait_queue_t, task_list);
    unsigned int flags = w->flags;
    if (w->func(w, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0) break;
    pos = next;
  }
  spin_unlock(&q->lock);
  let_wakes_go();
}

// ---------------------------------------------------------------------------
// Semaphores.
void sema_init(struct semaphore *sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = val;
  sem->sleepers = 0;
  init_waitqueue_head(&sem->wait);
}

// Taking or giving back a free semaphore is a few instructions that a
// kernel inlines into its caller: counted as the caller's, not as host
// work (timing them would cost more than they do). Sleeping on one and
// waking its sleepers are the host's.
static int down_common(struct semaphore *sem, int state) {
  spin_lock(&sem->lock);
  if (sem->count > 0) {
    sem->count--;
    spin_unlock(&sem->lock);
    return 0;
  }
  spin_unlock(&sem->lock);
  HostCpu cpu;
  spin_lock(&sem->lock);
  if (sem->count > 0) {
    sem->count--;
    spin_unlock(&sem->lock);
    return 0;
  }
  sem->sleepers++;
  spin_unlock(&sem->lock);
  Task *t = current_task();
  DEFINE_WAIT(w);
  int ret = 0;
  for (;;) {
    prepare_to_wait_exclusive(&sem->wait, &w, state);
    spin_lock(&sem->lock);
    if (sem->count > 0) {
      sem->count--;
      spin_unlock(&sem->lock);
      break;
    }
    spin_unlock(&sem->lock);
    if (task_sleep(t, kNever) == SleepEnd::kInterrupted) {
      ret = -EINTR;
      break;
    }
  }
  finish_wait(&sem->wait, &w);
  spin_lock(&sem->lock);
  sem->sleepers--;
  bool pass_on = ret != 0 && sem->count > 0;
  spin_unlock(&sem->lock);
  // An interrupted sleeper may have taken a wake-up meant for the count.
  if (pass_on) wake_up(&sem->wait);
  return ret;
}

void down(struct semaphore *sem) { (void)down_common(sem, TASK_UNINTERRUPTIBLE); }
int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE); }

int down_trylock(struct semaphore *sem) {
  spin_lock(&sem->lock);
  int busy = 1;
  if (sem->count > 0) {
    sem->count--;
    busy = 0;
  }
  spin_unlock(&sem->lock);
  return busy;
}

void up(struct semaphore *sem) {
  spin_lock(&sem->lock);
  sem->count++;
  // A sleeper counts itself under the lock before it looks at the count
  // and sleeps; one that comes after this finds the count raised.
  const bool sleepers = sem->sleepers > 0;
  spin_unlock(&sem->lock);
  if (!sleepers) return;
  HostCpu cpu;
  wake_up(&sem->wait);
}
