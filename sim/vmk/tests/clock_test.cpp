// The host clock: manual and fast modes, and every timed primitive on it.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

using namespace std::chrono;

// Drives a simulated host clock, by hand or at a multiple of real time, and checks that sleeps,
// delays, timers and work items follow it. The sleep tests share one order: a helper thread goes
// to sleep, the test waits until the host has registered it, then advances the clock and joins the
// thread. Advancing before the sleeper is registered would start its deadline from the later time
// and could leave the join hanging. Short real pauses precede checks that something has not
// happened. Timer and work callbacks report through atomics, which the tests poll against real
// time.
class SimManualClock : public HostTest {};

TEST_F(SimManualClock, StandsStillAndAdvancesInTicks) {
  uint64_t t0 = vmk_sim_clock_now_ns();
  unsigned long j0 = jiffies;
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(vmk_sim_clock_now_ns(), t0);
  // A tick is 10 ms: 9 ms leaves jiffies alone, the next 1 ms completes the first tick, and 1000
  // ms more adds 100, hence j0 + 101.
  vmk_sim_clock_advance_ms(9);
  EXPECT_EQ(jiffies, j0);
  vmk_sim_clock_advance_ms(1);
  EXPECT_EQ(jiffies, j0 + 1);
  vmk_sim_clock_advance_ms(1000);
  EXPECT_EQ(jiffies, j0 + 101);
  // Conversion rounds up to whole ticks, so a nonzero wait is not cut short: 1 ms and 10 ms both
  // take one tick, 11 ms takes two.
  EXPECT_EQ(msecs_to_jiffies(1), 1u);
  EXPECT_EQ(msecs_to_jiffies(10), 1u);
  EXPECT_EQ(msecs_to_jiffies(11), 2u);
}

TEST_F(SimManualClock, MsleepEndsOnlyWhenItsTimeHasCome) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    msleep(300000);  // five minutes of host time
    done = true;
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  EXPECT_EQ(vmk_sim_timed_sleepers(), 1u);
  vmk_sim_clock_advance_ms(299999);
  // Gives a thread woken 1 ms too early real time to set done; without the pause the check could
  // pass merely by running first.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(done);
  vmk_sim_clock_advance_ms(1);
  t.join();
  EXPECT_TRUE(done);
}

TEST_F(SimManualClock, AdvanceToNextDeadlineFindsTheEarliestSleeper) {
  std::atomic<int> woke{0};
  std::thread a([&] {
    msleep(50);
    woke |= 1;
  });
  std::thread b([&] {
    msleep(10000);
    woke |= 2;
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(2, 30000));
  uint64_t now = vmk_sim_clock_now_ns();
  // The clock stood still while both threads went to sleep, so both deadlines count from the same
  // now, whichever thread started first.
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), now + 50000000ull);
  ASSERT_TRUE(vmk_sim_clock_advance_to_next());
  a.join();
  // Each thread sets its own bit, so 1 means only the 50 ms sleeper woke. The second jump covers
  // the remaining 9950 ms, which makes 10 s in total.
  EXPECT_EQ(woke, 1);
  ASSERT_TRUE(vmk_sim_clock_advance_to_next());
  b.join();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(vmk_sim_clock_now_ns(), now + 10000000000ull);
}

