// Operations through the four control calls, with a fake operation whose
// body can be held inside a gate.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "mzl/handles/testing/fake_handles.h"

namespace mzl_test {
namespace {

class operation : public library_fixture {
 protected:
  void TearDown() override {
    mzl::operation_handle::set_thread_creator(nullptr);
    library_fixture::TearDown();
  }
  // Waits (bounded) until the worker has marked the body finished.
  static bool wait_not_running(mzl_handle_t h) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mzl_op_is_running(h))
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::yield();
    return true;
  }
};

TEST_F(operation, a_failed_preparation_never_starts) {
  auto *op = new fake_operation;
  op->prepare_error = MZL_ERR_INVALID_STATE;
  mzl_handle_t h = op;
  vlx_error_t err;
  EXPECT_EQ(mzl_op_start(h, &err), 0u);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(mzl_op_is_running(h), 0);
  EXPECT_EQ(mzl_op_get_progress_percent(h), 0);
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 8u);
  EXPECT_STREQ(err.message, "Device is not in a valid state to handle request.");
  EXPECT_EQ(op->runs, 0);
  EXPECT_EQ(op->before_runs, 0);
  EXPECT_EQ(op->finishes, 0) << "nothing was taken, nothing is given back";
  EXPECT_EQ(mzl_destroy(&h, nullptr), 0u);
}

TEST_F(operation, a_failed_hook_after_prepare_still_gets_finish) {
  auto *op = new fake_operation;
  op->before_run_error = MZL_ERR_BUSY;
  mzl_handle_t h = op;
  vlx_error_t err;
  EXPECT_EQ(mzl_op_start(h, &err), 0u);
  EXPECT_EQ(mzl_op_get_progress_percent(h), 0);
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 32u);
  EXPECT_EQ(op->runs, 0);
  EXPECT_EQ(op->after_runs, 0);
  EXPECT_EQ(op->finishes, 1);
  mzl_destroy(&h, nullptr);
}

TEST_F(operation, closing_steps_run_once_across_waits_and_destroy) {
  auto *op = new fake_operation;
  op->run_error = MZL_ERR_IO;
  mzl_handle_t h = op;
  vlx_error_t err;
  EXPECT_EQ(mzl_op_start(h, &err), 0u);
  ASSERT_TRUE(wait_not_running(h));
  EXPECT_EQ(mzl_op_get_progress_percent(h), 100) << "finished, not yet collected";
  EXPECT_EQ(op->finishes, 0);
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 35u);
  EXPECT_STREQ(err.message, "Failed to read from or write to the device.");
  EXPECT_FALSE(op->after_run_had_record) << "a closing step never overwrites the first error";
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 35u);
  EXPECT_STREQ(err.message, "Failed to read from or write to the device.");
  EXPECT_EQ(op->after_runs, 1);
  EXPECT_EQ(op->finishes, 1);
  EXPECT_EQ(mzl_destroy(&h, nullptr), 0u);
}

TEST_F(operation, destroy_runs_the_owed_closing_steps) {
  fake_operation::record seen;
  auto *op = new fake_operation;
  op->outside = &seen;
  mzl_handle_t h = op;
  EXPECT_EQ(mzl_op_start(h, nullptr), 0u);
  ASSERT_TRUE(wait_not_running(h));
  EXPECT_EQ(seen.finishes, 0);
  ASSERT_EQ(mzl_destroy(&h, nullptr), 0u);
  EXPECT_EQ(seen.finishes, 1);
  EXPECT_TRUE(seen.saw_body_done);
}

TEST_F(operation, success_leaves_the_callers_record_clear) {
  auto *op = new fake_operation;
  mzl_handle_t h = op;
  vlx_error_t err;
  EXPECT_EQ(mzl_op_start(h, &err), 0u);
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 0u);
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(err.message, "");
  EXPECT_EQ(op->runs, 1);
  EXPECT_TRUE(op->after_run_had_record);
  EXPECT_TRUE(op->finish_saw_body_done);
  mzl_destroy(&h, nullptr);
}

TEST_F(operation, wait_without_start) {
  auto *op = new fake_operation;
  mzl_handle_t h = op;
  vlx_error_t err;
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 0u);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(op->finishes + op->after_runs + op->prepares, 0);
  mzl_destroy(&h, nullptr);
}

TEST_F(operation, progress_while_running_and_a_second_start_refused) {
  auto *op = new fake_operation;
  op->held = true;
  op->progress = 42;
  mzl_handle_t h = op;
  vlx_error_t err;
  EXPECT_EQ(mzl_op_start(h, &err), 0u);
  op->wait_in_body();
  EXPECT_EQ(mzl_op_is_running(h), 1);
  EXPECT_EQ(mzl_op_get_progress_percent(h), 42);
  op->progress = 250;
  EXPECT_EQ(mzl_op_get_progress_percent(h), 250);

  EXPECT_EQ(mzl_op_start(h, &err), 32u);
  EXPECT_STREQ(err.message, "The device is busy.");
  EXPECT_EQ(op->prepares, 1) << "the running operation is left alone";
  EXPECT_EQ(mzl_op_is_running(h), 1);

  op->release();
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 0u);
  EXPECT_EQ(mzl_op_is_running(h), 0);
  EXPECT_EQ(mzl_op_get_progress_percent(h), 100);
  mzl_destroy(&h, nullptr);
}

