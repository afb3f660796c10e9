// Wait queues, semaphores, kernel threads and interruptions.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

using namespace std::chrono;

class SimSched : public HostTest {};

namespace {
struct Waiter {
  wait_queue_head_t *q;
  std::atomic<int> *flag;
  std::atomic<int> *woken;
  bool exclusive;
};

// Sleeps on q until *flag is nonzero, counting the wake-up.
void wait_on_flag(Waiter w) {
  DEFINE_WAIT(wait);
  for (;;) {
    if (w.exclusive) {
      prepare_to_wait_exclusive(w.q, &wait, TASK_UNINTERRUPTIBLE);
    } else {
      prepare_to_wait(w.q, &wait, TASK_UNINTERRUPTIBLE);
    }
    if (w.flag->load()) break;
    schedule();
  }
  finish_wait(w.q, &wait);
  (*w.woken)++;
}
}  // namespace

TEST_F(SimSched, WakeOneWakesOneExclusiveWaiterAndWakeAllTheRest) {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  std::atomic<int> flag{0}, woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) ts.emplace_back(wait_on_flag, Waiter{&q, &flag, &woken, true});
  ASSERT_TRUE(vmk_sim_wait_sleepers(3, 30000));
  flag = 1;
  wake_up(&q);
  auto end = steady_clock::now() + seconds(30);
  while (woken < 1 && steady_clock::now() < end) std::this_thread::sleep_for(microseconds(200));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(vmk_sim_sleepers(), 2u);
  wake_up_all(&q);
  for (auto &t : ts) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(SimSched, WakeOneWakesEveryNonExclusiveWaiter) {
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  std::atomic<int> flag{0}, woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++) ts.emplace_back(wait_on_flag, Waiter{&q, &flag, &woken, false});
  ts.emplace_back(wait_on_flag, Waiter{&q, &flag, &woken, true});
  ts.emplace_back(wait_on_flag, Waiter{&q, &flag, &woken, true});
  ASSERT_TRUE(vmk_sim_wait_sleepers(4, 30000));
  flag = 1;
  wake_up(&q);
  auto end = steady_clock::now() + seconds(30);
  while (woken < 3 && steady_clock::now() < end) std::this_thread::sleep_for(microseconds(200));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(woken, 3);  // both plain waiters and one exclusive
  wake_up_all(&q);
  for (auto &t : ts) t.join();
}

// More sleepers than one wake-up of a queue holds back until its lock is
// let go: every one of them is woken all the same.
TEST_F(SimSched, WakeAllWakesEverySleeperOfACrowdedQueue) {
  constexpr int kSleepers = 21;
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  std::atomic<int> flag{0}, woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kSleepers; i++) ts.emplace_back(wait_on_flag, Waiter{&q, &flag, &woken, i % 2 == 0});
  ASSERT_TRUE(vmk_sim_wait_sleepers(kSleepers, 30000));
  flag = 1;
  wake_up_all(&q);
  auto end = steady_clock::now() + seconds(30);
  while (woken < kSleepers && steady_clock::now() < end) std::this_thread::sleep_for(microseconds(200));
  EXPECT_EQ(woken, kSleepers);
  if (woken != kSleepers) wake_up_all(&q);  // lets the threads end for the join
  for (auto &t : ts) t.join();
  EXPECT_FALSE(waitqueue_active(&q));
}