TEST_F(SimManualClock, ScheduleTimeoutReportsTicksLeft) {
  std::atomic<long> left{-1};
  std::atomic<struct task_struct *> task{nullptr};
  std::thread t([&] {
    // Stored before the sleep, so once the sleeper has been counted the test can read a valid task
    // to wake.
    task = get_current();
    set_current_state(TASK_UNINTERRUPTIBLE);
    left = schedule_timeout(100);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  // 300 ms is 30 ticks, which leaves 70 of the 100 asked for. The initial -1 in left shows that
  // the call has not returned.
  vmk_sim_clock_advance_ms(300);
  // Nothing woke it yet: 70 ticks remain; a wake-up now reports them.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(left, -1);
  EXPECT_EQ(wake_up_process(task), 1);
  t.join();
  EXPECT_EQ(left, 70);
  // Timing out reports 0.
  set_current_state(TASK_UNINTERRUPTIBLE);
  // The test thread itself sleeps here and cannot move the clock, so a helper waits for it to be
  // asleep and then advances 20 ms, the two ticks requested.
  std::thread adv([] {
    vmk_sim_wait_sleepers(1, 30000);
    vmk_sim_clock_advance_ms(20);
  });
  EXPECT_EQ(schedule_timeout(2), 0);
  adv.join();
}

TEST_F(SimManualClock, OnlyTheEndlessCountSleepsWithoutADeadline) {
  // MAX_SCHEDULE_TIMEOUT is the one endless sleep; a big count is a deadline
  // even when it lies beyond what the clock can reach.
  for (long timeout : {static_cast<long>(MAX_SCHEDULE_TIMEOUT), static_cast<long>(MAX_SCHEDULE_TIMEOUT - 1)}) {
    SCOPED_TRACE(timeout);
    std::atomic<long> left{-1};
    std::atomic<struct task_struct *> task{nullptr};
    std::thread t([&] {
      task = get_current();
      set_current_state(TASK_UNINTERRUPTIBLE);
      left = schedule_timeout(timeout);
    });
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    bool endless = timeout == MAX_SCHEDULE_TIMEOUT;
    // Both sleeps count as sleepers, but only one with a deadline counts as timed.
    EXPECT_EQ(vmk_sim_timed_sleepers(), endless ? 0u : 1u);
    vmk_sim_clock_advance_ms(200);
    EXPECT_EQ(wake_up_process(task), 1);
    t.join();
    if (endless) {
      // An endless sleep hands back the same endless count even though 20 ticks passed; the finite
      // one is only held to a range.
      EXPECT_EQ(left, MAX_SCHEDULE_TIMEOUT);
    } else {
      EXPECT_GT(left, 0);
      EXPECT_LE(left, timeout);
    }
  }
}

TEST_F(SimManualClock, BusyDelayMovesTheClock) {
  uint64_t t0 = vmk_sim_clock_now_ns();
  udelay(250);
  // With the clock on manual, a busy delay advances it by itself: 250 us adds 250,000 ns, and the
  // 3 ms after it brings the total to 3,250,000.
  EXPECT_EQ(vmk_sim_clock_now_ns(), t0 + 250000);
  mdelay(3);
  EXPECT_EQ(vmk_sim_clock_now_ns(), t0 + 3250000);
}

// Delays on several threads at once each move the clock by their own
// time, none lost, and a reader meanwhile never sees the clock go back.
TEST_F(SimManualClock, ConcurrentDelaysAllMoveTheClock) {
  constexpr unsigned kThreads = 4, kDelays = 2000;
  const uint64_t t0 = vmk_sim_clock_now_ns();
  std::atomic<bool> stop{false};
  std::atomic<unsigned> backwards{0};
  std::thread reader([&] {
    uint64_t last = vmk_sim_clock_now_ns();
    while (!stop.load()) {
      const uint64_t now = vmk_sim_clock_now_ns();
      if (now < last) backwards.fetch_add(1);
      last = now;
    }
  });
  std::vector<std::thread> delayers;
  for (unsigned t = 0; t < kThreads; ++t)
    delayers.emplace_back([t] {
      for (unsigned k = 0; k < kDelays; ++k) {
        // Both branches move the clock by t + 1 microseconds, so the two ways of advancing it race
        // each other while the expected sum stays simple.
        if (k % 2) udelay(t + 1);
        else vmk_sim_clock_advance_ns(1000ull * (t + 1));
      }
    });
  for (std::thread &d : delayers) d.join();
  stop = true;
  reader.join();
  // The threads step by 1, 2, 3 and 4 us, 10 us together; 2000 rounds make exactly 20,000,000 ns.
  // One lost update would break the equality.
  EXPECT_EQ(vmk_sim_clock_now_ns(), t0 + 1000ull * kDelays * (kThreads * (kThreads + 1) / 2));
  EXPECT_EQ(backwards.load(), 0u);
}

TEST_F(SimManualClock, WallClockFollowsTheHostClock) {
  unsigned long s0 = get_seconds();
  vmk_sim_clock_advance_ms(86400000ull);
  EXPECT_EQ(get_seconds(), s0 + 86400);
}

TEST_F(SimManualClock, SwitchingModesKeepsTimeMonotonic) {
  vmk_sim_clock_advance_ms(5000);
  uint64_t t0 = vmk_sim_clock_now_ns();
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1000.0);
  std::this_thread::sleep_for(milliseconds(20));
  uint64_t t1 = vmk_sim_clock_now_ns();
  // At 1000 times real speed, a pause of at least 20 ms is at least 20 s of host time; the check
  // asks for only half.
  EXPECT_GE(t1, t0 + 10000000000ull);  // at least 10 s of host time
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_MANUAL, 1.0);
  uint64_t t2 = vmk_sim_clock_now_ns();
  EXPECT_GE(t2, t1);
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(vmk_sim_clock_now_ns(), t2);
}

