// Ticks, microseconds, sleeping, timers, deferred work, DPCs and kernel
// threads of the driver. The tick rate is 100 per second, so every
// microsecond value is rounded to 10-millisecond steps here.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define vortel_HZ 100

// Storage for platform records embedded in the driver's objects; the platform
// layer checks at build time that each record fits.
#define KVLX_TIMER_BYTES 48
#define KVLX_WORK_BYTES 48
#define KVLX_DELAYED_WORK_BYTES 96

// Declarations marked extern "C" are exported to the platform's other
// modules by their plain names (kvlx_exports in kvlx_log.h).
extern "C" uint64_t vortel_get_lbolt(void);
extern "C" uint64_t vortel_getmicrotime(void);
uint64_t vortel_getnanotime(void);
// Rounded up to whole ticks; above 4294947296 a time-out that never expires.
extern "C" uint64_t vortel_usectohz(uint64_t usecs);
uint64_t vortel_hztousec(uint64_t ticks);
#define VORTEL_NEVER_TICKS 0x7FFFFFFFFFFFFFFEull
uint64_t vortel_getwallclocktime(void);
uint64_t kvlx_get_seconds(void);

extern "C" void kvlx_msleep(uint32_t msecs);
// Interruptible; an interrupted sleep finishes the rest uninterruptibly, so
// the full time always passes.
extern "C" void kvlx_msleep_noload(uint32_t msecs);
extern "C" void kvlx_udelay(uint32_t usecs);
extern "C" void vortel_might_sleep(void);

// Timers: a function and a 64-bit data word, armed with a relative tick
// count. Timer functions run in interrupt context.
typedef void (*vortel_timer_fn)(uint64_t data);
struct vortel_timer {
  alignas(8) unsigned char timer[KVLX_TIMER_BYTES];
};
extern "C" void vortel_init_timer(struct vortel_timer *timer);
extern "C" void vortel_set_timer_function(struct vortel_timer *timer, vortel_timer_fn fn);
extern "C" void vortel_set_timer_data(struct vortel_timer *timer, uint64_t data);
extern "C" void vortel_set_relative_timer(struct vortel_timer *timer, uint64_t ticks);
// Disarms and waits until a running timer function has finished; 1 when it
// was armed.
extern "C" int vortel_del_timer(struct vortel_timer *timer);

// Work items run on the platform's shared work queue, in thread context, one
// at a time per item.
struct vortel_work;
typedef void (*vortel_work_fn)(struct vortel_work *work);
struct vortel_work {
  alignas(8) unsigned char work[KVLX_WORK_BYTES];
  vortel_work_fn fn;
};
struct vortel_delayed_work;
typedef void (*vortel_delayed_work_fn)(struct vortel_delayed_work *work);
struct vortel_delayed_work {
  alignas(8) unsigned char dwork[KVLX_DELAYED_WORK_BYTES];
  vortel_delayed_work_fn fn;
};
extern "C" void vortel_init_work(struct vortel_work *work, vortel_work_fn fn);
extern "C" void vortel_destroy_work(struct vortel_work *work);
// 1 when queued, 0 when it was queued already.
extern "C" int vortel_schedule_work(struct vortel_work *work);
extern "C" void vortel_init_delayed_work(struct vortel_delayed_work *work, vortel_delayed_work_fn fn);
extern "C" void vortel_destroy_delayed_work(struct vortel_delayed_work *work);
extern "C" int vortel_schedule_delayed_work(struct vortel_delayed_work *work, uint64_t usecs);
// Waits until every work item and DPC queued so far has run.
void vortel_flush_work(void);

// DPCs: work items under another name.
typedef struct vortel_delayed_work vortel_dpc;
typedef void (*vortel_dpc_fn)(vortel_dpc *dpc);
void vortel_setup_dpc(vortel_dpc *dpc, vortel_dpc_fn fn);
void vortel_setup_delayed_dpc(vortel_dpc *dpc, vortel_dpc_fn fn);
int vortel_schedule_dpc(vortel_dpc *dpc);
int vortel_schedule_delayed_dpc(vortel_dpc *dpc, uint64_t usecs);

// Kernel threads. The handle is the platform's task, or an error value.
struct vortel_kthread;
#define VORTEL_KTHREAD_NAME_MAX 39
struct vortel_kthread *vortel_create_kthread(int (*fn)(void *data), void *data, void *pcidev,
                                             const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Nonzero when the handle is the error value of a failed creation.
int vortel_kthread_failed(const struct vortel_kthread *thread);
// Waits until the thread's function has returned (at once when it has), so
// that nothing of the thread runs any more; the thread must end on its
// own. The handle is not used again.
void vortel_kthread_join(struct vortel_kthread *thread);
void kvlx_bind_kthread_to_node(int node);
