// Ticks, sleeping, timers, work items, DPCs and kernel threads.
#include "platform/kvlx_time.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "platform_fixture.h"
#include "vmk/linux_compat.h"

// Checks tick conversion, clock readings, sleeps, timers, work items, DPCs and kernel threads
// against the simulated host clock. A tick is 10 ms, and many tests stop just short of a deadline,
// check that nothing has happened, then advance the rest. A test that sleeps on another thread
// first waits until the sleeper is in place, as moving the clock earlier would shift its deadline.
// Callbacks and thread bodies report through atomics, which the tests poll with eventually().
class KvlxTimeTest : public PlatformTest {};

// Microseconds are rounded up to whole ticks: 10000 gives 1, 10001 gives 2, and 4294947296 / 10000
// = 429494.73 gives 429495. One microsecond more switches to a fixed huge count, which UINT64_MAX
// gets as well.
TEST(KvlxTicks, UsecsToTicksAndBack) {
  struct Case {
    uint64_t usecs;
    uint64_t ticks;
  } cases[] = {{0, 0},
               {1, 1},
               {9999, 1},
               {10000, 1},
               {10001, 2},
               {1000000, 100},
               {4294947296ull, 429495},
               {4294947297ull, 0x7FFFFFFFFFFFFFFEull},
               {UINT64_MAX, 0x7FFFFFFFFFFFFFFEull}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.usecs);
    EXPECT_EQ(vortel_usectohz(c.usecs), c.ticks);
  }
  EXPECT_EQ(vortel_hztousec(0), 0u);
  EXPECT_EQ(vortel_hztousec(3), 30000u);
  EXPECT_EQ(vortel_HZ, 100);
}

TEST_F(KvlxTimeTest, ClockReadingsMoveInTicks) {
  uint64_t l0 = vortel_get_lbolt();
  uint64_t m0 = vortel_getmicrotime();
  // Microseconds are derived from the tick count, so the reading stands still within a tick: 9999
  // us on it is unchanged, and one more moves it by 10000. This needs the clock to start on a tick
  // boundary.
  EXPECT_EQ(m0, l0 * 10000);
  vmk_sim_clock_advance_us(9999);
  EXPECT_EQ(vortel_getmicrotime(), m0);
  vmk_sim_clock_advance_us(1);
  EXPECT_EQ(vortel_getmicrotime(), m0 + 10000);
  EXPECT_EQ(vortel_getnanotime(), (l0 + 1) * 10000000ull);
  uint64_t w0 = vortel_getwallclocktime();
  // A whole number of seconds, so the fraction at which the clock stands cannot change the
  // difference of 50.
  vmk_sim_clock_advance_ms(50000);
  EXPECT_EQ(vortel_getwallclocktime(), w0 + 50);
  EXPECT_EQ(kvlx_get_seconds(), w0 + 50);
}

TEST_F(KvlxTimeTest, UdelayPassesTheTimeOnTheHostClock) {
  uint64_t t0 = vmk_sim_clock_now_ns();
  // 40 us is far below a tick, yet the host clock moves by exactly 40000 ns, and the call itself
  // moves it.
  kvlx_udelay(40);
  EXPECT_EQ(vmk_sim_clock_now_ns(), t0 + 40000);
}