// A sleeper on the manual clock waits for no real time; once the clock runs
// fast its deadline comes by itself, and an endless sleep stays asleep
// through both the switch and an advance.
TEST_F(SimManualClock, SleepStartedOnTheManualClockEndsWhenTheClockRunsFast) {
  std::atomic<bool> timed_done{false};
  std::thread timed([&] {
    msleep(10000);  // 10 s of host time: 10 ms at the fast clock's speed
    timed_done = true;
  });
  std::atomic<struct task_struct *> endless{nullptr};
  std::atomic<bool> endless_done{false};
  std::thread forever([&] {
    endless = get_current();
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
    endless_done = true;
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(2, 30000));
  // Uses up half of the 10 s sleep while the clock is manual, so about 5 ms of real time remains
  // once it runs fast.
  vmk_sim_clock_advance_ms(5000);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(timed_done);
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1000.0);
  timed.join();
  EXPECT_TRUE(timed_done);
  EXPECT_FALSE(endless_done) << "nothing woke the endless sleep";
  wake_up_process(endless);
  forever.join();
  EXPECT_TRUE(endless_done);
}

// ---------------------------------------------------------------------------
// Timers and the shared work queue run on the same clock.
namespace {
// Callbacks receive no closure, so they report through globals. The -1 marks a context not yet
// recorded, distinct from both answers checked for in_interrupt().
std::atomic<int> g_timer_hits{0};
std::atomic<unsigned long> g_timer_data{0};
std::atomic<int> g_timer_in_irq{-1};
void count_timer(unsigned long data) {
  g_timer_hits++;
  g_timer_data = data;
  g_timer_in_irq = in_interrupt();
}

std::atomic<int> g_work_runs{0};
std::atomic<int> g_work_in_irq{-1};
void count_work(struct work_struct *) {
  g_work_runs++;
  g_work_in_irq = in_interrupt();
}

// Polls until v reaches at least want, and gives up after 30 s of real time, since the host clock
// may be standing still. A larger value also passes, so an exact count needs its own check.
bool wait_for(const std::atomic<int> &v, int want) {
  auto end = steady_clock::now() + seconds(30);
  while (v.load() < want) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(microseconds(200));
  }
  return true;
}
}  // namespace

TEST_F(SimManualClock, TimerFiresInInterruptContextAtItsTick) {
  g_timer_hits = 0;
  struct timer_list t;
  setup_timer(&t, count_timer, 0xfeedbeefUL);
  mod_timer(&t, jiffies + 100);
  EXPECT_TRUE(timer_pending(&t));
  // 99 of the 100 ticks pass here; the 10 ms further down supplies the last one.
  vmk_sim_clock_advance_ms(990);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(g_timer_hits, 0);
  vmk_sim_clock_advance_ms(10);
  ASSERT_TRUE(wait_for(g_timer_hits, 1));
  EXPECT_EQ(g_timer_data, 0xfeedbeefUL);
  EXPECT_EQ(g_timer_in_irq, 1);
  EXPECT_FALSE(timer_pending(&t));
}

