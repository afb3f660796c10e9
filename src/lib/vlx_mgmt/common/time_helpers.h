// The provider's clock. Everything that stamps, times or schedules reads the
// time here, in whole seconds or in microseconds, so that one test clock can
// stand in for both: a test sets it once and moves it forward by hand, and
// the code under test sees exactly the time the test chose.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vlx::time_helpers {

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::int32_t get_cur_time_t();

// The UTC clock with microsecond resolution, for timing steps.
boost::posix_time::ptime get_cur_utc_time_us();

// Whole seconds of a clock that only runs forward, for scheduling: setting
// the wall clock back or forward does not move it, and it does not wrap.
std::int64_t monotonic_seconds();

// The test clock. While it is set, both readings above come from it.
namespace test_clock {

// Sets the clock to a time in microseconds since 1970 and switches it on.
void set(std::int64_t micros_since_epoch);
// Moves the set clock forward (or back, with a negative step); the
// monotonic reading moves with it. set() starts the monotonic reading at
// the same count as the wall time.
void advance(std::int64_t micros);
// Sets only the wall time, as an administrator setting the system clock
// does; the monotonic reading stays where it is.
void step_wall(std::int64_t micros);
// Switches the test clock off; the system clock is read again.
void reset();
bool is_set();

}  // namespace test_clock

}  // namespace vlx::time_helpers
