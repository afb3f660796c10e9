#include "vlx_mgmt/bug_report/bug_report_svc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "conn_endpoint.h"
#include "http_client.h"
#include "http_constants.h"
#include "vlx_logger/tracer.h"
#include "vlx_mgmt/bug_report/generated/bug_report_hnd_gen.h"
#include "vlx_mgmt/common/fsys/fsys.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/service/service_base.h"
#include "vlx_mgmt_common/common/program_runner.h"

namespace fs = boost::filesystem;

namespace vlx {
namespace {

const char* const k_trace = "trace.service_log";

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
std::string& ca_file_setting() {
  static std::string s;
  return s;
}
std::function<std::time_t()>& clock_setting() {
  static std::function<std::time_t()> c;
  return c;
}
std::atomic<std::int64_t>& time_limit_ms() {
  static std::atomic<std::int64_t> ms{bug_report_svc::DEFAULT_COMMAND_TIME_LIMIT.count()};
  return ms;
}

std::string timestamp_now() {
  std::time_t now;
  {
    std::lock_guard<std::mutex> lock(settings_mutex());
    now = clock_setting() ? clock_setting()() : std::time(nullptr);
  }
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &local);
  return buf;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A name for a file directly inside a directory: one component, no link.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Copies a file into a new file of the destination: created exclusively,
// never through a link, mode 0600. On failure nothing of it is left.
bool copy_new_file(const fs::path& from, const fs::path& to, std::string& error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = std::strerror(errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    error = std::strerror(errno);
    ::close(in);
    return false;
  }
  bool ok = ::fchmod(out, 0600) == 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n && ok;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
      } else {
        done += w;
      }
    }
  }
  if (!ok) error = std::strerror(errno != 0 ? errno : EIO);
  if (::close(out) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

const std::string bug_report_svc::ARCHIVE_PREFIX = "vlx-systemlog_";
const std::string bug_report_svc::ARCHIVE_EXTENSION = ".tar.bz2";
const std::string bug_report_svc::SYS_LOG_DIRECTORY = "/var/log";

std::list<boost::shared_ptr<bug_report_gatherer>> bug_report_svc::bug_report_gatherers_;
std::mutex bug_report_svc::bug_report_gatherers_mutex_;

void service_report_tls::set_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  ca_file_setting() = path;
}

std::string service_report_tls::get_ca_file() {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return ca_file_setting();
}

vlx_logger bug_report_svc::logger() {
  static const vlx_logger l = get_logger("bug_report_svc");
  return l;
}

void bug_report_svc::set_clock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  clock_setting() = std::move(clock);
}

void bug_report_svc::set_command_time_limit(std::chrono::milliseconds limit) {
  time_limit_ms().store(limit.count());
}

std::chrono::milliseconds bug_report_svc::command_time_limit() {
  return std::chrono::milliseconds(time_limit_ms().load());
}

bug_report_svc::bug_report_svc() : phase_(op_hnd_base::OP_PHASE_INITIALIZING) {}

bug_report_svc::~bug_report_svc() {
  if (thread_.joinable()) {
    // The last reference may die on the generation thread itself (a
    // gatherer held one); a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      join_thread();
    }
  }
  if (thread_.joinable()) thread_.detach();
}

void bug_report_svc::start_generation(const boost::shared_ptr<url>& target) {
  target_ = target;
  start();
  boost::shared_ptr<bug_report_svc> self = shared_from_this();
  std::thread t([self]() mutable {
    self->generate_blocking();
    // Dropped last: the generator may end here, on its own thread.
    self.reset();
  });
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(t);
  thread_started_ = true;
}

void bug_report_svc::start() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  phase_ = bug_report_hnd_gen::OP_PHASE_GENERATING_SYSTEM_LOG;
  running_ = true;
}

void bug_report_svc::wait_for_generation() {
  if (thread_started_) {
    join_thread();
    return;
  }
  start();
  generate_blocking();
}

void bug_report_svc::join_thread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    VLX_LOG_ERROR(logger(), "Unexpected exception in system log generation");
    return;
  }
  try {
    thread_.join();
  } catch (...) {
    VLX_LOG_ERROR(logger(), "Unexpected exception in system log generation");
  }
}

bool bug_report_svc::is_running() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return running_;
}

bool bug_report_svc::get_success() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return success_;
}

