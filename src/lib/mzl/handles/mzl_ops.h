// The C functions that create the format, attach and detach operations of a
// flash module. The operations run through mzl_op_start,
// mzl_op_get_progress_percent and mzl_op_wait_for_result and are freed with
// mzl_destroy; their parameters are set through the generated attribute
// functions (mzl_nbm_format_set_size_bytes and the like).
#pragma once

#include "mzl/handles/mzl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// A format of `nbm` (which the format copies; the caller may free it).
MZL_EXPORT vlx_error_code_t mzl_nbm_format_create(void *nbm, void **format, vlx_error_t *err);
// Checks the parameters in force (state, sizes, sector size, features)
// without sending the format.
MZL_EXPORT vlx_error_code_t mzl_nbm_format_validate(void *format, vlx_error_t *err);
// Attach and detach borrow `nbm`: the caller keeps it alive until the
// operation handle is destroyed.
MZL_EXPORT vlx_error_code_t mzl_nbm_attach_create(void *nbm, void **attach, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_detach_create(void *nbm, void **detach, vlx_error_t *err);
// A sure-erase of `nbm` (which it copies). Its report is not built: both
// report calls answer 18 on a sure-erase handle.
MZL_EXPORT vlx_error_code_t mzl_nbm_sure_erase_create(void *nbm, void **sure_erase, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_sure_erase_read_report(void *sure_erase, void **report, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_sure_erase_free_report(void *sure_erase, void **report, vlx_error_t *err);

#ifdef __cplusplus
}  // extern "C"
#endif
