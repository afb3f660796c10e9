// Spin locks, condition variables, mutexes, semaphores, atomics and bits.
#include "platform/kvlx_lock.h"
#include "platform/kvlx_time.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform_fixture.h"
#include "vmk/linux_compat.h"

class KvlxLockTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    vortel_init_spin(&lock_, "test_lock");
    vortel_condvar_init(&cv_, "test_cv");
  }
  // Wakes a waiter of cv_ under the lock it waits with.
  void signal_under_lock() {
    vortel_spin_lock_irqsave(&lock_);
    vortel_condvar_signal(&cv_);
    vortel_spin_unlock_irqrestore(&lock_);
  }
  struct vortel_spinlock lock_;
  struct vortel_condvar cv_;
};

TEST_F(KvlxLockTest, SpinLockRecordsHowItWasTaken) {
  EXPECT_EQ(lock_.cpu, VORTEL_SPIN_FREE_CPU);
  EXPECT_EQ(vortel_spin_is_locked(&lock_), 0);
  vortel_spin_lock(&lock_);
  EXPECT_EQ(vortel_spin_is_locked(&lock_), 1);
  EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 0);
  EXPECT_EQ(irqs_disabled(), 0);
  vortel_spin_unlock(&lock_);
  vortel_spin_lock_irqsave(&lock_);
  EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 1);
  EXPECT_EQ(irqs_disabled(), 1);
  vortel_spin_unlock_irqrestore(&lock_);
  EXPECT_EQ(irqs_disabled(), 0);
  EXPECT_EQ(vortel_spin_is_locked(&lock_), 0);
  vortel_spin_lock_irq(&lock_);
  EXPECT_EQ(irqs_disabled(), 1);
  EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 0);
  vortel_spin_unlock_irq(&lock_);
  EXPECT_EQ(irqs_disabled(), 0);
}

TEST_F(KvlxLockTest, TrylockOnAHeldLockLeavesTheHolderAlone) {
  vortel_spin_lock_irqsave(&lock_);
  unsigned long saved = lock_.irqsave_flags;
  uint32_t cpu = lock_.cpu;
  const void *caller = lock_.caller;
  int r1 = -1, r2 = -1, disabled_after = -1;
  std::thread t([&] {
    r1 = vortel_spin_trylock(&lock_);
    r2 = vortel_spin_trylock_irqsave(&lock_);
    disabled_after = irqs_disabled();
  });
  t.join();
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(disabled_after, 0);  // the failed irqsave try restored at once
  EXPECT_EQ(lock_.irqsave_flags, saved);
  EXPECT_EQ(lock_.cpu, cpu);
  EXPECT_EQ(lock_.caller, caller);
  vortel_spin_unlock_irqrestore(&lock_);
  EXPECT_EQ(vortel_spin_trylock(&lock_), 1);
  EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 0);
  vortel_spin_unlock(&lock_);
  EXPECT_EQ(vortel_spin_trylock_irqsave(&lock_), 1);
  EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 1);
  vortel_spin_unlock_irqrestore(&lock_);
}

TEST_F(KvlxLockTest, SpinLockExcludes) {
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20000; k++) {
        vortel_spin_lock_irqsave(&lock_);
        counter++;
        vortel_spin_unlock_irqrestore(&lock_);
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 80000);
}

// Waiters that found the lock held past their spin sleep on its word (it
// reads -1 while they do) and the holder's release gets each of them in;
// the word reads free once the last has gone. A release that did not wake
// a sleeper would leave it asleep on a free lock.
TEST_F(KvlxLockTest, WaitersAsleepOnAHeldSpinLockGetItInTurn) {
  constexpr int kWaiters = 3;
  const auto bounded = [](const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::yield();
    }
    return true;
  };
  long counter = 0;
  std::atomic<int> finished{0};
  vortel_spin_lock(&lock_);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; i++) {
    ts.emplace_back([&, i] {
      if (i % 2) {
        vortel_spin_lock_irqsave(&lock_);
        counter++;
        vortel_spin_unlock_irqrestore(&lock_);
      } else {
        vortel_spin_lock(&lock_);
        counter++;
        vortel_spin_unlock(&lock_);
      }
      finished++;
    });
  }
  const bool slept = bounded([&] { return __atomic_load_n(&lock_.lock, __ATOMIC_ACQUIRE) == -1; });
  EXPECT_TRUE(slept) << "no waiter went to sleep on the held lock";
  EXPECT_EQ(finished.load(), 0);
  vortel_spin_unlock(&lock_);
  const bool all_in = bounded([&] { return finished.load() == kWaiters; });
  EXPECT_TRUE(all_in) << finished.load() << " of " << kWaiters << " waiters got the lock after its release";
  // Whatever failed, no waiter is left asleep for the join.
  while (finished.load() != kWaiters) {
    vmklnx_lock_word_wake(&lock_.lock);
    std::this_thread::yield();
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, kWaiters);
  EXPECT_EQ(lock_.lock, 1);
  EXPECT_EQ(vortel_spin_is_locked(&lock_), 0);
}

