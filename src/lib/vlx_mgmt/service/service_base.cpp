/*
 * Runs a service body in the foreground or as a daemon, and builds the logging configuration that
 * such a process starts with. Control enters through run(), which asks configure() first and then
 * reaches run_step2() either directly or through the background manager; run_step2() sets the
 * signal actions and calls the derived class's run_service(). The directory members are shared by
 * the whole process and are filled by the constructor. Logging is separate from that path:
 * log_init() loads a properties file, lets log_properties() rewrite it in memory and hands the
 * result to log4cxx.
 */
#include "vlx_mgmt/service/service_base.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/fileinputstream.h>
#include <log4cxx/helpers/exception.h>
#include <log4cxx/propertyconfigurator.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "vlx_logger/audit_json_layout.h"
#include "vlx_logger/audit_layout.h"
#include "vlx_logger/audit_log_utils.h"

namespace fs = boost::filesystem;

namespace vlx {
namespace {

// Counts only appenders attached to this very logger; one inherited from the root logger does not
// count. A null logger gives false.
bool has_own_appenders(const vlx_logger& l) { return l && !l->getAllAppenders().empty(); }

// The macro declares the variable out itself and converts to the character type log4cxx was built
// with.
log4cxx::LogString ls(const std::string& s) {
  LOG4CXX_DECODE_CHAR(out, s);
  return out;
}

}  // namespace

fs::path service_base::static_data_dir_;
fs::path service_base::doc_data_dir_;
fs::path service_base::runtime_data_dir_;
fs::path service_base::config_dir_;
fs::path service_base::public_dir_;

fs::path get_vlx_log_dir(const fs::path&) { return "/var/log/vortelix"; }

// A null dirs is allowed and stands for an empty runtime path. The suffix brings its own dot:
// "app" with ".audit.log" gives "/var/log/vortelix/app.audit.log".
log4cxx::LogString make_logfile_path(const boost::shared_ptr<settings_dir_helpers>& dirs,
                                     const std::string& app_name, const std::string& suffix) {
  const fs::path runtime = dirs ? fs::path(dirs->runtime_data_dir()) : fs::path();
  return ls((get_vlx_log_dir(runtime) / (app_name + suffix)).string());
}

// Only the first callback is used on this platform; the result is that of the service body, or -1
// when the process could not be daemonized.
int background_svc_mgr_unix::run(const std::function<int()>& main_fn,
                                 const std::function<bool(int, char**)>&, const std::function<void()>&) {
  static const vlx_logger l = get_logger("background_svc_mgr_unix");
  VLX_LOG_INFO(l, "starting");
  // The launching process exits inside daemon(), so only the new process reaches the code below.
  // Relative paths opened from there on start at "/".
  if (::daemon(0, 0) != 0) {
    // Saved before the log call, which may itself change errno.
    const int e = errno;
    VLX_LOG_ERROR(l, "failed to daemonize: " << std::strerror(e));
    return -1;
  }
  if (!main_fn) throw std::bad_function_call();
  return main_fn();
}

// The service name is kept as a bare pointer, so the caller's string has to outlive the object; a
// literal does.
service_base::service_base(const fs::path& static_data_dir, const fs::path& doc_data_dir,
                           const fs::path& runtime_data_dir, const fs::path& config_dir,
                           const fs::path& public_dir, const char* service_name)
    : service_name_(service_name),
      background_mgr_(boost::make_shared<background_svc_mgr_unix>()),
      logger_(get_logger("service_base")) {
  init_settings_dirs(static_data_dir, doc_data_dir, runtime_data_dir, config_dir, public_dir);
}

bool service_base::install() { return background_mgr_->install_service(); }
bool service_base::uninstall() { return background_mgr_->uninstall_service(); }
bool service_base::parse_cmd_line(int, char**) { return true; }
bool service_base::configure() { return true; }

// Returns 1 when configure() refuses, otherwise whatever the body or the background manager
// returns.
int service_base::run(void (*signal_handler)(int), bool background) {
  if (has_own_appenders(logger_) && logger_->isDebugEnabled()) VLX_LOG_DEBUG(logger_, "run()");
  signal_handler_ = signal_handler;
  // Comes before daemonizing, so a configure() override still sees the caller's working directory
  // and standard streams, and its failure reaches the caller as an exit value.
  if (!configure()) return 1;
  if (!background) return run_step2();
  return background_mgr_->run([this] { return run_step2(); },
                              [this](int argc, char** argv) { return parse_cmd_line(argc, argv); },
                              [this] { background_callback(); });
}

// A null handler leaves the actions for SIGHUP, SIGINT and SIGTERM as they were. SIGPIPE is
// ignored in either case, so writing to a closed connection fails with EPIPE instead of ending the
// process.
int service_base::run_step2() {
  struct sigaction sa {};
  sa.sa_handler = signal_handler_;
  sigemptyset(&sa.sa_mask);
  // Interrupted calls such as read() resume after the handler, so a body blocked in one does not
  // notice the signal by EINTR.
  sa.sa_flags = SA_RESTART;
  if (signal_handler_ != nullptr) {
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  return run_service();
}

void service_base::init_settings_dirs(const fs::path& static_data_dir, const fs::path& doc_data_dir,
                                      const fs::path& runtime_data_dir, const fs::path& config_dir,
                                      const fs::path& public_dir) {
  const vlx_logger l = get_logger("service_base");
  const bool debug = has_own_appenders(l) && l->isDebugEnabled();
  // A null label keeps an entry out of the debug lines of the loop; the config directory is logged
  // after it instead.
  struct slot {
    fs::path* member;
    const fs::path* value;
    const char* label;
  };
  const slot slots[] = {{&static_data_dir_, &static_data_dir, "static data dir: "},
                        {&doc_data_dir_, &doc_data_dir, "doc data dir: "},
                        {&runtime_data_dir_, &runtime_data_dir, "runtime data dir: "},
                        {&config_dir_, &config_dir, nullptr},
                        {&public_dir_, &public_dir, "public dir: "}};
  for (const auto& s : slots) {
    // Empty means not yet set. If the first call passes "" and a later one "/r2/", the later value
    // is still taken and stored as "/r2".
    if (!s.member->empty()) continue;
    *s.member = normalize_to_dir(*s.value);
    if (debug && s.label != nullptr) VLX_LOG_DEBUG(l, s.label << s.member->string());
  }
  // Also logs a value kept from an earlier call, unlike the loop, which logs only what it has just
  // stored.
  if (debug && !config_dir_.empty()) VLX_LOG_DEBUG(l, "config file: " << config_dir_.string());
}

fs::path service_base::normalize_to_dir(const fs::path& path) {
  // Boost reports "." as the filename of a path with a trailing slash, so "/var/run/" becomes
  // "/var/run". An empty path has an empty filename and passes unchanged.
  if (path.filename() == ".") return path.parent_path();
  return path;
}

bool service_base::get_settings_dirs(const std::string& product_name,
                                     boost::shared_ptr<settings_dir_helpers>& out,
                                     const std::string& static_data_dir, const std::string& runtime_data_dir,
                                     const std::string& config_dir, const std::string& public_dir) {
  try {
    // When the constructor throws, the assignment does not happen and out keeps its previous
    // value.
    out = boost::make_shared<settings_dir_helpers>(product_name, static_data_dir, runtime_data_dir,
                                                   config_dir, public_dir);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "Failed to initialize settings folders.  Reason: %s.  Exiting.\n", e.what());
    return false;
  }
  return true;
}

void service_base::log_properties(log4cxx::helpers::Properties& p,
                                  const boost::shared_ptr<settings_dir_helpers>& dirs, const std::string& app_name,
                                  log_appender::enumeration appender, override_log_level::enumeration level) {
  log4cxx::LogString root_level;
  switch (level) {
    case override_log_level::error:
      root_level = LOG4CXX_STR("error");
      break;
    case override_log_level::debug:
      root_level = LOG4CXX_STR("debug");
      break;
    case override_log_level::none:
      // A missing key gives an empty string; the root entry then reads ", rootConsole", which
      // names an appender but no level.
      root_level = p.getProperty(LOG4CXX_STR("log4j.defaultLogLevel"));
      break;
  }
  if (appender != log_appender::rolling_file) {
    // Replaces the whole entry, so an appender the file attached to the root is no longer
    // attached. Other keys under the same appender name, such as its layout, still come from the
    // file.
    p.setProperty(LOG4CXX_STR("log4j.rootLogger"), root_level + LOG4CXX_STR(", rootConsole"));
    p.setProperty(LOG4CXX_STR("log4j.appender.rootConsole"), LOG4CXX_STR("org.apache.log4j.ConsoleAppender"));
  } else {
    p.setProperty(LOG4CXX_STR("log4j.rootLogger"), root_level + LOG4CXX_STR(", rootRollingFile"));
    p.setProperty(LOG4CXX_STR("log4j.appender.rootRollingFile"),
                  LOG4CXX_STR("org.apache.log4j.RollingFileAppender"));
    p.setProperty(LOG4CXX_STR("log4j.appender.rootRollingFile.File"), make_logfile_path(dirs, app_name, ".log"));
  }
  using u = audit_log_utils;
  // Set for the console case too: audit events go to their two files whatever the root appender
  // is.
  p.setProperty(ls(u::AUDIT_LOGGER_KEY), ls(u::AUDIT_LOGGER_VAL));
  p.setProperty(ls(u::AUDIT_LOGGER_ADDITIVITY_KEY), ls(u::AUDIT_LOGGER_ADDITIVITY_VAL));
  p.setProperty(ls(u::AUDIT_ROLLING_JSON_FILE_APPENDER_KEY), LOG4CXX_STR("org.apache.log4j.RollingFileAppender"));
  p.setProperty(ls(u::AUDIT_ROLLING_JSON_FILE_APPENDER_FILE_KEY),
                make_logfile_path(dirs, app_name, ".audit.log.json"));
  p.setProperty(ls(u::AUDIT_ROLLING_JSON_LAYOUT_KEY), ls(u::AUDIT_ROLLING_JSON_LAYOUT_VAL));
  p.setProperty(ls(u::AUDIT_ROLLING_FILE_APPENDER_KEY), LOG4CXX_STR("org.apache.log4j.RollingFileAppender"));
  p.setProperty(ls(u::AUDIT_ROLLING_FILE_APPENDER_FILE_KEY), make_logfile_path(dirs, app_name, ".audit.log"));
}

bool service_base::log_init(const fs::path& properties_file, const boost::shared_ptr<settings_dir_helpers>& dirs,
                            const std::string& app_name, log_appender::enumeration appender,
                            override_log_level::enumeration level) {
  if (!fs::exists(properties_file)) {
    std::fprintf(stderr, "Missing required file: %s\n", properties_file.c_str());
    return false;
  }
  // The configurator creates layouts by class name, so both must be registered before configure()
  // meets those names.
  audit_json_layout::registerClass();
  audit_layout::registerClass();
  log4cxx::helpers::Properties p;
  try {
    p.load(std::make_shared<log4cxx::helpers::FileInputStream>(ls(properties_file.string())));
  } catch (const log4cxx::helpers::IOException&) {
    return false;
  }
  log_properties(p, dirs, app_name, appender, level);
  {
    // The name is shared state and is written under the logger's mutex; the inner block releases
    // it before configure() runs.
    std::lock_guard<vlx_logger_log4cxx_kludge::log_mutex_type> lock(vlx_logger_log4cxx_kludge::log_mutex_);
    vlx_logger_log4cxx_kludge::app_name_ = app_name;
  }
  log4cxx::PropertyConfigurator::configure(p);
  return true;
}

fs::path service_base::get_log_path() {
  const log4cxx::AppenderList appenders = log4cxx::Logger::getRootLogger()->getAllAppenders();
  for (const auto& a : appenders) {
    // Rolling appenders derive from FileAppender and match as well, while console appenders are
    // passed over.
    if (auto file = log4cxx::cast<log4cxx::FileAppender>(a)) {
      LOG4CXX_ENCODE_CHAR(name, file->getFile());
      return fs::path(name).parent_path();
    }
  }
  return get_vlx_log_dir(runtime_data_dir_);
}

}  // namespace vlx
