// The source of the address that payload envelopes report for this host.
// Nothing in this system knows one: the address is always the empty text.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class ip_address_decider {
 public:
  explicit ip_address_decider(boost::shared_ptr<vortel_data_mgr> data_mgr);
  virtual ~ip_address_decider();

  std::string get_ip_addr() const;

 private:
  static vlx_logger logger();

  boost::shared_ptr<vortel_data_mgr> data_mgr_;
  std::string ip_addr_;
};

}  // namespace vlx
