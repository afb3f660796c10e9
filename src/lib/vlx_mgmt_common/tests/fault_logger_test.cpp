// Fault logger: the record of a fatal signal, in a child process that then
// dies of that signal, and the formatting helpers in process.
#include <gtest/gtest.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"
#include "vlx_mgmt_common/exception_handler/linux/fault_logger.h"

namespace {

namespace fs = std::filesystem;
namespace kludge = vlx::vlx_logger_log4cxx_kludge;
using vlx::fault_logger;

using vlx_testing::read_file;

// When timed_out is set the other fields keep their defaults, so tests check it first. signal
// means something only with signaled, and exit_code stays -1 unless the child left through an
// exit.
struct child_end {
  bool timed_out = false;
  bool signaled = false;
  int signal = 0;
  int exit_code = -1;
};

// Runs body in a forked child; the child leaves with exit code 0 when body
// returns. A child that does not end within the bound is killed and
// reported as timed out, so that a hanging handler fails the test instead of
// hanging it.
child_end run_child(const std::function<void()>& body) {
  // The child works on its own copy of memory: the log configuration, signal actions and timeouts
  // that body changes there never reach the parent or later tests.
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit ends the child here without static destructors or exit handlers. A return would let it
    // carry on with the parent's remaining tests.
    _exit(0);
  }
  child_end end;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // waitpid has no time-out of its own, so the child is polled without blocking, with a 5 ms
    // sleep between tries.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child, which
      // would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      end.timed_out = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.signaled = WIFSIGNALED(status);
  end.signal = end.signaled ? WTERMSIG(status) : 0;
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

// A real write through address 0, hidden from the sanitizers so that the
// fault reaches the signal handler.
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_through_null() {
  // volatile makes the compiler treat the address as unknown. With a visible constant zero it
  // could drop the write or put a trap in its place, which may raise a signal other than SIGSEGV.
  volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

// Sends the class logger's records to a file, "<level> <logger> - <message>".
void log_fault_logger_to(const fs::path& file) {
  // Drops the configuration inherited from the parent, so that the file appender added below
  // starts from a known state.
  log4cxx::LogManager::resetConfiguration();
  // The pattern has no line feed of its own: the record's message already ends its lines, and the
  // tests compare the file text exactly.
  auto layout = std::make_shared<log4cxx::PatternLayout>("%p %c - %m");
  auto appender = std::make_shared<log4cxx::FileAppender>(layout, file.string(), false);
  log4cxx::Logger::getLogger("fault_logger")->addAppender(appender);
}

// The middle group is optional because a frame may have no name and offset: both "[0x...] main +
// 0x85 (./prog)" and "[0x...] (./prog)" match. The address has 18 digits here, while the fault
// address in a record's first line has 16.
const std::regex kFrameLine(R"(\[0x[0-9a-f]{18}\]( .* \+ .*)? \(.*\))");

// Checks that text after the first line is the call-stack header and at
// least one frame line.
void expect_call_stack(const std::string& rest) {
  // The header is 12 characters long with its line feed, which is the offset used below. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(rest.rfind("Callstack: \n", 0), 0u) << rest;
  std::istringstream in(rest.substr(12));
  std::string line;
  int frames = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, kFrameLine)) << line;
    ++frames;
  }
  EXPECT_GT(frames, 0);
}

// Fixture for tests in which the process really dies. The lambdas capture by reference but run in
// the forked child, so nothing they assign is seen by the parent: results come back only through
// files in dir_ and the way the child ended.
class vlx_fault_logger_child : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    log_ = dir_ / "fault.log";
  }
  vlx_testing::temp_dir tmp_{"vlx_fault_"};
  fs::path dir_, log_;
};

