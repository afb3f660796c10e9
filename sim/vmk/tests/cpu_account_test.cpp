// The host's count of its own CPU time and of the sleeping tasks it wakes.
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

namespace {

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The name of a case of a table run on each counting clock.
std::string clock_case_name(const char *name, int clock) {
  return std::string(name) + (clock == VMK_SIM_COUNT_CHEAP ? "_CheapClock" : "_ThreadCpuClock");
}

constexpr uint64_t kBurnNs = 30'000'000;
std::atomic<int> g_timer_ran{0};

// Driver code run by the host: burns processor time the host must not count.
void burning_timer(unsigned long) {
  const uint64_t end = thread_cpu_ns() + kBurnNs;
  while (thread_cpu_ns() < end) {
  }
  g_timer_ran = 1;
}

// Sleeps on q until *flag is set.
void sleep_until(wait_queue_head_t *q, std::atomic<int> *flag) {
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(q, &wait, TASK_UNINTERRUPTIBLE);
    if (flag->load()) break;
    schedule();
  }
  finish_wait(q, &wait);
}

// Wakes one sleeper, then the caller between its announcing a sleep and
// sleeping (it never sleeps); answers the wake-ups counted for each.
std::pair<uint64_t, uint64_t> wake_sleeper_then_runner() {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  std::atomic<int> flag{0};
  std::thread sleeper(sleep_until, &q, &flag);
  EXPECT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  const uint64_t w0 = vmk_sim_host_wakeups();
  flag = 1;
  wake_up(&q);
  const uint64_t w1 = vmk_sim_host_wakeups();
  sleeper.join();
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(wake_up_process(get_current()), 1);
  return {w1 - w0, vmk_sim_host_wakeups() - w1};
}

}  // namespace

class SimCpuCounted : public HostTest {
  void configure_host(vmk_sim_host_config *cfg) const override { cfg->count_cpu_time = 1; }
};
class SimCpuNotCounted : public HostTest {};

TEST_F(SimCpuCounted, HostWorkIsCountedButNotTheDriverCodeItRuns) {
  g_timer_ran = 0;
  struct timer_list t;
  setup_timer(&t, burning_timer, 0);
  const uint64_t h0 = vmk_sim_host_cpu_ns();
  mod_timer(&t, jiffies + 1);
  vmk_sim_clock_advance_ms(20);
  ASSERT_TRUE(eventually([] { return g_timer_ran.load() == 1; }));
  del_timer_sync(&t);
  const uint64_t host = vmk_sim_host_cpu_ns() - h0;
  EXPECT_GT(host, 0u);  // arming, the interrupt thread's loop, the disarm
  EXPECT_LT(host, kBurnNs / 2) << "the timer function's time was counted as the host's";
}

TEST_F(SimCpuCounted, OnlyATaskThatSleptCountsAsWoken) {
  const auto [sleeper, runner] = wake_sleeper_then_runner();
  EXPECT_EQ(sleeper, 1u);
  EXPECT_EQ(runner, 0u);
}

TEST_F(SimCpuNotCounted, NothingIsCountedUnlessAsked) {
  const auto [sleeper, runner] = wake_sleeper_then_runner();
  EXPECT_EQ(sleeper, 1u);  // wake-ups are counted always
  EXPECT_EQ(runner, 0u);
  EXPECT_EQ(vmk_sim_host_cpu_ns(), 0u);
}

// Each timed stretch of host work is counted once, a nested entry point
// inside it adding none, so a benchmark can take the clock reads apart.
TEST_F(SimCpuCounted, EachTimedStretchIsCounted) {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  constexpr uint64_t kCalls = 100;
  const uint64_t s0 = vmk_sim_host_cpu_scopes();
  for (uint64_t i = 0; i < kCalls; ++i) wake_up(&q);
  EXPECT_GE(vmk_sim_host_cpu_scopes() - s0, kCalls);
}

TEST_F(SimCpuNotCounted, NoStretchIsCountedUnlessAsked) {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  for (int i = 0; i < 10; ++i) wake_up(&q);
  EXPECT_EQ(vmk_sim_host_cpu_scopes(), 0u);
}

