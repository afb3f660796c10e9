// The in-process management API: every host field answered from the local
// machine (uname, the host name, CPUID) and from constants of the build.
// The host object needs no handle: host_create hands out null and every
// host entry point ignores the handle it is given.
//
// No lock: the management host handle calls it only under its update lock,
// and the product calls init and fini from the provider's start and stop.
// A returned text stays valid until the next call of the same entry point.
#pragma once

#include <sys/utsname.h>

#include <cstdint>
#include <string>

#include "vlx_mgmt_mzl/mgmt_api.h"

namespace vlx {

// The management software's version, "3.15.0.31"; the same string object on
// every call.
const std::string& get_mgmt_sw_version();

// The source revision the build was configured from: 12 hexadecimal digits,
// "000000000000" when none was known.
const char* get_mgmt_source_revision();

class production_mgmt_api : public mgmt_api {
 public:
  production_mgmt_api() = default;

  int get_api_type() override;
  vlx_error_code_t init(void* context, vlx_error_t* err) override;
  void fini() override;
  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override;

  vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) override;
  vlx_error_code_t host_create(void** handle, vlx_error_t* err) override;
  uint8_t host_has_agent_version(void* handle, vlx_error_t* err) override;
  const char* host_agent_version(void* handle, vlx_error_t* err) override;
  uint8_t host_has_agent_version_long(void* handle, vlx_error_t* err) override;
  const char* host_agent_version_long(void* handle, vlx_error_t* err) override;
  // Computes the feature set (28), which host_enabled_features then answers.
  uint8_t host_has_enabled_features(void* handle, vlx_error_t* err) override;
  uint64_t host_enabled_features(void* handle, vlx_error_t* err) override;
  uint8_t host_has_zrs_data(void* handle, vlx_error_t* err) override;
  uint64_t host_zrs_data(void* handle, vlx_error_t* err) override;
  vlx_error_code_t host_set_zrs_data(void* handle, uint64_t value, vlx_error_t* err) override;
  vlx_error_code_t host_clear_zrs_data(void* handle, vlx_error_t* err) override;
  uint8_t host_has_zrs_enabled(void* handle, vlx_error_t* err) override;
  uint8_t host_zrs_enabled(void* handle, vlx_error_t* err) override;
  vlx_error_code_t host_set_zrs_enabled(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t host_clear_zrs_enabled(void* handle, vlx_error_t* err) override;
  uint8_t host_has_hostname(void* handle, vlx_error_t* err) override;
  // Asks the system on every call. A failed query answers null with error
  // 11 ("Internal failure."); the text stored before stays.
  const char* host_hostname(void* handle, vlx_error_t* err) override;
  // Runs the hypervisor check, whose answer host_is_vm then gives.
  uint8_t host_has_is_vm(void* handle, vlx_error_t* err) override;
  uint8_t host_is_vm(void* handle, vlx_error_t* err) override;
  uint8_t host_has_os_name(void* handle, vlx_error_t* err) override;
  // System name, a blank and release, built once; "Linux" when uname fails.
  const char* host_os_name(void* handle, vlx_error_t* err) override;
  uint8_t host_has_supported_managed_obj_types(void* handle, vlx_error_t* err) override;
  // Every managed-object type value ascending, each followed by one blank.
  const char* host_supported_managed_obj_types(void* handle, vlx_error_t* err) override;

 protected:
  // The system's host name; throws a system error when it cannot be had.
  virtual std::string query_host_name();
  // uname; a negative answer with errno set is a failure.
  virtual int query_uname(struct utsname& info);

 private:
  std::string agent_version_long_;
  uint64_t enabled_features_ = 0;
  uint64_t zrs_data_ = 0;
  bool zrs_data_present_ = false;
  uint8_t zrs_enabled_ = 0;
  bool zrs_enabled_present_ = false;
  std::string host_name_;
  uint8_t is_vm_ = 0;
  std::string os_name_;
  std::string supported_types_;
};

}  // namespace vlx