// A wake hook runs on the waking thread before the queue's sleepers wake
// (the sleeper's condition is set by the hook alone), for its own queue
// only, and never once removed.
TEST_F(SimSched, AWakeHookRunsOnTheWakerBeforeItsQueuesSleepersWake) {
  wait_queue_head_t q, other;
  init_waitqueue_head(&q);
  init_waitqueue_head(&other);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> flag{0};
    std::thread::id on;
  } seen;
  std::atomic<int> woken{0};
  vmk_sim_wake_hook(
      &q,
      [](void *ctx) {
        auto *s = static_cast<Seen *>(ctx);
        s->on = std::this_thread::get_id();
        s->calls++;
        s->flag = 1;
      },
      &seen);
  std::thread sleeper(wait_on_flag, Waiter{&q, &seen.flag, &woken, true});
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  wake_up(&other);
  EXPECT_EQ(seen.calls, 0);
  wake_up(&q);
  auto end = steady_clock::now() + seconds(30);
  while (woken < 1 && steady_clock::now() < end) std::this_thread::sleep_for(microseconds(200));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.on, std::this_thread::get_id());
  vmk_sim_wake_hook(nullptr, nullptr, nullptr);
  if (woken != 1) {
    seen.flag = 1;
    wake_up_all(&q);  // lets the sleeper end for the join
  }
  sleeper.join();
  wake_up(&q);
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(SimSched, NoWakeUpIsLostBetweenCheckAndSleep) {
  // A producer and a consumer hand a token back and forth many times; a
  // lost wake-up leaves both asleep and the test hangs past its limit.
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  std::atomic<int> token{0};
  constexpr int kRounds = 3000;
  auto side = [&](int me) {
    for (int i = 0; i < kRounds; i++) {
      DEFINE_WAIT(wait);
      for (;;) {
        prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
        if (token.load() == me) break;
        schedule();
      }
      finish_wait(&q, &wait);
      token = 1 - me;
      wake_up_all(&q);
    }
  };
  std::thread a(side, 0), b(side, 1);
  a.join();
  b.join();
  EXPECT_EQ(token, 0);
}

TEST_F(SimSched, SemaphoreExcludesAndInterruptibleDownCanBeInterrupted) {
  struct semaphore sem;
  sema_init(&sem, 1);
  EXPECT_EQ(down_trylock(&sem), 0);
  EXPECT_EQ(down_trylock(&sem), 1);
  std::atomic<int> r{1};
  std::atomic<struct task_struct *> task{nullptr};
  std::thread t([&] {
    task = get_current();
    r = down_interruptible(&sem);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_thread_interrupt(task);
  t.join();
  EXPECT_EQ(r, -EINTR);
  // The count was never given away by the interrupted sleeper.
  EXPECT_EQ(down_trylock(&sem), 1);
  up(&sem);

  std::atomic<int> inside{0}, worst{0};
  auto worker = [&] {
    for (int i = 0; i < 500; i++) {
      down(&sem);
      int n = ++inside;
      if (n > worst) worst = n;
      inside--;
      up(&sem);
    }
  };
  std::thread w1(worker), w2(worker), w3(worker);
  w1.join();
  w2.join();
  w3.join();
  EXPECT_EQ(worst, 1);
}

namespace {
int record_name(void *arg) {
  std::snprintf(static_cast<char *>(arg), TASK_COMM_LEN, "%s", vmklnx_task_name(get_current()));
  return 7;
}
int wait_for_stop(void *) {
  while (!kthread_should_stop()) msleep(10);
  return 42;
}
}  // namespace

TEST_F(SimSched, KernelThreadsStartOnWakeAndAreListedByName) {
  char seen[TASK_COMM_LEN] = {};
  struct task_struct *t = kthread_create(record_name, seen, "vxc%d-worker", 3);
  ASSERT_FALSE(IS_ERR(t));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(seen[0], '\0');  // not started before its wake-up
  vmk_sim_thread_info info[4];
  ASSERT_EQ(vmk_sim_thread_list(info, 4), 1u);
  EXPECT_STREQ(info[0].name, "vxc3-worker");
  EXPECT_EQ(info[0].started, 0);
  wake_up_process(t);
  ASSERT_TRUE(vmk_sim_threads_wait_exit(30000));
  EXPECT_STREQ(seen, "vxc3-worker");
  ASSERT_EQ(vmk_sim_thread_list(info, 4), 1u);
  EXPECT_EQ(info[0].exited, 1);
  EXPECT_EQ(info[0].result, 7);
}

TEST_F(SimSched, LongNamesAreCutTo39CharactersAndStopWaitsForTheResult) {
  std::string longname(60, 'n');
  struct task_struct *t = kthread_run(wait_for_stop, nullptr, "%s", longname.c_str());
  ASSERT_FALSE(IS_ERR(t));
  EXPECT_EQ(std::strlen(vmklnx_task_name(t)), 39u);
  EXPECT_TRUE(vmk_sim_thread_running(std::string(39, 'n').c_str()));
  // The thread polls with msleep on the manual clock: let time pass.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      vmk_sim_clock_advance_ms(10);
      std::this_thread::sleep_for(microseconds(500));
    }
  });
  EXPECT_EQ(kthread_stop(t), 42);
  stop = true;
  ticker.join();
  EXPECT_EQ(vmk_sim_threads_live(), 0u);
}

