#include "vlx_mgmt/host/mgmt_host_hnd.h"

namespace vlx {
namespace {
constexpr vlx_error_code_t k_internal_failure = vlx_make_error_code(11, 0);
constexpr vlx_error_code_t k_not_implemented = vlx_make_error_code(18, 0);
}  // namespace

mgmt_host_hnd::mgmt_host_hnd(boost::shared_ptr<mgmt_api> api, const_string_ptr_t uuid,
                             void* backing, ini_parser_ptr update_interval_settings,
                             boost::shared_ptr<vortel_data_mgr_requests> requests)
    : host_hnd_gen(std::move(api), std::move(uuid), backing, std::move(update_interval_settings)),
      requests_(std::move(requests)) {
  set_online_status(host_online_status::ONLINE, nullptr);
  set_server_authorized(1, nullptr);
}

mgmt_host_hnd::~mgmt_host_hnd() = default;

vlx_error_code_t mgmt_host_hnd::set_full_agent_refresh(std::uint8_t, vlx_error_t* err) {
  if (!requests_) return set_error(k_internal_failure, err);
  requests_->full_agent_refresh = true;
  return set_error(0, err);
}

std::uint64_t mgmt_host_hnd::get_enabled_commands() const {
  std::lock_guard<std::mutex> lock(values_mutex_);
  return enabled_commands_;
}

bool mgmt_host_hnd::has_enabled_commands() const {
  std::lock_guard<std::mutex> lock(values_mutex_);
  return enabled_commands_present_;
}

std::uint64_t mgmt_host_hnd::get_enabled_products() const {
  std::lock_guard<std::mutex> lock(values_mutex_);
  return enabled_products_;
}

bool mgmt_host_hnd::has_enabled_products() const { return true; }

bool mgmt_host_hnd::get_is_simulated() const { return false; }

bool mgmt_host_hnd::has_is_simulated() const { return true; }

void mgmt_host_hnd::set_enabled_commands(std::uint64_t commands) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  enabled_commands_ = commands;
  enabled_commands_present_ = true;
}

void mgmt_host_hnd::set_enabled_products(std::uint64_t products) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  enabled_products_ = products;
}

vlx_error_code_t mgmt_host_hnd::set_pending_hlv_software(const_string_ptr_t, vlx_error_t* err) {
  return set_error(k_not_implemented, err);
}

vlx_error_code_t mgmt_host_hnd::set_pending_mgmt_software(const_string_ptr_t, vlx_error_t* err) {
  return set_error(k_not_implemented, err);
}

vlx_error_code_t mgmt_host_hnd::set_pending_mzl_software(const_string_ptr_t, vlx_error_t* err) {
  return set_error(k_not_implemented, err);
}

}  // namespace vlx
