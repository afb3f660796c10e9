// The provider's update thread as a loop over one pass: run the pass, sleep
// the seconds it answers through the kit's sleep (which the CIM server may
// scale), and go on until stopped.
//
// Stopping never waits out a sleep or a pass that cannot get the provider
// mutex: stop() clears the running flag and wakes the thread's sleep, and a
// pass takes the mutex through lock(), which gives up as soon as the flag is
// clear, so the stopper may hold that mutex while it joins. An exception that
// leaves a pass is logged at ERROR (and so handed to the operating system's
// log); the loop then sleeps the normal interval and runs the next pass.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "cimkit/thread.h"
#include "vlx_logger/vlx_logger.h"

namespace cimple {

class cim_agent_mgr;

// The sleep after a pass: with an agent manager, its update runs first and
// its answer is the sleep (a short-term interval it was ordered, else the
// normal one); without one, the normal interval.
int agent_pass_interval(cim_agent_mgr* agent);

class update_loop {
 public:
  // Runs one pass; answers the seconds to sleep before the next one.
  using pass_fn = std::function<int()>;
  static constexpr int NORMAL_INTERVAL_SECONDS = 15;

  update_loop(pass_fn pass, vlx::vlx_logger logger);
  // Stops a running thread.
  ~update_loop();
  update_loop(const update_loop&) = delete;
  update_loop& operator=(const update_loop&) = delete;

  // Starts the thread through the kit (inside a kit context only). False,
  // with "Error starting update thread" logged and nothing running, when the
  // kit cannot start it; also false when already running.
  bool start();
  // Returns once the thread has ended: at the end of the current step of a
  // pass, or at once from a sleep. Does nothing when not running.
  void stop();
  bool running() const { return running_.load(); }

  // The mutex for one pass, taken with timed tries that stop as soon as the
  // loop is stopped: the lock does not own the mutex then, and the pass
  // must end without doing anything.
  std::unique_lock<std::timed_mutex> lock(std::timed_mutex& mutex) const;

  // Called on the thread before the first pass and after the last one.
  std::function<void()> on_thread_entry;
  std::function<void()> on_thread_exit;

 private:
  static void* body(void* self);
  void run();

  pass_fn pass_;
  vlx::vlx_logger logger_;
  std::atomic<bool> running_{false};
  Thread thread_;
};

}  // namespace cimple