TEST_F(SimManualClock, DeletedAndRearmedTimers) {
  g_timer_hits = 0;
  struct timer_list t;
  setup_timer(&t, count_timer, 1);
  mod_timer(&t, jiffies + 10);
  // The result tells whether the timer was pending: 1 for the first removal, 0 once it is gone.
  EXPECT_EQ(del_timer_sync(&t), 1);
  EXPECT_EQ(del_timer(&t), 0);
  vmk_sim_clock_advance_ms(500);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(g_timer_hits, 0);
  // Re-arming moves the expiry; it fires once.
  mod_timer(&t, jiffies + 10);
  EXPECT_EQ(mod_timer(&t, jiffies + 50), 1);
  // Passes the old expiry at 10 ticks without reaching the new one at 50; the later 400 ms
  // completes those 500 ms.
  vmk_sim_clock_advance_ms(100);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(g_timer_hits, 0);
  vmk_sim_clock_advance_ms(400);
  ASSERT_TRUE(wait_for(g_timer_hits, 1));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(g_timer_hits, 1);
}

TEST_F(SimManualClock, WorkRunsInThreadContextAndDelayedWorkWaitsForTheClock) {
  g_work_runs = 0;
  struct work_struct w;
  INIT_WORK(&w, count_work);
  EXPECT_EQ(schedule_work(&w), 1);
  flush_scheduled_work();
  EXPECT_EQ(g_work_runs, 1);
  EXPECT_EQ(g_work_in_irq, 0);

  struct delayed_work dw;
  INIT_DELAYED_WORK(&dw, count_work);
  EXPECT_EQ(schedule_delayed_work(&dw, 300 * HZ), 1);
  // The refused call must not shorten the first deadline; had it done so, the work would have run
  // during the 299,990 ms advance.
  EXPECT_EQ(schedule_delayed_work(&dw, 1), 0);  // already pending
  vmk_sim_clock_advance_ms(299990);
  flush_scheduled_work();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(g_work_runs, 1);
  vmk_sim_clock_advance_ms(10);
  ASSERT_TRUE(wait_for(g_work_runs, 2));

  EXPECT_EQ(schedule_delayed_work(&dw, 5), 1);
  // Cancelling also ensures that dw, which lives on the stack, is no longer queued when the test
  // returns.
  EXPECT_EQ(cancel_delayed_work_sync(&dw), 1);
  vmk_sim_clock_advance_ms(1000);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(g_work_runs, 2);
}

class SimFastClock : public HostTest {
 protected:
  int clock_mode() const override { return VMK_SIM_CLOCK_FAST; }
};

TEST_F(SimFastClock, LongSleepsTakeLittleRealTime) {
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 2000.0);
  auto r0 = steady_clock::now();
  uint64_t t0 = vmk_sim_clock_now_ns();
  msleep(10000);  // 10 s of host time, 5 ms of real time
  uint64_t t1 = vmk_sim_clock_now_ns();
  EXPECT_GE(t1 - t0, 10000000000ull);
  // The bound lies far above the expected 5 ms to tolerate a busy machine, yet well below the 10 s
  // a real sleep would take.
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - r0).count(), 2000);
}

namespace {
// Its address travels through the timer's unsigned long argument, so the object must outlive every
// firing.
struct Rearm {
  struct timer_list timer;
  std::atomic<int> fired{0};
};
void rearm_timer(unsigned long data) {
  auto *r = reinterpret_cast<Rearm *>(data);
  r->fired++;
  mod_timer(&r->timer, jiffies + 1);
}
}  // namespace

TEST_F(SimManualClock, DelTimerSyncStopsATimerThatArmsItselfAgain) {
  Rearm r;
  setup_timer(&r.timer, rearm_timer, reinterpret_cast<unsigned long>(&r));
  mod_timer(&r.timer, jiffies + 1);
  for (int i = 1; i <= 5; i++) {
    vmk_sim_clock_advance_ms(10);
    ASSERT_TRUE(wait_for(r.fired, i));
  }
  // The sync form waits for a running callback and also removes the timer that callback armed
  // again, so the count read afterwards is final. The 100 ms advance would otherwise allow more
  // firings.
  EXPECT_EQ(del_timer_sync(&r.timer), 1);
  EXPECT_FALSE(timer_pending(&r.timer));
  int fired = r.fired;
  vmk_sim_clock_advance_ms(100);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(r.fired, fired);
}