// ---------------------------------------------------------------------------
// A counted stretch that blocks: the time a thread waits inside the host's
// work is not the host's, whichever clock counts it. Each case blocks a
// thread inside a host entry point for 20 ms of real time; a second thread
// makes the block happen and ends it. A count that took the wait in would
// grow by about 20 ms.
namespace {

constexpr auto kBlock = std::chrono::milliseconds(20);
constexpr uint64_t kMostCounted = 2'000'000;

// Time a thread of the process stood ready to run while the machine gave
// its processor to others (the scheduler's run-queue wait); 0 when the
// kernel does not tell.
uint64_t run_queue_wait_ns(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  unsigned long long on = 0, waited = 0;
  const int n = std::fscanf(f, "%llu %llu", &on, &waited);
  std::fclose(f);
  return n == 2 ? uint64_t(waited) : 0;
}

// Every live thread's run-queue wait so far, by thread id.
std::map<long, uint64_t> run_queue_waits() {
  std::map<long, uint64_t> out;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') {
      const long tid = std::atol(e->d_name);
      out[tid] = run_queue_wait_ns(tid);
    }
  closedir(d);
  return out;
}

// Run-queue waits of the cases' own threads, taken as each ends (it is no
// longer listed when the case is over).
std::atomic<uint64_t> g_ended_run_queue_wait{0};

template <class F>
std::thread case_thread(F f) {
  return std::thread([f] {
    f();
    g_ended_run_queue_wait += run_queue_wait_ns(syscall(SYS_gettid));
  });
}

// What the process's threads waited for a processor between two looks,
// with the cases' threads that ended meanwhile.
uint64_t run_queue_wait_since(const std::map<long, uint64_t> &before) {
  uint64_t ns = g_ended_run_queue_wait.load();
  for (const auto &[tid, now] : run_queue_waits()) {
    const auto it = before.find(tid);
    ns += it == before.end() || it->second > now ? now : now - it->second;
  }
  return ns;
}

// Sleeps on a wait queue until another thread wakes it.
void wait_queue_wait() {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  std::atomic<int> flag{0};
  std::thread waker = case_thread([&] {
    EXPECT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    std::this_thread::sleep_for(kBlock);
    flag = 1;
    wake_up(&q);
  });
  sleep_until(&q, &flag);
  waker.join();
}

// Sleeps 20 ms of host time; the host clock moves only when the sleeper
// has slept 20 ms of real time.
void timed_sleep() {
  std::thread clock = case_thread([] {
    EXPECT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    std::this_thread::sleep_for(kBlock);
    vmk_sim_clock_advance_ms(20);
  });
  msleep(20);
  clock.join();
}

// Takes a semaphore another thread holds.
void contended_semaphore() {
  struct semaphore sem;
  sema_init(&sem, 1);
  down(&sem);
  std::thread holder = case_thread([&] {
    EXPECT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    std::this_thread::sleep_for(kBlock);
    up(&sem);
  });
  std::thread taker = case_thread([&] {
    down(&sem);
    up(&sem);
  });
  taker.join();
  holder.join();
}

// Wakes a wait queue whose lock another thread holds: the host's wake-up
// spins for the lock inside its count.
void contended_spin_lock() {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  spin_lock(&q.lock);
  std::atomic<bool> entering{false}, released{false};
  std::thread waker = case_thread([&] {
    entering = true;
    wake_up(&q);
    EXPECT_TRUE(released.load()) << "the wake-up ran without the lock";
  });
  while (!entering.load()) std::this_thread::yield();
  std::this_thread::sleep_for(kBlock);
  released = true;
  spin_unlock(&q.lock);
  waker.join();
}

void take_lock(void *arg) {
  auto *l = static_cast<spinlock_t *>(arg);
  spin_lock(l);
  spin_unlock(l);
}

// Delivers an interrupt whose handler takes a lock a thread holds with
// local interrupts off: the interrupt thread waits for the lock inside its
// count.
void interrupt_at_a_held_lock() {
  spinlock_t l = SPIN_LOCK_UNLOCKED;
  unsigned long flags;
  spin_lock_irqsave(&l, flags);
  vmk_sim_irq_post(take_lock, &l);
  EXPECT_TRUE(vmk_sim_spin_wait_waiter(&l, 30000));
  std::this_thread::sleep_for(kBlock);
  spin_unlock_irqrestore(&l, flags);
  vmk_sim_irq_sync();
}

struct BlockingCase {
  const char *name;
  void (*block)();
};
const BlockingCase kBlockingCases[] = {
    {"WaitQueueWait", wait_queue_wait},         {"TimedSleep", timed_sleep},
    {"ContendedSemaphore", contended_semaphore}, {"ContendedSpinLock", contended_spin_lock},
    {"InterruptAtAHeldLock", interrupt_at_a_held_lock},
};