TEST_F(KvlxTimeTest, InterruptedNoloadSleepStillLastsItsFullTime) {
  std::atomic<struct task_struct *> task{nullptr};
  std::atomic<bool> done{false};
  uint64_t t0 = vmk_sim_clock_now_ns();
  std::thread t([&] {
    // Published before the sleep, so once a sleeper is seen the test has a valid task to
    // interrupt.
    task = get_current();
    kvlx_msleep_noload(100);
    done = true;
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_clock_advance_ms(30);
  vmk_sim_thread_interrupt(task);
  // Asleep again, for the 70 ms that are left.
  ASSERT_TRUE(eventually([&] { return vmk_sim_clock_next_deadline_ns() == t0 + 100000000ull; }));
  EXPECT_FALSE(done);
  // 30 + 69 = 99 ms have now passed. A sleep that started over after the interrupt would be armed
  // for 130 ms instead of 100.
  vmk_sim_clock_advance_ms(69);
  // A millisecond early the sleep is armed for its end (the sleeper may
  // still be passing from the interrupted sleep to the rest of it).
  EXPECT_TRUE(eventually([&] {
    return vmk_sim_clock_next_deadline_ns() == t0 + 100000000ull && vmk_sim_timed_sleepers() == 1;
  }));
  EXPECT_FALSE(done);
  vmk_sim_clock_advance_ms(1);
  t.join();
  EXPECT_TRUE(done);
}

// Runs on the fast clock, where a sleep ends without the test advancing the time.
class KvlxFastTimeTest : public PlatformTest {
 protected:
  int clock_mode() const override { return VMK_SIM_CLOCK_FAST; }
};

TEST_F(KvlxFastTimeTest, NoloadSleepOfTenSecondsUnderTheFastClock) {
  auto r0 = std::chrono::steady_clock::now();
  uint64_t t0 = vmk_sim_clock_now_ns();
  kvlx_msleep_noload(10000);
  kvlx_msleep(1000);
  // The two sleeps add up to 10000 + 1000 ms of host time, which must pass in less than 3 real
  // seconds.
  EXPECT_GE(vmk_sim_clock_now_ns() - t0, 11000000000ull);
  EXPECT_LT(std::chrono::steady_clock::now() - r0, std::chrono::seconds(3));
}

namespace {
std::atomic<int> g_fired{0};
std::atomic<uint64_t> g_data{0};
void on_timer(uint64_t data) {
  // The data is stored before the count goes up, so a test that sees the count also sees the data
  // belonging to it.
  g_data = data;
  g_fired++;
}

// The work struct must stay the first member: on_work gets a pointer to it and casts that straight
// to Item.
struct Item {
  struct vortel_work work;
  std::atomic<int> runs{0};
};
void on_work(struct vortel_work *w) { reinterpret_cast<Item *>(w)->runs++; }

// Bound by the same layout rule as Item, through the cast in on_dwork.
struct DItem {
  struct vortel_delayed_work work;
  std::atomic<int> runs{0};
};
void on_dwork(struct vortel_delayed_work *w) { reinterpret_cast<DItem *>(w)->runs++; }
}  // namespace

TEST_F(KvlxTimeTest, RelativeTimerFiresAfterItsTicks) {
  g_fired = 0;
  struct vortel_timer t;
  vortel_init_timer(&t);
  vortel_set_timer_function(&t, on_timer);
  // Uses both 32-bit halves, so data cut to 32 bits on its way to the callback would show.
  vortel_set_timer_data(&t, 0x1122334455667788ull);
  const uint64_t t0 = vmk_sim_clock_now_ns();
  vortel_set_relative_timer(&t, 50);
  vmk_sim_clock_advance_ms(490);
  // A tick early the timer is still armed for its tick.
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), t0 + 500000000ull);
  EXPECT_EQ(g_fired, 0);
  vmk_sim_clock_advance_ms(10);
  ASSERT_TRUE(eventually([] { return g_fired.load() == 1; }));
  EXPECT_EQ(g_data, 0x1122334455667788ull);
  // Deleting returns 0 for a timer that has already fired and 1 for one still pending. A fired
  // timer can be armed again without a new init.
  EXPECT_EQ(vortel_del_timer(&t), 0);
  vortel_set_relative_timer(&t, 5);
  EXPECT_EQ(vortel_del_timer(&t), 1);
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), UINT64_MAX) << "nothing left armed to fire";
  EXPECT_EQ(g_fired, 1);
}

