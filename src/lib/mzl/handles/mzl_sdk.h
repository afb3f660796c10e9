// The device library's C interface: the opaque handle, the library-wide
// calls, the generic handle calls and the operation control calls. The
// attribute functions are declared in the generated mzl_api.h, which
// includes this header.
#pragma once

#include <stdint.h>

#include "mzl/handles/mzl_error.h"

#ifdef __cplusplus
extern "C" {
#endif

// A handle: any object the library hands out. It belongs to the caller from
// its creation until mzl_destroy.
typedef void *mzl_handle_t;

// Stores the access value and looks for a served driver: 0, or 27 when no
// control device answers (a driver of another release included).
MZL_EXPORT vlx_error_code_t mzl_init(uintptr_t access, vlx_error_t *err);
// Releases every handle kind's tables, then the library's other finalisers.
MZL_EXPORT void mzl_fini(void);
MZL_EXPORT vlx_error_code_t mzl_destroy(mzl_handle_t *handle, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_is_driver_loaded(void);
MZL_EXPORT void mzl_get_sdk_versions(uint32_t *major, uint32_t *minor, uint32_t *micro, uint32_t *build);
MZL_EXPORT void mzl_get_sdk_bridge_support(uint8_t *supported);
MZL_EXPORT void mzl_get_sdk_build_flags(uint32_t *flags);

MZL_EXPORT vlx_error_code_t mzl_open(mzl_handle_t handle, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_close(mzl_handle_t handle, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_is_handle_open(mzl_handle_t handle, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_clear_cache(mzl_handle_t handle, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_persistent_paths(mzl_handle_t handle, const char ***paths, uint16_t *count,
                                                 vlx_error_t *err);

MZL_EXPORT vlx_error_code_t mzl_op_start(mzl_handle_t handle, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_op_is_running(mzl_handle_t handle);
MZL_EXPORT uint8_t mzl_op_get_progress_percent(mzl_handle_t handle);
MZL_EXPORT vlx_error_code_t mzl_op_wait_for_result(mzl_handle_t handle, vlx_error_t *err);

#ifdef __cplusplus
}  // extern "C"
#endif
