// Runs an outside helper program: found on PATH, started with its
// arguments, waited for at most a time-out, its exit status read. The
// flash-module handle asks one for the PCI slot number of a module.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace vlx {

class program_runner {
 public:
  // How a run ended. Only `exited` carries an exit code.
  enum class end_kind {
    exited,       // ended by itself; exit_code is its status
    signalled,    // ended by a signal
    timed_out,    // still running at the time-out; it was killed
    not_started,  // could not be started
    unknown,      // its status could not be obtained
  };
  struct outcome {
    end_kind kind;
    int exit_code;
  };

  virtual ~program_runner() = default;

  // The absolute path of the program in the directories of PATH; false with
  // the reason in `error` when it is not there.
  virtual bool find(const std::string& name, std::string& path, std::string& error) = 0;
  // Starts the program with the arguments, its standard streams closed, and
  // waits at most `timeout` for it to end; a program still running then is
  // killed and reaped.
  virtual outcome run(const std::string& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) = 0;
};

// The runner of the process, over Boost.Process.
boost::shared_ptr<program_runner> make_process_runner();

}  // namespace vlx
