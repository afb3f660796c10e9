// A purveyor that turns its pending state into protobuf object updates:
// per object with something to report one ObjectUpdatePb, its attribute
// updates written by the type's transform, then one removal per object
// that went.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "common/AgentPayload.pb.h"
#include "vlx_agent_payload/purveyor/mobj_purveyor.h"
#include "vlx_agent_payload/transforms/pb_transform.h"

namespace vlx {

class pb_purveyor : public mobj_purveyor {
 public:
  pb_purveyor(managed_object_type::enumeration type, boost::shared_ptr<object_manager_base> mgr,
              pb_transform_fn_t transform, bool drop_identifying_attrs);
  ~pb_purveyor() override;

  // Appends this type's object updates to the payload: changed objects in
  // ascending uuid order, then removals in uuid order. False (and nothing
  // appended) without a manager or a transform.
  bool construct_protobuf_payload(AgentPayload& payload, bool send_all);

 private:
  static vlx_logger logger();
  // A new object update of this type and uuid at the end of the payload;
  // null (after the FATAL line) when none can be appended.
  ObjectUpdatePb* add_update(AgentPayload& payload, const std::string& uuid) const;

  pb_transform_fn_t transform_;
};

using pb_purveyor_ptr = boost::shared_ptr<pb_purveyor>;

}  // namespace vlx