TEST_F(KvlxTimeTest, WorkDelayedWorkAndDpcs) {
  Item it;
  vortel_init_work(&it.work, on_work);
  EXPECT_EQ(vortel_schedule_work(&it.work), 1);
  // The flush returns after the queued item has run, so the count can be read without polling.
  vortel_flush_work();
  EXPECT_EQ(it.runs, 1);

  DItem d;
  vortel_init_delayed_work(&d.work, on_dwork);
  const uint64_t t0 = vmk_sim_clock_now_ns();
  // This delay is in microseconds, whereas vortel_schedule_delayed_dpc below takes ticks.
  EXPECT_EQ(vortel_schedule_delayed_work(&d.work, 50 * 1000000ull), 1);  // 50 s
  vmk_sim_clock_advance_ms(49990);
  // Had the item been queued a tick early, the flush would have run it and the count below would
  // not be 0.
  vortel_flush_work();
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), t0 + 50000000000ull) << "still waiting for its time";
  EXPECT_EQ(d.runs, 0);
  vmk_sim_clock_advance_ms(10);
  ASSERT_TRUE(eventually([&] { return d.runs.load() == 1; }));

  DItem dpc;
  vortel_setup_dpc(&dpc.work, on_dwork);
  EXPECT_EQ(vortel_schedule_dpc(&dpc.work), 1);
  ASSERT_TRUE(eventually([&] { return dpc.runs.load() == 1; }));
  // The same object is set up again once its first run is over; its counter carries on, hence the
  // 2 below.
  vortel_setup_delayed_dpc(&dpc.work, on_dwork);
  EXPECT_EQ(vortel_schedule_delayed_dpc(&dpc.work, 1), 1);  // one tick
  vmk_sim_clock_advance_ms(10);
  ASSERT_TRUE(eventually([&] { return dpc.runs.load() == 2; }));
}

namespace {
struct ThreadArg {
  std::atomic<int> ran{0};
  char name[64] = {};
};
int thread_body(void *data) {
  auto *a = static_cast<ThreadArg *>(data);
  // The name is copied before ran is set, so a test that has seen ran may read the whole string.
  std::snprintf(a->name, sizeof a->name, "%s", vmklnx_task_name(get_current()));
  a->ran = 1;
  return 0;
}
}  // namespace

TEST_F(KvlxTimeTest, KthreadStartsAtOnceWithItsFormattedName) {
  ThreadArg a;
  struct vortel_kthread *t = vortel_create_kthread(thread_body, &a, nullptr, "%s-groom%d", "vxc0", 1);
  ASSERT_FALSE(vortel_kthread_failed(t));
  ASSERT_TRUE(eventually([&] { return a.ran.load() == 1; }));
  EXPECT_STREQ(a.name, "vxc0-groom1");
  ASSERT_TRUE(vmk_sim_threads_wait_exit(30000));
}

TEST_F(KvlxTimeTest, LongThreadNameIsCutAndTheThreadStillStarts) {
  ThreadArg a;
  const char *dev = "a-data-device-name-that-is-long";
  struct vortel_kthread *t = vortel_create_kthread(thread_body, &a, nullptr, "%s-%s-destager", dev, dev);
  ASSERT_FALSE(vortel_kthread_failed(t));
  ASSERT_TRUE(eventually([&] { return a.ran.load() == 1; }));
  // The full name has 31 + 1 + 31 + 9 = 72 characters, of which the first 39 remain, ending in
  // "a-data-" from the second device name. The 64-byte buffer in ThreadArg is larger than that, so
  // the cut is not made by the copy.
  std::string full = std::string(dev) + "-" + dev + "-destager";
  EXPECT_EQ(std::strlen(a.name), 39u);
  EXPECT_EQ(std::string(a.name), full.substr(0, 39));
  ASSERT_TRUE(vmk_sim_threads_wait_exit(30000));
}

TEST_F(KvlxTimeTest, FailedThreadCreationReturnsTheErrorValue) {
  vmk_sim_kthread_fail_next(1);
  ThreadArg a;
  struct vortel_kthread *t = vortel_create_kthread(thread_body, &a, nullptr, "scsi_submit");
  // Failure is recognised through vortel_kthread_failed, the check the other tests make before
  // relying on the thread.
  EXPECT_TRUE(vortel_kthread_failed(t));
  EXPECT_EQ(vmk_sim_thread_list(nullptr, 0), 0u) << "no thread to run the body";
  EXPECT_EQ(a.ran, 0);
}
