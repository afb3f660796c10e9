// The error codes the OS-storage library reports (domain 0). The texts of
// the base codes are the provider's base table's; 30000 and 30001 are the
// library's own (mzl_os_get_error_message).
#pragma once

#include <stdint.h>

namespace mzl_os {

enum error_code : uint32_t {
  ERR_SUCCESS = 0,
  ERR_INVALID_HANDLE = 1,
  ERR_DEVICE_NOT_FOUND = 2,
  ERR_PERMISSION_DENIED = 3,
  ERR_INVALID_ATTRIBUTE = 4,
  ERR_NOT_SETTABLE = 5,
  ERR_OUT_OF_MEMORY = 6,
  ERR_INTERNAL = 11,
  ERR_MISSING_FIELD = 12,
  ERR_NOT_SUPPORTED_ON_OS = 15,
  ERR_NOT_AVAILABLE = 17,
  ERR_NOT_IMPLEMENTED = 18,
  ERR_INTERFACE_NOT_SUPPORTED = 20,
  ERR_CANCELED = 23,
  ERR_OPERATION_NOT_SUPPORTED = 25,
  ERR_BUSY = 32,
  ERR_IO = 35,
  ERR_INVALID_INPUT = 36,
  ERR_OS_NONE = 30000,
  ERR_OS_CACHE_NOT_READY = 30001,
};

}  // namespace mzl_os
