// The C functions that create a firmware update of a flash module from a
// firmware archive and report its plan. The update runs through
// mzl_op_start, mzl_op_get_progress_percent and mzl_op_wait_for_result and
// is freed with mzl_destroy; its settings and results are the generated
// mzl_nbm_update_* attribute functions.
#pragma once

#include "mzl/handles/mzl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// An update of `nbm` (which the update copies) from the archive at `path`
// (null: none, which plans nothing). A null `nbm` gives 1 and leaves
// *update alone; any other failure sets it to null.
MZL_EXPORT vlx_error_code_t mzl_nbm_update_create_from_nzr(void *nbm, const char *path, void **update,
                                                           vlx_error_t *err);
// The plan's outcome: 0, or the error the start would fail with.
MZL_EXPORT vlx_error_code_t mzl_nbm_update_validate(void *update, vlx_error_t *err);

#ifdef __cplusplus
}  // extern "C"
#endif
