// The management gatherer of the service log: runs the outside bug-report
// tool, moves the archive it names into the service log, and collects the
// provider's log directory, the runtime data folder and the management
// server's URL file. Key material is never collected.
#pragma once

#include <istream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vlx_mgmt/bug_report/bug_report_svc.h"

namespace vlx {

class mgmt_bug_report_gatherer : public bug_report_gatherer {
 public:
  static const std::string TOOL_NAME;        // "vlx-bugreport"
  static const std::string GATHERER_NAME;    // "management"
  static const std::string DEFAULT_URL_FILE;  // "/var/run/vlx-korv.url"

  explicit mgmt_bug_report_gatherer(boost::filesystem::path url_file = DEFAULT_URL_FILE);

  const std::string& name() const override;
  // Always 0: what fails is logged, and the rest is still collected.
  vlx_error_code_t gather_bug_report(const boost::shared_ptr<bug_report_service>& svc) const override;
  virtual void run_vlx_bug_report(const boost::shared_ptr<bug_report_service>& svc) const;
  // The archive named by the first output line that matches the tool's
  // archive-name pattern; empty when none does.
  boost::filesystem::path parse_path_from_bug_report_output(std::istream& in) const;

  static vlx_logger logger();

 private:
  boost::filesystem::path url_file_;
};

}  // namespace vlx
