#include "vlx_mgmt_mzl/nbm_format/nbm_format_hnd.h"

namespace vlx {

nbm_format_hnd::~nbm_format_hnd() = default;

}  // namespace vlx
