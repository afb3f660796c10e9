#include "vlx_agent_payload/purveyor/ip_address_decider.h"

#include <utility>

namespace vlx {

vlx_logger ip_address_decider::logger() {
  static const vlx_logger l = get_logger("ip_address_decider");
  return l;
}

ip_address_decider::ip_address_decider(boost::shared_ptr<vortel_data_mgr> data_mgr)
    : data_mgr_(std::move(data_mgr)) {
  logger();
}

ip_address_decider::~ip_address_decider() = default;

std::string ip_address_decider::get_ip_addr() const { return ip_addr_; }

}  // namespace vlx