TEST_F(vlx_fault_logger_child, segmentation_fault_is_recorded_and_ends_the_process) {
  const auto end = run_child([&] {
    log_fault_logger_to(log_);
    // The handler reads the name through the stored pointer, so it has to outlive the fault; a
    // string literal does.
    fault_logger install("vlx-smis");
    write_through_null();
  });
  ASSERT_FALSE(end.timed_out);
  ASSERT_TRUE(end.signaled);
  // The action is one-shot, so SIGSEGV is back at its default once the handler has been entered.
  // When the handler returns, the same write runs again, faults again and ends the process with
  // the original signal.
  EXPECT_EQ(end.signal, SIGSEGV);

  const std::string text = read_file(log_);
  const std::string first =
      "FATAL fault_logger - Segmentation violation (SIGSEGV) encountered at address "
      "[0x0000000000000000] in vlx-smis.\n";
  ASSERT_EQ(text.rfind(first, 0), 0u) << text;
  expect_call_stack(text.substr(first.size()));
}

TEST_F(vlx_fault_logger_child, abort_is_recorded_without_an_address) {
  const auto end = run_child([&] {
    log_fault_logger_to(log_);
    fault_logger install("vlx-smis");
    std::abort();
  });
  ASSERT_FALSE(end.timed_out);
  ASSERT_TRUE(end.signaled);
  EXPECT_EQ(end.signal, SIGABRT);
  const std::string text = read_file(log_);
  // abort() does not return even if the handler does: it then raises SIGABRT again with the
  // default action, which is the signal checked above.
  EXPECT_EQ(text.rfind("FATAL fault_logger - Abort (SIGABRT) encountered in vlx-smis.\nCallstack: \n", 0),
            0u)
      << text;
}