namespace {
// Ends by itself, after saying so.
int end_at_once(void *arg) {
  static_cast<std::atomic<bool> *>(arg)->store(true);
  return 5;
}
}  // namespace

// With exits held, a thread whose function has returned stays listed until
// kthread_stop is called for it, and is listed exited when that returns; a
// thread nobody stops goes once the hold is let go.
TEST_F(SimSched, HeldExitsEndOnlyByTheirStopOrTheHoldsRelease) {
  vmk_sim_kthread_hold_exits(1);
  std::atomic<bool> returned[2] = {{false}, {false}};
  struct task_struct *stopped = kthread_run(end_at_once, &returned[0], "ends-stopped");
  struct task_struct *left = kthread_run(end_at_once, &returned[1], "ends-left");
  ASSERT_FALSE(IS_ERR(stopped));
  ASSERT_FALSE(IS_ERR(left));
  while (!returned[0].load() || !returned[1].load()) std::this_thread::yield();
  EXPECT_TRUE(vmk_sim_thread_running("ends-stopped"));
  EXPECT_TRUE(vmk_sim_thread_running("ends-left"));
  EXPECT_EQ(kthread_stop(stopped), 5);
  EXPECT_FALSE(vmk_sim_thread_running("ends-stopped"));
  EXPECT_TRUE(vmk_sim_thread_running("ends-left"));
  vmk_sim_kthread_hold_exits(0);
  ASSERT_TRUE(vmk_sim_threads_wait_exit(30000));
  EXPECT_EQ(kthread_stop(left), 5);
}

TEST_F(SimSched, InjectedCreationFailureStartsNothing) {
  vmk_sim_kthread_fail_next(1);
  struct task_struct *t = kthread_run(wait_for_stop, nullptr, "doomed");
  ASSERT_TRUE(IS_ERR(t));
  EXPECT_EQ(PTR_ERR(t), -ENOMEM);
  EXPECT_EQ(vmk_sim_thread_list(nullptr, 0), 0u);
}

TEST_F(SimSched, InterruptionEndsAnInterruptibleSleepOnly) {
  std::atomic<unsigned long> left{0};
  std::atomic<struct task_struct *> task{nullptr};
  std::thread t([&] {
    task = get_current();
    left = msleep_interruptible(100);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_clock_advance_ms(30);
  vmk_sim_thread_interrupt(task);
  t.join();
  EXPECT_EQ(left, 70u);

  std::atomic<bool> done{false};
  std::thread u([&] {
    task = get_current();
    msleep(100);
    done = true;
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_thread_interrupt(task);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(done);
  vmk_sim_clock_advance_ms(100);
  u.join();
  EXPECT_TRUE(done);
}

TEST_F(SimSched, EveryThreadHasAProcessorNumberBelowTheCount) {
  std::vector<int> cpus(8, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { cpus[i] = smp_processor_id(); });
  for (auto &t : ts) t.join();
  for (int c : cpus) {
    EXPECT_GE(c, 0);
    EXPECT_LT(c, static_cast<int>(num_online_cpus()));
  }
}
