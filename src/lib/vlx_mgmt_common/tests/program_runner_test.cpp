// The helper-program runner over real shell scripts in a temporary
// directory put on PATH: the search, the stream wiring, the working
// directory, captured output beyond a pipe's capacity, the time-out with
// its grace, and a start that cannot happen.
#include "vlx_mgmt_common/common/program_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"

namespace {

using vlx::program_runner;
using end_kind = program_runner::end_kind;
using target = program_runner::stream_target;

// Each test gets an empty script directory at the front of PATH and a separate work directory. The
// system directories stay behind it because the scripts call tools such as seq and sleep.
class ProgramRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // Copied into a string, since the pointer from getenv may no longer be valid after the setenv
    // below.
    saved_path_ = p != nullptr ? p : "";
    ::setenv("PATH", (bin_.str() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The inner block closes the file before it is made executable and run; Linux refuses to execute
  // a file that is still open for writing.
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = (bin_ / name).string();
    { std::ofstream(p) << "#!/bin/sh\n" << body << "\n"; }
    ::chmod(p.c_str(), 0755);
    return p;
  }
  int open_out(const std::string& name) {
    // O_CLOEXEC keeps this descriptor itself from passing into the program, so text reaches the
    // file only through a stream the runner has wired to it. O_TRUNC gives each row an empty file.
    return ::open((work_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  boost::shared_ptr<program_runner> runner_ = vlx::make_process_runner();
  vlx_testing::temp_dir bin_{"vlx_runner_bin_"};
  vlx_testing::temp_dir work_{"vlx_runner_work_"};
  std::string saved_path_;
};

TEST_F(ProgramRunnerTest, FindsOnlyExecutableRegularFilesOnPath) {
  const std::string tool = script("tool", "exit 0");
  std::string path, error;
  ASSERT_TRUE(runner_->find("tool", path, error));
  EXPECT_EQ(path, tool);

  script("plain", "exit 0");
  ::chmod((bin_ / "plain").c_str(), 0644);
  ::mkdir((bin_ / "vlx-probe-dir").c_str(), 0755);
  // One reason per name: no execute bit, a directory (whose execute bits are set), nothing there,
  // a name with a slash, and an empty name. All give the same error text.
  for (const char* name : {"plain", "vlx-probe-dir", "vlx-probe-missing", "sub/tool", ""}) {
    SCOPED_TRACE(name);
    error.clear();
    EXPECT_FALSE(runner_->find(name, path, error));
    EXPECT_EQ(error, "No such file or directory");
  }
}

// Which streams reach the output file, per mask; the null device takes the
// rest.
TEST_F(ProgramRunnerTest, StreamsGoWhereTheRequestSays) {
  // The streams alternate, so the "both" row shows that they share one file in the order written,
  // with neither overwriting the other.
  const std::string tool = script("speak", "echo out; echo err >&2; echo out2");
  struct row {
    const char* what;
    target out;
    target err;
    const char* expected;
  };
  const row rows[] = {
      {"neither", target::null, target::null, ""},
      {"standard output", target::descriptor, target::null, "out\nout2\n"},
      {"standard error", target::null, target::descriptor, "err\n"},
      {"both, interleaved", target::descriptor, target::descriptor, "out\nerr\nout2\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const int fd = open_out("out.txt");
    ASSERT_GE(fd, 0);
    program_runner::request req;
    req.path = tool;
    req.std_out = r.out;
    req.std_err = r.err;
    req.output_fd = fd;
    req.timeout = std::chrono::seconds(30);
    const auto o = runner_->execute(req);
    ::close(fd);
    EXPECT_EQ(o.kind, end_kind::exited);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(vlx_testing::read_file(work_ / "out.txt"), r.expected);
  }
}

TEST_F(ProgramRunnerTest, RunsInTheGivenWorkingDirectoryWithLiteralArguments) {
  // Each argument is printed in brackets on its own line. Had a shell parsed them, "$HOME" would
  // be expanded and "a b" split in two.
  const std::string tool = script("where", "pwd; for a in \"$@\"; do echo \"[$a]\"; done");
  std::string captured;
  program_runner::request req;
  req.path = tool;
  req.args = {";rm -rf x", "$HOME", "a b"};
  req.working_directory = work_.str();
  req.std_out = target::capture;
  req.captured = &captured;
  req.timeout = std::chrono::seconds(30);
  const auto o = runner_->execute(req);
  EXPECT_EQ(o.kind, end_kind::exited);
  EXPECT_EQ(captured, work_.str() + "\n[;rm -rf x]\n[$HOME]\n[a b]\n");

  req.working_directory = (work_ / "missing").string();
  captured.clear();
  const auto missing = runner_->execute(req);
  // A working directory that cannot be entered counts as a failed start with an error number, not
  // as an exit code of the program.
  EXPECT_EQ(missing.kind, end_kind::not_started);
  EXPECT_NE(missing.start_error, 0);
  EXPECT_EQ(captured, "");
}

TEST_F(ProgramRunnerTest, CapturesOutputBeyondAPipesCapacity) {
  // 200000 lines of 11 bytes: far more than a pipe holds.
  const std::string tool = script("chatty", "seq 1000000000 1000199999; exit 3");
  std::string captured;
  program_runner::request req;
  req.path = tool;
  req.std_out = target::capture;
  req.captured = &captured;
  req.timeout = std::chrono::seconds(60);
  const auto o = runner_->execute(req);
  EXPECT_EQ(o.kind, end_kind::exited);
  EXPECT_EQ(o.exit_code, 3);
  // Ten digits and a line feed make 11 bytes, 2,200,000 in all. A runner that waited for the exit
  // before reading would leave the script blocked on a full pipe until the time-out.
  EXPECT_EQ(captured.size(), 200000u * 11u);
  EXPECT_EQ(captured.substr(captured.size() - 11), "1000199999\n");
}

TEST_F(ProgramRunnerTest, EndsAndSignals) {
  struct row {
    const char* what;
    const char* body;
    std::chrono::milliseconds grace;
    end_kind kind;
    int signal;
  };
  // "exec" replaces the shell, so the signal hits sleep itself. A run ended by the time-out
  // reports timed_out with signal 0, whichever signal stopped it; only a program that dies by a
  // signal on its own reports the number.
  const row rows[] = {
      {"killed by itself", "kill -9 $$", std::chrono::milliseconds(0), end_kind::signalled, 9},
      {"hung, killed at once", "exec sleep 60", std::chrono::milliseconds(0), end_kind::timed_out, 0},
      {"hung, ends on SIGTERM", "exec sleep 60", std::chrono::milliseconds(20000),
       end_kind::timed_out, 0},
      {"ignores SIGTERM, killed after the grace", "trap '' TERM; while :; do sleep 0.05; done",
       std::chrono::milliseconds(300), end_kind::timed_out, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    program_runner::request req;
    req.path = script("ends", r.body);
    req.timeout = std::chrono::milliseconds(200);
    req.kill_grace = r.grace;
    const auto start = std::chrono::steady_clock::now();
    const auto o = runner_->execute(req);
    // The 15 second bound is below the third row's 20 second grace, so it shows that the runner
    // stops waiting as soon as the program ends. The fourth row needs about 200 ms plus 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.signal_number, r.signal);
  }
}

TEST_F(ProgramRunnerTest, AProgramThatCannotStartEndsNothingButTheRun) {
  program_runner::request req;
  req.path = (bin_ / "absent").string();
  req.timeout = std::chrono::seconds(5);
  const auto o = runner_->execute(req);
  EXPECT_EQ(o.kind, end_kind::not_started);
  EXPECT_EQ(o.start_error, ENOENT);
  // A descriptor stream without a descriptor is refused before anything runs.
  req.path = script("never", "touch " + (work_ / "ran").string());
  // output_fd is left unset on purpose. The script would create "ran", so the absence of that file
  // proves that it was not started.
  req.std_out = target::descriptor;
  EXPECT_EQ(runner_->execute(req).kind, end_kind::not_started);
  EXPECT_FALSE(std::ifstream((work_ / "ran").string()).good());
}

}  // namespace
