// Stand-in for the virtual-controller layout change of the firmware update.
#include "mzl/handles/standins/vc_change.h"

namespace mzl::vc_data {

vlx_error_code_t save_before_merge(nbm_handle *, nbm_handle *, uint8_t *, vlx_error_t *err) {
  return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
}

vlx_error_code_t area_write(csr_t *, const uint8_t *, size_t, uint32_t, vlx_error_t *err) {
  return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
}

vlx_error_code_t request_change(nbm_handle *, bool, int, vlx_error_t *err) {
  return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
}

}  // namespace mzl::vc_data
