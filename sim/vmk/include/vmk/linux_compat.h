// The Linux compatibility layer of the simulated host: atomics, spin locks
// and the local interrupt state, tasks and scheduling, wait queues,
// semaphores, kernel threads, ticks and sleeping, timers, the shared work
// queue, user copies and the kernel print.
//
// Interrupt model: an SMP host's. Interrupt handlers run on interrupt
// threads: each interrupt line (or MSI vector) has its own, so the handlers
// of different devices run at once, and one line's handler never runs twice
// at once. Timer functions and what vmk_sim_irq_post and _run queue run on
// the host's interrupt thread, in order. A thread that disables its local
// interrupts (local_irq_save, spin_lock_irqsave, spin_lock_irq) holds back
// only what would run on its own processor, and no handler runs there: a
// handler and a thread exclude each other by the spin lock both take, never
// by the interrupt state alone. The state stays the thread's while it
// sleeps. Code on an interrupt thread always runs with interrupts disabled.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "vmk/vmkapi.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint64_t dma_addr_t;

#ifndef container_of
#define container_of(ptr, type, member) \
  ((type *)((char *)(ptr) - offsetof(type, member)))
#endif

// ---------------------------------------------------------------------------
// Error pointers.
#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline int IS_ERR(const void *ptr) {
  return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO;
}
static inline int IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// ---------------------------------------------------------------------------
// Barriers and atomics (full barriers, like locked instructions).
#define barrier() __asm__ __volatile__("" ::: "memory")
// ThreadSanitizer does not model a standalone fence: there a barrier is the
// locked read-modify-write of a word of the caller's own stack, a full
// barrier to the processor, and the words that publish carry the ordering
// the sanitizer checks (release stores, acquire loads).
#if defined(__SANITIZE_THREAD__)
#define mb()                                                   \
  do {                                                         \
    int vmk_barrier_word_ = 0;                                 \
    (void)__atomic_fetch_add(&vmk_barrier_word_, 0, __ATOMIC_SEQ_CST); \
  } while (0)
#else
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
void cpu_relax(void);

typedef struct {
  volatile int counter;
} atomic_t;
#define ATOMIC_INIT(i) {(i)}