TEST_F(vlx_fault_logger_child, handler_is_one_shot) {
  const fs::path marker = dir_ / "went_on";
  const auto end = run_child([&] {
    log_fault_logger_to(log_);
    fault_logger install("vlx-smis");
    raise(SIGBUS);  // from outside any faulting code: logged, and the process goes on
    // The temporary stream is closed at the end of this statement, so "yes" is in the file before
    // the next raise ends the process without flushing anything.
    std::ofstream(marker) << "yes";
    raise(SIGBUS);  // now the default action
  });
  ASSERT_FALSE(end.timed_out);
  ASSERT_TRUE(end.signaled);
  EXPECT_EQ(end.signal, SIGBUS);
  EXPECT_EQ(read_file(marker), "yes");
  const std::string text = read_file(log_);
  std::size_t records = 0;
  // The search text stops after "0x" because a raised signal carries no fault address, and the
  // digits printed for it are not predictable. Each further search starts one character past the
  // last hit, so a second record would make the count 2.
  for (auto at = text.find("BUS fault (SIGBUS) encountered at address [0x"); at != std::string::npos;
       at = text.find("BUS fault (SIGBUS)", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 1u) << text;
}

// An appender that notes each record it is handed, then faults while the
// handler is writing it.
int g_append_fd = -1;
// Makes the logging itself fault. The note goes out through write() rather than a buffered stream,
// so it survives the death that follows, and the number of "append" lines equals the number of
// records handed over.
class faulting_appender : public vlx_testing::capture_appender {
 public:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {
    [[maybe_unused]] auto n = write(g_append_fd, "append\n", 7);
    write_through_null();
  }
};

TEST_F(vlx_fault_logger_child, fault_inside_the_handler_takes_the_default_action) {
  const fs::path appends = dir_ / "appends";
  const auto end = run_child([&] {
    // Must be open before the signal is raised, since append() only uses the global descriptor.
    g_append_fd = open(appends.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log4cxx::Logger::getLogger("fault_logger")->addAppender(std::make_shared<faulting_appender>());
    fault_logger install("vlx-smis");
    raise(SIGABRT);
    _exit(3);  // must not be reached
  });
  ASSERT_FALSE(end.timed_out) << "the handler hung on a second fault";
  ASSERT_TRUE(end.signaled) << "exit code " << end.exit_code;
  // The process ends by the appender's SIGSEGV, not the SIGABRT that started the handler.
  // SA_RESETHAND resets only the signal being delivered, so this case covers a second signal whose
  // own one-shot action had not been used up by the first.
  EXPECT_EQ(end.signal, SIGSEGV);
  // The second fault made no record of its own.
  EXPECT_EQ(read_file(appends), "append\n");
}

TEST_F(vlx_fault_logger_child, busy_logging_mutex_does_not_hang_the_handler) {
  const fs::path err = dir_ / "stderr";
  const auto end = run_child([&] {
    log_fault_logger_to(log_);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From here on, whatever the child writes to standard error lands in the file that the parent
    // reads afterwards.
    dup2(fd, STDERR_FILENO);
    // Has to be set before the fault. The short wait also keeps the child far inside run_child's
    // 20 second bound.
    fault_logger::lock_timeout_ = std::chrono::milliseconds(50);
    fault_logger install("vlx-smis");
    // The mutex is taken by another thread, which then sleeps in pause() and never unlocks, so the
    // faulting thread cannot be its owner.
    std::thread holder([] {
      kludge::log_mutex_.lock();
      pause();
    });
    // The thread never ends, so it cannot be joined, and destroying a joinable std::thread would
    // call std::terminate.
    holder.detach();
    while (kludge::log_mutex_.try_lock()) kludge::log_mutex_.unlock();
    // The loop above keeps trying until the mutex is taken by the holder. Faulting earlier could
    // let the handler win the race and log normally.
    write_through_null();
  });
  ASSERT_FALSE(end.timed_out) << "the handler waited for a mutex that is never released";
  ASSERT_TRUE(end.signaled);
  EXPECT_EQ(end.signal, SIGSEGV);
  // The handler's first line, then the record the logging could not take.
  std::string text = read_file(err);
  // The early line holds a thread number, so it is skipped by its ending instead of being
  // compared. ": recording.\n" is 13 characters, hence the offset used below.
  const std::size_t early_end = text.find(": recording.\n");
  ASSERT_NE(early_end, std::string::npos) << text;
  text = text.substr(early_end + 13);
  const std::string first =
      "Segmentation violation (SIGSEGV) encountered at address [0x0000000000000000] in vlx-smis.\n";
  ASSERT_EQ(text.rfind(first, 0), 0u) << text;
  expect_call_stack(text.substr(first.size()));
  // The record went to one place only: after giving up on the mutex the handler left the log file
  // empty.
  EXPECT_EQ(read_file(log_), "");
}

// What the handler knows before it walks the stack is on standard error
// first, written without allocation: a second fault inside the handler (here
// in the logging, as one in the stack walk would) ends the process, and that
// line is kept. The signal, the faulting address and the thread are in it.
TEST_F(vlx_fault_logger_child, a_second_fault_in_the_handler_keeps_the_first_line) {
  const fs::path err = dir_ / "stderr";
  const fs::path appends = dir_ / "appends";
  struct row {
    int sig;
    std::string line;  // without the thread, which the child reports
  };
  // The '@' stands for the thread number, which is known only once the child runs. Both rows end
  // by SIGSEGV, because the appender's fault is what kills the child, even when SIGABRT came
  // first.
  for (const row& r : {row{SIGSEGV, "Segmentation violation (SIGSEGV) on thread @ at address "
                                    "[0x0000000000000000] in vlx-smis: recording.\n"},
                       row{SIGABRT, "Abort (SIGABRT) on thread @ in vlx-smis: recording.\n"}}) {
    const fs::path tid_file = dir_ / "tid";
    const auto end = run_child([&] {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      // Written by the thread that faults later, and closed at the end of the statement, so the
      // number is on disk before the process dies.
      std::ofstream(tid_file) << static_cast<long>(syscall(SYS_gettid));
      g_append_fd = open(appends.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      log4cxx::Logger::getLogger("fault_logger")->addAppender(std::make_shared<faulting_appender>());
      fault_logger install("vlx-smis");
      if (r.sig == SIGSEGV)
        write_through_null();
      else
        raise(SIGABRT);
      _exit(3);  // must not be reached
    });
    ASSERT_FALSE(end.timed_out) << "the handler hung on a second fault";
    ASSERT_TRUE(end.signaled) << "exit code " << end.exit_code;
    EXPECT_EQ(end.signal, SIGSEGV) << "the second fault ended it";
    std::string expected = r.line;
    expected.replace(expected.find('@'), 1, read_file(tid_file));
    // Compares the whole of standard error: neither a call stack nor a second early line may
    // follow the first. O_TRUNC in the child keeps the previous row's text out of it.
    EXPECT_EQ(read_file(err), expected);
    EXPECT_EQ(read_file(appends), "append\n");
  }
}

// Does nothing; only its address matters, as the action that must come back after the restore.
void previous_handler(int) {}

// A gtest failure inside the child would not reach the parent, so each check has its own exit
// code, 10 to 14, and the parent expects 0.
TEST_F(vlx_fault_logger_child, installs_one_shot_actions_and_restores_the_previous_ones) {
  const auto end = run_child([] {
    struct sigaction mine {};
    mine.sa_handler = &previous_handler;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGSEGV, &mine, nullptr);

    fault_logger install("vlx-smis");
    // If this second constructor saved the actions again, it would save fault_handler as the
    // previous one, and the restore would put that back: the child would leave with 13.
    fault_logger again("second");  // replaces the name, keeps the first saved actions
    if (fault_logger::progname_ == nullptr || std::string(fault_logger::progname_) != "second")
      _exit(10);
    const int served[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT, SIGSTKFLT};
    for (int sig : served) {
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      if (now.sa_sigaction != &fault_logger::fault_handler) _exit(11);
      // Only these four flags are compared, since the system may report further bits. SA_ONSTACK
      // must be present for SIGSTKFLT and absent for the other five signals.
      const unsigned want = SA_SIGINFO | SA_RESTART | SA_RESETHAND | (sig == SIGSTKFLT ? SA_ONSTACK : 0);
      if ((static_cast<unsigned>(now.sa_flags) & (SA_SIGINFO | SA_RESTART | SA_RESETHAND | SA_ONSTACK)) != want)
        _exit(12);
    }
    fault_logger::restore_previous_handlers();
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_handler != &previous_handler) _exit(13);
    sigaction(SIGBUS, nullptr, &now);
    // SIGBUS had whatever action the test process started with, so the check is only that it is no
    // longer fault_handler. SA_SIGINFO is tested first because it tells which of the two handler
    // members is in use.
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &fault_logger::fault_handler) _exit(14);
  });
  ASSERT_FALSE(end.timed_out);
  EXPECT_FALSE(end.signaled);
  EXPECT_EQ(end.exit_code, 0);
}