using ClockCaseParam = std::tuple<size_t, int>;  // case of a table, counting clock

// A host that counts on the clock the parameter names.
class ClockCaseTest : public HostTest, public ::testing::WithParamInterface<ClockCaseParam> {
  void configure_host(vmk_sim_host_config *cfg) const override {
    cfg->count_cpu_time = 1;
    cfg->count_clock = std::get<1>(GetParam());
  }
};

class SimCountWaits : public ClockCaseTest {};

TEST_P(SimCountWaits, TimeBlockedInsideTheHostIsNotCounted) {
  const BlockingCase &c = kBlockingCases[std::get<0>(GetParam())];
  g_ended_run_queue_wait = 0;
  const std::map<long, uint64_t> waits0 = run_queue_waits();
  const uint64_t h0 = vmk_sim_host_cpu_ns(), p0 = process_cpu_ns();
  c.block();
  const uint64_t counted = vmk_sim_host_cpu_ns() - h0;
  // What the threads did spend on the processor meanwhile may be counted (a
  // new thread's first wait starting up under a loaded machine took about
  // 3 ms of it); the 20 ms off it may not.
  const uint64_t on_cpu = process_cpu_ns() - p0;
  // The cheap clock is real time: a thread the machine took the processor
  // from inside the host's work is counted for as long as it stood ready
  // (on a loaded machine some milliseconds), where it neither ran nor
  // waited for the host.
  const uint64_t ready = std::get<1>(GetParam()) == VMK_SIM_COUNT_CHEAP ? run_queue_wait_since(waits0) : 0;
  EXPECT_LT(counted, kMostCounted + on_cpu + ready)
      << c.name << ": the host counted " << counted << " ns of a 20 ms block, its threads' CPU " << on_cpu
      << " ns, ready to run without a processor " << ready << " ns";
}

INSTANTIATE_TEST_SUITE_P(
    Blocking, SimCountWaits,
    ::testing::Combine(::testing::Range(size_t(0), std::size(kBlockingCases)),
                       ::testing::Values(int(VMK_SIM_COUNT_CHEAP), int(VMK_SIM_COUNT_THREAD_CPU))),
    [](const ::testing::TestParamInfo<ClockCaseParam> &info) {
      return clock_case_name(kBlockingCases[std::get<0>(info.param)].name, std::get<1>(info.param));
    });

}  // namespace

// ---------------------------------------------------------------------------
// Time on the processor inside the host's work is the host's, whichever
// clock counts it: a yield that comes straight back, and the system calls
// and scheduling of entering and leaving a sleep (on a virtual machine
// several microseconds each time, more than the host's work around them).
// Each case runs host calls and answers its threads' CPU time inside them;
// the host's count must hold most of it. A count that left the time of
// these waits out holds a small part. The counting's own clock reads (on the thread's CPU clock about a microsecond
// each, as much as a yield) are taken off both sides first.
namespace {

// The CPU cost of one read of `clock`, the least of a few rounds.
double clock_read_ns(int clock) {
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    const uint64_t t0 = thread_cpu_ns();
    for (int i = 0; i < 100; ++i) (void)vmk_sim_count_now_ns(clock);
    const double each = double(thread_cpu_ns() - t0) / 100;
    if (r == 0 || each < best) best = each;
  }
  return best;
}

// Yields (schedule() of a running task) until the thread has spent 10 ms.
uint64_t yields() {
  const uint64_t t0 = thread_cpu_ns();
  for (int i = 0; i < 4000 && thread_cpu_ns() - t0 < 10'000'000; ++i) {
    for (int k = 0; k < 64; ++k) schedule();  // the clock read above is not the host's
  }
  return thread_cpu_ns() - t0;
}

// Sleeps on q until *at reaches n; adds the thread's CPU time inside the
// host's sleeps to *in_host and one to *timed for each.
void sleep_until_reaches(wait_queue_head_t *q, std::atomic<int> *at, int n, uint64_t *in_host, uint64_t *timed) {
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(q, &wait, TASK_UNINTERRUPTIBLE);
    if (at->load() >= n) break;
    const uint64_t t0 = thread_cpu_ns();
    schedule();
    *in_host += thread_cpu_ns() - t0;
    ++*timed;
  }
  finish_wait(q, &wait);
}

