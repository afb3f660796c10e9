// Stand-in until the flash-module handle and the virtual-storage-unit handle
// are built: replaced by mzl_nbm_create_by_vsu, the flash-module handle of a
// unit. This build has no unit handle, so every handle given is refused.
#pragma once

#include "mzl/handles/mzl_sdk.h"

namespace mzl {

// The flash-module handle of the unit `vsu`, owned by the caller; here
// always error 1 with `nbm` left as it was.
MZL_INTERNAL vlx_error_code_t standin_nbm_create_by_vsu(mzl_handle_t vsu, mzl_handle_t *nbm, vlx_error_t *err);

}  // namespace mzl