TEST_F(KvlxLockTest, IrqsaveWaitRoundTrip) {
  // The lock saved "enabled"; the wait sleeps with interrupts on and comes
  // back holding the lock with interrupts off and the saved state unchanged.
  std::atomic<bool> go{false};
  std::thread waker([&] {
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    vortel_spin_lock_irqsave(&lock_);
    go = true;
    vortel_condvar_signal(&cv_);
    vortel_spin_unlock_irqrestore(&lock_);
  });
  vortel_spin_lock_irqsave(&lock_);
  unsigned long saved = lock_.irqsave_flags;
  EXPECT_EQ(saved, IRQ_FLAGS_ENABLED);
  while (!go) vortel_condvar_wait(&cv_, &lock_);
  EXPECT_EQ(vortel_spin_is_locked(&lock_), 1);
  EXPECT_EQ(irqs_disabled(), 1);
  EXPECT_EQ(lock_.irqsave_flags, saved);
  vortel_spin_unlock_irqrestore(&lock_);
  EXPECT_EQ(irqs_disabled(), 0);
  waker.join();

  // A plain lock is released and retaken plainly.
  go = false;
  std::thread waker2([&] {
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    vortel_spin_lock(&lock_);
    go = true;
    vortel_condvar_broadcast(&cv_);
    vortel_spin_unlock(&lock_);
  });
  vortel_spin_lock(&lock_);
  while (!go) vortel_condvar_wait(&cv_, &lock_);
  EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 0);
  EXPECT_EQ(irqs_disabled(), 0);
  vortel_spin_unlock(&lock_);
  waker2.join();
}

TEST_F(KvlxLockTest, SignalWakesExactlyOneWaiterAndBroadcastWakesAll) {
  std::atomic<int> woken{0};
  std::atomic<bool> done[2] = {false, false};
  auto waiter = [&](int i) {
    vortel_spin_lock_irqsave(&lock_);
    vortel_condvar_wait(&cv_, &lock_);
    woken++;
    vortel_spin_unlock_irqrestore(&lock_);
    done[i] = true;
  };
  std::thread ab[2] = {std::thread(waiter, 0), std::thread(waiter, 1)};
  ASSERT_TRUE(vmk_sim_wait_sleepers(2, 30000));
  ASSERT_EQ(queued_waiters(&cv_), 2u);
  signal_under_lock();
  // The signal took exactly one waiter off the queue.
  EXPECT_EQ(queued_waiters(&cv_), 1u);
  ASSERT_TRUE(eventually([&] { return done[0].load() || done[1].load(); }));
  int first = done[0] ? 0 : 1;
  ab[first].join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(queued_waiters(&cv_), 1u);
  EXPECT_FALSE(done[1 - first]);
  signal_under_lock();
  ab[1 - first].join();
  EXPECT_EQ(woken, 2);

  woken = 0;
  std::thread c(waiter, 0), d(waiter, 1);
  ASSERT_TRUE(vmk_sim_wait_sleepers(2, 30000));
  vortel_spin_lock_irqsave(&lock_);
  vortel_condvar_broadcast(&cv_);
  vortel_spin_unlock_irqrestore(&lock_);
  c.join();
  d.join();
  EXPECT_EQ(woken, 2);
}

TEST_F(KvlxLockTest, TimedWaitOfOneMicrosecondSleepsOneTick) {
  uint64_t t0 = vmk_sim_clock_now_ns();
  std::atomic<int> r{-1};
  std::thread t([&] {
    vortel_spin_lock_irqsave(&lock_);
    r = vortel_condvar_timedwait(&cv_, &lock_, 1);
    vortel_spin_unlock_irqrestore(&lock_);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), t0 + 10000000ull);
  vmk_sim_clock_advance_ms(9);
  // One millisecond short of its tick the wait is still armed and asleep.
  EXPECT_EQ(vmk_sim_timed_sleepers(), 1u);
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), t0 + 10000000ull);
  EXPECT_EQ(r, -1);
  vmk_sim_clock_advance_ms(1);
  t.join();
  EXPECT_EQ(r, 0);  // timed out
}