// Wakes q; adds the thread's CPU time inside the wake-up as above.
void timed_wake_up(wait_queue_head_t *q, uint64_t *in_host, uint64_t *timed) {
  const uint64_t t0 = thread_cpu_ns();
  wake_up(q);
  *in_host += thread_cpu_ns() - t0;
  ++*timed;
}

// Two threads hand a turn back and forth through wait queues, each
// sleeping until the other wakes it; answers their CPU time inside the
// sleeps and the wake-ups (the wait-queue bookkeeping around a sleep is
// the caller's), less what the reads of the CPU clock that timed them
// put inside.
uint64_t sleep_wake_ping_pong() {
  constexpr int kRounds = 4000;
  wait_queue_head_t qa, qb;
  init_waitqueue_head(&qa);
  init_waitqueue_head(&qb);
  std::atomic<int> at_a{0}, at_b{0};
  uint64_t in_host_a = 0, timed_a = 0, in_host_b = 0, timed_b = 0;
  std::thread b([&] {
    for (int i = 1; i <= kRounds; ++i) {
      sleep_until_reaches(&qb, &at_b, i, &in_host_b, &timed_b);
      at_a = i;
      timed_wake_up(&qa, &in_host_b, &timed_b);
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    at_b = i;
    timed_wake_up(&qb, &in_host_a, &timed_a);
    sleep_until_reaches(&qa, &at_a, i, &in_host_a, &timed_a);
  }
  b.join();
  // Half of each of an interval's two reads lies inside it.
  const double reads = double(timed_a + timed_b) * clock_read_ns(VMK_SIM_COUNT_THREAD_CPU);
  const double in_host = double(in_host_a + in_host_b);
  return in_host > reads ? uint64_t(in_host - reads) : 0;
}

// `least`: the part of the time the count must hold. A yield's own clock
// reads weigh more in it; a count that leaves a sleep's time out holds
// about two thirds of the ping-pong's (0.65 to 0.70: the wake-ups and the
// host's work around the sleeps), one that keeps it nearly all (0.95 on an
// idle machine; down to about 0.81 beside a dozen other runs, since the
// sleeps not measured take the mean of those that were).
struct OnCpuCase {
  const char *name;
  uint64_t (*run)();  // answers its threads' CPU time (ns)
  double least;
};
const OnCpuCase kOnCpuCases[] = {
    {"Yield", yields, 0.6},
    {"SleepWakePingPong", sleep_wake_ping_pong, 0.77},
};

class SimCountOnCpu : public ClockCaseTest {};

TEST_P(SimCountOnCpu, TimeOnTheProcessorInsideTheHostIsCounted) {
  const OnCpuCase &c = kOnCpuCases[std::get<0>(GetParam())];
  const double read = clock_read_ns(std::get<1>(GetParam()));
  const double cpu_read = clock_read_ns(VMK_SIM_COUNT_THREAD_CPU);
  const uint64_t h0 = vmk_sim_host_cpu_ns(), p0 = vmk_sim_host_cpu_scopes(), s0 = vmk_sim_count_cpu_samples();
  const uint64_t spent = c.run();
  const double pieces = double(vmk_sim_host_cpu_scopes() - p0);
  const double samples = double(vmk_sim_count_cpu_samples() - s0);
  // Half of each piece's two reads lies inside it; a measured wait's two
  // reads of the CPU clock lie outside.
  const double counted = double(vmk_sim_host_cpu_ns() - h0) - pieces * read;
  const double cpu = double(spent) - 2 * pieces * read - 2 * samples * cpu_read;
  EXPECT_GE(counted, c.least * cpu)
      << c.name << ": the host counted " << counted << " ns of its threads' " << cpu << " ns";
  // The thread's CPU clock counts nothing that is not CPU time.
  if (std::get<1>(GetParam()) == VMK_SIM_COUNT_THREAD_CPU) {
    EXPECT_LE(counted, 1.1 * cpu + 1e6) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OnCpu, SimCountOnCpu,
    ::testing::Combine(::testing::Range(size_t(0), std::size(kOnCpuCases)),
                       ::testing::Values(int(VMK_SIM_COUNT_CHEAP), int(VMK_SIM_COUNT_THREAD_CPU))),
    [](const ::testing::TestParamInfo<ClockCaseParam> &info) {
      return clock_case_name(kOnCpuCases[std::get<0>(info.param)].name, std::get<1>(info.param));
    });

}  // namespace