// ---- the record, by calling the handler directly ----

using vlx_testing::os_calls;
using vlx_testing::record_os_call;

// Fixture for calling the handler as a plain function in the test process. It works on static
// state shared by all tests (logger, program name, hook, disabled flag), which TearDown puts back
// or clears.
class vlx_fault_logger_record : public ::testing::Test {
 protected:
  void SetUp() override {
    log4cxx::LogManager::resetConfiguration();
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    fault_logger::logger_->addAppender(capture_);
    saved_name_ = fault_logger::progname_;
    os_calls.clear();
    kludge::os_log_hook_ = &record_os_call;
  }
  void TearDown() override {
    kludge::os_log_hook_ = nullptr;
    kludge::logging_disabled_ = false;
    fault_logger::progname_ = saved_name_;
    fault_logger::logger_->removeAllAppenders();
    // A null level makes the logger inherit its level again, which undoes the "off" set by one of
    // the tests.
    fault_logger::logger_->setLevel(nullptr);
  }

  // Builds the signal information by hand, so any signal and address can be tried without a real
  // fault; the handler runs on the calling thread and returns to it.
  static void deliver(int sig, std::uintptr_t address) {
    siginfo_t info{};
    info.si_signo = sig;
    info.si_addr = reinterpret_cast<void*>(address);
    fault_logger::fault_handler(sig, &info, nullptr);
  }

  std::shared_ptr<vlx_testing::capture_appender> capture_;
  const char* saved_name_ = nullptr;
};

