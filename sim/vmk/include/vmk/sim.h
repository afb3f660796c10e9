// Test and control interface of the simulated host. Host-side code (the host
// program, card models, the PCI and SCSI layers) and tests use it; driver
// code does not.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vmk/vmkapi.h"

struct task_struct;

// ---------------------------------------------------------------------------
// Host life cycle. One host per process at a time. Every host call starts a
// host with default settings when none runs; vmk_sim_host_start chooses the
// settings explicitly (it fails with VMK_BUSY when a host runs).
enum vmk_sim_clock_mode {
  VMK_SIM_CLOCK_REAL = 0,    // follows real time
  VMK_SIM_CLOCK_FAST = 1,    // real time times a speed factor
  VMK_SIM_CLOCK_MANUAL = 2,  // moves only by vmk_sim_clock_advance_*
};

#define VMK_SIM_DEFAULT_USER_COPY_TIMEOUT_MS 10000u

typedef struct vmk_sim_host_config {
  unsigned int ncpus;     // simulated processors (default 4)
  int clock_mode;         // vmk_sim_clock_mode (default REAL)
  double clock_speed;     // for FAST (default 1)
  FILE *log_sink;         // every log record is also written here (default none)
  // How long (real milliseconds) a served caller may take to answer one
  // user copy before the copy fails and its connection is closed (default
  // 10000; 0 takes the default).
  unsigned int user_copy_timeout_ms;
  // The wall clock's reading when the host starts, seconds since the epoch
  // (default 0: the real time). A fixed reading makes what a run stamps
  // with the time of day repeatable.
  int64_t wall_base_s;
  // Counts the CPU time threads spend inside the host's own work (sleeping
  // and waking, wait queues, semaphores, timers, DMA mapping, interrupt
  // delivery, the interrupt and work threads' loops), not in the driver
  // code the host calls nor in device models, nor the time a thread waits
  // inside it (default 0: off, no cost).
  int count_cpu_time;
  // The clock that count reads (vmk_sim_count_clock; default
  // VMK_SIM_COUNT_CHEAP).
  int count_clock;
} vmk_sim_host_config;

// The clocks a share of a request is counted with. The cheap one is a read
// of tens of nanoseconds (the processor's time-stamp counter scaled to
// nanoseconds, or CLOCK_MONOTONIC where the counter is not invariant); the
// thread's CPU clock is a system call of about a microsecond, kept to check
// the cheap count against.
enum vmk_sim_count_clock {
  VMK_SIM_COUNT_CHEAP = 0,
  VMK_SIM_COUNT_THREAD_CPU = 1,
};
// Reads that clock (ns). The cheap clock is monotonic across threads.
uint64_t vmk_sim_count_now_ns(int clock);
// What the cheap clock reads: "tsc" or "monotonic".
const char *vmk_sim_count_cheap_source(void);
// Waits inside stretches on the cheap clock whose time on the processor
// was measured with two reads of the thread's CPU clock (every thread, every
// owner, since the process began): a cost a benchmark reports apart from
// the work, as it does the cheap clock's reads.
uint64_t vmk_sim_count_cpu_samples(void);

void vmk_sim_host_config_defaults(vmk_sim_host_config *cfg);
VMK_ReturnStatus vmk_sim_host_start(const vmk_sim_host_config *cfg);
// Stops the interrupt thread and the work queue and drops pending timers
// and work. Kernel threads still running are not stopped (their owners stop
// them). The next start begins with an empty log, the clock at 0 and no
// loader, thread or user-copy fault set.
void vmk_sim_host_stop(void);
int vmk_sim_host_running(void);

// CPU time (ns, every thread) counted in the host's own work since the host
// started; 0 unless the host was started with count_cpu_time.
uint64_t vmk_sim_host_cpu_ns(void);
// Sleeping tasks woken since the host started (a wake of a task that was
// already running does not count).
uint64_t vmk_sim_host_wakeups(void);
// Stretches of host work timed in vmk_sim_host_cpu_ns(), each opened and
// closed with a read of the counting clock, plus the waits left out of them
// (each two more reads): a cost a benchmark reports apart from the host's
// work.
uint64_t vmk_sim_host_cpu_scopes(void);
// Changes the clock the host's count reads (vmk_sim_count_clock) while it
// runs; what is being counted as it changes ends on the clock it began on.
void vmk_sim_host_set_count_clock(int clock);

