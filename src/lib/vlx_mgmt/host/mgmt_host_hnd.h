// The management product's host handle: the generic host handle with the
// management product's answers for the enabled commands and products, the
// simulated flag, the full-agent-refresh request and software staging.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_hnd_gen.h"

namespace vlx {

class mgmt_host_hnd : public host_hnd_gen {
 public:
  // requests: the data manager's request object, which full_agent_refresh
  // sets; may be empty. The host starts ONLINE and server-authorized.
  mgmt_host_hnd(boost::shared_ptr<mgmt_api> api, const_string_ptr_t uuid, void* backing,
                ini_parser_ptr update_interval_settings,
                boost::shared_ptr<vortel_data_mgr_requests> requests);
  ~mgmt_host_hnd() override;

  // Sets the data manager's full-refresh request, whatever the value; error
  // 11 without a request object.
  vlx_error_code_t set_full_agent_refresh(std::uint8_t value, vlx_error_t* err) override;

  std::uint64_t get_enabled_commands() const override;
  bool has_enabled_commands() const override;
  std::uint64_t get_enabled_products() const override;
  bool has_enabled_products() const override;
  bool get_is_simulated() const override;
  bool has_is_simulated() const override;

  // Written by the host manager right after construction; read by the first
  // refresh, which copies them into the record once.
  void set_enabled_commands(std::uint64_t commands);
  void set_enabled_products(std::uint64_t products);

  // Software staging is not offered here: error 18, nothing stored.
  virtual vlx_error_code_t set_pending_hlv_software(const_string_ptr_t package, vlx_error_t* err);
  virtual vlx_error_code_t set_pending_mgmt_software(const_string_ptr_t package,
                                                     vlx_error_t* err);
  virtual vlx_error_code_t set_pending_mzl_software(const_string_ptr_t package, vlx_error_t* err);

 private:
  bool enabled_commands_present_ = false;
  std::uint64_t enabled_commands_ = 0;
  std::uint64_t enabled_products_ = 0;
  boost::shared_ptr<vortel_data_mgr_requests> requests_;
};

using mgmt_host_hnd_ptr = boost::shared_ptr<mgmt_host_hnd>;

}  // namespace vlx
