// The library's clock: the operating system's by default, a manual clock
// that sleeps and busy-waits move at once while it is installed, and the
// previous clock back when it goes.
#include <gtest/gtest.h>

#include <ctime>

#include "vlx/clock.h"

namespace {

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  const int64_t before = vlx_clock_time_of_day();
  EXPECT_LE(std::llabs(before - int64_t(std::time(nullptr))), 2) << "the default is the system's clock";
  {
    vlx::manual_clock clock(int64_t(1000) * 1000000 + 250000);
    EXPECT_EQ(vlx_clock_time_of_day(), 1000);
    EXPECT_EQ(vlx_clock_time_of_day_us(), int64_t(1000250000));
    const uint64_t start = vlx_clock_monotonic_ns();
    vlx_clock_sleep_us(3000000);
    vlx_clock_busy_wait_us(40);
    EXPECT_EQ(vlx_clock_monotonic_ns() - start, uint64_t(3000040) * 1000);
    EXPECT_EQ(clock.slept_us(), 3000000u);
    EXPECT_EQ(clock.busy_waited_us(), 40u);
    EXPECT_EQ(vlx_clock_time_of_day(), 1003);
    clock.advance_us(1000000);
    EXPECT_EQ(vlx_clock_time_of_day(), 1004);
    {
      vlx::manual_clock inner(0);
      EXPECT_EQ(vlx_clock_time_of_day(), 0);
      inner.set_time_of_day_us(-1);
      EXPECT_EQ(vlx_clock_time_of_day(), -1) << "whole seconds round down";
    }
    EXPECT_EQ(vlx_clock_time_of_day(), 1004) << "the outer clock is back";
  }
  EXPECT_LE(std::llabs(vlx_clock_time_of_day() - int64_t(std::time(nullptr))), 2);
}

}  // namespace
