// The tools' frame: the exit-code table, the run of a device table's
// operations over held test operations (progress line, results, quiet),
// interrupts in a child process, and the destroy warnings.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mzl/handles/testing/fake_handles.h"
#include "testing/stdio_capture.h"
#include "testing/node_dir_hint.h"
#include "tool_common.h"

namespace {

using vlx_util::tool_device_table;
using vlx_util_test::stdio_capture;

vlx_error_t record(int32_t code, int32_t domain = 0) {
  vlx_error_t e{};
  e.code = code;
  e.domain = domain;
  return e;
}

TEST(exit_code, one_table) {
  struct c_case {
    int32_t code, domain;
    int want;
  };
  const std::vector<c_case> cases = {
      {0, 0, 0},  {2, 0, 3},  {3, 0, 4},  {24, 0, 7},  {32, 0, 7}, {31, 0, 6},   {39, 0, 2}, {40, 0, 2},
      {43, 0, 2}, {44, 0, 2}, {45, 0, 2}, {47, 0, 5},  {46, 0, 1}, {1, 0, 1},    {5000, 0, 1}, {2, 8, 1},
      {0, 8, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " in domain " + std::to_string(c.domain));
    const vlx_error_t e = record(c.code, c.domain);
    EXPECT_EQ(vlx_util::tool_exit_code(&e), c.want);
  }
}

TEST(program_name, is_the_base_name) {
  EXPECT_STREQ(vlx_util::tool_program_name("/usr/bin/vlx-format"), "vlx-format");
  EXPECT_STREQ(vlx_util::tool_program_name("vlx-attach"), "vlx-attach");
  EXPECT_STREQ(vlx_util::tool_program_name("./x/"), "");
}

TEST(device_table, holds_at_most_255_paths) {
  auto t = std::make_unique<tool_device_table>();
  std::vector<std::string> names;
  for (int i = 0; i < 256; ++i) names.push_back("/dev/vxc" + std::to_string(i));
  std::vector<char *> argv;
  for (auto &n : names) argv.push_back(n.data());
  EXPECT_FALSE(t->set_paths(argv.data(), 256));
  EXPECT_EQ(t->path[0], nullptr) << "nothing is written for a refused list";
  ASSERT_TRUE(t->set_paths(argv.data(), 255));
  EXPECT_EQ(t->count(), 255u);
  EXPECT_EQ(t->path[255], nullptr);
}

// Held test operations through the library's own operation calls.
class run_ops : public mzl_test::library_fixture {
 protected:
  void TearDown() override {
    for (size_t i = 0; i < table_->count(); ++i)
      if (table_->op[i]) mzl_destroy(&table_->op[i], nullptr);
    library_fixture::TearDown();
  }

  mzl_test::fake_operation *add(const char *path, uint32_t run_error = 0, bool held = false) {
    const size_t i = paths_.size();
    paths_.push_back(path);
    auto *op = new mzl_test::fake_operation;
    op->run_error = run_error;
    op->held = held;
    table_->path[i] = paths_.back();
    table_->op[i] = op;
    return op;
  }

  void add_failed(const char *path, int32_t code) {
    const size_t i = paths_.size();
    paths_.push_back(path);
    table_->path[i] = path;
    table_->failed[i] = 1;
    table_->err[i] = record(code);
  }

  vlx_util::run_options options(bool quiet = false) {
    vlx_util::run_options o;
    o.label = "Formatting";
    o.waiting_text = "\nPlease wait for device format to finish.\n";
    o.quiet = quiet;
    o.poll_interval_us = 1000;
    return o;
  }

