// The clock the simulated host and the device models time their shares of
// a request with (vmk_sim_count_now_ns), and the stretches they time.
//
// A share is counted in stretches: a stretch opens when a thread enters
// the host's or a model's own work and closes when it leaves. With the
// cheap clock (the default) a stretch is wall time, so a stretch that
// blocks would count the time asleep: every blocking wait inside one (a
// lock held by another thread, a condition wait, a sleep, a yield) runs
// under a CountWait, whose time the stretch leaves out. With the thread's
// CPU clock a blocked thread spends nothing, but a wait that spins does;
// it is left out the same way.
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
  void begin_piece();
  void end_piece();
  const std::atomic<int> *owner_clock_ = nullptr;
  int clock_ = VMK_SIM_COUNT_CHEAP;
  Stretch *saved_open_ = nullptr;
  uint64_t start_ = 0;
  std::atomic<uint64_t> *ns_ = nullptr;
  std::atomic<uint64_t> *pieces_ = nullptr;
};

// A blocking wait: when the calling thread has a stretch open, the wait is
// left out of it. Nested waits count once.
class CountWait {
 public:
  CountWait();
  ~CountWait();
  CountWait(const CountWait &) = delete;
  CountWait &operator=(const CountWait &) = delete;

 private:
  Stretch *s_;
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
