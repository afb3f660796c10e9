// Spin locks, reader-writer spin locks, mutexes, reader-writer semaphores,
// condition variables, atomics and bit operations.
#include "platform/kvlx_lock.h"

#include "platform/kvlx_time.h"
#include "vmk/linux_compat.h"

static_assert(sizeof(wait_queue_head_t) <= KVLX_WAITQ_BYTES, "wait queue fits its slot");
static_assert(sizeof(struct semaphore) <= KVLX_SEMAPHORE_BYTES, "semaphore fits its slot");
static_assert(alignof(wait_queue_head_t) <= 8 && alignof(struct semaphore) <= 8, "slot alignment");

static inline wait_queue_head_t *cv_queue(struct vortel_condvar *cv) {
  return reinterpret_cast<wait_queue_head_t *>(cv->waitq);
}
static inline struct semaphore *mutex_sem(struct vortel_mutex *m) {
  return reinterpret_cast<struct semaphore *>(m->sem);
}
static inline struct semaphore *rwsem_sem(struct vortel_rwsem *s) {
  return reinterpret_cast<struct semaphore *>(s->sem);
}

// ---------------------------------------------------------------------------
// Spin locks.
// The lock word: 1 free, 0 held, -1 held with a sleeper waiting (its
// release wakes one). A short spin, as a processor's, is the holder's
// critical section running out; a longer wait means the holder's thread is
// off its processor (the host's threads share fewer processors than it
// names), and a waiter that only yields spends a processor on system calls
// until the holder runs again: it sleeps on the word instead.
static void spin_acquire(struct vortel_spinlock *lock) {
  int32_t expected = 1;
  if (!__atomic_compare_exchange_n(&lock->lock, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    bool taken = false;
    for (unsigned int spins = 0; spins < 64 && !taken; ++spins) {
      cpu_relax();
      expected = 1;
      taken = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED) == 1 &&
              __atomic_compare_exchange_n(&lock->lock, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    }
    // Marked contended whenever taken from here: another sleeper may still
    // be waiting, and only the mark makes its holder's release wake it.
    if (!taken)
      while (__atomic_exchange_n(&lock->lock, -1, __ATOMIC_ACQUIRE) != 1) vmklnx_lock_word_wait(&lock->lock, -1);
  }
  lock->cpu = static_cast<uint32_t>(smp_processor_id());
}

static bool spin_try_acquire(struct vortel_spinlock *lock) {
  int32_t expected = 1;
  if (!__atomic_compare_exchange_n(&lock->lock, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return false;
  }
  lock->cpu = static_cast<uint32_t>(smp_processor_id());
  return true;
}

static void spin_release(struct vortel_spinlock *lock) {
  lock->cpu = VORTEL_SPIN_FREE_CPU;
  lock->caller = nullptr;
  if (__atomic_exchange_n(&lock->lock, 1, __ATOMIC_RELEASE) == -1) vmklnx_lock_word_wake(&lock->lock);
}

void vortel_init_spin(struct vortel_spinlock *lock, const char *name) {
  lock->lock = 1;
  lock->cpu = VORTEL_SPIN_FREE_CPU;
  lock->caller = nullptr;
  lock->irq_flags = 0;
  lock->irqsave_flags = VORTEL_SPIN_NOT_SAVED;
}

void vortel_destroy_spin(struct vortel_spinlock *lock) {}

void vortel_spin_lock(struct vortel_spinlock *lock) {
  spin_acquire(lock);
  lock->caller = __builtin_return_address(0);
  lock->irqsave_flags = VORTEL_SPIN_NOT_SAVED;
}

void vortel_spin_unlock(struct vortel_spinlock *lock) { spin_release(lock); }

void vortel_spin_lock_irqsave(struct vortel_spinlock *lock) {
  unsigned long flags = vmklnx_local_irq_save();
  spin_acquire(lock);
  lock->caller = __builtin_return_address(0);
  lock->irqsave_flags = flags;
}

void vortel_spin_lock_irqsave_nested(struct vortel_spinlock *lock, int level) {
  unsigned long flags = vmklnx_local_irq_save();
  spin_acquire(lock);
  lock->caller = __builtin_return_address(0);
  lock->irqsave_flags = flags;
}

void vortel_spin_unlock_irqrestore(struct vortel_spinlock *lock) {
  unsigned long flags = lock->irqsave_flags;
  lock->irqsave_flags = VORTEL_SPIN_NOT_SAVED;
  spin_release(lock);
  vmklnx_local_irq_restore(flags);
}

void vortel_spin_lock_irq(struct vortel_spinlock *lock) {
  unsigned long flags = vmklnx_local_irq_save();
  spin_acquire(lock);
  lock->caller = __builtin_return_address(0);
  lock->irq_flags = flags;
  lock->irqsave_flags = VORTEL_SPIN_NOT_SAVED;
}

void vortel_spin_unlock_irq(struct vortel_spinlock *lock) {
  unsigned long flags = lock->irq_flags;
  spin_release(lock);
  vmklnx_local_irq_restore(flags);
}

void vortel_spin_lock_irqdisabled(struct vortel_spinlock *lock) {
  spin_acquire(lock);
  lock->caller = __builtin_return_address(0);
  lock->irqsave_flags = VORTEL_SPIN_NOT_SAVED;
}

int vortel_spin_trylock(struct vortel_spinlock *lock) {
  if (!spin_try_acquire(lock)) return 0;
  lock->caller = __builtin_return_address(0);
  lock->irqsave_flags = VORTEL_SPIN_NOT_SAVED;
  return 1;
}

int vortel_spin_trylock_irqsave(struct vortel_spinlock *lock) {
  unsigned long flags = vmklnx_local_irq_save();
  if (!spin_try_acquire(lock)) {
    vmklnx_local_irq_restore(flags);
    return 0;
  }
  lock->caller = __builtin_return_address(0);
  lock->irqsave_flags = flags;
  return 1;
}

int vortel_spin_is_locked(struct vortel_spinlock *lock) {
  return __atomic_load_n(&lock->lock, __ATOMIC_ACQUIRE) <= 0 ? 1 : 0;
}

int vortel_spin_is_irqsaved(struct vortel_spinlock *lock) {
  return lock->irqsave_flags != VORTEL_SPIN_NOT_SAVED ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Reader-writer spin locks.
void vortel_init_rw_spin(struct vortel_rw_spinlock *lock, const char *name) { lock->count = VORTEL_RW_LOCK_BIAS; }
void vortel_destroy_rw_spin(struct vortel_rw_spinlock *lock) {}

static void rw_take(struct vortel_rw_spinlock *lock, int32_t amount) {
  unsigned int spins = 0;
  for (;;) {
    int32_t cur = __atomic_load_n(&lock->count, __ATOMIC_RELAXED);
    if (cur >= amount &&
        __atomic_compare_exchange_n(&lock->count, &cur, cur - amount, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return;
    }
    if (++spins < 64) {
      cpu_relax();
    } else {
      yield();
    }
  }
}

void vortel_spin_read_lock(struct vortel_rw_spinlock *lock) { rw_take(lock, 1); }
void vortel_spin_read_unlock(struct vortel_rw_spinlock *lock) {
  __atomic_add_fetch(&lock->count, 1, __ATOMIC_RELEASE);
}
void vortel_spin_write_lock(struct vortel_rw_spinlock *lock) { rw_take(lock, VORTEL_RW_LOCK_BIAS); }
void vortel_spin_write_unlock(struct vortel_rw_spinlock *lock) {
  __atomic_add_fetch(&lock->count, VORTEL_RW_LOCK_BIAS, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Mutexes and reader-writer semaphores.
void vortel_mutex_init(struct vortel_mutex *mutex, const char *name) { sema_init(mutex_sem(mutex), 1); }
void vortel_mutex_destroy(struct vortel_mutex *mutex) {}
void vortel_mutex_lock(struct vortel_mutex *mutex) { down(mutex_sem(mutex)); }
void vortel_mutex_unlock(struct vortel_mutex *mutex) { up(mutex_sem(mutex)); }
int vortel_mutex_trylock(struct vortel_mutex *mutex) { return down_trylock(mutex_sem(mutex)) == 0 ? 1 : 0; }

void vortel_rwsem_init(struct vortel_rwsem *sem, const char *name) { sema_init(rwsem_sem(sem), 1); }
void vortel_rwsem_delete(struct vortel_rwsem *sem) {}
void vortel_rwsem_down_read(struct vortel_rwsem *sem) { down(rwsem_sem(sem)); }
void vortel_rwsem_up_read(struct vortel_rwsem *sem) { up(rwsem_sem(sem)); }
void vortel_rwsem_down_write(struct vortel_rwsem *sem) { down(rwsem_sem(sem)); }
void vortel_rwsem_up_write(struct vortel_rwsem *sem) { up(rwsem_sem(sem)); }

// ---------------------------------------------------------------------------
// Condition variables.
void vortel_condvar_init(struct vortel_condvar *cv, const char *name) { init_waitqueue_head(cv_queue(cv)); }
void vortel_condvar_destroy(struct vortel_condvar *cv) {}

// Queues the caller as an exclusive waiter, releases the lock the way it was
// taken, sleeps, and retakes it the same way. Returns the ticks left.
// With `timer`, the timer is armed at `expires` once the lock is let go and
// taken off before the lock is retaken.
static long condvar_sleep(struct vortel_condvar *cv, struct vortel_spinlock *lock, long ticks, int state,
                          struct timer_list *timer = nullptr, unsigned long expires = 0) {
  wait_queue_head_t *q = cv_queue(cv);
  DEFINE_WAIT(wait);
  prepare_to_wait_exclusive(q, &wait, state);
  bool saved = vortel_spin_is_irqsaved(lock) != 0;
  if (saved) {
    vortel_spin_unlock_irqrestore(lock);
  } else {
    vortel_spin_unlock(lock);
  }
  if (timer != nullptr) (void)mod_timer(timer, expires);
  long left = schedule_timeout(ticks);
  if (timer != nullptr) (void)del_timer_sync(timer);
  finish_wait(q, &wait);
  if (saved) {
    vortel_spin_lock_irqsave(lock);
  } else {
    vortel_spin_lock(lock);
  }
  return left;
}

// A time-out that never expires is handed to the host as its own endless
// sleep: passed on as a tick count it would be a finite (if distant)
// deadline, and a host that adds it to its tick counter overflows and wakes
// the sleeper at once.
static long usecs_to_timeout(int64_t usecs) {
  uint64_t ticks = vortel_usectohz(usecs < 0 ? 0 : static_cast<uint64_t>(usecs));
  if (ticks >= VORTEL_NEVER_TICKS) return MAX_SCHEDULE_TIMEOUT;
  return static_cast<long>(ticks);
}

void vortel_condvar_wait(struct vortel_condvar *cv, struct vortel_spinlock *lock) {
  (void)condvar_sleep(cv, lock, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
}

int vortel_condvar_timedwait(struct vortel_condvar *cv, struct vortel_spinlock *lock, int64_t usecs) {
  return condvar_sleep(cv, lock, usecs_to_timeout(usecs), TASK_UNINTERRUPTIBLE) > 0 ? 1 : 0;
}

int vortel_condvar_timedwait_noload(struct vortel_condvar *cv, struct vortel_spinlock *lock, int64_t usecs) {
  return condvar_sleep(cv, lock, usecs_to_timeout(usecs), TASK_INTERRUPTIBLE) > 0 ? 1 : 0;
}

int64_t vortel_condvar_timedwait_noload_elapsed(struct vortel_condvar *cv, struct vortel_spinlock *lock,
                                                int64_t usecs) {
  long timeout = usecs_to_timeout(usecs);
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    // An endless sleep has no remaining ticks to subtract from the request:
    // count the ticks that passed instead.
    uint64_t start = vortel_get_lbolt();
    (void)condvar_sleep(cv, lock, timeout, TASK_INTERRUPTIBLE);
    return static_cast<int64_t>(vortel_hztousec(vortel_get_lbolt() - start));
  }
  long left = condvar_sleep(cv, lock, timeout, TASK_INTERRUPTIBLE);
  return usecs - static_cast<int64_t>(vortel_hztousec(static_cast<uint64_t>(left)));
}

// A sleep to an instant on the host clock: a timer armed at the instant's
// tick wakes the sleeper. A time-out counted from "now" is counted from
// whenever the sleep is armed, and a clock that moved between the caller's
// reading and the arming (the manual clock moves in steps, a preempted
// caller reads late) would carry the sleep past the instant.
static void condvar_deadline_fired(unsigned long data) {
  (void)wake_up_process(reinterpret_cast<struct task_struct *>(data));
}

int vortel_condvar_timedwait_until(struct vortel_condvar *cv, struct vortel_spinlock *lock, uint64_t deadline_us) {
  const uint64_t tick_us = vortel_hztousec(1);
  const uint64_t expires = deadline_us / tick_us + (deadline_us % tick_us != 0 ? 1 : 0);
  if (vortel_get_lbolt() >= expires) return 0;
  struct timer_list timer;
  setup_timer(&timer, condvar_deadline_fired, reinterpret_cast<unsigned long>(get_current()));
  (void)condvar_sleep(cv, lock, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, &timer, static_cast<unsigned long>(expires));
  return vortel_get_lbolt() < expires ? 1 : 0;
}

void vortel_condvar_signal(struct vortel_condvar *cv) { wake_up(cv_queue(cv)); }
void vortel_condvar_broadcast(struct vortel_condvar *cv) { wake_up_all(cv_queue(cv)); }

void vortel_cond_resched(void) { (void)cond_resched(); }
void vortel_schedule_yield(void) { yield(); }

// ---------------------------------------------------------------------------
// Atomics and bits.
int32_t kvlx_atomic_add(int32_t value, kvlx_atomic_t *counter) {
  return __atomic_add_fetch(&counter->counter, value, __ATOMIC_SEQ_CST);
}
int32_t kvlx_atomic_sub(int32_t value, kvlx_atomic_t *counter) {
  return __atomic_sub_fetch(&counter->counter, value, __ATOMIC_SEQ_CST);
}
int32_t kvlx_atomic_read(const kvlx_atomic_t *counter) { return __atomic_load_n(&counter->counter, __ATOMIC_SEQ_CST); }
void kvlx_atomic_set(kvlx_atomic_t *counter, int32_t value) {
  __atomic_store_n(&counter->counter, value, __ATOMIC_SEQ_CST);
}

void kvlx_set_bit(uint32_t nr, volatile uint32_t *base) {
  __atomic_fetch_or(&base[nr / 32], 1u << (nr % 32), __ATOMIC_SEQ_CST);
}
void kvlx_clear_bit(uint32_t nr, volatile uint32_t *base) {
  __atomic_fetch_and(&base[nr / 32], ~(1u << (nr % 32)), __ATOMIC_SEQ_CST);
}
int kvlx_test_and_set_bit(uint32_t nr, volatile uint32_t *base) {
  uint32_t m = 1u << (nr % 32);
  return (__atomic_fetch_or(&base[nr / 32], m, __ATOMIC_SEQ_CST) & m) ? 1 : 0;
}
int kvlx_test_and_clear_bit(uint32_t nr, volatile uint32_t *base) {
  uint32_t m = 1u << (nr % 32);
  return (__atomic_fetch_and(&base[nr / 32], ~m, __ATOMIC_SEQ_CST) & m) ? 1 : 0;
}
// A flag word is changed by other processors with full barriers: its read
// is one acquire load (a plain word read on the processor), so that what
// the changer wrote before a bit it set or cleared is seen with the bit.
int kvlx_test_bit(uint32_t nr, const volatile uint32_t *base) {
  return (__atomic_load_n(&base[nr / 32], __ATOMIC_ACQUIRE) >> (nr % 32)) & 1u;
}

int kvlx_current_cpu(void) { return smp_processor_id(); }

const void *kvlx_current_task(void) { return get_current(); }
