// Stand-in until the virtual-controller data module is built: replaced by
// its save of a module's device data before a merge, the write of that data
// to the card's NOR area and the request that asks the driver for the new
// layout. This build has none of them, so each fails the way a failed save,
// write or request does, and the firmware update never changes a layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mzl/handles/mzl_error.h"

struct csr_t;

namespace mzl {
class nbm_handle;
namespace vc_data {

// The device data of `nbm` and its partner into `image` (131072 bytes).
// Here always 95.
MZL_INTERNAL vlx_error_code_t save_before_merge(nbm_handle *nbm, nbm_handle *partner, uint8_t *image,
                                                vlx_error_t *err);
// The saved data into the NOR area. Here always 95.
MZL_INTERNAL vlx_error_code_t area_write(csr_t *csr, const uint8_t *image, size_t size, uint32_t offset,
                                         vlx_error_t *err);
// The driver's change to two controllers (`split`) or one. Here always 95.
MZL_INTERNAL vlx_error_code_t request_change(nbm_handle *nbm, bool split, int attempts, vlx_error_t *err);

}  // namespace vc_data
}  // namespace mzl
