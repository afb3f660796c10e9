#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_hnd.h"

namespace vlx {

nbm_attach_hnd::~nbm_attach_hnd() = default;

}  // namespace vlx
