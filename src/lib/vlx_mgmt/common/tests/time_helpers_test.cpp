// The provider's clock and its test clock.
#include <gtest/gtest.h>

#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "vlx_mgmt/common/time_helpers.h"

namespace {

namespace th = vlx::time_helpers;

TEST(time_helpers, system_clock_gives_utc_seconds_since_1970) {
  // The test clock is shared by the whole process, so a value left in it would hide the system
  // clock.
  th::test_clock::reset();
  std::time_t before = std::time(nullptr);
  std::int32_t now = th::get_cur_time_t();
  std::time_t after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  auto us = th::get_cur_utc_time_us();
  auto utc = boost::posix_time::second_clock::universal_time();
  // universal_time drops the fraction and is read a moment later, so the two readings may differ
  // by a part of a second. The limits allow for that.
  EXPECT_LT((utc - us).total_seconds(), 2);
  EXPECT_GT((utc - us).total_seconds(), -2);
}

TEST(time_helpers, test_clock_drives_both_readings_until_reset) {
  // One microsecond short of the next second: the reading is 1700000000, and advancing by 1
  // carries it to 1700000001.
  th::test_clock::set(1700000000LL * 1000000 + 999999);
  EXPECT_TRUE(th::test_clock::is_set());
  EXPECT_EQ(th::get_cur_time_t(), 1700000000);
  th::test_clock::advance(1);
  EXPECT_EQ(th::get_cur_time_t(), 1700000001);
  auto t0 = th::get_cur_utc_time_us();
  th::test_clock::advance(60001 * 1000LL);
  EXPECT_EQ((th::get_cur_utc_time_us() - t0).total_microseconds(), 60001000);
  // 1700000001 plus 60.001 seconds, with the fraction dropped.
  EXPECT_EQ(th::get_cur_time_t(), 1700000061);
  EXPECT_EQ(boost::posix_time::to_iso_string(t0), "20231114T221321");

  // Before 1970, whole seconds round toward the past.
  th::test_clock::set(-1);
  // -1 microsecond is -0.000001 s, which rounds down to -1. Plain integer division would give 0.
  EXPECT_EQ(th::get_cur_time_t(), -1);

  th::test_clock::reset();
  EXPECT_FALSE(th::test_clock::is_set());
  EXPECT_GT(th::get_cur_time_t(), 1700000061);
}

TEST(time_helpers, monotonic_seconds_ignore_the_wall_clock_being_set) {
  th::test_clock::set(1700000000LL * 1000000);
  const std::int64_t m0 = th::monotonic_seconds();
  // step_wall moves the wall clock one day back and leaves monotonic time alone, whereas advance
  // moves both. Code that measures intervals should use the monotonic reading.
  th::test_clock::step_wall(-86400LL * 1000000);
  EXPECT_EQ(th::get_cur_time_t(), 1700000000 - 86400);
  EXPECT_EQ(th::monotonic_seconds(), m0);
  th::test_clock::advance(2500000);
  // 2.5 seconds were added, and both clocks count the 2 whole ones.
  EXPECT_EQ(th::monotonic_seconds(), m0 + 2);
  EXPECT_EQ(th::get_cur_time_t(), 1700000000 - 86400 + 2);
  th::test_clock::reset();
  // The real clock only runs forward.
  const std::int64_t a = th::monotonic_seconds();
  EXPECT_LE(a, th::monotonic_seconds());
}

}  // namespace
