// The host clock and everything that reads it: ticks, sleeping, delays and
// the wall clock.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "internal.h"

namespace vmksim {

namespace {
using steady = std::chrono::steady_clock;
std::atomic<int64_t> g_wall_base_s{0};
}  // namespace

int64_t Clock::real_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

Clock::State Clock::load() const {
  for (;;) {
    uint32_t s1 = seq_.load(std::memory_order_acquire);
    if (s1 & 1u) {
      cpu_relax();
      continue;
    }
    // Each word is read with acquire: a word of a store begun after s1
    // carries that store's odd count with it, so the check below sees it.
    // A manual clock's time is its base alone: the rate and the real base
    // are read for a running clock only (at() and wait() read them then).
    State st{mode_.load(std::memory_order_acquire), 1.0, sim_base_.load(std::memory_order_acquire), 0};
    if (st.mode != VMK_SIM_CLOCK_MANUAL) {
      st.speed = speed_.load(std::memory_order_acquire);
      st.real_base = real_base_.load(std::memory_order_acquire);
    }
    if (seq_.load(std::memory_order_relaxed) == s1) return st;
  }
}

// Changes are serialised by the count itself: a writer takes it from even
// to odd (acquire: it sees every word the writer before it stored) and
// hands it on even with release. The writer holds it for a few stores, so
// one that finds it odd spins as a reader does.
Clock::State Clock::begin_store() {
  for (;;) {
    uint32_t s = seq_.load(std::memory_order_relaxed);
    if (!(s & 1u) && seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    cpu_relax();
  }
  // Only writers store the words, and this one holds the count.
  return State{mode_.load(std::memory_order_relaxed), speed_.load(std::memory_order_relaxed),
               sim_base_.load(std::memory_order_relaxed), real_base_.load(std::memory_order_relaxed)};
}

void Clock::end_store(const State &old, const State &st) {
  // The words are stored with release after the odd count: a reader that
  // sees any of them sees the count odd, or moved on, and reads again. A
  // word that keeps its value is left as it is: a reader's snapshot holds
  // it either way.
  if (st.mode != old.mode) mode_.store(st.mode, std::memory_order_release);
  if (st.speed != old.speed) speed_.store(st.speed, std::memory_order_release);
  if (st.sim_base != old.sim_base) sim_base_.store(st.sim_base, std::memory_order_release);
  if (st.real_base != old.real_base) real_base_.store(st.real_base, std::memory_order_release);
  seq_.fetch_add(1, std::memory_order_release);
}

uint64_t Clock::at(const State &st, int64_t real_ns) {
  if (st.mode == VMK_SIM_CLOCK_MANUAL) return st.sim_base;
  int64_t d = real_ns - st.real_base;
  if (d < 0) d = 0;
  return st.sim_base + static_cast<uint64_t>(static_cast<double>(d) * st.speed);
}

void Clock::reset(int mode, double speed, int64_t wall_base_s) {
  const State old = begin_store();
  end_store(old, State{mode, speed > 0 ? speed : 1.0, 0, real_now()});
  g_wall_base_s = wall_base_s != 0 ? wall_base_s : static_cast<int64_t>(std::time(nullptr));
}

void Clock::set_mode(int mode, double speed) {
  const State old = begin_store();
  int64_t real = real_now();
  end_store(old, State{mode, speed > 0 ? speed : 1.0, at(old, real), real});
  notify_all_sleepers();
}

// One word: no snapshot of the others is needed.
int Clock::mode() { return mode_.load(std::memory_order_acquire); }

// The manual clock never reads the real one: its time is its base, and
// the real base only matters once a running mode takes over (set_mode
// gives that one a fresh base).
uint64_t Clock::now_ns() {
  const State st = load();
  return st.mode == VMK_SIM_CLOCK_MANUAL ? st.sim_base : at(st, real_now());
}

void Clock::advance_ns(uint64_t ns) {
  const State old = begin_store();
  State st = old;
  if (st.mode == VMK_SIM_CLOCK_MANUAL) {
    st.sim_base += ns;
  } else {
    int64_t real = real_now();
    st.sim_base = at(st, real) + ns;
    st.real_base = real;
  }
  end_store(old, st);
  notify_all_sleepers();
}

namespace {

// Sleeps on the word while it reads `seen`, at most `real_ns` of real time
// (negative: no limit).
void word_wait(std::atomic<uint32_t> *word, uint32_t seen, int64_t real_ns) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
  timespec ts{};
  const timespec *left = nullptr;
  if (real_ns >= 0) {
    ts.tv_sec = static_cast<time_t>(real_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(real_ns % 1000000000);
    left = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, left, nullptr, 0);
}

}  // namespace

void wake_word(std::atomic<uint32_t> *word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void Clock::wait(std::unique_lock<std::mutex> &lk, std::atomic<uint32_t> *word, uint32_t seen, uint64_t deadline_ns) {
  State st = load();
  int64_t real_ns = -1;
  if (st.mode != VMK_SIM_CLOCK_MANUAL && deadline_ns != kNever) {
    uint64_t now = at(st, real_now());
    if (deadline_ns <= now) return;
    const double d = std::ceil(static_cast<double>(deadline_ns - now) / st.speed);
    if (d <= 3.0e17) real_ns = static_cast<int64_t>(d);
  }
  lk.unlock();
  word_wait(word, seen, real_ns);
  vmk_count::relock(lk);
}

Clock &host_clock() {
  static Clock *c = new Clock();
  return *c;
}

}  // namespace vmksim

using namespace vmksim;

// ---------------------------------------------------------------------------
// Control interface.
void vmk_sim_clock_set_mode(int mode, double speed) {
  ensure_host();
  host_clock().set_mode(mode, speed);
}
int vmk_sim_clock_mode(void) {
  ensure_host();
  return host_clock().mode();
}
uint64_t vmk_sim_clock_now_ns(void) {
  ensure_host();
  return host_clock().now_ns();
}
void vmk_sim_clock_advance_ns(uint64_t ns) {
  ensure_host();
  host_clock().advance_ns(ns);
}
void vmk_sim_clock_advance_us(uint64_t us) { vmk_sim_clock_advance_ns(us * 1000); }
void vmk_sim_clock_advance_ms(uint64_t ms) { vmk_sim_clock_advance_ns(ms * 1000000); }

// ---------------------------------------------------------------------------
// Ticks and time.
unsigned long vmklnx_jiffies(void) {
  ensure_host();
  return static_cast<unsigned long>(host_clock().now_ns() / kNsPerTick);
}
unsigned long msecs_to_jiffies(unsigned int m) { return (static_cast<unsigned long>(m) + 9) / 10; }
unsigned long usecs_to_jiffies(unsigned int u) { return (static_cast<unsigned long>(u) + 9999) / 10000; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * 10000); }

vmk_uint64 vmk_GetUptimeUsecs(void) {
  ensure_host();
  return host_clock().now_ns() / 1000;
}

void vmk_GetTimeOfDay(vmk_TimeVal *tv) {
  ensure_host();
  uint64_t ns = host_clock().now_ns();
  tv->sec = g_wall_base_s.load() + static_cast<int64_t>(ns / 1000000000ull);
  tv->usec = static_cast<int64_t>((ns / 1000) % 1000000);
}

unsigned long get_seconds(void) {
  vmk_TimeVal tv;
  vmk_GetTimeOfDay(&tv);
  return static_cast<unsigned long>(tv.sec);
}

// Sleeps the current task in `state` until the clock reaches deadline_ns;
// returns the nanoseconds left when an interruption ended it early.
static uint64_t sleep_until_ns(uint64_t deadline_ns, long state) {
  Task *t = current_task();
  for (;;) {
    uint64_t now = host_clock().now_ns();
    if (now >= deadline_ns) return 0;
    t->state = state;
    if (task_sleep(t, deadline_ns) == SleepEnd::kInterrupted) {
      uint64_t after = host_clock().now_ns();
      return after < deadline_ns ? deadline_ns - after : 0;
    }
  }
}

void msleep(unsigned int msecs) {
  ensure_host();
  sleep_until_ns(host_clock().now_ns() + static_cast<uint64_t>(msecs) * 1000000ull, TASK_UNINTERRUPTIBLE);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  ensure_host();
  uint64_t left = sleep_until_ns(host_clock().now_ns() + static_cast<uint64_t>(msecs) * 1000000ull, TASK_INTERRUPTIBLE);
  return static_cast<unsigned long>((left + 999999) / 1000000);
}

namespace {
constexpr vmk_uint32 kSpinOnlyUsecs = 20;
}  // namespace

void vmk_DelayUsecs(vmk_uint32 usecs) {
  ensure_host();
  Clock &clock = host_clock();
  if (clock.mode() == VMK_SIM_CLOCK_MANUAL) {
    // The processor spends the time: the clock moves by it.
    clock.advance_ns(static_cast<uint64_t>(usecs) * 1000);
    return;
  }
  // A short delay spins as a processor's busy wait does; giving the
  // processor away in each turn (a system call) would cost more than the
  // delay itself, more so on a fast clock. A long one yields as it spins.
  uint64_t end = clock.now_ns() + static_cast<uint64_t>(usecs) * 1000;
  deliver_held_wakes();  // the delay may be waited out for a thread this one woke
  if (usecs <= kSpinOnlyUsecs) {
    while (clock.now_ns() < end) {
    }
    return;
  }
  while (clock.now_ns() < end) sched_yield();
}

void udelay(unsigned long usecs) {
  while (usecs > 0) {
    unsigned long step = usecs > 1000000ul ? 1000000ul : usecs;
    vmk_DelayUsecs(static_cast<vmk_uint32>(step));
    usecs -= step;
  }
}

void mdelay(unsigned long msecs) { udelay(msecs * 1000); }
