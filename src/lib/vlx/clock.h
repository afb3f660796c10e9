// The library's one clock: the time of day, a monotonic reading, sleeping and
// busy-waiting. Everything in the library that reads the time or waits goes
// through here, so a test can install a clock of its own whose sleeps and
// busy-waits move it forward at once instead of waiting.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vlx_clock_ops {
  // Microseconds since the epoch.
  int64_t (*time_of_day_us)(void *ctx);
  // Nanoseconds from an arbitrary start; never goes back.
  uint64_t (*monotonic_ns)(void *ctx);
  void (*sleep_us)(void *ctx, uint64_t us);
  void (*busy_wait_us)(void *ctx, uint64_t us);
  void *ctx;
} vlx_clock_ops;

// Installs `ops` (null: the operating system's clock) and returns the one it
// replaces. The record must outlive its use.
const vlx_clock_ops *vlx_clock_install(const vlx_clock_ops *ops);

int64_t vlx_clock_time_of_day_us(void);
// Whole seconds since the epoch.
int64_t vlx_clock_time_of_day(void);
uint64_t vlx_clock_monotonic_ns(void);
void vlx_clock_sleep_us(uint64_t us);
// Spins until `us` microseconds have passed, for bit timing too short for a
// sleep.
void vlx_clock_busy_wait_us(uint64_t us);

#ifdef __cplusplus
}  // extern "C"

namespace vlx {

// A clock that moves only when told to or when the library sleeps or
// busy-waits on it. Installed for its lifetime; the previous clock comes back
// when it goes.
class manual_clock {
 public:
  explicit manual_clock(int64_t epoch_us = 1700000000LL * 1000000LL);
  ~manual_clock();
  manual_clock(const manual_clock &) = delete;
  manual_clock &operator=(const manual_clock &) = delete;

  void advance_us(uint64_t us) { now_us_ += us; }
  void set_time_of_day_us(int64_t us) { epoch_us_ = us - int64_t(now_us_); }
  uint64_t elapsed_us() const { return now_us_; }
  uint64_t slept_us() const { return slept_us_; }
  uint64_t busy_waited_us() const { return busy_us_; }

 private:
  static int64_t tod(void *ctx);
  static uint64_t mono(void *ctx);
  static void sleep(void *ctx, uint64_t us);
  static void busy(void *ctx, uint64_t us);

  int64_t epoch_us_;
  uint64_t now_us_ = 0;
  uint64_t slept_us_ = 0;
  uint64_t busy_us_ = 0;
  vlx_clock_ops ops_;
  const vlx_clock_ops *previous_;
};

}  // namespace vlx
#endif
