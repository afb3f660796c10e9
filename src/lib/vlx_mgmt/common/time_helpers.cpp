#include "vlx_mgmt/common/time_helpers.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace vlx::time_helpers {
namespace {

std::atomic<bool> g_test_clock_set{false};
std::atomic<std::int64_t> g_test_clock_us{0};
std::atomic<std::int64_t> g_test_mono_us{0};

const boost::posix_time::ptime& epoch() {
  static const boost::posix_time::ptime e(boost::gregorian::date(1970, 1, 1));
  return e;
}

}  // namespace

std::int32_t get_cur_time_t() {
  std::time_t now;
  if (g_test_clock_set.load()) {
    std::int64_t us = g_test_clock_us.load();
    // Whole seconds, rounded toward the past also before 1970.
    now = static_cast<std::time_t>(us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000));
  } else {
    now = std::time(nullptr);
  }
  // Through the calendar fields and back with the UTC conversion, so that no
  // local time-zone rule can shift the value.
  std::tm fields{};
  gmtime_r(&now, &fields);
  return static_cast<std::int32_t>(timegm(&fields));
}

boost::posix_time::ptime get_cur_utc_time_us() {
  if (g_test_clock_set.load()) {
    return epoch() + boost::posix_time::microseconds(g_test_clock_us.load());
  }
  return boost::posix_time::microsec_clock::universal_time();
}

std::int64_t monotonic_seconds() {
  if (g_test_clock_set.load()) {
    std::int64_t us = g_test_mono_us.load();
    return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace test_clock {

void set(std::int64_t micros_since_epoch) {
  g_test_clock_us.store(micros_since_epoch);
  g_test_mono_us.store(micros_since_epoch);
  g_test_clock_set.store(true);
}

void advance(std::int64_t micros) {
  g_test_clock_us.fetch_add(micros);
  g_test_mono_us.fetch_add(micros);
}

void step_wall(std::int64_t micros) { g_test_clock_us.fetch_add(micros); }

void reset() { g_test_clock_set.store(false); }

bool is_set() { return g_test_clock_set.load(); }

}  // namespace test_clock

}  // namespace vlx::time_helpers
