#include "vlx_mgmt_mzl/nbm/program_runner.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

namespace vlx {
namespace {

namespace bp = boost::process;

class process_runner : public program_runner {
 public:
  bool find(const std::string& name, std::string& path, std::string& error) override {
    const boost::filesystem::path found = bp::search_path(name);
    if (found.empty()) {
      error = std::strerror(ENOENT);
      return false;
    }
    path = found.string();
    return true;
  }

  outcome run(const std::string& path, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout) override {
    std::error_code ec;
    bp::child child(bp::exe = path, bp::args = args, bp::std_in < bp::null,
                    bp::std_out > bp::null, bp::std_err > bp::null, ec);
    if (ec || !child.valid()) {
      return {end_kind::not_started, 0};
    }
    // Polled rather than waited on with a time-out: the library's timed wait
    // swaps the process's SIGCHLD handler, which other threads may rely on.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool running = child.running(ec);
      if (ec) {
        child.detach();
        return {end_kind::unknown, 0};
      }
      if (!running) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        child.terminate(ec);  // kills and reaps it
        return {end_kind::timed_out, 0};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int status = child.native_exit_code();
    if (WIFEXITED(status)) return {end_kind::exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {end_kind::signalled, 0};
    return {end_kind::unknown, 0};
  }
};

}  // namespace

boost::shared_ptr<program_runner> make_process_runner() {
  return boost::make_shared<process_runner>();
}

}  // namespace vlx
