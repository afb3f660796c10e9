#include "vlx_mgmt/common/standin_vortel_data_mgr.h"

namespace vlx {

const_string_ptr_t vortel_data_mgr::parent_agent_uuid_;

}  // namespace vlx
