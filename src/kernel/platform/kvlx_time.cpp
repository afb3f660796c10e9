// Ticks, sleeping, timers, work items, DPCs and kernel threads.
#include "platform/kvlx_time.h"

#include "vmk/linux_compat.h"
#include "vmk/vmkapi.h"

// Backs the driver's time, timer, deferred-work and thread calls with the platform's Linux-style
// primitives. Driver objects carry raw byte slots, and the asserts here prove at build time that
// the platform's records fit them. Deferred work passes through trampolines that turn the
// platform's record back into the driver's and call the function stored beside it. DPCs share the
// delayed-work path, so they run in thread context on the shared queue.
static_assert(vortel_HZ == HZ, "the driver's tick rate is the platform's");
static_assert(sizeof(struct timer_list) <= KVLX_TIMER_BYTES, "timer fits its slot");
static_assert(sizeof(struct work_struct) <= KVLX_WORK_BYTES, "work item fits its slot");
static_assert(sizeof(struct delayed_work) <= KVLX_DELAYED_WORK_BYTES, "delayed work fits its slot");
static_assert(sizeof(unsigned long) == sizeof(uint64_t), "timer data words are 64-bit");
// The trampolines cast a platform record's address straight to the driver's record, which holds
// only while the slot is the first member.
static_assert(offsetof(struct vortel_work, work) == 0 && offsetof(struct vortel_delayed_work, dwork) == 0,
              "platform records open the driver's records");

static inline struct timer_list *timer_of(struct vortel_timer *t) {
  return reinterpret_cast<struct timer_list *>(t->timer);
}
static inline struct work_struct *work_of(struct vortel_work *w) {
  return reinterpret_cast<struct work_struct *>(w->work);
}
static inline struct delayed_work *dwork_of(struct vortel_delayed_work *w) {
  return reinterpret_cast<struct delayed_work *>(w->dwork);
}

uint64_t vortel_get_lbolt(void) { return jiffies; }
uint64_t vortel_getmicrotime(void) { return vortel_get_lbolt() * 1000000ull / 100; }
// Advances in steps of one tick: 3 ticks give 30000000 ns.
uint64_t vortel_getnanotime(void) { return vortel_get_lbolt() * 1000000000ull / vortel_HZ; }

uint64_t vortel_usectohz(uint64_t usecs) {
  // The never value is just under half the counter's range, so jiffies plus it still compares as
  // later than now.
  if (usecs > 4294947296ull) return VORTEL_NEVER_TICKS;
  // 1 and 10000 give 1 tick, 10001 gives 2, and 0 stays 0.
  return (usecs + 9999) / 10000;
}

// Does not undo the rounding up: 10001 us becomes 2 ticks, which come back as 20000 us.
uint64_t vortel_hztousec(uint64_t ticks) { return ticks * 10000; }

uint64_t vortel_getwallclocktime(void) { return get_seconds(); }
uint64_t kvlx_get_seconds(void) { return get_seconds(); }

void kvlx_msleep(uint32_t msecs) { msleep(msecs); }

void kvlx_msleep_noload(uint32_t msecs) {
  // Returns the milliseconds still to go, 0 after a full sleep.
  unsigned long left = msleep_interruptible(msecs);
  if (left) msleep(static_cast<unsigned int>(left));
}

// Bypasses the tick conversion, so short delays are not stretched to 10 ms.
void kvlx_udelay(uint32_t usecs) { vmk_DelayUsecs(usecs); }
void vortel_might_sleep(void) {}

// ---------------------------------------------------------------------------
// Timers.
void vortel_init_timer(struct vortel_timer *timer) { init_timer(timer_of(timer)); }

void vortel_set_timer_function(struct vortel_timer *timer, vortel_timer_fn fn) { timer_of(timer)->function = fn; }

void vortel_set_timer_data(struct vortel_timer *timer, uint64_t data) { timer_of(timer)->data = data; }

void vortel_set_relative_timer(struct vortel_timer *timer, uint64_t ticks) {
  // Arming a pending timer again moves its expiry instead of adding a second one.
  mod_timer(timer_of(timer), jiffies + ticks);
}

// Must not be called from the timer's own function, or with a lock held that the function takes:
// the wait would never end.
int vortel_del_timer(struct vortel_timer *timer) { return del_timer_sync(timer_of(timer)); }

// ---------------------------------------------------------------------------
// Work items and DPCs.
static void vortel_work_trampoline(struct work_struct *w) {
  struct vortel_work *vw = reinterpret_cast<struct vortel_work *>(w);
  vw->fn(vw);
}

static void vortel_delayed_work_trampoline(struct work_struct *w) {
  // The queue hands over the work_struct inside the delayed_work, so the enclosing record is
  // recovered first.
  struct vortel_delayed_work *vw = reinterpret_cast<struct vortel_delayed_work *>(container_of(w, struct delayed_work, work));
  vw->fn(vw);
}

void vortel_init_work(struct vortel_work *work, vortel_work_fn fn) {
  work->fn = fn;
  INIT_WORK(work_of(work), vortel_work_trampoline);
}

// Neither cancels nor waits, so a queued item's storage must stay valid until it has run.
void vortel_destroy_work(struct vortel_work *work) {}

int vortel_schedule_work(struct vortel_work *work) { return schedule_work(work_of(work)); }

void vortel_init_delayed_work(struct vortel_delayed_work *work, vortel_delayed_work_fn fn) {
  work->fn = fn;
  INIT_DELAYED_WORK(dwork_of(work), vortel_delayed_work_trampoline);
}

void vortel_destroy_delayed_work(struct vortel_delayed_work *work) {}

int vortel_schedule_delayed_work(struct vortel_delayed_work *work, uint64_t usecs) {
  uint64_t ticks = vortel_usectohz(usecs);
  return schedule_delayed_work(dwork_of(work), static_cast<unsigned long>(ticks));
}

void vortel_flush_work(void) { flush_scheduled_work(); }

void vortel_setup_dpc(vortel_dpc *dpc, vortel_dpc_fn fn) { vortel_init_delayed_work(dpc, fn); }
void vortel_setup_delayed_dpc(vortel_dpc *dpc, vortel_dpc_fn fn) { vortel_init_delayed_work(dpc, fn); }
int vortel_schedule_dpc(vortel_dpc *dpc) { return schedule_delayed_work(dwork_of(dpc), 0); }
int vortel_schedule_delayed_dpc(vortel_dpc *dpc, uint64_t usecs) { return vortel_schedule_delayed_work(dpc, usecs); }

// ---------------------------------------------------------------------------
// Kernel threads.
struct vortel_kthread *vortel_create_kthread(int (*fn)(void *data), void *data, void *pcidev, const char *fmt, ...) {
  char name[VORTEL_KTHREAD_NAME_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  // A name longer than 39 characters is cut to fit.
  vmk_Vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  struct task_struct *task = kthread_create(fn, data, "%s", name);
  // The thread is created stopped. Once woken, it may run before the caller has stored the handle.
  if (!IS_ERR(task)) wake_up_process(task);
  return reinterpret_cast<struct vortel_kthread *>(task);
}

int vortel_kthread_failed(const struct vortel_kthread *thread) { return IS_ERR(thread) ? 1 : 0; }

// The stop request is never looked at by a thread that ends on its own:
// only its wait for the thread's end is taken.
void vortel_kthread_join(struct vortel_kthread *thread) { (void)kthread_stop(reinterpret_cast<struct task_struct *>(thread)); }

void kvlx_bind_kthread_to_node(int node) {}
