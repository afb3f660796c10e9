// The service-log generator: on a thread of its own it makes a private
// staging directory, lets every registered gatherer fill it, packs it into
// "vlx-systemlog_<timestamp>.tar.bz2" and delivers the archive to the
// target (a copy into a directory, or an upload to the management service
// authenticated by the target's session cookie), then removes everything it
// made and publishes the result.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "url.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

// What a gatherer sees of the generator.
class bug_report_service {
 public:
  virtual ~bug_report_service() = default;
  virtual boost::filesystem::path get_runtime_data_directory() const = 0;
  virtual boost::filesystem::path get_sys_log_directory() const = 0;
  virtual boost::filesystem::path get_sys_tmp_directory() const = 0;
  virtual boost::filesystem::path get_vlx_log_directory() const = 0;
  // The staging directory of the generation in progress (empty outside one).
  virtual const boost::filesystem::path& get_output_directory() const = 0;
  // Where the archive was delivered.
  virtual const boost::filesystem::path& get_output_file_path() const = 0;
  // The generation's private directory (mode 0700), which holds the
  // staging directory; helpers run in it and may leave files there.
  virtual const boost::filesystem::path& get_work_directory() const = 0;
  virtual vlx_error_code_t collect_file(const boost::filesystem::path& path) const = 0;
  // Runs the executable found on PATH, without a shell, in the staging
  // directory; the streams of the mask (1 standard output, 2 standard error)
  // go into the file output_name of the staging directory.
  virtual vlx_error_code_t collect_cmd_output(const std::string& output_name,
                                              const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              int streams) const = 0;
  virtual void generate_blocking() = 0;
  virtual bool get_success() const = 0;
};

class bug_report_gatherer {
 public:
  virtual ~bug_report_gatherer() = default;
  virtual const std::string& name() const = 0;
  virtual vlx_error_code_t gather_bug_report(const boost::shared_ptr<bug_report_service>& svc) const = 0;
};

// Where the upload's certificate authorities come from: the system's store
// unless a CA file is named. Chain and host name are always verified.
class service_report_tls {
 public:
  static void set_ca_file(const std::string& path);  // empty: the system's store
  static std::string get_ca_file();
};

class bug_report_svc : public virtual bug_report_service,
                       public boost::enable_shared_from_this<bug_report_svc> {
 public:
  static const std::string ARCHIVE_PREFIX;     // "vlx-systemlog_"
  static const std::string ARCHIVE_EXTENSION;  // ".tar.bz2"
  static const std::string SYS_LOG_DIRECTORY;  // "/var/log"
  // How long one collected command may run before it is stopped: SIGTERM,
  // and SIGKILL after the grace.
  static constexpr std::chrono::milliseconds DEFAULT_COMMAND_TIME_LIMIT{15 * 60 * 1000};
  static constexpr std::chrono::milliseconds COMMAND_KILL_GRACE{5000};

  bug_report_svc();
  ~bug_report_svc() override;
  bug_report_svc(const bug_report_svc&) = delete;
  bug_report_svc& operator=(const bug_report_svc&) = delete;

  // Stores the target, marks the generator running and starts its thread.
  void start_generation(const boost::shared_ptr<url>& target);
  void start();
  // Joins the generation thread; without one, runs the generation here.
  void wait_for_generation();
  void join_thread();
  bool is_running() const;
  bool get_success() const override;
  vlx_error_code_t get_result() const;
  const_string_ptr_t get_operation_phase() const;
  void finish_with_result(vlx_error_code_t result);

  static void register_bug_report_gatherer(const boost::shared_ptr<bug_report_gatherer>& g);
  // Removes one gatherer (every registration of it).
  static void unregister_bug_report_gatherer(const boost::shared_ptr<bug_report_gatherer>& g);
  static void clean_registered_gatherer();

  boost::filesystem::path get_runtime_data_directory() const override;
  boost::filesystem::path get_sys_log_directory() const override;
  boost::filesystem::path get_sys_tmp_directory() const override;
  boost::filesystem::path get_vlx_log_directory() const override;
  const boost::filesystem::path& get_output_directory() const override;
  const boost::filesystem::path& get_output_file_path() const override;
  const boost::filesystem::path& get_work_directory() const override;
  vlx_error_code_t collect_file(const boost::filesystem::path& path) const override;
  vlx_error_code_t collect_cmd_output(const std::string& output_name, const std::string& executable,
                                      const std::vector<std::string>& arguments,
                                      int streams) const override;
  void generate_blocking() override;

  // Delivery.
  void finish_with_file(const boost::filesystem::path& archive);
  void copy_service_report_to_disk(const boost::filesystem::path& archive);
  void post_service_report(const boost::filesystem::path& archive);
  std::string get_cookie_from_target_uri() const;
  void populate_host_list_from_target_url(std::vector<std::string>& hosts) const;

  // The clock whose local time names the generation (time(nullptr) when
  // not set), and the bound of a collected command; for tests.
  static void set_clock(std::function<std::time_t()> clock);
  static void set_command_time_limit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds command_time_limit();

  static vlx_logger logger();

 private:
  void remove_temporary_directory(const boost::filesystem::path& dir);
  // The target as a log line may show it: never the query, which carries
  // the session cookie.
  std::string printable_target() const;

  boost::shared_ptr<url> target_;
  const_string_ptr_t phase_;
  bool running_ = false;
  bool success_ = false;
  vlx_error_code_t result_ = 0;
  std::thread thread_;
  bool thread_started_ = false;
  mutable std::mutex state_mutex_;
  boost::filesystem::path output_directory_;
  boost::filesystem::path output_file_path_;
  boost::filesystem::path work_directory_;

  static std::list<boost::shared_ptr<bug_report_gatherer>> bug_report_gatherers_;
  static std::mutex bug_report_gatherers_mutex_;
};

}  // namespace vlx
