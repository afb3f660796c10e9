// The host agent an object belongs to: a mixin of the object handles whose
// records carry parent_agent_uuid. The uuid is the data manager's
// process-wide one, read afresh on every call, so a uuid that the host
// manager sets later is seen from then on.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class parent_agent {
 public:
  virtual ~parent_agent() = default;

  virtual bool has_parent_agent_uuid() const {
    return static_cast<bool>(vortel_data_mgr::parent_agent_uuid_);
  }
  virtual boost::shared_ptr<const std::string> get_parent_agent_uuid() const {
    return vortel_data_mgr::parent_agent_uuid_;
  }
};

}  // namespace vlx
