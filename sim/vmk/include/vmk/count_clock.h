// The clock the simulated host and the device models time their shares of
// a request with (vmk_sim_count_now_ns), and the stretches they time.
//
// A share is counted in stretches: a stretch opens when a thread enters
// the host's or a model's own work and closes when it leaves. What a share
// holds is the time the thread is on the processor inside it: time off the
// processor is nobody's. With the thread's CPU clock that is what a stretch
// reads, waits and all (a thread asleep spends nothing, one that spins or
// enters and leaves a sleep spends its time). With the cheap clock (the
// default) a stretch is wall time, so every blocking wait inside one (a
// lock held by another thread, a condition wait, a sleep) runs under a
// CountWait: the wait's wall time is left out and its time on the processor
// (entering and leaving the sleep costs microseconds of system calls and
// scheduling, more than the work around it) is put back, measured with the
// thread's CPU clock on one wait in kSampleEvery of each thread and, in
// the others, the thread's running mean of those measures (never more than
// the wait's wall time). A wait that does not leave the processor (a spin,
// a yield) is no CountWait: it is the work of the code that spins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vmk/sim.h"

namespace vmk_count {

inline uint64_t now_ns(int clock) { return vmk_sim_count_now_ns(clock); }

// One stretch on the calling thread, between open() and close(): what it
// counts is added to the owner's counters as each piece of it ends, its
// time to *ns and one to *pieces (each piece costs two clock reads). A wait
// inside it ends a piece and the next begins when the wait is over, so a
// stretch that sleeps has counted everything up to its sleep. Each piece
// reads the clock the owner names in *clock when it begins. Stretches of
// one thread do not overlap: the host closes its own while a device model
// counts and while the driver code it calls runs.
class Stretch {
 public:
  Stretch() = default;
  void open(const std::atomic<int> *clock, std::atomic<uint64_t> *ns, std::atomic<uint64_t> *pieces);
  void close();
  Stretch(const Stretch &) = delete;
  Stretch &operator=(const Stretch &) = delete;

 private:
  friend class CountWait;
  uint64_t begin_piece();  // answers the time it begins at
  uint64_t end_piece();    // answers the time it ends at
  const std::atomic<int> *owner_clock_ = nullptr;
  int clock_ = VMK_SIM_COUNT_CHEAP;
  Stretch *saved_open_ = nullptr;
  uint64_t start_ = 0;
  std::atomic<uint64_t> *ns_ = nullptr;
  std::atomic<uint64_t> *pieces_ = nullptr;
};

// A blocking wait: when the calling thread has a stretch open on the cheap
// clock, the wait's time off the processor is left out of it (above).
// Nested waits count once.
class CountWait {
 public:
  // One wait in this many of a thread at one call site is measured on its
  // CPU clock; the others take the site's running mean.
  static constexpr unsigned kSampleEvery = 64;
  CountWait();
  ~CountWait();
  CountWait(const CountWait &) = delete;
  CountWait &operator=(const CountWait &) = delete;

 private:
  Stretch *s_ = nullptr;
  uint64_t wall0_ = 0;
  uint64_t cpu0_ = 0;
  bool measured_ = false;  // cpu0_ read: this wait is measured
  void *site_ = nullptr;   // the estimate of its call site (count_clock.cpp)
};

// Takes m; when another thread holds it, the wait is a CountWait.
inline std::unique_lock<std::mutex> lock(std::mutex &m) {
  std::unique_lock<std::mutex> lk(m, std::try_to_lock);
  if (!lk.owns_lock()) {
    CountWait w;
    lk.lock();
  }
  return lk;
}

// Takes a lock held by lk (deferred or released before).
inline void relock(std::unique_lock<std::mutex> &lk) {
  if (lk.try_lock()) return;
  CountWait w;
  lk.lock();
}

}  // namespace vmk_count
