// The flash-module C functions: creation by number, by path or by copy,
// iteration over the modules the driver serves, the connection's descriptor
// and comparison.
#pragma once

#include <stdint.h>

#include "mzl/handles/mzl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The module behind control device `index`; 2 when none answers, 3 when the
// caller may not open it; *nbm null on failure.
MZL_EXPORT vlx_error_code_t mzl_nbm_create_by_index(uint32_t index, void **nbm, vlx_error_t *err);
// The module behind the node at `device_name`: 36 for no path, 99 when the
// node is a control device of another object type, else as by number.
MZL_EXPORT vlx_error_code_t mzl_nbm_create_by_name(const char *device_name, void **nbm, vlx_error_t *err);
// A new handle for the same module (by path when the source was made by
// path, else by number); 1 when `nbm` is not a flash-module handle.
MZL_EXPORT vlx_error_code_t mzl_nbm_create_by_copy(void *nbm, void **copy, vlx_error_t *err);
// *cursor null starts the walk; each true leaves the next module's handle
// in *cursor (the previous one destroyed when free_previous is set); false
// leaves it null.
MZL_EXPORT uint8_t mzl_nbm_iterate(void **cursor, uint8_t free_previous, vlx_error_t *err);
// The open connection's descriptor; 1 and nothing written when the handle
// is not open.
MZL_EXPORT vlx_error_code_t mzl_nbm_get_raw_handle(void *handle, int *descriptor, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_set_gather_os_storage_fields(uint8_t enabled, vlx_error_t *err);
// Orders two modules by serial number; one whose serial number cannot be
// read compares as the empty text.
MZL_EXPORT int mzl_compare_nbm(void *a, void *b);

// The driver's device lock of the module at `device_name` (see
// nbm_ioctl_lock_handle.h). A lock for a path that is no control device
// answers 2 to every operation.
MZL_EXPORT vlx_error_code_t mzl_nbm_ioctl_lock_create_by_name(const char *device_name, void **lock, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_ioctl_lock_query(void *lock, uint8_t *locked, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_ioctl_lock_acquire(void *lock, uint8_t *acquired, vlx_error_t *err);
// Frees the lock whoever holds it: for a lock left by a process that ended.
MZL_EXPORT vlx_error_code_t mzl_nbm_ioctl_lock_clear_lock(void *lock, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_ioctl_lock_release(void *lock, vlx_error_t *err);

#ifdef __cplusplus
}  // extern "C"
#endif
