// Stand-in until the virtual-controller data module is built: replaced by
// its restore of the state a firmware update saved in NOR flash (media event
// log, erase counts, usage history) after a low-level format. This build
// cannot read that area, so every attempt fails the way a failed read does.
#pragma once

#include <cstdint>

#include "mzl/handles/mzl_error.h"

struct csr_t;

namespace mzl {
class nbm_handle;
namespace vc_data {

// One attempt for `nbm` through the register context `csr` (held by the
// caller, as is the process's NOR-read semaphore); `split` when more than one
// virtual controller is active. Here always 95.
MZL_INTERNAL vlx_error_code_t restore_after_format(nbm_handle *nbm, csr_t *csr, bool split, uint16_t vc_number,
                                                   vlx_error_t *err);

}  // namespace vc_data
}  // namespace mzl