vlx_error_code_t bug_report_svc::get_result() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return result_;
}

const_string_ptr_t bug_report_svc::get_operation_phase() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return phase_;
}

void bug_report_svc::finish_with_result(vlx_error_code_t result) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  running_ = false;
  result_ = result;
  success_ = result == 0;
  output_directory_.clear();
}

void bug_report_svc::register_bug_report_gatherer(const boost::shared_ptr<bug_report_gatherer>& g) {
  std::lock_guard<std::mutex> lock(bug_report_gatherers_mutex_);
  bug_report_gatherers_.push_back(g);
}

void bug_report_svc::unregister_bug_report_gatherer(const boost::shared_ptr<bug_report_gatherer>& g) {
  std::lock_guard<std::mutex> lock(bug_report_gatherers_mutex_);
  bug_report_gatherers_.remove(g);
}

void bug_report_svc::clean_registered_gatherer() {
  std::lock_guard<std::mutex> lock(bug_report_gatherers_mutex_);
  bug_report_gatherers_.clear();
}

fs::path bug_report_svc::get_runtime_data_directory() const { return service_base::runtime_data_dir_; }
fs::path bug_report_svc::get_sys_log_directory() const { return SYS_LOG_DIRECTORY; }
fs::path bug_report_svc::get_sys_tmp_directory() const { return fsys::get_temp_path(); }
fs::path bug_report_svc::get_vlx_log_directory() const { return service_base::get_log_path(); }
const fs::path& bug_report_svc::get_output_directory() const { return output_directory_; }
const fs::path& bug_report_svc::get_output_file_path() const { return output_file_path_; }
const fs::path& bug_report_svc::get_work_directory() const { return work_directory_; }

std::string bug_report_svc::printable_target() const {
  return target_ ? target_->printable() : std::string();
}

void bug_report_svc::remove_temporary_directory(const fs::path& dir) {
  boost::system::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) VLX_LOG_ERROR(logger(), "Failed to remove temporary archive directory: " << ec.message());
}

void bug_report_svc::generate_blocking() {
  tracer trace(k_trace, "generate service log");
  const std::string stamp = timestamp_now();
  // A private directory of its own under TMPDIR: two logs started in the
  // same second never share a staging directory, and no name in a shared
  // directory can be planted in advance.
  std::string tmpl = (fs::path(get_sys_tmp_directory()) / "vlx-systemlog.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    VLX_LOG_ERROR(logger(), "Failed to create temporary output directory (" << tmpl
                                                                             << "): " << std::strerror(errno));
    finish_with_result(90005);
    return;
  }
  work_directory_ = tmpl;
  const fs::path staging = work_directory_ / (ARCHIVE_PREFIX + stamp);
  if (::mkdir(staging.c_str(), 0700) != 0) {
    VLX_LOG_ERROR(logger(), "Failed to create temporary output directory (" << staging.string()
                                                                             << "): " << std::strerror(errno));
    remove_temporary_directory(work_directory_);
    finish_with_result(90005);
    return;
  }
  output_directory_ = staging;

  vlx_error_code_t failed = 0;
  {
    std::lock_guard<std::mutex> lock(bug_report_gatherers_mutex_);
    const boost::shared_ptr<bug_report_service> self = shared_from_this();
    for (const auto& g : bug_report_gatherers_) {
      tracer gather(k_trace, "gather " + g->name());
      failed = g->gather_bug_report(self);
      if (failed != 0) break;
    }
  }
  if (failed != 0) {
    remove_temporary_directory(work_directory_);
    finish_with_result(failed);
    return;
  }

  const fs::path archive = work_directory_ / (ARCHIVE_PREFIX + stamp + ARCHIVE_EXTENSION);
  bool packed;
  {
    tracer pack(k_trace, "compress service log payload");
    packed = fsys::archive_tree(logger(), staging, archive);
  }
  if (!packed) {
    VLX_LOG_ERROR(logger(), "Failed to pack system logs to " << archive.string());
    finish_with_result(90005);
    remove_temporary_directory(work_directory_);
    return;
  }
  finish_with_file(archive);
  // The staging directory and the local archive both live in the private
  // directory; a delivered copy lives elsewhere.
  remove_temporary_directory(work_directory_);
  output_directory_.clear();
}

