// Locks, condition variables, atomics and bit operations of the driver.
//
// A spin lock remembers whether it was taken with the interrupt state saved,
// so that a condition-variable wait releases and retakes it the same way.
// Condition-variable waits are exclusive: a signal wakes exactly one waiter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvlx_barrier.h"

// Storage for platform records embedded in the driver's objects; the platform
// layer checks at build time that each record fits.
#define KVLX_WAITQ_BYTES 32
#define KVLX_SEMAPHORE_BYTES 48

struct vortel_spinlock {
  volatile int32_t lock;        // 1 free, 0 held, -1 held with a sleeper waiting
  uint32_t cpu;                 // holder's processor; 0xBADC0DED while free
  const void *caller;           // code address that took it
  unsigned long irq_flags;      // state saved by vortel_spin_lock_irq
  unsigned long irqsave_flags;  // state saved by the irqsave form; all ones when not saved
};

#define VORTEL_SPIN_FREE_CPU 0xBADC0DEDu
#define VORTEL_SPIN_NOT_SAVED (~0UL)

void vortel_init_spin(struct vortel_spinlock *lock, const char *name);
void vortel_destroy_spin(struct vortel_spinlock *lock);
void vortel_spin_lock(struct vortel_spinlock *lock);
void vortel_spin_unlock(struct vortel_spinlock *lock);
void vortel_spin_lock_irqsave(struct vortel_spinlock *lock);
void vortel_spin_lock_irqsave_nested(struct vortel_spinlock *lock, int level);
void vortel_spin_unlock_irqrestore(struct vortel_spinlock *lock);
void vortel_spin_lock_irq(struct vortel_spinlock *lock);
void vortel_spin_unlock_irq(struct vortel_spinlock *lock);
void vortel_spin_lock_irqdisabled(struct vortel_spinlock *lock);
int vortel_spin_trylock(struct vortel_spinlock *lock);
int vortel_spin_trylock_irqsave(struct vortel_spinlock *lock);
int vortel_spin_is_locked(struct vortel_spinlock *lock);
int vortel_spin_is_irqsaved(struct vortel_spinlock *lock);

// Reader-writer spin lock: one counter of 0x1000000; a reader takes 1, a
// writer the whole.
struct vortel_rw_spinlock {
  volatile int32_t count;
};
#define VORTEL_RW_LOCK_BIAS 0x1000000

void vortel_init_rw_spin(struct vortel_rw_spinlock *lock, const char *name);
void vortel_destroy_rw_spin(struct vortel_rw_spinlock *lock);
void vortel_spin_read_lock(struct vortel_rw_spinlock *lock);
void vortel_spin_read_unlock(struct vortel_rw_spinlock *lock);
void vortel_spin_write_lock(struct vortel_rw_spinlock *lock);
void vortel_spin_write_unlock(struct vortel_rw_spinlock *lock);

// Sleeping mutex: a counting semaphore with count 1. Thread context only.
struct vortel_mutex {
  alignas(8) unsigned char sem[KVLX_SEMAPHORE_BYTES];
};
void vortel_mutex_init(struct vortel_mutex *mutex, const char *name);
void vortel_mutex_destroy(struct vortel_mutex *mutex);
void vortel_mutex_lock(struct vortel_mutex *mutex);
void vortel_mutex_unlock(struct vortel_mutex *mutex);
int vortel_mutex_trylock(struct vortel_mutex *mutex);  // 1 when taken

// Reader-writer semaphore: readers and writers both take the single count.
struct vortel_rwsem {
  alignas(8) unsigned char sem[KVLX_SEMAPHORE_BYTES];
};
void vortel_rwsem_init(struct vortel_rwsem *sem, const char *name);
void vortel_rwsem_delete(struct vortel_rwsem *sem);
void vortel_rwsem_down_read(struct vortel_rwsem *sem);
void vortel_rwsem_up_read(struct vortel_rwsem *sem);
void vortel_rwsem_down_write(struct vortel_rwsem *sem);
void vortel_rwsem_up_write(struct vortel_rwsem *sem);