// ---------------------------------------------------------------------------
// The host clock. Every timed primitive (timers, timed waits, msleep, delayed
// work, jiffies) uses it. Advancing wakes every sleeper whose time came.
void vmk_sim_clock_set_mode(int mode, double speed);
int vmk_sim_clock_mode(void);
uint64_t vmk_sim_clock_now_ns(void);
void vmk_sim_clock_advance_ns(uint64_t ns);
void vmk_sim_clock_advance_us(uint64_t us);
void vmk_sim_clock_advance_ms(uint64_t ms);
// Number of tasks asleep with a time limit, and without one.
unsigned int vmk_sim_timed_sleepers(void);
unsigned int vmk_sim_sleepers(void);
// Waits (real time, at most real_timeout_ms) until at least n tasks sleep
// (timed or not). 1 when reached.
int vmk_sim_wait_sleepers(unsigned int n, unsigned int real_timeout_ms);
// Sim time of the earliest armed timer or timed sleep; UINT64_MAX when none.
uint64_t vmk_sim_clock_next_deadline_ns(void);
// Advances the clock to the earliest deadline (if any); 1 when it moved.
int vmk_sim_clock_advance_to_next(void);

// ---------------------------------------------------------------------------
// Wait queues. fn(ctx) runs on the waking thread each time the wait queue at
// `queue` is woken, before its sleepers are, and under whatever locks the
// waker holds: a test's look at the very moment a change announced through
// that queue is made. fn must not wake that queue itself. One hook at a
// time; queue or fn NULL removes it, and the call returns once no call of
// the hook is running.
void vmk_sim_wake_hook(const void *queue, void (*fn)(void *ctx), void *ctx);

// ---------------------------------------------------------------------------
// Kernel log: one record per print, exactly as formatted.
size_t vmk_sim_log_count(void);
// Copies record idx (NUL-terminated, cut to len - 1); returns its full
// length, or (size_t)-1 when idx is out of range.
size_t vmk_sim_log_get(size_t idx, char *buf, size_t len);
int vmk_sim_log_level(size_t idx);
// Index of the first record at or after `from` that contains `text`, or
// (size_t)-1.
size_t vmk_sim_log_find(const char *text, size_t from);
void vmk_sim_log_clear(void);
void vmk_sim_log_set_sink(FILE *sink);
// Writes every record, in order, to `out`.
void vmk_sim_log_dump(FILE *out);

// ---------------------------------------------------------------------------
// Interrupts (the model: vmk/linux_compat.h). fn runs on the host's
// interrupt thread, in the order posted, with interrupts disabled there;
// other threads' local interrupt state does not hold it back.
typedef void (*vmk_sim_irq_fn)(void *arg);
// Runs fn and waits until it has returned. Called on an interrupt thread it
// runs fn at once.
void vmk_sim_irq_run(vmk_sim_irq_fn fn, void *arg);
// Queues fn and returns at once.
void vmk_sim_irq_post(vmk_sim_irq_fn fn, void *arg);
// Waits until everything posted so far, and every device interrupt raised
// so far, has been handled. Returns at once on an interrupt thread.
void vmk_sim_irq_sync(void);
// Number of posted functions and device interrupts handled so far.
uint64_t vmk_sim_irq_count(void);
// Waits (real time, at most real_timeout_ms) until another thread waits for
// the spin lock l, which the caller holds; 1 when so. Shows that a handler
// is held back by the lock, without sleeping to see nothing happen.
struct spinlock;
int vmk_sim_spin_wait_waiter(const struct spinlock *l, unsigned int real_timeout_ms);

// ---------------------------------------------------------------------------
// Kernel threads.
typedef struct vmk_sim_thread_info {
  char name[40];
  int started;  // woken at least once
  int exited;   // its function returned
  int result;
} vmk_sim_thread_info;
// Fills up to max records of the kernel threads created since the host
// started, oldest first; returns how many there are.
size_t vmk_sim_thread_list(vmk_sim_thread_info *out, size_t max);
// 1 when a kernel thread of that name runs (started, not exited).
int vmk_sim_thread_running(const char *name);
// Kernel threads started and not exited.
size_t vmk_sim_threads_live(void);
// Waits (real time) until no kernel thread runs; 1 when so.
int vmk_sim_threads_wait_exit(unsigned int real_timeout_ms);
// Interrupts the task: its current or next interruptible sleep ends early.
void vmk_sim_thread_interrupt(struct task_struct *task);
// The next n kthread_create calls fail.
void vmk_sim_kthread_fail_next(unsigned int n);
// While on, a kernel thread whose function has returned is listed as
// running until kthread_stop is called for it (or the hold is turned off):
// a thread's exit takes as long as it takes, and only kthread_stop's return
// says the thread has left its function's code.
void vmk_sim_kthread_hold_exits(int on);