static inline int atomic_read(const atomic_t *v) {
  return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
static inline void atomic_set(atomic_t *v, int i) {
  __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_add_return(int i, atomic_t *v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_sub_return(int i, atomic_t *v) {
  return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_add(int i, atomic_t *v) { (void)atomic_add_return(i, v); }
static inline void atomic_sub(int i, atomic_t *v) { (void)atomic_sub_return(i, v); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline int atomic_cmpxchg(atomic_t *v, int old, int nw) {
  __atomic_compare_exchange_n(&v->counter, &old, nw, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

// Bit operations on arrays of unsigned long.
#define BITS_PER_LONG 64
static inline void set_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_or(&addr[nr / BITS_PER_LONG], 1UL << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_and(&addr[nr / BITS_PER_LONG], ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
}
static inline int test_and_set_bit(long nr, volatile unsigned long *addr) {
  unsigned long m = 1UL << (nr % BITS_PER_LONG);
  return (__atomic_fetch_or(&addr[nr / BITS_PER_LONG], m, __ATOMIC_SEQ_CST) & m) != 0;
}
static inline int test_and_clear_bit(long nr, volatile unsigned long *addr) {
  unsigned long m = 1UL << (nr % BITS_PER_LONG);
  return (__atomic_fetch_and(&addr[nr / BITS_PER_LONG], ~m, __ATOMIC_SEQ_CST) & m) != 0;
}
static inline int test_bit(long nr, const volatile unsigned long *addr) {
  return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1UL;
}

// ---------------------------------------------------------------------------
// Local interrupt state. Flags hold IRQ_FLAGS_ENABLED when interrupts were
// enabled before the save.
#define IRQ_FLAGS_ENABLED 0x200UL

unsigned long vmklnx_local_irq_save(void);
void vmklnx_local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
int irqs_disabled(void);
// Nonzero on the interrupt thread (handlers and timer functions).
int in_interrupt(void);
int in_irq(void);

#define local_irq_save(flags) ((flags) = vmklnx_local_irq_save())
#define local_irq_restore(flags) vmklnx_local_irq_restore(flags)

// ---------------------------------------------------------------------------
// Spin locks: busy-wait locks; waiters yield the processor after a while.
typedef struct spinlock {
  volatile int slock;  // 0 free, 1 held, 2 held with a sleeper waiting
} spinlock_t;
#define SPIN_LOCK_UNLOCKED {0}

static inline void spin_lock_init(spinlock_t *l) { __atomic_store_n(&l->slock, 0, __ATOMIC_SEQ_CST); }
void spin_lock(spinlock_t *l);
void spin_unlock(spinlock_t *l);
int spin_trylock(spinlock_t *l);  // 1 when taken
static inline int spin_is_locked(const spinlock_t *l) { return __atomic_load_n(&l->slock, __ATOMIC_SEQ_CST) != 0; }
// The contended wait of a lock the driver builds on its own lock word:
// sleeps, off the processor, while *word reads `val` (at once back when it
// reads anything else; a wake-up may also come without a change, so the
// caller looks again). The wake gets one sleeper of the word going.
void vmklnx_lock_word_wait(volatile int *word, int val);
void vmklnx_lock_word_wake(volatile int *word);

#define spin_lock_irqsave(l, flags) \
  do {                              \
    local_irq_save(flags);          \
    spin_lock(l);                   \
  } while (0)
#define spin_unlock_irqrestore(l, flags) \
  do {                                   \
    spin_unlock(l);                      \
    local_irq_restore(flags);            \
  } while (0)
static inline void spin_lock_irq(spinlock_t *l) {
  local_irq_disable();
  spin_lock(l);
}
static inline void spin_unlock_irq(spinlock_t *l) {
  spin_unlock(l);
  local_irq_enable();
}

// ---------------------------------------------------------------------------
// Lists (enough for wait queues and work items).
struct list_head {
  struct list_head *next, *prev;
};
static inline void INIT_LIST_HEAD(struct list_head *h) { h->next = h->prev = h; }
static inline int list_empty(const struct list_head *h) { return h->next == h; }
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}
static inline void list_add(struct list_head *n, struct list_head *h) { __list_add(n, h, h->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *h) { __list_add(n, h->prev, h); }
static inline void list_del_init(struct list_head *e) {
  e->next->prev = e->prev;
  e->prev->next = e->next;
  INIT_LIST_HEAD(e);
}

// ---------------------------------------------------------------------------
// Tasks and scheduling. Every thread that calls into the host has a task:
// kernel threads get one at creation, other threads on first use.
struct task_struct;

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#define TASK_COMM_LEN 40  // names hold at most 39 characters

struct task_struct *get_current(void);
void set_current_state(long state);
void __set_current_state(long state);
// Sleeps in the state set before (TASK_RUNNING returns at once) until woken,
// the timeout in ticks ran out on the host clock, or, when interruptible, the
// task was interrupted. Returns the ticks left (0 on time-out).
long schedule_timeout(long timeout);
void schedule(void);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// Wakes the task from either sleep state; 1 when it was sleeping.
int wake_up_process(struct task_struct *task);
int wake_up_state(struct task_struct *task, unsigned int state);
// An interruption (vmk_sim_thread_interrupt) waiting for the task. It ends
// one interruptible sleep, which consumes it.
int signal_pending(struct task_struct *task);
void yield(void);
int cond_resched(void);
int smp_processor_id(void);
int raw_smp_processor_id(void);
unsigned int num_online_cpus(void);
// The task's name (at most 39 characters).
const char *vmklnx_task_name(const struct task_struct *task);

// ---------------------------------------------------------------------------
// Wait queues.
typedef struct wait_queue_entry wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
  unsigned int flags;
  void *private_data;  // the task
  wait_queue_func_t func;
  struct list_head task_list;
};

typedef struct {
  spinlock_t lock;
  struct list_head task_list;
} wait_queue_head_t;

void init_waitqueue_head(wait_queue_head_t *q);
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
// Wakes the task and takes the entry off its queue.
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *task);  // default wake
void init_wait(wait_queue_t *wait);  // current task, autoremove
#define DEFINE_WAIT(name) \
  wait_queue_t name;      \
  init_wait(&name)

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
int waitqueue_active(wait_queue_head_t *q);

// Wakes every non-exclusive waiter in `mode` and up to nr_exclusive
// exclusive ones (0: all). Waiters already awake are not counted.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
#define wake_up(q) __wake_up(q, TASK_NORMAL, 1, NULL)
#define wake_up_nr(q, nr) __wake_up(q, TASK_NORMAL, nr, NULL)
#define wake_up_all(q) __wake_up(q, TASK_NORMAL, 0, NULL)
#define wake_up_interruptible(q) __wake_up(q, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_all(q) __wake_up(q, TASK_INTERRUPTIBLE, 0, NULL)

#define wait_event(wq, condition)                                \
  do {                                                           \
    DEFINE_WAIT(__wait);                                         \
    for (;;) {                                                   \
      prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE);     \
      if (condition) break;                                      \
      schedule();                                                \
    }                                                            \
    finish_wait(&(wq), &__wait);                                 \
  } while (0)

// ---------------------------------------------------------------------------
// Semaphores.
struct semaphore {
  spinlock_t lock;
  int count;
  int sleepers;
  wait_queue_head_t wait;
};
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);  // 0, or -EINTR
int down_trylock(struct semaphore *sem);        // 0 when taken, 1 when busy
void up(struct semaphore *sem);

// ---------------------------------------------------------------------------
// Kernel threads.
// Creates a stopped thread named by the format (cut to 39 characters); it
// starts running threadfn(data) at its first wake_up_process. Returns
// ERR_PTR(-ENOMEM) when creation fails.
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
struct task_struct *kthread_run(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// Asks the thread to stop, wakes it and waits until its function returned;
// returns that result.
int kthread_stop(struct task_struct *task);
int kthread_should_stop(void);

// ---------------------------------------------------------------------------
// Ticks and sleeping. The tick rate is HZ on the host clock.
#define HZ 100
unsigned long vmklnx_jiffies(void);
#define jiffies (vmklnx_jiffies())
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);

void msleep(unsigned int msecs);
// Returns the milliseconds left when interrupted, else 0.
unsigned long msleep_interruptible(unsigned int msecs);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
// Wall-clock seconds.
unsigned long get_seconds(void);

// ---------------------------------------------------------------------------
// Timers. Timer functions run on the interrupt thread.
struct timer_list {
  unsigned long expires;
  void (*function)(unsigned long);
  unsigned long data;
  int vmklnx_pending;         // host-owned
  unsigned long vmklnx_seq;   // host-owned
};
void init_timer(struct timer_list *timer);
void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data);
// Arms (or re-arms) the timer to fire at the absolute tick `expires`;
// 1 when it was pending before.
int mod_timer(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
// Disarms; 1 when it was pending.
int del_timer(struct timer_list *timer);
// Disarms and waits until a running timer function has finished.
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);

// ---------------------------------------------------------------------------
// The shared work queue: one worker thread per host runs items one at a time
// in thread context (it may sleep).
struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);
struct work_struct {
  struct list_head entry;
  work_func_t func;
  unsigned long vmklnx_pending;  // host-owned
};
struct delayed_work {
  struct work_struct work;
  struct timer_list timer;
};
void vmklnx_init_work(struct work_struct *work, work_func_t func);
void vmklnx_init_delayed_work(struct delayed_work *dwork, work_func_t func);
#define INIT_WORK(w, f) vmklnx_init_work((w), (f))
#define INIT_DELAYED_WORK(w, f) vmklnx_init_delayed_work((w), (f))
// 1 when queued, 0 when it was pending already.
int schedule_work(struct work_struct *work);
int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
// Takes a queued or delayed item off; 1 when it was pending.
int cancel_delayed_work(struct delayed_work *dwork);
int cancel_work_sync(struct work_struct *work);
int cancel_delayed_work_sync(struct delayed_work *dwork);
// Waits until every item queued so far has run.
void flush_scheduled_work(void);

// ---------------------------------------------------------------------------
// User copies: return the number of bytes not copied (0 on success).
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);

// ---------------------------------------------------------------------------
// Kernel print: one log record each; returns the length printed.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dump_stack(void);

// ---------------------------------------------------------------------------
// Module glue of the compatibility layer.
struct module {
  vmk_ModuleID moduleID;
  vmk_HeapID heap;
  vmk_MemPool mempool;
  vmk_MemPool parentPool;
  int memType;
  const char *name;
};
// The pool that module pools are created under.
vmk_MemPool vmklnx_parent_mempool(void);
// 0, or a nonzero status.
int vmklnx_register_module(struct module *module, vmk_ModuleID id);
int vmklnx_unregister_module(struct module *module);
void vmklnx_rcu_init(void);
void vmklnx_rcu_cleanup(void);