  // Waits (bounded) until `pred` holds for the captured output.
  static bool wait_for(stdio_capture &cap, const std::function<bool(const std::string &)> &pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred(cap.out())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<tool_device_table> table_ = std::make_unique<tool_device_table>();
  std::vector<const char *> paths_;
};

// No control device answers in the fixture's empty node directory; the
// texts are followed by where the devices were looked for.
TEST_F(run_ops, a_missing_driver_stops_the_start) {
  const char *kHint = vlx_util_test::kNodeDirHint;
  struct s_case {
    vlx_util::start_style style;
    int code;
    std::string out, err;
  };
  const std::vector<s_case> cases = {
      {vlx_util::start_style::standard, 3, "", std::string("Error: Vortel driver not loaded.  Exiting.\n") + kHint},
      {vlx_util::start_style::update, 1,
       "The driver must be loaded and the device must be detached in order to update its firmware\n", kHint},
  };
  for (const auto &c : cases) {
    stdio_capture cap;
    EXPECT_EQ(vlx_util::tool_start_library("vlx-tool", 0, c.style), c.code);
    cap.finish();
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
  }
}

TEST_F(run_ops, one_device_shows_a_bar_that_never_goes_back) {
  auto *op = add("/dev/vxc0", 0, true);
  stdio_capture cap;
  std::thread runner([&] { vlx_util::tool_run_operations(*table_, options()); });
  op->wait_in_body();
  op->progress = 30;
  ASSERT_TRUE(wait_for(cap, [](const std::string &s) { return s.find("( 30%)") != std::string::npos; }));
  // A dip while the bar is up: two more passes see it.
  op->progress = 20;
  const size_t passes = count_of(cap.out(), "Formatting: ");
  ASSERT_TRUE(wait_for(cap, [&](const std::string &s) { return count_of(s, "Formatting: ") >= passes + 2; }));
  op->progress = 60;
  ASSERT_TRUE(wait_for(cap, [](const std::string &s) { return s.find("( 60%)") != std::string::npos; }));
  op->release();
  runner.join();
  const std::string out = cap.out();
  cap.finish();
  EXPECT_EQ(out.find("( 20%)"), std::string::npos) << out;
  EXPECT_NE(out.find("Formatting: [====================] (100%)"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "\n"), 1u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(table_->err[0].code, 0);
}

// A device that failed before its start, and one whose start's preparation
// failed, show no progress beside the one that runs; each keeps its record.
TEST_F(run_ops, several_devices_share_a_spinner_and_failed_ones_show_no_progress) {
  add_failed("/dev/vxc3", 2);
  add("/dev/vxc5")->prepare_error = MZL_ERR_NOT_DETACHED;
  auto *op = add("/dev/vxc4", MZL_ERR_BUSY, true);
  stdio_capture cap;
  std::thread runner([&] { vlx_util::tool_run_operations(*table_, options()); });
  op->wait_in_body();
  op->progress = 40;
  EXPECT_TRUE(wait_for(cap, [](const std::string &s) {
    return s.find("Formatting - /dev/vxc3:   0% | /dev/vxc5:   0% | /dev/vxc4:  40%") != std::string::npos;
  })) << cap.out();
  op->release();
  runner.join();
  const std::string out = cap.out();
  cap.finish();
  EXPECT_NE(out.find("/dev/vxc3:   0% | /dev/vxc5:   0% | /dev/vxc4: 100%"), std::string::npos) << out;
  EXPECT_EQ(out.find("vxc3: 100%"), std::string::npos) << out;
  EXPECT_EQ(out.find("vxc5: 100%"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "\n"), 1u);
  EXPECT_EQ(table_->err[0].code, 2) << "the failed device keeps its record";
  EXPECT_EQ(table_->err[1].code, MZL_ERR_NOT_DETACHED) << "the preparation's error is collected";
  EXPECT_EQ(table_->failed[1], 1);
  EXPECT_EQ(table_->err[2].code, MZL_ERR_BUSY);
}

// Nothing ran: no bar, no spinner, not even the line's end; the records
// hold the preparations' errors. A body that ends at once, and a
// preparation that finds the module already in the requested state, still
// show the bar at 100 percent.
TEST_F(run_ops, no_line_when_no_operation_ran) {
  struct n_case {
    std::vector<uint32_t> prepare_errors;  // one device each
    bool failed_before_start;              // one more, failed before its start
  };
  const std::vector<n_case> cases = {
      {{MZL_ERR_NOT_DETACHED}, false},
      {{40}, true},
      {{}, true},
      {{MZL_ERR_NOT_DETACHED, 40}, false},
  };
  for (const auto &c : cases) {
    table_ = std::make_unique<tool_device_table>();
    paths_.clear();
    static const char *const names[] = {"/dev/vxc0", "/dev/vxc1", "/dev/vxc2"};
    for (uint32_t e : c.prepare_errors) add(names[paths_.size()])->prepare_error = e;
    if (c.failed_before_start) add_failed(names[paths_.size()], MZL_ERR_DEVICE_NOT_FOUND);
    stdio_capture cap;
    vlx_util::tool_run_operations(*table_, options());
    cap.finish();
    EXPECT_EQ(cap.out(), "");
    for (size_t i = 0; i < c.prepare_errors.size(); ++i) {
      EXPECT_EQ(uint32_t(table_->err[i].code), c.prepare_errors[i]);
      EXPECT_EQ(table_->failed[i], 1);
    }
    for (size_t i = 0; i < table_->count(); ++i) mzl_destroy(&table_->op[i], nullptr);
  }
  for (uint32_t prepare_error : {0u, uint32_t(MZL_ERR_ALREADY_IN_STATE)}) {
    table_ = std::make_unique<tool_device_table>();
    paths_.clear();
    add("/dev/vxc0")->prepare_error = prepare_error;
    stdio_capture cap;
    vlx_util::tool_run_operations(*table_, options());
    cap.finish();
    const std::string bar = "Formatting: [====================] (100%)\n", out = cap.out();
    EXPECT_TRUE(out.size() >= bar.size() && out.compare(out.size() - bar.size(), bar.size(), bar) == 0) << out;
    EXPECT_EQ(table_->failed[0], 0);
    EXPECT_EQ(uint32_t(table_->err[0].code), prepare_error);
    mzl_destroy(&table_->op[0], nullptr);
  }
}

TEST_F(run_ops, quiet_prints_nothing_and_still_collects) {
  add("/dev/vxc0", MZL_ERR_NOT_DETACHED);
  add("/dev/vxc1");
  stdio_capture cap;
  vlx_util::tool_run_operations(*table_, options(true));
  cap.finish();
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
  EXPECT_EQ(table_->err[0].code, MZL_ERR_NOT_DETACHED);
  EXPECT_EQ(table_->err[1].code, 0);
}

// In a child: the handler is installed, the held operation gets two
// interrupts and a termination request, each answered once by the waiting text, and the child ends
// with the operation's own exit code.
TEST_F(run_ops, an_interrupt_only_prints_the_waiting_text) {
  auto *op = add("/dev/vxc0", MZL_ERR_BUSY, true);
  char dir[] = "/tmp/tool-interrupt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string out_path = std::string(dir) + "/out";
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(100);
    vlx_util::tool_install_interrupt_handler();
    std::thread signaller([&] {
      const std::string text = "\nPlease wait for device format to finish.\n";
      op->wait_in_body();
      const int signals[] = {SIGINT, SIGINT, SIGTERM};
      for (size_t sent = 1; sent <= 3; ++sent) {
        kill(getpid(), signals[sent - 1]);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count_of(vlx_testing::read_file(out_path), text) < sent) {
          if (std::chrono::steady_clock::now() > until) _exit(101);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      op->release();
    });
    vlx_util::tool_run_operations(*table_, options());
    signaller.join();
    std::fflush(stdout);
    // _exit runs no TearDown: the child's copy goes here, its worker joined.
    const int code = vlx_util::tool_exit_code(&table_->err[0]);
    mzl_destroy(&table_->op[0], nullptr);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string out = vlx_testing::read_file(out_path);
  std::remove(out_path.c_str());
  rmdir(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(count_of(out, "\nPlease wait for device format to finish.\n"), 3u) << out;
  // The parent's copy of the operation never ran.
  op->release();
}

TEST_F(run_ops, a_refused_start_marks_the_device_failed) {
  // A module handle is no operation: the start is refused with 1.
  auto *nbm = make(MZL_HANDLE_NBM);
  paths_.push_back("/dev/vxc0");
  table_->path[0] = paths_.back();
  stdio_capture cap;
  table_->op[0] = nbm;
  vlx_util::tool_run_operations(*table_, options(true));
  table_->op[0] = nullptr;
  cap.finish();
  EXPECT_EQ(table_->failed[0], 1);
  EXPECT_EQ(table_->err[0].code, MZL_ERR_INVALID_HANDLE);
}

}  // namespace
