#include "vlx_mgmt/service/service_base.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>

namespace vlx {

boost::filesystem::path service_base::static_data_dir_;
boost::filesystem::path service_base::doc_data_dir_;
boost::filesystem::path service_base::runtime_data_dir_;
boost::filesystem::path service_base::config_dir_;
boost::filesystem::path service_base::public_dir_;

boost::filesystem::path get_vlx_log_dir(const boost::filesystem::path&) { return "/var/log/vortelix"; }

boost::filesystem::path service_base::get_log_path() {
  const log4cxx::AppenderList appenders = log4cxx::Logger::getRootLogger()->getAllAppenders();
  for (const auto& a : appenders) {
    if (auto file = log4cxx::cast<log4cxx::FileAppender>(a)) {
      LOG4CXX_ENCODE_CHAR(name, file->getFile());
      return boost::filesystem::path(name).parent_path();
    }
  }
  return get_vlx_log_dir(runtime_data_dir_);
}

}  // namespace vlx
