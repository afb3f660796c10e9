// Internal state of the simulated host, shared by its source files.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmk/count_clock.h"
#include "vmk/linux_compat.h"
#include "vmk/sim.h"

namespace vmksim {

constexpr uint64_t kNsPerTick = 10'000'000;  // HZ 100
constexpr uint64_t kNever = UINT64_MAX;

// One per thread that calls into the host.
struct Task {
  std::mutex m;
  std::condition_variable cv;  // a kernel thread's start
  // A sleeping task waits on this word (a futex), read under m before it
  // lets m go: every wake-up adds one to it under m and then wakes the word
  // with m released, so the sleeper does not wake into a mutex its waker
  // still holds, and the waker touches no memory of the task once m is
  // released (a private futex wake is keyed by the address alone).
  std::atomic<uint32_t> wake_word{0};
  std::atomic<long> state{TASK_RUNNING};
  std::atomic<bool> sigpending{false};
  char comm[TASK_COMM_LEN] = {};
  int cpu = 0;
  bool internal = false;   // the host's own interrupt and work threads
  bool irq_thread = false;
  bool irq_disabled = false;  // local interrupts off (irqsave section)
  // Sleep bookkeeping (under m).
  bool sleeping = false;
  uint64_t deadline_ns = kNever;
  // Kernel thread (under the host's thread mutex unless noted).
  bool kthread = false;
  int (*fn)(void *) = nullptr;
  void *data = nullptr;
  bool started = false;  // under m
  bool exited = false;
  bool should_stop = false;
  int result = 0;
  std::thread th;
};

// The host clock. Readers take no lock: the clock's state is published
// under a sequence counter, which also serialises the changes.
class Clock {
 public:
  void reset(int mode, double speed, int64_t wall_base_s = 0);
  void set_mode(int mode, double speed);
  int mode();
  uint64_t now_ns();
  void advance_ns(uint64_t ns);
  // Waits on *word while it reads `seen` (lk holds the task's mutex, let go
  // for the wait and taken again) until it is woken or the clock reaches
  // deadline_ns (kNever: no limit).
  void wait(std::unique_lock<std::mutex> &lk, std::atomic<uint32_t> *word, uint32_t seen, uint64_t deadline_ns);

 private:
  struct State {
    int mode;
    double speed;
    uint64_t sim_base;   // host time at real_base
    int64_t real_base;   // steady clock, ns
  };
  State load() const;
  // A change: begin_store() takes the counter and answers the state as it
  // is; end_store() stores what differs from it and lets the counter go.
  State begin_store();
  void end_store(const State &old, const State &st);
  static uint64_t at(const State &st, int64_t real_ns);
  static int64_t real_now();

  std::atomic<uint32_t> seq_{0};
  std::atomic<int> mode_{VMK_SIM_CLOCK_REAL};
  std::atomic<double> speed_{1.0};
  std::atomic<uint64_t> sim_base_{0};
  std::atomic<int64_t> real_base_{0};
};

Clock &host_clock();
// Wakes every sleeping task so it re-checks the clock.
void notify_all_sleepers();

// Tasks.
Task *current_task();
void set_current_task(Task *t);
Task *new_task(const char *name, bool internal);
void register_task(Task *t);
void unregister_task(Task *t);
// Sleeps the current task (its state says how) until woken, the deadline or,
// when interruptible, an interruption (which the sleep consumes).
enum class SleepEnd { kWoken, kTimeout, kInterrupted };
SleepEnd task_sleep(Task *t, uint64_t deadline_ns);
int task_wake(Task *t, unsigned int mask);
// A sleeper's word moved on (t->m held): its wait ends. The wake of the
// word itself, wake_word(), follows with t->m released.
inline void word_bump(Task *t) { t->wake_word.fetch_add(1, std::memory_order_release); }
void wake_word(std::atomic<uint32_t> *word);
// A section of the calling thread (an interrupt handler or a timer running,
// a wait queue's lock held): the wake-ups it makes reach their sleepers once
// its outermost section ends, or before the thread waits or spins for
// anything (deliver_held_wakes). Local interrupts off hold none back: what
// they wake runs on another processor at once.
void hold_wakes();
void let_wakes_go();
void deliver_held_wakes();

// Host life cycle.
void ensure_host();
unsigned int ncpus();

// Interrupt threads (irq.cpp). Local interrupts off hold back only what
// would run on the thread's own processor, and no handler runs there: a
// handler and a thread exclude each other by the spin lock both take. The
// host's own thread runs the functions vmk_sim_irq_post and _run queue and
// the timers; each interrupt line has its own, made by irq_line_thread on
// its first interrupt and kept for the process's life.
struct IrqThread;
IrqThread *irq_line_thread(unsigned line);
// Queues fn for the thread; false (nothing queued) while the host is
// stopped.
bool irq_thread_post(IrqThread *t, vmk_sim_irq_fn fn, void *arg);
// One device interrupt handled (vmk_sim_irq_count). Its delivery counts it
// before the line reports it over, so a drain that has returned finds it
// counted.
void irq_count_handled();

// Parts of the host that are started and stopped with it.
void irq_start();
void irq_stop();
void wq_start();
void wq_stop();
void threads_reset();
void log_reset();
void log_append(int level, std::string text);
void usercopy_reset();
void modules_reset();
void scsi_stop();
Task *irq_task();
uint64_t timers_next_deadline_ns();

// CPU accounting of the host's own work (vmk_sim_host_cpu_ns). A HostCpu
// on the stack counts the calling thread's time while it lives, on the
// counting clock (vmk/count_clock.h); nested ones count once. Every call
// inside one that can block runs under a vmk_count::CountWait (or takes
// its lock with vmk_count::lock), so the time it waits off the processor
// is not counted; its time on the processor (entering and leaving the
// sleep) is. A yield or a spin is no such call: it is the host's work.
// Driver code the host calls (handlers, timer and work functions) runs
// under DriverCall and is not counted, though the host entry points it
// calls are. Device models run under DeviceCall: nothing inside counts, the
// model counting what it does itself.
void cpu_account_reset(bool on, int clock);
void count_wakeup();
class HostCpu {
 public:
  HostCpu();
  ~HostCpu();
  HostCpu(const HostCpu &) = delete;
  HostCpu &operator=(const HostCpu &) = delete;

 private:
  bool on_;
};
class DriverCall {
 public:
  DriverCall();
  ~DriverCall();
  DriverCall(const DriverCall &) = delete;
  DriverCall &operator=(const DriverCall &) = delete;

 private:
  unsigned saved_;
};
class DeviceCall {
 public:
  DeviceCall();
  ~DeviceCall();
  DeviceCall(const DeviceCall &) = delete;
  DeviceCall &operator=(const DeviceCall &) = delete;

 private:
  unsigned saved_;
};

}  // namespace vmksim
