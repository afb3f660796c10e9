// The device-library calls of the status tool other than attribute reads,
// as one record: the tool makes every such call through it, so that its
// tests can hand out test handles and script failures the library itself
// never gives. Attribute values are always read through the library's own
// members.
#pragma once

#include "mzl/handles/csr_handles.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_vsu.h"

namespace vlx_status {

struct status_library {
  uint8_t (*nbm_iterate)(void **cursor, uint8_t free_previous, vlx_error_t *err);
  vlx_error_code_t (*nbm_create_by_name)(const char *device_name, void **nbm, vlx_error_t *err);
  vlx_error_code_t (*open)(mzl_handle_t handle, vlx_error_t *err);
  vlx_error_code_t (*close)(mzl_handle_t handle, vlx_error_t *err);
  vlx_error_code_t (*adapter_create)(void *nbm, void **adapter, vlx_error_t *err);
  uint8_t (*vsu_iterate)(void *nbm, void **cursor, uint8_t free_previous, vlx_error_t *err);
  vlx_error_code_t (*host_create)(mzl_handle_t *host, vlx_error_t *err);
  vlx_error_code_t (*create_cluster_handle)(mzl_handle_t *cluster, vlx_error_t *err);
  vlx_error_code_t (*destroy)(mzl_handle_t *handle, vlx_error_t *err);
};

// The device library's own functions.
extern const status_library default_status_library;

}  // namespace vlx_status
