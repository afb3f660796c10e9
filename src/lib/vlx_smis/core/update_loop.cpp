/*
 * Runs a pass callback on a kit thread and sleeps between passes for as long as the callback
 * answers. One atomic flag ties the parts together: start() raises it, stop() clears it and then
 * wakes and joins the thread, and both the loop and lock() poll it to know when to give up.
 */
#include "vlx_smis/core/update_loop.h"

#include <exception>
#include <utility>

#include "vlx_mgmt_common/common/timed_lock.h"

namespace cimple {

namespace {
// How long one try for the provider mutex lasts before the loop looks at
// its running flag again.
constexpr std::chrono::milliseconds LOCK_TRY{20};
}  // namespace

update_loop::update_loop(pass_fn pass, vlx::vlx_logger logger)
    : pass_(std::move(pass)), logger_(std::move(logger)) {}

update_loop::~update_loop() { stop(); }

bool update_loop::start() {
  if (running_.load()) return false;
  // Set before the thread exists, since run() tests it first and could otherwise exit without a
  // pass; a failed create takes it back.
  running_.store(true);
  if (Thread::create_joinable(thread_, &update_loop::body, this) != 0) {
    running_.store(false);
    VLX_LOG_ERROR(logger_, "Error starting update thread");
    return false;
  }
  return true;
}

void update_loop::stop() {
  if (!thread_.started()) {
    running_.store(false);
    return;
  }
  // The flag must fall before the wake, or the thread could leave its sleep, still see it set and
  // start another pass.
  running_.store(false);
  Thread::wake(thread_);
  void* result = nullptr;
  if (Thread::join(thread_, result) != 0) {
    VLX_LOG_ERROR(logger_, "Error stopping update thread");
  } else {
    VLX_LOG_DEBUG(logger_, "Joined update thread");
  }
}

std::unique_lock<std::timed_mutex> update_loop::lock(std::timed_mutex& mutex) const {
  std::unique_lock<std::timed_mutex> hold(mutex, std::defer_lock);
  while (running_.load()) {
    if (vlx::timed_try_lock(hold, LOCK_TRY)) break;
  }
  return hold;
}

void* update_loop::body(void* self) {
  static_cast<update_loop*>(self)->run();
  return self;
}

void update_loop::run() {
  VLX_LOG_INFO(logger_, "Update thread starting...");
  if (on_thread_entry) on_thread_entry();
  while (running_.load()) {
    int seconds = NORMAL_INTERVAL_SECONDS;
    try {
      seconds = pass_();
    } catch (const std::exception& e) {
      VLX_LOG_ERROR(logger_, "Update pass failed: " << e.what());
      seconds = NORMAL_INTERVAL_SECONDS;
    } catch (...) {
      VLX_LOG_ERROR(logger_, "Update pass failed: unknown exception");
      seconds = NORMAL_INTERVAL_SECONDS;
    }
    if (!running_.load()) break;
    if (seconds < 0) seconds = 0;
    // Widened before multiplying: 3600 seconds is 3,600,000,000 microseconds, beyond a signed
    // 32-bit int.
    sleep(static_cast<std::uint64_t>(seconds) * 1000000u);
  }
  VLX_LOG_INFO(logger_, "Update thread exiting");
  if (on_thread_exit) on_thread_exit();
}

}  // namespace cimple
