// The generic field accessors of the OS-storage library: a typed getter and
// setter per value type and the presence test, each given a field id and
// the checks of the field's row. The generated getters and presence tests
// are these applied to their rows; no exception leaves them.
#pragma once

#include <stdint.h>

#include "vlx_mgmt_mzl/os_storage/field_table.h"

namespace mzl_os {

// The type's default when a check fails, the group does not load or the
// loaded group lacks the field (then the record stays as the checks left it).
uint8_t mzl_sdk_get_uint8(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                          mzl_os_field_check fc);
uint16_t mzl_sdk_get_uint16(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                            mzl_os_field_check fc);
uint32_t mzl_sdk_get_uint32(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                            mzl_os_field_check fc);
uint64_t mzl_sdk_get_uint64(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                            mzl_os_field_check fc);
int64_t mzl_sdk_get_int64(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                          mzl_os_field_check fc);
float mzl_sdk_get_float(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                        mzl_os_field_check fc);
// Never null: a text that cannot be read is the empty text (not to be freed).
const char* mzl_sdk_get_string(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                               mzl_os_field_check fc);

// Every OS-storage handle refuses them (error 5); failed checks are error 17.
vlx_error_code_t mzl_sdk_set_uint8(void* handle, uint32_t id, uint8_t value, vlx_error* err,
                                   mzl_os_handle_check hc, mzl_os_field_check fc);
vlx_error_code_t mzl_sdk_set_uint16(void* handle, uint32_t id, uint16_t value, vlx_error* err,
                                    mzl_os_handle_check hc, mzl_os_field_check fc);
vlx_error_code_t mzl_sdk_set_uint32(void* handle, uint32_t id, uint32_t value, vlx_error* err,
                                    mzl_os_handle_check hc, mzl_os_field_check fc);
vlx_error_code_t mzl_sdk_set_uint64(void* handle, uint32_t id, uint64_t value, vlx_error* err,
                                    mzl_os_handle_check hc, mzl_os_field_check fc);
vlx_error_code_t mzl_sdk_set_int64(void* handle, uint32_t id, int64_t value, vlx_error* err,
                                   mzl_os_handle_check hc, mzl_os_field_check fc);
vlx_error_code_t mzl_sdk_set_float(void* handle, uint32_t id, float value, vlx_error* err,
                                   mzl_os_handle_check hc, mzl_os_field_check fc);
vlx_error_code_t mzl_sdk_set_string(void* handle, uint32_t id, const char* value, vlx_error* err,
                                    mzl_os_handle_check hc, mzl_os_field_check fc);

// 1 when the field's group loads and the value is stored; otherwise 0 with
// the failure (or error 17 naming the field) in the record. A true answer
// leaves the record as it was.
uint8_t mzl_os_sdk_has(void* handle, uint32_t id, vlx_error* err, mzl_os_field_check fc);

}  // namespace mzl_os