vlx_error_code_t bug_report_svc::collect_file(const fs::path& path) const {
  tracer trace(k_trace, "collect file " + path.string());
  boost::system::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    VLX_LOG_WARN(logger(), "File does not exist: " << path.string());
    return 90004;
  }
  try {
    const fs::path dest = output_directory_ / path.filename();
    if (fs::is_directory(st)) {
      if (!fsys::copy_tree(logger(), path, dest)) return 90004;
    } else {
      fs::copy_file(path, dest, fs::copy_option::fail_if_exists);
    }
  } catch (const fs::filesystem_error& e) {
    VLX_LOG_ERROR(logger(), "Failed to copy file " << path.string() << " to "
                                                   << output_directory_.string() << ": " << e.what());
    return 90004;
  }
  return 0;
}

vlx_error_code_t bug_report_svc::collect_cmd_output(const std::string& output_name,
                                                    const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    int streams) const {
  tracer trace(k_trace, "collect command " + executable + " " + joined(arguments));
  const auto runner = make_process_runner();
  std::string path;
  std::string error;
  if (!runner->find(executable, path, error)) {
    VLX_LOG_WARN(logger(), "Failed to locate the " << executable << " executable: " << error);
    return 90002;
  }
  const fs::path out_path = output_directory_ / output_name;
  const int fd = plain_name(output_name)
                     ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                     : -1;
  if (fd < 0) {
    VLX_LOG_ERROR(logger(), "Failed to create the output file " << out_path.string() << ": "
                                                                << std::strerror(plain_name(output_name) ? errno : EINVAL));
    return 90004;
  }
  program_runner::request req;
  req.path = path;
  req.args = arguments;
  req.working_directory = output_directory_.string();
  req.std_in = program_runner::stream_target::inherit;
  req.std_out = (streams & 1) != 0 ? program_runner::stream_target::descriptor
                                   : program_runner::stream_target::null;
  req.std_err = (streams & 2) != 0 ? program_runner::stream_target::descriptor
                                   : program_runner::stream_target::null;
  req.output_fd = fd;
  req.timeout = command_time_limit();
  req.kill_grace = COMMAND_KILL_GRACE;
  const program_runner::outcome o = runner->execute(req);
  ::close(fd);
  switch (o.kind) {
    case program_runner::end_kind::exited:
      if (o.exit_code == 0) return 0;
      VLX_LOG_WARN(logger(), "Execute command process failed. Executable: " << path << " exit code: "
                                                                            << o.exit_code);
      return 90003;
    case program_runner::end_kind::signalled:
      VLX_LOG_WARN(logger(), "Execute command process failed. Executable: "
                                 << path << " exit code: signal " << o.signal_number);
      return 90003;
    case program_runner::end_kind::timed_out:
      VLX_LOG_ERROR(logger(), "Command " << path << " ran longer than its bound of "
                                         << req.timeout.count() << " ms and was stopped");
      return 90003;
    case program_runner::end_kind::not_started:
      VLX_LOG_WARN(logger(), "Error waiting for system log command to terminate.Cmd: "
                                 << path << "Error: " << std::strerror(o.start_error));
      return 90004;
    case program_runner::end_kind::unknown:
      break;
  }
  VLX_LOG_WARN(logger(), "Error waiting for system log command to terminate.Cmd: "
                             << path << "Error: " << std::strerror(ECHILD));
  return 90004;
}

// ------------------------------------------------------------------ delivery

void bug_report_svc::finish_with_file(const fs::path& archive) {
  boost::system::error_code ec;
  if (!fs::exists(archive, ec)) {
    VLX_LOG_ERROR(logger(), "System log file (" << archive.string() << ") does not exist.");
    finish_with_result(90005);
    return;
  }
  if (!target_) {
    // A generation run without a target (a wait on a never started
    // generator) has nowhere to deliver to.
    VLX_LOG_ERROR(logger(), "System log has no target; nothing was delivered.");
    finish_with_result(90007);
    return;
  }
  if (target_->scheme == "file") {
    copy_service_report_to_disk(archive);
  } else {
    post_service_report(archive);
  }
}

