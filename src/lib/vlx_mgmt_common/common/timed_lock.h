// One timed try for a mutex, made known to ThreadSanitizer.
//
// The C++ library takes a timed mutex on the monotonic clock through
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept: it
// would see what the holder does as unlocked and its unlock as the release
// of a mutex nobody holds. Under it the same try is announced to the
// sanitizer as a try-lock of that mutex; the lock taken is the same, and
// other builds make the plain call.
#pragma once

#include <chrono>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vlx {

// hold.try_lock_for(timeout): whether the lock owns the mutex now.
template <typename Mutex, typename Rep, typename Period>
bool timed_try_lock(std::unique_lock<Mutex>& hold, std::chrono::duration<Rep, Period> timeout) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(hold.mutex(), __tsan_mutex_try_lock);
  const bool taken = hold.try_lock_for(timeout);
  __tsan_mutex_post_lock(hold.mutex(), __tsan_mutex_try_lock | (taken ? 0u : __tsan_mutex_try_lock_failed), 0);
  return taken;
#else
  return hold.try_lock_for(timeout);
#endif
}

}  // namespace vlx
