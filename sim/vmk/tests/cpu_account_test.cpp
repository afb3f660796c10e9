// The host's count of its own CPU time and of the sleeping tasks it wakes.
#include <time.h>

#include <atomic>
#include <thread>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

namespace {

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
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