// ---------------------------------------------------------------------------
// User copies. The default copies with memcpy. A thread may install its own
// copy function (for example to reach another process); the fault switch
// applies to every copy.
enum { VMK_SIM_COPY_FROM_USER = 0, VMK_SIM_COPY_TO_USER = 1 };
typedef unsigned long (*vmk_sim_user_copy_fn)(void *ctx, int direction, void *to, const void *from,
                                              unsigned long n);
// Installs fn for the calling thread only; fn NULL restores the default.
void vmk_sim_user_copy_set_thread_hook(vmk_sim_user_copy_fn fn, void *ctx);
// After `bytes` more bytes have been copied, every copy stops short (only the
// bytes up to the limit are copied). -1 turns the fault off.
void vmk_sim_user_copy_fault(long long bytes);
// The bound on a served caller's answer to a user copy (the host setting
// user_copy_timeout_ms; changeable while the host runs).
void vmk_sim_user_copy_set_timeout_ms(unsigned int ms);
unsigned int vmk_sim_user_copy_timeout_ms(void);

// ---------------------------------------------------------------------------
// Modules.
// Loads the module: sets each "name=value" parameter (an unknown name or a
// bad value fails with VMK_BAD_PARAM before anything runs), runs early glue
// then the module entry. A nonzero result of either ends the load (after a
// failed entry the late glue runs); returns VMK_OK or VMK_FAILURE and stores
// the failing result in *result when given.
VMK_ReturnStatus vmk_sim_module_load(const vmk_ModuleInfo *info, size_t nparams,
                                     const char *const *params, int *result);
// Checks each "name=value" parameter as vmk_sim_module_load does, without a
// host and without setting any: VMK_OK, or VMK_BAD_PARAM with the load's
// message for the first bad one in why.
VMK_ReturnStatus vmk_sim_module_params_check(const vmk_ModuleInfo *info, size_t nparams,
                                             const char *const *params, char *why, size_t why_len);
// Runs module exit then late glue; *result gets the late glue's result.
VMK_ReturnStatus vmk_sim_module_unload(const vmk_ModuleInfo *info, int *result);
// Formats the current value of a parameter ("" for unknown names).
VMK_ReturnStatus vmk_sim_module_param_get(const vmk_ModuleInfo *info, const char *name, char *buf,
                                          size_t len);
// The module being loaded or loaded with this id; NULL when none.
const vmk_ModuleInfo *vmk_sim_module_by_id(vmk_ModuleID id);
// Fault: the next vmk_ModuleRegister fails.
void vmk_sim_module_register_fail_next(void);
// Fault: the next vmklnx_register_module fails.
void vmk_sim_vmklnx_register_fail_next(void);

// Values of the host's machine, in one place.
#define VMK_SIM_MACH_MEM_MAX_ADDR 0x0000003FFFFFFFFFULL  // 256 GiB
#define VMK_SIM_SCSI_MAX_DEVICES 1024u
#define VMK_SIM_SCSI_MAX_PATHS 1024u
#define VMK_SIM_DEFAULT_NCPUS 4u

// ---------------------------------------------------------------------------
// Flags: counts of driver faults that device models and the host itself
// observe (a malformed command, an unaligned descriptor, a DMA outside a live
// mapping, ...). A model registers a source of named counters; the totals
// of every source, live or unregistered, are summed by name, so a test can
// look at them after the model is gone. The host's own DMA violations count
// under the name "dma_violations". Totals only grow within a process: a
// test compares them with a snapshot taken when it started. Totals read the
// live sources directly: read them from the thread that creates and
// destroys the models (a test's own thread).
typedef struct vmk_sim_flag_source {
  const char *owner;              // shown in messages, e.g. "card 05:00.0"
  const char *const *names;       // flag names, NULL-terminated
  // Current count of names[index]; called without any host lock held.
  uint64_t (*read)(void *ctx, unsigned int index);
  void *ctx;
} vmk_sim_flag_source;
// Registers a source (the record and its names must outlive it); returns an
// id for vmk_sim_flags_unregister, or -1.
int vmk_sim_flags_register(const vmk_sim_flag_source *src);
// Reads the source's counts one last time and keeps them in the totals.
void vmk_sim_flags_unregister(int id);
// Number of distinct flag names seen so far (including "dma_violations"),
// and the name and process total of the idx-th one; NULL past the end.
size_t vmk_sim_flag_names(void);
const char *vmk_sim_flag_name(size_t idx);
uint64_t vmk_sim_flag_total(const char *name);