TEST_F(operation, destroy_during_the_body_waits_for_it) {
  fake_operation::record seen;
  auto *op = new fake_operation;
  op->held = true;
  op->outside = &seen;
  mzl_handle_t h = op;
  ASSERT_EQ(mzl_op_start(h, nullptr), 0u);
  op->wait_in_body();
  // The destroyer can only get past the run mutex once the body has ended;
  // finish, run inside mzl_destroy, records whether it had.
  std::thread destroyer([&h] { mzl_destroy(&h, nullptr); });
  op->release();
  destroyer.join();
  EXPECT_EQ(seen.finishes, 1);
  EXPECT_TRUE(seen.saw_body_done);
  EXPECT_EQ(h, nullptr);
}

TEST_F(operation, a_start_after_an_uncollected_run_gives_back_the_first_run_first) {
  auto *op = new fake_operation;
  mzl_handle_t h = op;
  ASSERT_EQ(mzl_op_start(h, nullptr), 0u);
  ASSERT_TRUE(wait_not_running(h));
  ASSERT_EQ(mzl_op_start(h, nullptr), 0u);
  EXPECT_EQ(op->prepares, 2);
  EXPECT_GE(op->finishes, 1);
  EXPECT_EQ(mzl_op_wait_for_result(h, nullptr), 0u);
  EXPECT_EQ(op->finishes, 2);
  EXPECT_EQ(op->after_runs, 2);
  mzl_destroy(&h, nullptr);
}

int refuse_threads(pthread_t *, void *(*)(void *), void *) { return EAGAIN; }

// A worker held after its body has returned, at the last instructions a
// worker runs: what a destroyer may not outrun, since a library unloaded
// after the destroy would leave the worker in unmapped code.
struct held_exit {
  void *(*body)(void *) = nullptr;
  void *arg = nullptr;
  std::atomic<bool> body_returned{false}, go{false};
};
held_exit g_exit;

void *held_exit_entry(void *) {
  g_exit.body(g_exit.arg);
  g_exit.body_returned = true;
  while (!g_exit.go.load()) std::this_thread::yield();
  return nullptr;
}

int hold_exits(pthread_t *thread, void *(*body)(void *), void *arg) {
  g_exit.body = body;
  g_exit.arg = arg;
  return pthread_create(thread, nullptr, held_exit_entry, nullptr);
}

// Whether the thread `tid` sleeps in a futex (a join, a lock).
bool asleep_in_futex(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat"), wchan(task + "/wchan");
  std::string line, where;
  std::getline(stat, line);
  std::getline(wchan, where);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end + 2, 1, "S") == 0 &&
         where.find("futex") != std::string::npos;
}

TEST_F(operation, destroy_returns_only_once_the_worker_has_ended) {
  g_exit.body_returned = g_exit.go = false;
  mzl::operation_handle::set_thread_creator(hold_exits);
  auto *op = new fake_operation;
  mzl_handle_t h = op;
  ASSERT_EQ(mzl_op_start(h, nullptr), 0u);
  ASSERT_EQ(mzl_op_wait_for_result(h, nullptr), 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_exit.body_returned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(g_exit.body_returned) << "the worker's body returned";
  std::atomic<pid_t> destroyer_tid{0};
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    destroyer_tid = static_cast<pid_t>(syscall(SYS_gettid));
    mzl_destroy(&h, nullptr);
    destroyed = true;
  });
  while (!destroyed && (destroyer_tid == 0 || !asleep_in_futex(destroyer_tid)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_FALSE(destroyed) << "the destroy waits for the worker to end";
  g_exit.go = true;
  destroyer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(h, nullptr);
}

TEST_F(operation, without_a_thread_the_body_runs_inside_start) {
  mzl::operation_handle::set_thread_creator(refuse_threads);
  auto *op = new fake_operation;
  mzl_handle_t h = op;
  EXPECT_EQ(mzl_op_start(h, nullptr), 0u);
  EXPECT_EQ(op->runs, 1);
  EXPECT_EQ(mzl_op_is_running(h), 0);
  EXPECT_EQ(mzl_op_get_progress_percent(h), 100);
  EXPECT_EQ(mzl_op_wait_for_result(h, nullptr), 0u);
  EXPECT_EQ(op->finishes, 1);
  mzl_destroy(&h, nullptr);
}

TEST_F(operation, other_handles_are_not_operations) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  vlx_error_t err;
  EXPECT_EQ(mzl_op_start(h, &err), 1u);
  EXPECT_STREQ(err.message, "Invalid handle.");
  EXPECT_EQ(mzl_op_wait_for_result(h, &err), 1u);
  EXPECT_EQ(mzl_op_is_running(h), 0);
  EXPECT_EQ(mzl_op_get_progress_percent(h), 0);
  EXPECT_EQ(mzl_op_start(nullptr, &err), 1u);
  EXPECT_EQ(mzl_op_wait_for_result(nullptr, nullptr), 1u);
  EXPECT_EQ(mzl_op_is_running(nullptr), 0);
  EXPECT_EQ(mzl::operation_handle::from_handle_base(h), nullptr);
  EXPECT_EQ(mzl::operation_handle::from_handle_base(nullptr), nullptr);
}

}  // namespace
}  // namespace mzl_test
