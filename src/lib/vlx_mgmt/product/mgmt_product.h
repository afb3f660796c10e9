// The management product: the host machine itself as a managed object. It
// brings the compound host manager (HOST) with the management host manager
// as its sub-manager, the service-log operation manager (BUG_REPORT), the
// starters of the two commands whose target is the host (service log, host
// field update), and, once its API initialises, the management error
// texts, record factory, operation types, refresh intervals and schema.
//
// Threads: every operation runs on the thread that builds or finalises the
// data manager; nothing here takes a lock.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/sdk_product.h"

namespace vlx {

class bug_report_gatherer;
class mgmt_api;

class mgmt_product : public sdk_product {
 public:
  // Over a new in-process management API.
  mgmt_product();
  explicit mgmt_product(boost::shared_ptr<mgmt_api> api);
  ~mgmt_product() override;

  sdk_product_type::enumeration get_product_type() const override;
  // None: a new empty vector on every call.
  boost::shared_ptr<std::vector<sdk_product_type::enumeration>> get_product_dependencies()
      const override;
  void register_managers(vortel_data_mgr& data_mgr) const override;
  void register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                boost::shared_ptr<command_mgr> cmd_mgr) const override;
  // True when the API's init returns 0, or 27 (no driver) in domain 0;
  // the management service-log gatherer is then registered (once).
  bool initialize(vortel_data_mgr& data_mgr) override;
  // Removes the gatherer again and ends the API.
  void finalize() override;
  boost::shared_ptr<api> get_api() override;
  // The loopback addresses that are missing from the set.
  void populate_ip_blacklist(std::set<std::string>& blacklist) override;

 private:
  boost::shared_ptr<mgmt_api> api_;
  vlx_logger logger_;
  boost::shared_ptr<bug_report_gatherer> gatherer_;
};

}  // namespace vlx
