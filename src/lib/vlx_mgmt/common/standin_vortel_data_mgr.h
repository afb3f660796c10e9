// Stand-in for the central data manager until it is built: only the agent's
// own uuid, which is also the uuid of the host object. Empty at load; set
// once, before any manager exists, by whoever creates the managers.
#pragma once

#include "vlx_mgmt/common/attribute_type.h"

namespace vlx {

class vortel_data_mgr {
 public:
  static const_string_ptr_t parent_agent_uuid_;

  vortel_data_mgr() = delete;
};

}  // namespace vlx
