#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_hnd.h"

namespace vlx {

nbm_detach_hnd::~nbm_detach_hnd() = default;

}  // namespace vlx
