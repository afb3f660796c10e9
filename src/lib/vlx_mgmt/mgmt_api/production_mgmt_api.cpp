#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/asio/ip/host_name.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/mgmt_api/vm_bios.h"

#ifndef VLX_SOURCE_REVISION
#define VLX_SOURCE_REVISION "000000000000"
#endif

namespace vlx {
namespace {

constexpr uint64_t k_enabled_features = agent_feature::PERSISTENT_PATHS_SUPPORTED |
                                        agent_feature::PCIE_ATTRIBUTES_SUPPORTED |
                                        agent_feature::FIRMWARE_DOWNLOAD_SUPPORTED;
constexpr vlx_error_code_t k_internal_failure = vlx_make_error_code(11, 0);

vlx_logger logger() {
  static const vlx_logger l = get_logger("production_mgmt_api");
  return l;
}

// 12 hexadecimal digits, else the all-zero revision: the build setting is
// outside input to the version text, which keeps its fixed length.
std::string checked_revision(const char* text) {
  std::string r = text != nullptr ? text : "";
  if (r.size() != 12) return "000000000000";
  for (char c : r) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "000000000000";
  }
  return r;
}

}  // namespace

const std::string& get_mgmt_sw_version() {
  static const std::string version = std::string("3") + "." + "15" + "." + "0" + "." + "31";
  return version;
}

const char* get_mgmt_source_revision() {
  static const std::string revision = checked_revision(VLX_SOURCE_REVISION);
  return revision.c_str();
}

int production_mgmt_api::get_api_type() { return 0; }

vlx_error_code_t production_mgmt_api::init(void*, vlx_error_t* err) { return set_error(0, err); }

void production_mgmt_api::fini() {}

vlx_error_code_t production_mgmt_api::destroy(void**, vlx_error_t* err) {
  return set_error(0, err);
}

vlx_error_code_t production_mgmt_api::clear_cache(void*, vlx_error_t* err) {
  return set_error(0, err);
}

vlx_error_code_t production_mgmt_api::host_create(void** handle, vlx_error_t* err) {
  if (handle != nullptr) *handle = nullptr;
  return set_error(0, err);
}

uint8_t production_mgmt_api::host_has_agent_version(void*, vlx_error_t* err) {
  set_error(0, err);
  return 1;
}

const char* production_mgmt_api::host_agent_version(void*, vlx_error_t* err) {
  set_error(0, err);
  return get_mgmt_sw_version().c_str();
}

uint8_t production_mgmt_api::host_has_agent_version_long(void*, vlx_error_t* err) {
  set_error(0, err);
  return 1;
}

const char* production_mgmt_api::host_agent_version_long(void*, vlx_error_t* err) {
  if (agent_version_long_.empty()) {
    agent_version_long_ = get_mgmt_sw_version() + " " + get_mgmt_source_revision();
  }
  set_error(0, err);
  return agent_version_long_.c_str();
}

uint8_t production_mgmt_api::host_has_enabled_features(void*, vlx_error_t* err) {
  enabled_features_ = k_enabled_features;
  set_error(0, err);
  return 1;
}

uint64_t production_mgmt_api::host_enabled_features(void*, vlx_error_t* err) {
  set_error(0, err);
  return enabled_features_;
}

uint8_t production_mgmt_api::host_has_zrs_data(void*, vlx_error_t*) {
  return zrs_data_present_ ? 1 : 0;
}

uint64_t production_mgmt_api::host_zrs_data(void*, vlx_error_t*) { return zrs_data_; }

vlx_error_code_t production_mgmt_api::host_set_zrs_data(void*, uint64_t value, vlx_error_t* err) {
  zrs_data_ = value;
  zrs_data_present_ = true;
  return set_error(0, err);
}

vlx_error_code_t production_mgmt_api::host_clear_zrs_data(void*, vlx_error_t* err) {
  zrs_data_present_ = false;
  return set_error(0, err);
}

uint8_t production_mgmt_api::host_has_zrs_enabled(void*, vlx_error_t* err) {
  set_error(0, err);
  return zrs_enabled_present_ ? 1 : 0;
}

uint8_t production_mgmt_api::host_zrs_enabled(void*, vlx_error_t* err) {
  set_error(0, err);
  return zrs_enabled_;
}

vlx_error_code_t production_mgmt_api::host_set_zrs_enabled(void*, uint8_t value,
                                                           vlx_error_t* err) {
  zrs_enabled_ = value;
  zrs_enabled_present_ = true;
  return set_error(0, err);
}

vlx_error_code_t production_mgmt_api::host_clear_zrs_enabled(void*, vlx_error_t* err) {
  zrs_enabled_present_ = false;
  return set_error(0, err);
}

uint8_t production_mgmt_api::host_has_hostname(void*, vlx_error_t* err) {
  set_error(0, err);
  return 1;
}

std::string production_mgmt_api::query_host_name() { return boost::asio::ip::host_name(); }

const char* production_mgmt_api::host_hostname(void*, vlx_error_t* err) {
  set_error(0, err);
  try {
    host_name_ = query_host_name();
  } catch (const std::exception& e) {
    // An exception must not leave an API entry point.
    VLX_LOG_DEBUG(logger(), "Failed to read the host name: " << e.what());
    set_error(k_internal_failure, err);
    return nullptr;
  }
  return host_name_.c_str();
}

uint8_t production_mgmt_api::host_has_is_vm(void*, vlx_error_t* err) {
  std::string vendor;
  is_vm_ = vm_bios::is_vm(vendor) ? 1 : 0;
  set_error(0, err);
  return 1;
}

uint8_t production_mgmt_api::host_is_vm(void*, vlx_error_t* err) {
  set_error(0, err);
  return is_vm_;
}

uint8_t production_mgmt_api::host_has_os_name(void*, vlx_error_t*) { return 1; }

int production_mgmt_api::query_uname(struct utsname& info) { return ::uname(&info); }

const char* production_mgmt_api::host_os_name(void*, vlx_error_t*) {
  if (os_name_.empty()) {
    struct utsname info;
    std::memset(&info, 0, sizeof info);
    if (query_uname(info) < 0) {
      const int e = errno;
      VLX_LOG_WARN(logger(), "Failed to call uname to get os info, error = " << std::strerror(e));
      os_name_ = "Linux";
    } else {
      os_name_ = std::string(info.sysname) + " " + info.release;
    }
  }
  return os_name_.c_str();
}

uint8_t production_mgmt_api::host_has_supported_managed_obj_types(void*, vlx_error_t* err) {
  set_error(0, err);
  return 1;
}

const char* production_mgmt_api::host_supported_managed_obj_types(void*, vlx_error_t* err) {
  if (supported_types_.empty()) {
    const auto types = managed_object_type::all_types();
    for (auto type : *types) {
      supported_types_ += std::to_string(static_cast<std::int64_t>(static_cast<int>(type)));
      supported_types_ += ' ';
    }
  }
  set_error(0, err);
  return supported_types_.c_str();
}

}  // namespace vlx