// Condition variable: a wait queue. Every wait names the held spin lock that
// protects the caller's predicate; waits may end without a signal.
struct vortel_condvar {
  alignas(8) unsigned char waitq[KVLX_WAITQ_BYTES];
};
// These, like the timer, sleep and work operations of kvlx_time.h and the
// assertion of kvlx_log.h, are exported to the platform's other modules by
// their plain names (kvlx_exports), so they have C linkage.
extern "C" {
void vortel_condvar_init(struct vortel_condvar *cv, const char *name);
void vortel_condvar_destroy(struct vortel_condvar *cv);
void vortel_condvar_wait(struct vortel_condvar *cv, struct vortel_spinlock *lock);
// 1 when woken before the time ran out, 0 on time-out. Uninterruptible.
int vortel_condvar_timedwait(struct vortel_condvar *cv, struct vortel_spinlock *lock, int64_t usecs);
// Sleeps until woken or until the host clock reaches deadline_us (on the
// clock vortel_getmicrotime reads), however far it moved meanwhile: 1 when
// woken before, 0 once the clock stands at or past it. Uninterruptible.
int vortel_condvar_timedwait_until(struct vortel_condvar *cv, struct vortel_spinlock *lock, uint64_t deadline_us);
// Interruptible forms (not counted as load).
int vortel_condvar_timedwait_noload(struct vortel_condvar *cv, struct vortel_spinlock *lock, int64_t usecs);
// Microseconds spent: requested time minus the remaining ticks in
// microseconds; for a time-out that never expires, the ticks that passed in
// microseconds.
int64_t vortel_condvar_timedwait_noload_elapsed(struct vortel_condvar *cv, struct vortel_spinlock *lock,
                                                int64_t usecs);
void vortel_condvar_signal(struct vortel_condvar *cv);
void vortel_condvar_broadcast(struct vortel_condvar *cv);

void vortel_cond_resched(void);
void vortel_schedule_yield(void);
}  // extern "C"

// Atomics: full barriers; return the new value.
typedef struct {
  volatile int32_t counter;
} kvlx_atomic_t;
int32_t kvlx_atomic_add(int32_t value, kvlx_atomic_t *counter);
int32_t kvlx_atomic_sub(int32_t value, kvlx_atomic_t *counter);
int32_t kvlx_atomic_read(const kvlx_atomic_t *counter);
void kvlx_atomic_set(kvlx_atomic_t *counter, int32_t value);

// Atomic access to a word or pointer shared with other processors or the
// interrupt path, for fields that are not kvlx_atomic_t (pointers, flag
// words, counters kept in records). The plain forms are full barriers; the
// add and subtract forms return the new value.
#define KVLX_LOAD(p) __atomic_load_n((p), __ATOMIC_SEQ_CST)
#define KVLX_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)
#define KVLX_LOAD_ACQUIRE(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define KVLX_STORE_RELEASE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define KVLX_ADD_FETCH(p, v) __atomic_add_fetch((p), (v), __ATOMIC_SEQ_CST)
#define KVLX_SUB_FETCH(p, v) __atomic_sub_fetch((p), (v), __ATOMIC_SEQ_CST)
#define KVLX_FETCH_OR(p, v) __atomic_fetch_or((p), (v), __ATOMIC_SEQ_CST)
#define KVLX_FETCH_AND(p, v) __atomic_fetch_and((p), (v), __ATOMIC_SEQ_CST)
// Counters that one side adds to and another only reads (statistics):
// indivisible, without ordering.
#define KVLX_LOAD_RELAXED(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define KVLX_STORE_RELAXED(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)
#define KVLX_ADD_RELAXED(p, v) ((void)__atomic_add_fetch((p), (v), __ATOMIC_RELAXED))
// Stores v and returns the value it replaced.
#define KVLX_XCHG(p, v) __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST)
// Full memory barrier.
static inline void kvlx_mb(void) { kvlx_barrier_full(); }

// Bits of arrays of 32-bit words: bit n is bit (n % 32) of word n / 32.
void kvlx_set_bit(uint32_t nr, volatile uint32_t *base);
void kvlx_clear_bit(uint32_t nr, volatile uint32_t *base);
int kvlx_test_and_set_bit(uint32_t nr, volatile uint32_t *base);
int kvlx_test_and_clear_bit(uint32_t nr, volatile uint32_t *base);
int kvlx_test_bit(uint32_t nr, const volatile uint32_t *base);

int kvlx_current_cpu(void);
// The calling task, as an identity only (never null).
const void *kvlx_current_task(void);
