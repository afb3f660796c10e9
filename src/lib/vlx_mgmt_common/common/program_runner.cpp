#include "vlx_mgmt_common/common/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/make_shared.hpp>

extern char** environ;

namespace vlx {
namespace {

using clock_type = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct file_actions {
  posix_spawn_file_actions_t actions;
  bool ok;
  file_actions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
  ~file_actions() {
    if (ok) ::posix_spawn_file_actions_destroy(&actions);
  }
};

class process_runner : public program_runner {
 public:
  bool find(const std::string& name, std::string& path, std::string& error) override {
    const char* env = std::getenv("PATH");
    if (name.empty() || name.find('/') != std::string::npos || env == nullptr) {
      error = std::strerror(ENOENT);
      return false;
    }
    const std::string dirs(env);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = dirs.find(':', start);
      std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty entry means the working directory; it is never searched
      // here, so a file planted there is not taken for the program.
      if (!dir.empty() && dir.front() == '/') {
        const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
          path = candidate;
          return true;
        }
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    error = std::strerror(ENOENT);
    return false;
  }

  outcome execute(const request& req) override {
    file_actions fa;
    if (!fa.ok) return {end_kind::not_started, 0, 0, errno};
    fd_guard null_fd;
    fd_guard pipe_read;
    fd_guard pipe_write;
    const bool capture = req.std_out == stream_target::capture && req.captured != nullptr;
    if (capture) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return {end_kind::not_started, 0, 0, errno};
      pipe_read.fd = fds[0];
      pipe_write.fd = fds[1];
    }
    const bool needs_null = req.std_in == stream_target::null || req.std_out == stream_target::null ||
                            req.std_err == stream_target::null ||
                            (req.std_out == stream_target::capture && !capture);
    if (needs_null) {
      null_fd.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd.fd < 0) return {end_kind::not_started, 0, 0, errno};
    }
    auto wire = [&](stream_target t, int target_fd) -> int {
      switch (t) {
        case stream_target::inherit:
          return 0;
        case stream_target::null:
          return ::posix_spawn_file_actions_adddup2(&fa.actions, null_fd.fd, target_fd);
        case stream_target::descriptor:
          if (req.output_fd < 0) return EBADF;
          return ::posix_spawn_file_actions_adddup2(&fa.actions, req.output_fd, target_fd);
        case stream_target::capture:
          return ::posix_spawn_file_actions_adddup2(
              &fa.actions, capture && target_fd == STDOUT_FILENO ? pipe_write.fd : null_fd.fd,
              target_fd);
      }
      return EINVAL;
    };
    int rc = wire(req.std_in, STDIN_FILENO);
    if (rc == 0) rc = wire(req.std_out, STDOUT_FILENO);
    if (rc == 0) rc = wire(req.std_err, STDERR_FILENO);
    if (rc == 0 && !req.working_directory.empty()) {
      rc = ::posix_spawn_file_actions_addchdir_np(&fa.actions, req.working_directory.c_str());
    }
    if (rc != 0) return {end_kind::not_started, 0, 0, rc};

    std::vector<std::string> argv_text;
    argv_text.reserve(req.args.size() + 1);
    argv_text.push_back(req.path);
    argv_text.insert(argv_text.end(), req.args.begin(), req.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, req.path.c_str(), &fa.actions, nullptr, argv.data(), environ);
    if (rc != 0) return {end_kind::not_started, 0, 0, rc};
    // Only the child writes into the pipe: the end of its output is seen
    // once it (and whatever it started) closed it.
    pipe_write.reset();

    const auto deadline = clock_type::now() + req.timeout;
    clock_type::time_point kill_at{};
    bool terminated = false;
    bool killed = false;
    int status = 0;
    for (;;) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) {
        return {end_kind::unknown, 0};
      }
      const auto now = clock_type::now();
      if (!terminated && now >= deadline) {
        terminated = true;
        if (req.kill_grace.count() > 0) {
          ::kill(pid, SIGTERM);
          kill_at = now + req.kill_grace;
        } else {
          ::kill(pid, SIGKILL);
          killed = true;
        }
      } else if (terminated && !killed && now >= kill_at) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      if (pipe_read.fd >= 0) {
        pollfd p{pipe_read.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 5);
        if (n > 0) {
          char buf[8192];
          const ssize_t got = ::read(pipe_read.fd, buf, sizeof buf);
          if (got > 0) {
            req.captured->append(buf, static_cast<std::size_t>(got));
          } else if (got == 0) {
            pipe_read.reset();  // the child closed its end; wait for it alone
          }
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // What is still buffered in the pipe after the child ended; a
    // descendant that keeps the pipe open does not hold the caller up.
    if (pipe_read.fd >= 0) {
      ::fcntl(pipe_read.fd, F_SETFL, O_NONBLOCK);
      char buf[8192];
      ssize_t got;
      while ((got = ::read(pipe_read.fd, buf, sizeof buf)) > 0) {
        req.captured->append(buf, static_cast<std::size_t>(got));
      }
    }
    if (terminated) return {end_kind::timed_out, 0};
    if (WIFEXITED(status)) return {end_kind::exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {end_kind::signalled, 0, WTERMSIG(status)};
    return {end_kind::unknown, 0};
  }
};

}  // namespace

boost::shared_ptr<program_runner> make_process_runner() {
  return boost::make_shared<process_runner>();
}

}  // namespace vlx
