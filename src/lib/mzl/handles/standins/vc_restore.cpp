// Stand-in for the virtual-controller restore after a format.
#include "mzl/handles/standins/vc_restore.h"

namespace mzl::vc_data {

vlx_error_code_t restore_after_format(nbm_handle *, csr_t *, bool, uint16_t, vlx_error_t *err) {
  return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
}

}  // namespace mzl::vc_data