void bug_report_svc::copy_service_report_to_disk(const fs::path& archive) {
  std::string dest = target_->path;
  // "/C:/logs" names a drive; a POSIX path keeps its leading "/".
  if (dest.size() >= 3 && dest[0] == '/' && std::isalpha(static_cast<unsigned char>(dest[1])) &&
      dest[2] == ':') {
    dest.erase(0, 1);
  }
  tracer trace(k_trace, "transfer service report to " + dest);
  output_file_path_ = fs::path(dest) / archive.filename();
  std::string error;
  struct stat st {};
  bool ok;
  if (::stat(dest.c_str(), &st) != 0) {
    error = std::strerror(errno);
    ok = false;
  } else if (!S_ISDIR(st.st_mode)) {
    error = std::strerror(ENOTDIR);
    ok = false;
  } else {
    ok = copy_new_file(archive, output_file_path_, error);
  }
  if (!ok) {
    VLX_LOG_ERROR(logger(), "Failed to transfer system log (" << archive.string() << ") to (" << dest
                                                              << "): " << error);
    finish_with_result(90016);
    return;
  }
  finish_with_result(0);
}

std::string bug_report_svc::get_cookie_from_target_uri() const {
  if (!target_) return {};
  const std::string& q = target_->query;
  const std::string key = http_constants::COOKIE_NAME + "=";
  std::size_t p = q.find(key);
  // Only a whole parameter name counts: "xvlx-cmgr-sid=" is another one.
  while (p != std::string::npos && p > 0 && q[p - 1] != '?' && q[p - 1] != '&') {
    p = q.find(key, p + 1);
  }
  if (p == std::string::npos) return {};
  const std::size_t end = q.find('&', p);
  return q.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

void bug_report_svc::populate_host_list_from_target_url(std::vector<std::string>& hosts) const {
  if (!target_) return;
  hosts.push_back(target_->host);
  const std::string& q = target_->query;
  const std::string key = http_constants::PARAM_FAILOVER_ADDRESSES + "=";
  const std::size_t p = q.find(key);
  if (p == std::string::npos) return;
  const std::size_t start = p + key.size();
  const std::size_t end = q.find('&', start);
  const std::string value = q.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t s = 0;
  while (s <= value.size()) {
    const std::size_t comma = value.find(',', s);
    const std::string item = value.substr(s, comma == std::string::npos ? std::string::npos : comma - s);
    if (!item.empty()) hosts.push_back(item);
    if (comma == std::string::npos) break;
    s = comma + 1;
  }
}

void bug_report_svc::post_service_report(const fs::path& archive) {
  const std::string shown = printable_target();
  tracer trace(k_trace, "POST service report to " + shown);
  output_file_path_ = archive;
  const std::string cookie = get_cookie_from_target_uri();
  if (cookie.empty()) {
    VLX_LOG_ERROR(logger(), "target_url missing session cookie: " << shown);
    finish_with_result(90007);
    return;
  }
  std::vector<std::string> hosts;
  populate_host_list_from_target_url(hosts);
  const std::string ca_file = service_report_tls::get_ca_file();
  for (const std::string& host : hosts) {
    auto endpoint = std::make_shared<conn_endpoint>(host, target_->port, target_->scheme, target_->path);
    endpoint->verify_peer = true;
    endpoint->verify_host = true;
    if (!ca_file.empty()) endpoint->ca_file = std::make_shared<std::string>(ca_file);
    std::shared_ptr<http_client> client = http_client_factory::create_http_client(
        endpoint, 15000, http_constants::CONTENT_TYPE_MULTIPART_FORM_DATA);
    CURLcode rc = CURLE_FAILED_INIT;
    std::uint32_t status = 0;
    if (client) {
      client->set_request_header(http_constants::HEADER_COOKIE, cookie);
      client->set_request_header(http_constants::SESSION_COOKIE_NAME_HEADER, http_constants::COOKIE_NAME);
      try {
        rc = client->http_file_upload(target_->path, archive.string(), status);
      } catch (const std::exception&) {
        rc = CURLE_READ_ERROR;
      }
    }
    if (rc == CURLE_OK && status >= 200 && status <= 202) {
      finish_with_result(0);
      return;
    }
    VLX_LOG_WARN(logger(), "Failed to POST service report to " << host << " curl_code : "
                                                               << static_cast<int>(rc)
                                                               << ", HTTP status: " << status);
  }
  VLX_LOG_ERROR(logger(), "Failed to POST service report to " << shown);
  finish_with_result(90016);
}

}  // namespace vlx