// A wait to an instant ends when the clock reaches it, however far the
// clock moved between the caller's reading and the wait: here it stands
// 990 ms on before the sleep is armed for a deadline a second after the
// reading. Woken before the instant, the wait says so.
TEST_F(KvlxLockTest, AWaitToAnInstantEndsThereHoweverLateItIsArmed) {
  const uint64_t t0 = vmk_sim_clock_now_ns();
  const uint64_t deadline_us = vortel_getmicrotime() + 1000000;
  vmk_sim_clock_advance_ms(990);
  std::atomic<int> r{-1};
  std::thread t([&] {
    vortel_spin_lock_irqsave(&lock_);
    r = vortel_condvar_timedwait_until(&cv_, &lock_, deadline_us);
    EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 1);
    vortel_spin_unlock_irqrestore(&lock_);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  ASSERT_TRUE(eventually([&] { return vmk_sim_clock_next_deadline_ns() == t0 + 1000000000ull; }));
  vmk_sim_clock_advance_ms(9);
  EXPECT_EQ(r, -1);
  vmk_sim_clock_advance_ms(1);
  t.join();
  EXPECT_EQ(r, 0);  // the instant came

  vortel_spin_lock_irqsave(&lock_);
  EXPECT_EQ(vortel_condvar_timedwait_until(&cv_, &lock_, deadline_us), 0);  // already past: no sleep
  vortel_spin_unlock_irqrestore(&lock_);

  r = -1;
  std::thread w([&] {
    vortel_spin_lock_irqsave(&lock_);
    r = vortel_condvar_timedwait_until(&cv_, &lock_, vortel_getmicrotime() + 500000);
    vortel_spin_unlock_irqrestore(&lock_);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_clock_advance_ms(200);
  signal_under_lock();
  w.join();
  EXPECT_EQ(r, 1);  // woken before its instant
  EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), UINT64_MAX) << "the instant's timer is gone with the wait";
}

TEST_F(KvlxLockTest, TimedWaitsReportWakeAndElapsedTime) {
  std::atomic<int> r{-1};
  std::atomic<int64_t> elapsed{-1};
  std::thread t([&] {
    vortel_spin_lock_irqsave(&lock_);
    r = vortel_condvar_timedwait_noload(&cv_, &lock_, 1000000);
    elapsed = vortel_condvar_timedwait_noload_elapsed(&cv_, &lock_, 500000);
    vortel_spin_unlock_irqrestore(&lock_);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_clock_advance_ms(200);
  signal_under_lock();
  ASSERT_TRUE(eventually([&] { return r.load() != -1; }));
  EXPECT_EQ(r, 1);  // woken before its second ran out
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_clock_advance_ms(300);
  signal_under_lock();
  t.join();
  EXPECT_EQ(elapsed, 300000);  // 500000 requested, 20 ticks left
}

TEST_F(KvlxLockTest, NeverExpiringWaitsAreEndlessSleeps) {
  // Above 4294947296 microseconds a time-out never expires: the sleep must
  // reach the host as an endless one, not as a huge tick count.
  enum { kTimed, kNoload, kElapsed };
  for (int form : {kTimed, kNoload, kElapsed}) {
    SCOPED_TRACE(form);
    std::atomic<int64_t> r{-1};
    std::thread t([&] {
      vortel_spin_lock_irqsave(&lock_);
      if (form == kTimed) {
        r = vortel_condvar_timedwait(&cv_, &lock_, 4294947297ll);
      } else if (form == kNoload) {
        r = vortel_condvar_timedwait_noload(&cv_, &lock_, 4294947297ll);
      } else {
        r = vortel_condvar_timedwait_noload_elapsed(&cv_, &lock_, 5000000000ll);
      }
      EXPECT_EQ(vortel_spin_is_irqsaved(&lock_), 1);
      vortel_spin_unlock_irqrestore(&lock_);
    });
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    EXPECT_EQ(vmk_sim_timed_sleepers(), 0u);
    EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), UINT64_MAX);
    vmk_sim_clock_advance_ms(200);
    // Still asleep, and still without a deadline.
    EXPECT_EQ(vmk_sim_sleepers(), 1u);
    EXPECT_EQ(vmk_sim_clock_next_deadline_ns(), UINT64_MAX);
    EXPECT_EQ(r, -1);
    signal_under_lock();
    t.join();
    // Woken: 1; the elapsed form reports the 200 ms that passed.
    EXPECT_EQ(r, form == kElapsed ? 200000 : 1);
  }
}

namespace {

// With the lock held here, a second holder taking it on another thread
// sleeps until this one lets go, and then gets it.
void expect_second_holder_waits(const std::function<void()> &take, const std::function<void()> &give) {
  std::atomic<bool> got{false};
  std::thread t([&] {
    take();
    got = true;
    give();
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  EXPECT_FALSE(got);
  give();
  t.join();
  EXPECT_TRUE(got);
}

}  // namespace

TEST_F(KvlxLockTest, MutexTrylockAndExclusion) {
  struct vortel_mutex m;
  vortel_mutex_init(&m, "test_mutex");
  EXPECT_EQ(vortel_mutex_trylock(&m), 1);
  EXPECT_EQ(vortel_mutex_trylock(&m), 0);
  ASSERT_NO_FATAL_FAILURE(expect_second_holder_waits([&] { vortel_mutex_lock(&m); }, [&] { vortel_mutex_unlock(&m); }));
  vortel_mutex_destroy(&m);
}

TEST_F(KvlxLockTest, TwoReadersOfAnRwsemDoNotHoldItTogether) {
  struct vortel_rwsem s;
  vortel_rwsem_init(&s, "test_rwsem");
  vortel_rwsem_down_read(&s);
  ASSERT_NO_FATAL_FAILURE(
      expect_second_holder_waits([&] { vortel_rwsem_down_read(&s); }, [&] { vortel_rwsem_up_read(&s); }));
  vortel_rwsem_down_write(&s);
  vortel_rwsem_up_write(&s);
  vortel_rwsem_delete(&s);
}

TEST_F(KvlxLockTest, RwSpinLockLetsReadersShareAndWritersExclude) {
  struct vortel_rw_spinlock rw;
  vortel_init_rw_spin(&rw, "test_rw");
  vortel_spin_read_lock(&rw);
  vortel_spin_read_lock(&rw);
  EXPECT_EQ(rw.count, VORTEL_RW_LOCK_BIAS - 2);
  std::atomic<bool> wrote{false}, trying{false};
  std::thread t([&] {
    trying = true;
    vortel_spin_write_lock(&rw);
    wrote = true;
    vortel_spin_write_unlock(&rw);
  });
  ASSERT_TRUE(eventually([&] { return trying.load(); }));
  // The writer spins while the readers hold the lock: it cannot have
  // taken it, and the readers' count is as they left it.
  EXPECT_FALSE(wrote);
  EXPECT_EQ(__atomic_load_n(&rw.count, __ATOMIC_RELAXED), VORTEL_RW_LOCK_BIAS - 2);
  vortel_spin_read_unlock(&rw);
  vortel_spin_read_unlock(&rw);
  t.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(rw.count, VORTEL_RW_LOCK_BIAS);
}

TEST_F(KvlxLockTest, AtomicsAndBits) {
  kvlx_atomic_t a;
  kvlx_atomic_set(&a, 5);
  EXPECT_EQ(kvlx_atomic_add(3, &a), 8);
  EXPECT_EQ(kvlx_atomic_sub(10, &a), -2);
  uint32_t bits[2] = {0, 0};
  kvlx_set_bit(33, bits);
  EXPECT_EQ(bits[1], 2u);
  EXPECT_EQ(kvlx_test_bit(33, bits), 1);
  EXPECT_EQ(kvlx_test_and_set_bit(33, bits), 1);
  EXPECT_EQ(kvlx_test_and_set_bit(0, bits), 0);
  EXPECT_EQ(bits[0], 1u);
  EXPECT_EQ(kvlx_test_and_clear_bit(33, bits), 1);
  EXPECT_EQ(kvlx_test_and_clear_bit(33, bits), 0);
  kvlx_clear_bit(0, bits);
  EXPECT_EQ(bits[0] | bits[1], 0u);
  EXPECT_GE(kvlx_current_cpu(), 0);
}
