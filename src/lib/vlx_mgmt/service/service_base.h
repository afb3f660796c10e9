// The frame of a service process of the management software: the
// process-wide settings directories, the log set-up from a log4j-style
// properties file with fixed log-file names and the audit logs, the log
// directory in use, and running the service body in the foreground or as a
// daemon with its signal handlers. Inside the provider only the log
// directory is read from here.
#pragma once

#include <log4cxx/helpers/properties.h>
#include <log4cxx/logger.h>
#include <log4cxx/logstring.h>

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/service/basic_service.h"
#include "vlx_mgmt/service/settings_dir_helpers.h"

namespace vlx {

struct log_appender {
  enum enumeration { rolling_file = 0, console = 1 };
};

struct override_log_level {
  enum enumeration { none = 0, error = 1, debug = 2 };
};

class service_base : public virtual basic_service {
 public:
  service_base(const boost::filesystem::path& static_data_dir, const boost::filesystem::path& doc_data_dir,
               const boost::filesystem::path& runtime_data_dir, const boost::filesystem::path& config_dir,
               const boost::filesystem::path& public_dir, const char* service_name);
  ~service_base() override = default;

  bool install() override;
  bool uninstall() override;
  int run(void (*signal_handler)(int), bool background) override;
  virtual bool parse_cmd_line(int argc, char** argv);
  virtual bool configure();
  virtual int run_service() = 0;
  int run_step2();

  // Set at most once each (a member already set keeps its value); empty
  // inside the provider.
  static boost::filesystem::path static_data_dir_;
  static boost::filesystem::path doc_data_dir_;
  static boost::filesystem::path runtime_data_dir_;
  static boost::filesystem::path config_dir_;
  static boost::filesystem::path public_dir_;

  static void init_settings_dirs(const boost::filesystem::path& static_data_dir,
                                 const boost::filesystem::path& doc_data_dir,
                                 const boost::filesystem::path& runtime_data_dir,
                                 const boost::filesystem::path& config_dir,
                                 const boost::filesystem::path& public_dir);
  // The path without a trailing "." component (a trailing separator).
  static boost::filesystem::path normalize_to_dir(const boost::filesystem::path& path);
  // False, with the reason on standard error, when a directory check fails.
  static bool get_settings_dirs(const std::string& product_name,
                                boost::shared_ptr<settings_dir_helpers>& out,
                                const std::string& static_data_dir, const std::string& runtime_data_dir,
                                const std::string& config_dir, const std::string& public_dir);
  // Turns the properties of the file into those log_init configures the
  // logging library with: the root appender and level replaced, the audit
  // loggers added, everything else kept.
  static void log_properties(log4cxx::helpers::Properties& props,
                             const boost::shared_ptr<settings_dir_helpers>& dirs, const std::string& app_name,
                             log_appender::enumeration appender, override_log_level::enumeration level);
  static bool log_init(const boost::filesystem::path& properties_file,
                       const boost::shared_ptr<settings_dir_helpers>& dirs, const std::string& app_name,
                       log_appender::enumeration appender, override_log_level::enumeration level);
  // The directory of the root logger's first file appender, else the
  // default log directory "/var/log/vortelix".
  static boost::filesystem::path get_log_path();

 protected:
  void (*signal_handler_)(int) = nullptr;
  const char* service_name_;
  boost::shared_ptr<background_svc_mgr> background_mgr_;
  vlx_logger logger_;
};

// The default log directory; the argument does not change it.
boost::filesystem::path get_vlx_log_dir(const boost::filesystem::path& runtime_data_dir);
log4cxx::LogString make_logfile_path(const boost::shared_ptr<settings_dir_helpers>& dirs,
                                     const std::string& app_name, const std::string& suffix);

}  // namespace vlx
