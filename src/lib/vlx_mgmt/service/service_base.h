// The frame of a service process of the management software: its
// process-wide settings directories and the log directory in use.
#pragma once

#include <boost/filesystem/path.hpp>

namespace vlx {

class service_base {
 public:
  // Set at most once by a service's start-up; empty inside the provider.
  static boost::filesystem::path static_data_dir_;
  static boost::filesystem::path doc_data_dir_;
  static boost::filesystem::path runtime_data_dir_;
  static boost::filesystem::path config_dir_;
  static boost::filesystem::path public_dir_;

  // The directory of the root logger's first file appender, else the
  // default log directory "/var/log/vortelix".
  static boost::filesystem::path get_log_path();
};

// The default log directory; the argument does not change it.
boost::filesystem::path get_vlx_log_dir(const boost::filesystem::path& runtime_data_dir);

}  // namespace vlx
