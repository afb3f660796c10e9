#include "vlx_mgmt/bug_report/mgmt_bug_report_gatherer.h"

#include <cstring>
#include <regex>
#include <sstream>

#include <boost/filesystem.hpp>

#include "vlx_mgmt/common/fsys/fsys.h"
#include "vlx_mgmt_common/common/program_runner.h"

namespace fs = boost::filesystem;

namespace vlx {
namespace {

const char* const k_archive_pattern = R"((/.*)?vlx-bugreport-\d{8}[\._][\w-]*(\.\w+)+)";

// True when `path` lies below `dir` (both canonical).
bool inside(const fs::path& path, const fs::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}

}  // namespace

const std::string mgmt_bug_report_gatherer::TOOL_NAME = "vlx-bugreport";
const std::string mgmt_bug_report_gatherer::GATHERER_NAME = "management";
const std::string mgmt_bug_report_gatherer::DEFAULT_URL_FILE = "/var/run/vlx-korv.url";

vlx_logger mgmt_bug_report_gatherer::logger() {
  static const vlx_logger l = get_logger("mgmt_bug_report_gatherer");
  return l;
}

mgmt_bug_report_gatherer::mgmt_bug_report_gatherer(fs::path url_file) : url_file_(std::move(url_file)) {}

const std::string& mgmt_bug_report_gatherer::name() const { return GATHERER_NAME; }

vlx_error_code_t mgmt_bug_report_gatherer::gather_bug_report(
    const boost::shared_ptr<bug_report_service>& svc) const {
  run_vlx_bug_report(svc);
  svc->collect_file(svc->get_vlx_log_directory());
  // Without a runtime data directory there is no "data" folder: a relative
  // "data" would be taken from wherever the provider happens to run.
  const fs::path runtime = svc->get_runtime_data_directory();
  if (!runtime.empty()) svc->collect_file(runtime / "data");
  svc->collect_file(url_file_);
  return 0;
}

void mgmt_bug_report_gatherer::run_vlx_bug_report(const boost::shared_ptr<bug_report_service>& svc) const {
  const auto runner = make_process_runner();
  std::string tool;
  std::string error;
  if (!runner->find(TOOL_NAME, tool, error)) {
    VLX_LOG_ERROR(logger(), "Failed to locate the " << TOOL_NAME << " executable: " << error);
    return;
  }
  VLX_LOG_DEBUG(logger(), "Running " << tool);
  std::string output;
  program_runner::request req;
  req.path = tool;
  req.working_directory = svc->get_work_directory().string();
  req.std_in = program_runner::stream_target::inherit;
  req.std_out = program_runner::stream_target::capture;
  req.std_err = program_runner::stream_target::inherit;
  req.captured = &output;
  req.timeout = bug_report_svc::command_time_limit();
  req.kill_grace = bug_report_svc::COMMAND_KILL_GRACE;
  const program_runner::outcome o = runner->execute(req);
  switch (o.kind) {
    case program_runner::end_kind::not_started:
      VLX_LOG_ERROR(logger(), "Error waiting for system log process to terminate: "
                                  << std::strerror(o.start_error));
      return;
    case program_runner::end_kind::unknown:
      VLX_LOG_ERROR(logger(), "Error waiting for system log process to terminate: "
                                  << std::strerror(ECHILD));
      return;
    case program_runner::end_kind::timed_out:
      VLX_LOG_ERROR(logger(), "System log process " << tool << " ran longer than its bound of "
                                                    << req.timeout.count() << " ms and was stopped");
      return;
    case program_runner::end_kind::signalled:
      VLX_LOG_ERROR(logger(), "System log process failed. Executable: " << tool);
      return;
    case program_runner::end_kind::exited:
      if (o.exit_code != 0) {
        VLX_LOG_ERROR(logger(), "System log process failed. Executable: " << tool);
        return;
      }
      break;
  }
  std::istringstream in(output);
  fs::path named = parse_path_from_bug_report_output(in);
  if (named.empty()) return;
  // A relative name is the tool's, which ran in the private directory.
  if (named.is_relative()) named = svc->get_work_directory() / named;
  boost::system::error_code ec;
  if (!fs::exists(fs::symlink_status(named, ec))) return;
  // Only a regular file inside the working area is moved: the name comes
  // from a program's output and must not make this (root) process move or
  // delete anything else.
  const fs::path real = fs::canonical(named, ec);
  bool allowed = false;
  if (!ec && fs::is_regular_file(real, ec)) {
    for (const fs::path& area : {svc->get_work_directory(), fs::path(svc->get_sys_tmp_directory())}) {
      boost::system::error_code ec2;
      const fs::path a = fs::canonical(area, ec2);
      if (!ec2 && inside(real, a)) allowed = true;
    }
  }
  if (!allowed) {
    VLX_LOG_ERROR(logger(), "System log archive outside the working area: " << named.string());
    return;
  }
  const fs::path& out_dir = svc->get_output_directory();
  try {
    fs::copy_file(real, out_dir / real.filename(), fs::copy_option::fail_if_exists);
    fs::remove(real);
  } catch (const fs::filesystem_error& e) {
    VLX_LOG_ERROR(logger(), "Error moving system log (" << named.string() << ") to output dir ("
                                                        << out_dir.string() << "): " << e.what());
  }
}

fs::path mgmt_bug_report_gatherer::parse_path_from_bug_report_output(std::istream& in) const {
  const std::regex pattern(k_archive_pattern);
  std::string line;
  while (std::getline(in, line)) {
    VLX_LOG_DEBUG(logger(), TOOL_NAME << ": " << line);
    std::smatch m;
    if (std::regex_search(line, m, pattern)) return fs::path(m.str(0));
  }
  VLX_LOG_ERROR(logger(), "failed to find " << TOOL_NAME << " filename in output of " << TOOL_NAME);
  return fs::path();
}

}  // namespace vlx
