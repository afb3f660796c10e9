#include "vlx_agent_payload/purveyor/pb_purveyor.h"

#include <utility>

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

vlx_logger pb_purveyor::logger() {
  static const vlx_logger l = get_logger("pb_purveyor");
  return l;
}

pb_purveyor::pb_purveyor(managed_object_type::enumeration type,
                         boost::shared_ptr<object_manager_base> mgr, pb_transform_fn_t transform,
                         bool drop_identifying_attrs)
    : mobj_purveyor(type, std::move(mgr), drop_identifying_attrs), transform_(transform) {}

pb_purveyor::~pb_purveyor() = default;

ObjectUpdatePb* pb_purveyor::add_update(AgentPayload& payload, const std::string& uuid) const {
  ObjectUpdatePb* update = payload.add_mobj_update();
  if (!update) {
    VLX_LOG_FATAL(logger(), "Failed to add mobj update to payload -- cannot create payload");
    return nullptr;
  }
  update->set_type(static_cast<MobjTypePb>(mobj_type_));
  update->set_uuid(uuid);
  return update;
}

bool pb_purveyor::construct_protobuf_payload(AgentPayload& payload, bool send_all) {
  if (!mgr_ || !transform_) {
    VLX_LOG_FATAL(logger(), "No object manager or pb conversion (type = "
                                << managed_object_type::to_string(mobj_type_)
                                << " -- cannot create payload.  File a bug if you see this "
                                   "message.");
    return false;
  }
  if (send_all) mark_send_all_data();
  const uuid_bitset_map_t changed = get_changed_object_attributes_for_payload();
  const uuid_bitset_map_t unavailable = get_unavailable_object_attributes_for_payload();
  const attribute_type* uuid_attr = attribute_table::get_uuid_attribute(mobj_type_);
  const attribute_bitset none;
  for (const auto& [uuid, changed_bits] : changed) {
    mobj_bucket_ptr record = mgr_->get_generic_cached_private_data(uuid);
    if (!record) {
      VLX_LOG_ERROR(logger(), "constructing outbound data for object "
                                  << uuid << " (type " << static_cast<unsigned>(mobj_type_)
                                  << ") but could not get object reference from object manager");
      continue;
    }
    check_mobj_tracking(mobj_type_, uuid);
    const auto found = unavailable.find(uuid);
    const attribute_bitset& unavailable_bits =
        found != unavailable.end() && found->second ? *found->second : none;
    if (!changed_bits->any() && !unavailable_bits.any()) continue;
    ObjectUpdatePb* update = add_update(payload, uuid);
    if (!update) return false;
    update->set_full_update(uuid_attr != nullptr && changed_bits->has_attribute(uuid_attr));
    if (drop_identifying_attrs_)
      for (const attribute_type* attr : identifying_attrs_) changed_bits->unset_attribute(attr);
    transform_(record, [update] { return update->add_attr_update(); }, *changed_bits,
               unavailable_bits);
  }
  for (const std::string& uuid : get_unavailable_objects_for_payload()) {
    ObjectUpdatePb* update = add_update(payload, uuid);
    if (!update) return false;
    update->set_full_update(false);
    update->set_update_type(UT_REMOVE);
  }
  return true;
}

}  // namespace vlx
