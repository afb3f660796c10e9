#include "mzl/handles/operation_handle.h"

#include <unistd.h>

#include <cstring>

namespace mzl {
namespace {

int create_detachable(pthread_t *thread, void *(*body)(void *), void *arg) {
  return pthread_create(thread, nullptr, body, arg);
}

operation_handle::thread_creator g_creator = create_detachable;

}  // namespace

void operation_handle::set_thread_creator(thread_creator creator) {
  g_creator = creator ? creator : create_detachable;
}

operation_handle::operation_handle() = default;

// The closing steps need the derived operation, so mzl_destroy runs them
// through complete_before_destroy first; here only the run mutex is taken so
// that a body still running is never destroyed under it.
operation_handle::~operation_handle() {
  std::lock_guard<std::mutex> hold(run_mutex_);
  join_worker();
}

// The worker is joined, never detached: its last instructions (the body's
// return, the run mutex's release, the thread's exit) are this library's,
// and a caller that destroys the handle and then unloads the library (the
// provider's unload does) would leave a detached worker running code that is
// no longer mapped. Called with the run mutex held, which the worker gives
// up as its last step before it returns.
void operation_handle::join_worker() {
  if (!worker_joinable_) return;
  pthread_join(worker_, nullptr);
  worker_joinable_ = false;
}

vlx_error_code_t operation_handle::before_run(vlx_error_t *err) { return set_error(0, err); }
vlx_error_code_t operation_handle::after_run(vlx_error_t *err) { return set_error(0, err); }

vlx_error_code_t operation_handle::op_start(vlx_error_t *err) {
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (started_ && !finished_) return set_error(MZL_ERR_BUSY, err);
  }
  {
    // A previous run that nobody collected still owes its closing steps;
    // they run now, before preparation takes its resources again.
    std::lock_guard<std::mutex> hold(run_mutex_);
    join_worker();
    std::lock_guard<std::mutex> state(state_mutex_);
    completion_step();
    started_ = false;
    finished_ = false;
  }
  result_.code = 0;
  result_.domain = 0;
  if (prepare(&result_) == 0) {
    prepared_ = true;
    if (before_run(&result_) == 0) before_run_done_ = true;
  }
  if (result_failed()) {
    std::lock_guard<std::mutex> state(state_mutex_);
    finished_ = true;
    return 0;
  }
  if (g_creator(&worker_, worker_entry, this) != 0) {
    worker_body();
    return 0;
  }
  worker_joinable_ = true;
  for (;;) {
    usleep(500);
    std::lock_guard<std::mutex> state(state_mutex_);
    if (started_) break;
  }
  return 0;
}

void *operation_handle::worker_entry(void *self) {
  static_cast<operation_handle *>(self)->worker_body();
  return nullptr;
}

void operation_handle::worker_body() {
  std::lock_guard<std::mutex> hold(run_mutex_);
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    started_ = true;
  }
  this->run(&result_);
  std::lock_guard<std::mutex> state(state_mutex_);
  finished_ = true;
}

bool operation_handle::op_is_running() {
  std::lock_guard<std::mutex> state(state_mutex_);
  return started_ && !finished_;
}

uint8_t operation_handle::op_get_progress_percent() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (!started_) return 0;
  if (finished_) return 100;
  return uint8_t(get_progress_percent());
}

void operation_handle::completion_step() {
  if (before_run_done_) {
    before_run_done_ = false;
    after_run(result_failed() ? nullptr : &result_);
  }
  if (prepared_) {
    prepared_ = false;
    finish(result_failed() ? nullptr : &result_);
  }
}

vlx_error_code_t operation_handle::op_wait_for_result(vlx_error_t *err) {
  std::lock_guard<std::mutex> hold(run_mutex_);
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    completion_step();
  }
  if (result_failed() && err) copy_error(err, &result_);
  return make_result(uint32_t(result_.code), uint32_t(result_.domain));
}

void operation_handle::complete_before_destroy() {
  std::lock_guard<std::mutex> hold(run_mutex_);
  std::lock_guard<std::mutex> state(state_mutex_);
  completion_step();
}

}  // namespace mzl
