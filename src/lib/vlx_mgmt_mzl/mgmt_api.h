// The management API: the host's agent versions, features, management-server
// data, host name, OS name and supported object types.
#pragma once

#include <stdint.h>

#include "vlx_mgmt_mzl/api.h"

namespace vlx {

class mgmt_api : public api {
 public:
  virtual vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) = 0;
  virtual vlx_error_code_t host_create(void** handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_agent_version(void* handle, vlx_error_t* err) = 0;
  virtual const char* host_agent_version(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_agent_version_long(void* handle, vlx_error_t* err) = 0;
  virtual const char* host_agent_version_long(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_enabled_features(void* handle, vlx_error_t* err) = 0;
  virtual uint64_t host_enabled_features(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_zrs_data(void* handle, vlx_error_t* err) = 0;
  virtual uint64_t host_zrs_data(void* handle, vlx_error_t* err) = 0;
  virtual vlx_error_code_t host_set_zrs_data(void* handle, uint64_t value, vlx_error_t* err) = 0;
  virtual vlx_error_code_t host_clear_zrs_data(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_zrs_enabled(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_zrs_enabled(void* handle, vlx_error_t* err) = 0;
  virtual vlx_error_code_t host_set_zrs_enabled(void* handle, uint8_t value, vlx_error_t* err) = 0;
  virtual vlx_error_code_t host_clear_zrs_enabled(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_hostname(void* handle, vlx_error_t* err) = 0;
  virtual const char* host_hostname(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_is_vm(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_is_vm(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_os_name(void* handle, vlx_error_t* err) = 0;
  virtual const char* host_os_name(void* handle, vlx_error_t* err) = 0;
  virtual uint8_t host_has_supported_managed_obj_types(void* handle, vlx_error_t* err) = 0;
  virtual const char* host_supported_managed_obj_types(void* handle, vlx_error_t* err) = 0;
};

}  // namespace vlx
