// Runs an outside helper program: found on PATH, started directly with its
// arguments (never through a shell, so no argument is interpreted), its
// standard streams wired as asked, waited for at most a time-out, its exit
// status read. The flash-module handle asks one for the PCI slot number of
// a module; the service log runs its collectors through it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace vlx {

class program_runner {
 public:
  // How a run ended. Only `exited` carries an exit code, only `signalled`
  // a signal number.
  enum class end_kind {
    exited,       // ended by itself; exit_code is its status
    signalled,    // ended by a signal; signal_number says which
    timed_out,    // still running at the time-out; it was ended and reaped
    not_started,  // could not be started (no pipe, no process, bad directory)
    unknown,      // its status could not be obtained
  };
  struct outcome {
    end_kind kind;
    int exit_code;
    int signal_number = 0;
    // The system's error number when the program could not be started.
    int start_error = 0;
  };

  // Where one of the child's standard streams goes.
  enum class stream_target {
    null,        // the null device
    inherit,     // this process's own stream
    descriptor,  // request::output_fd
    capture,     // a pipe read into request::captured (standard output only)
  };

  struct request {
    std::string path;               // the program, an absolute path
    std::vector<std::string> args;  // after the program name
    // The child's working directory; empty keeps this process's.
    std::string working_directory;
    stream_target std_in = stream_target::null;
    stream_target std_out = stream_target::null;
    stream_target std_err = stream_target::null;
    int output_fd = -1;
    std::string* captured = nullptr;
    std::chrono::milliseconds timeout{0};
    // At the time-out the child first gets SIGTERM and SIGKILL only after
    // this grace; zero kills at once.
    std::chrono::milliseconds kill_grace{0};
  };

  virtual ~program_runner() = default;

  // The absolute path of the program in the directories of PATH (the first
  // regular file of that name the caller may execute); false with the
  // reason in `error` when it is not there.
  virtual bool find(const std::string& name, std::string& path, std::string& error) = 0;
  // Starts the program as the request says and waits for it. Output to be
  // captured is read while the program runs, so it never blocks on a full
  // pipe. A program still running at the time-out is ended and reaped.
  virtual outcome execute(const request& req) = 0;

  // Starts the program with the arguments, its standard streams on the
  // null device, and waits at most `timeout`; a program still running then
  // is killed and reaped.
  outcome run(const std::string& path, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout) {
    request req;
    req.path = path;
    req.args = args;
    req.timeout = timeout;
    return execute(req);
  }
};

// The runner of the process, over posix_spawn.
boost::shared_ptr<program_runner> make_process_runner();

}  // namespace vlx
