// The base of every long-running operation: preparation in the caller's
// thread, the body on a worker that holds the run mutex (joined before the
// next run and when the handle goes), progress
// and result for the caller, and the closing steps run exactly once after the
// body, by whoever collects the result or destroys the handle.
#pragma once

#include <pthread.h>

#include <mutex>

#include "mzl/handles/handle_base.h"

namespace mzl {

class MZL_INTERNAL operation_handle : public handle_base {
 public:
  operation_handle();
  ~operation_handle() override;

  virtual vlx_error_code_t prepare(vlx_error_t *err) = 0;
  virtual vlx_error_code_t before_run(vlx_error_t *err);
  virtual vlx_error_code_t run(vlx_error_t *err) = 0;
  virtual vlx_error_code_t after_run(vlx_error_t *err);
  virtual vlx_error_code_t finish(vlx_error_t *err) = 0;
  virtual uint8_t get_progress_percent() = 0;

  static operation_handle *from_handle_base(handle_base *h) { return dynamic_cast<operation_handle *>(h); }

  // 0 for every start but one made while the body still runs, which is left
  // alone and answered with 32 in `err`.
  vlx_error_code_t op_start(vlx_error_t *err);
  bool op_is_running();
  uint8_t op_get_progress_percent();
  vlx_error_code_t op_wait_for_result(vlx_error_t *err);

  // Called by mzl_destroy while the derived operation still exists: waits for
  // a running body and runs the closing steps still owed.
  void complete_before_destroy();

  // Thread creation, replaceable by tests to make it fail.
  using thread_creator = int (*)(pthread_t *thread, void *(*body)(void *), void *arg);
  static void set_thread_creator(thread_creator creator);

 private:
  static void *worker_entry(void *self);
  void worker_body();
  void completion_step();
  void join_worker();
  bool result_failed() const { return result_.code != 0 || result_.domain != 0; }

  pthread_t worker_{};
  bool worker_joinable_ = false;  // a worker was made and is not joined yet
  std::mutex run_mutex_;
  std::mutex state_mutex_;
  vlx_error_t result_{};
  bool started_ = false;
  bool finished_ = false;
  bool prepared_ = false;
  bool before_run_done_ = false;
};

}  // namespace mzl
