// Stand-in for the flash-module handle of a virtual storage unit.
#include "mzl/handles/standins/nbm_by_vsu.h"

namespace mzl {

vlx_error_code_t standin_nbm_create_by_vsu(mzl_handle_t, mzl_handle_t *, vlx_error_t *err) {
  return set_error(MZL_ERR_INVALID_HANDLE, err);
}

}  // namespace mzl