TEST_F(vlx_fault_logger_record, first_line_per_signal) {
  struct row {
    int sig;
    std::uintptr_t address;
    const char* name;
    const char* first_line;
  };
  // Addresses are padded to 16 digits, so 0xabc gives 0x0000000000000abc. SIGABRT leaves its
  // address out even when one is given (0x1234), a signal outside the served set is named "Unknown
  // (UNKNOWN)", and a null name drops the " in ..." part but keeps the full stop.
  const row rows[] = {
      {SIGSEGV, 0, "vlx-smis",
       "Segmentation violation (SIGSEGV) encountered at address [0x0000000000000000] in vlx-smis.\n"},
      {SIGILL, 0xdeadbeef, "vlx-smis",
       "Illegal instruction (SIGILL) encountered at address [0x00000000deadbeef] in vlx-smis.\n"},
      {SIGFPE, 0x10, "vlx-smis",
       "Floating-point (SIGFPE) encountered at address [0x0000000000000010] in vlx-smis.\n"},
      {SIGBUS, 0xabc, "vlx-smis",
       "BUS fault (SIGBUS) encountered at address [0x0000000000000abc] in vlx-smis.\n"},
      {SIGSTKFLT, 0x1, "vlx-smis",
       "Stack fault (SIGSTKFLT) encountered at address [0x0000000000000001] in vlx-smis.\n"},
      {SIGABRT, 0x1234, "vlx-smis", "Abort (SIGABRT) encountered in vlx-smis.\n"},
      {SIGUSR1, 0x20, "vlx-smis",
       "Unknown (UNKNOWN) encountered at address [0x0000000000000020] in vlx-smis.\n"},
      {SIGSEGV, 0x8, nullptr,
       "Segmentation violation (SIGSEGV) encountered at address [0x0000000000000008].\n"},
      {SIGABRT, 0, nullptr, "Abort (SIGABRT) encountered.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first_line);
    fault_logger::progname_ = r.name;
    os_calls.clear();
    // The capture appender collects over all rows, so each row is judged by the growth of the
    // count.
    const auto before = capture_->events().size();
    deliver(r.sig, r.address);
    const auto events = capture_->events();
    ASSERT_EQ(events.size(), before + 1);
    const auto& e = events.back();
    EXPECT_EQ(e->getLevel()->toInt(), log4cxx::Level::FATAL_INT);
    const std::string& message = e->getMessage();
    ASSERT_EQ(message.rfind(r.first_line, 0), 0u) << message;
    expect_call_stack(message.substr(std::strlen(r.first_line)));
    ASSERT_EQ(os_calls.size(), 1u);
    EXPECT_EQ(os_calls[0].text, message);
    // The hook gets the same text once, at error level, although the log4cxx event is fatal.
    EXPECT_EQ(os_calls[0].level, vlx::VLX_LOGGER_LVL_ERROR);
    EXPECT_EQ(os_calls[0].code, 0xC0000001u);
  }
}

TEST_F(vlx_fault_logger_record, fatal_switched_off_still_reaches_the_os_hook) {
  fault_logger::progname_ = "vlx-smis";
  // The logger's level holds back the appenders only; the hook call does not depend on it, unlike
  // logging_disabled_ in the next test, which stops both.
  fault_logger::logger_->setLevel(log4cxx::Level::getOff());
  deliver(SIGSEGV, 0);
  EXPECT_TRUE(capture_->events().empty());
  ASSERT_EQ(os_calls.size(), 1u);
  EXPECT_EQ(os_calls[0].text.rfind("Segmentation violation (SIGSEGV) encountered", 0), 0u);
}

TEST_F(vlx_fault_logger_record, disabled_logging_writes_nothing) {
  kludge::logging_disabled_ = true;
  deliver(SIGSEGV, 0);
  EXPECT_TRUE(capture_->events().empty());
  EXPECT_TRUE(os_calls.empty());
}

// Written by a thread inside a log statement, read by the record's call of
// the operating system's hook: both under the logging mutex.
int g_written_under_lock = 0;
// Three outcomes can be told apart: -1 means the hook never ran, 0 that it ran before the
// statement's write, 7 that it waited.
int g_read_by_record = -1;
// Takes no lock itself: it relies on the record holding the logging mutex while it calls the hook.
void read_under_lock(const vlx::vlx_logger&, const std::string&, vlx::vlx_logger_lvl, std::uint32_t) {
  g_read_by_record = g_written_under_lock;
}

// A record made while another thread is inside a log statement waits for
// the logging mutex, then logs: it sees what that statement wrote, and the
// mutex is free again afterwards.
TEST_F(vlx_fault_logger_record, a_record_waits_for_a_statement_in_progress) {
  const auto saved_timeout = fault_logger::lock_timeout_;
  // Long enough that a slow machine does not run into the time-out, which would send the record to
  // standard error instead.
  fault_logger::lock_timeout_ = std::chrono::seconds(60);
  fault_logger::progname_ = "vlx-smis";
  kludge::os_log_hook_ = &read_under_lock;
  g_written_under_lock = 0;
  g_read_by_record = -1;
  // Locked before the thread starts, so the record cannot get in ahead of the write of 7.
  kludge::log_mutex_.lock();
  std::thread faulting([] { deliver(SIGSEGV, 0); });
  g_written_under_lock = 7;
  kludge::log_mutex_.unlock();
  faulting.join();
  fault_logger::lock_timeout_ = saved_timeout;
  EXPECT_EQ(g_read_by_record, 7) << "the record did not wait for the statement";
  ASSERT_EQ(capture_->events().size(), 1u);
  EXPECT_EQ(capture_->events()[0]->getMessage().rfind("Segmentation violation (SIGSEGV) encountered", 0), 0u);
  std::unique_lock<kludge::log_mutex_type> free_again(kludge::log_mutex_, std::try_to_lock);
  EXPECT_TRUE(free_again.owns_lock()) << "the record kept the logging mutex";
}

TEST(vlx_fault_logger_format, stack_frame_lines) {
  // Addresses are parsed with their prefix, so plain 4096 is decimal and prints as ...1000, while
  // unreadable "zz" gives zero. A name that cannot be demangled stays as it is, an empty name
  // leaves two spaces before the plus sign, and a line without the expected shape becomes the
  // module as a whole.
  const std::pair<const char*, const char*> rows[] = {
      {"/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f0012345678]",
       "[0x0000007f0012345678] __libc_start_main + 0x85 (/lib/x86_64-linux-gnu/libc.so.6)"},
      {"./prog(_ZN3vlx12fault_logger13fault_handlerEiP9siginfo_tPv+0x10) [0x401000]",
       "[0x000000000000401000] vlx::fault_logger::fault_handler(int, siginfo_t*, void*) + 0x10 "
       "(./prog)"},
      {"lib.so(_Znot_really_mangled+0x5) [0x10]", "[0x000000000000000010] _Znot_really_mangled + 0x5 (lib.so)"},
      {"./prog(+0x1234) [0x5555]", "[0x000000000000005555]  + 0x1234 (./prog)"},
      {"./prog() [0x401000]", "[0x000000000000401000] (./prog)"},
      {"m(my_func+1) [4096]", "[0x000000000000001000] my_func + 1 (m)"},
      {"m(my_func+1) [zz]", "[0x000000000000000000] my_func + 1 (m)"},
      {"garbage", "[0x000000000000000000] (garbage)"},
  };
  for (const auto& [line, expected] : rows) {
    EXPECT_EQ(fault_logger::format_stack_frame(line), expected) << line;
  }
}

TEST(vlx_fault_logger_format, call_stack_of_this_thread) {
  EXPECT_EQ(fault_logger::format_call_stack({}), "Callstack: \n");
  const auto all = fault_logger::capture_backtrace(0);
  // Both captures are made from this same function, so the stacks are equally deep and differ by
  // exactly the two frames left out.
  const auto fewer = fault_logger::capture_backtrace(2);
  ASSERT_GT(all.size(), 2u);
  EXPECT_EQ(fewer.size(), all.size() - 2);
  const std::string text = fault_logger::format_call_stack(all);
  expect_call_stack(text);
  // One line feed per frame and one for the header: 20 frames give 21.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), all.size() + 1);
}

}  // namespace
