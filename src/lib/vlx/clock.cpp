#include "vlx/clock.h"

#include <time.h>

#include <atomic>

namespace {

int64_t os_time_of_day_us(void *) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint64_t os_monotonic_ns(void *) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void os_sleep_us(void *, uint64_t us) {
  timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
  // Sleeps the whole time even when a signal interrupts it.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void os_busy_wait_us(void *, uint64_t us) {
  const uint64_t end = os_monotonic_ns(nullptr) + us * 1000;
  while (os_monotonic_ns(nullptr) < end) {
  }
}

const vlx_clock_ops os_clock = {os_time_of_day_us, os_monotonic_ns, os_sleep_us, os_busy_wait_us, nullptr};

std::atomic<const vlx_clock_ops *> current{&os_clock};

}  // namespace

extern "C" {

const vlx_clock_ops *vlx_clock_install(const vlx_clock_ops *ops) {
  const vlx_clock_ops *previous = current.exchange(ops ? ops : &os_clock);
  return previous == &os_clock ? nullptr : previous;
}

int64_t vlx_clock_time_of_day_us(void) {
  const vlx_clock_ops *c = current.load();
  return c->time_of_day_us(c->ctx);
}

int64_t vlx_clock_time_of_day(void) {
  const int64_t us = vlx_clock_time_of_day_us();
  return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

uint64_t vlx_clock_monotonic_ns(void) {
  const vlx_clock_ops *c = current.load();
  return c->monotonic_ns(c->ctx);
}

void vlx_clock_sleep_us(uint64_t us) {
  const vlx_clock_ops *c = current.load();
  c->sleep_us(c->ctx, us);
}

void vlx_clock_busy_wait_us(uint64_t us) {
  const vlx_clock_ops *c = current.load();
  c->busy_wait_us(c->ctx, us);
}

}  // extern "C"

namespace vlx {

manual_clock::manual_clock(int64_t epoch_us)
    : epoch_us_(epoch_us), ops_{tod, mono, sleep, busy, this}, previous_(vlx_clock_install(&ops_)) {}

manual_clock::~manual_clock() { vlx_clock_install(previous_); }

int64_t manual_clock::tod(void *ctx) {
  auto *c = static_cast<manual_clock *>(ctx);
  return c->epoch_us_ + int64_t(c->now_us_);
}

uint64_t manual_clock::mono(void *ctx) { return static_cast<manual_clock *>(ctx)->now_us_ * 1000; }

void manual_clock::sleep(void *ctx, uint64_t us) {
  auto *c = static_cast<manual_clock *>(ctx);
  c->now_us_ += us;
  c->slept_us_ += us;
}

void manual_clock::busy(void *ctx, uint64_t us) {
  auto *c = static_cast<manual_clock *>(ctx);
  c->now_us_ += us;
  c->busy_us_ += us;
}

}  // namespace vlx
