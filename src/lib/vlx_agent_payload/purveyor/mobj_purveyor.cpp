#include "vlx_agent_payload/purveyor/mobj_purveyor.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

namespace {

attribute_bitset_ptr all_set() {
  auto bits = boost::make_shared<attribute_bitset>();
  bits->set_all_attributes();
  return bits;
}

attribute_bitset_ptr empty_set() { return boost::make_shared<attribute_bitset>(); }

// The entry of the uuid, made empty when there is none.
const attribute_bitset_ptr& entry(uuid_bitset_map_t& map, const std::string& uuid) {
  attribute_bitset_ptr& bits = map[uuid];
  if (!bits) bits = empty_set();
  return bits;
}

}  // namespace

vlx_logger mobj_purveyor::logger() {
  static const vlx_logger l = get_logger("mobj_purveyor");
  return l;
}

mobj_purveyor::mobj_purveyor(managed_object_type::enumeration type,
                             boost::shared_ptr<object_manager_base> mgr,
                             bool drop_identifying_attrs)
    : mobj_type_(type), mgr_(std::move(mgr)), drop_identifying_attrs_(drop_identifying_attrs) {}

mobj_purveyor::~mobj_purveyor() {
  if (availability_connection_.connected()) availability_connection_.disconnect();
  if (changes_connection_.connected()) changes_connection_.disconnect();
}

void mobj_purveyor::add_identifying_attribute(const attribute_type* attr) {
  identifying_attrs_.insert(attr);
}

void mobj_purveyor::init() {
  critical_attrs_ = attribute_table::get_critical_attributes();
  if (!mgr_) return;
  availability_connection_ = mgr_->register_mobj_availability(
      [this](boost::shared_ptr<hnd_identity> handle, bool available) {
        object_availablity_changed(std::move(handle), available);
      });
  changes_connection_ = mgr_->register_mobj_changes(
      [this](managed_object_type::enumeration type, const std::string& uuid,
             const attribute_bitset& changed, const attribute_bitset& removed) {
        object_data_changed(type, uuid, changed, removed);
      });
  uuid_set_t uuids;
  mgr_->get_mobj_uuids(uuids);
  set_uuids(uuids);
}

void mobj_purveyor::update_bitsets(const attribute_bitset_ptr& changed_acc,
                                   const attribute_bitset& changed,
                                   const attribute_bitset_ptr& removed_acc,
                                   const attribute_bitset& removed) {
  changed_acc->bitwise_minus(removed);
  removed_acc->bitwise_minus(changed);
  changed_acc->bitwise_or(changed);
  removed_acc->bitwise_or(removed);
}

void mobj_purveyor::object_availablity_changed(boost::shared_ptr<hnd_identity> handle,
                                               bool available) {
  if (!handle) {
    VLX_LOG_ERROR(logger(), "object_availablity_changed called with null managed object");
    return;
  }
  const const_string_ptr_t& uuid = handle->get_uuid();
  object_availablity_changed(handle->get_mobj_type(), uuid ? *uuid : std::string(), available);
}

void mobj_purveyor::object_availablity_changed(managed_object_type::enumeration type,
                                               const std::string& uuid, bool available) {
  std::lock_guard<std::recursive_mutex> lock(tracking_mutex_);
  if (type != mobj_type_) return;
  VLX_LOG_DEBUG(logger(), "object availability changed: type = "
                              << managed_object_type::to_string(type) << ", uuid = " << uuid
                              << ", avail = " << (available ? "true" : "false"));
  if (available) {
    changed_attrs_[uuid] = all_set();
    removed_attrs_[uuid] = empty_set();
    newly_unavailable_.erase(uuid);
    newly_available_.insert(uuid);
  } else {
    changed_attrs_.erase(uuid);
    removed_attrs_.erase(uuid);
    newly_unavailable_.insert(uuid);
    newly_available_.erase(uuid);
  }
}

void mobj_purveyor::check_mobj_tracking(managed_object_type::enumeration type,
                                        const std::string& uuid) {
  std::lock_guard<std::recursive_mutex> lock(tracking_mutex_);
  // An object whose removal arrived since the last preparation stays gone:
  // a payload being built may still meet it in the pending layer.
  if (newly_unavailable_.count(uuid) != 0) return;
  if (changed_attrs_.count(uuid) == 0 || removed_attrs_.count(uuid) == 0)
    object_availablity_changed(type, uuid, true);
}

void mobj_purveyor::object_data_changed(managed_object_type::enumeration type,
                                        const std::string& uuid, const attribute_bitset& changed,
                                        const attribute_bitset& removed) {
  std::lock_guard<std::recursive_mutex> lock(tracking_mutex_);
  if (type != mobj_type_) return;
  // Two lookups for a tracked object; the tracking check only for one that
  // is not (a notice must stay cheap however many objects are tracked).
  auto c = changed_attrs_.find(uuid);
  auto r = removed_attrs_.find(uuid);
  if (c == changed_attrs_.end() || r == removed_attrs_.end()) {
    check_mobj_tracking(mobj_type_, uuid);
    c = changed_attrs_.find(uuid);
    r = removed_attrs_.find(uuid);
    if (c == changed_attrs_.end() || r == removed_attrs_.end()) return;  // gone meanwhile
  }
  update_bitsets(c->second, changed, r->second, removed);
}

void mobj_purveyor::set_uuids(const uuid_set_t& uuids) {
  std::scoped_lock lock(tracking_mutex_, payload_mutex_);
  for (const std::string& uuid : uuids) {
    changed_attrs_[uuid] = empty_set();
    pending_changed_attrs_[uuid] = empty_set();
    removed_attrs_[uuid] = empty_set();
    pending_unavailable_attrs_[uuid] = empty_set();
  }
}

bool mobj_purveyor::critical_data_changed() const {
  std::lock_guard<std::recursive_mutex> lock(tracking_mutex_);
  bool answer = !newly_unavailable_.empty();
  if (!answer) {
    for (const auto& [uuid, changed] : changed_attrs_) {
      const auto removed = removed_attrs_.find(uuid);
      if (removed == removed_attrs_.end() || !changed || !removed->second) {
        VLX_LOG_ERROR(logger(),
                      "Checking for critical data, attribute map did not have uuid key: " << uuid);
        continue;
      }
      if (!critical_attrs_) break;
      if (changed->has_intersection(*critical_attrs_) ||
          removed->second->has_intersection(*critical_attrs_)) {
        answer = true;
        break;
      }
    }
  }
  if (answer) VLX_LOG_DEBUG(logger(), "Detected critical data changed!");
  return answer;
}

void mobj_purveyor::prepare_for_payload_population() {
  std::scoped_lock lock(tracking_mutex_, payload_mutex_);
  for (const std::string& uuid : newly_unavailable_) {
    pending_changed_attrs_.erase(uuid);
    pending_unavailable_attrs_.erase(uuid);
    pending_unavailable_objects_.insert(uuid);
  }
  newly_unavailable_.clear();
  for (const std::string& uuid : newly_available_) {
    pending_unavailable_objects_.erase(uuid);
    pending_changed_attrs_[uuid] = all_set();
    pending_unavailable_attrs_[uuid] = empty_set();
  }
  newly_available_.clear();
  for (const auto& [uuid, changed] : changed_attrs_) {
    const attribute_bitset_ptr& removed = entry(removed_attrs_, uuid);
    update_bitsets(entry(pending_changed_attrs_, uuid), *changed,
                   entry(pending_unavailable_attrs_, uuid), *removed);
  }
  for (auto& [uuid, bits] : changed_attrs_) bits->clear();
  for (auto& [uuid, bits] : removed_attrs_) bits->clear();
}

uuid_bitset_map_t mobj_purveyor::get_changed_object_attributes_for_payload() const {
  std::lock_guard<std::recursive_mutex> lock(payload_mutex_);
  return pending_changed_attrs_;
}

uuid_bitset_map_t mobj_purveyor::get_unavailable_object_attributes_for_payload() const {
  std::lock_guard<std::recursive_mutex> lock(payload_mutex_);
  return pending_unavailable_attrs_;
}

uuid_set_t mobj_purveyor::get_unavailable_objects_for_payload() const {
  std::lock_guard<std::recursive_mutex> lock(payload_mutex_);
  return pending_unavailable_objects_;
}

void mobj_purveyor::mark_send_all_data() {
  std::lock_guard<std::recursive_mutex> lock(payload_mutex_);
  for (auto& [uuid, changed] : pending_changed_attrs_) {
    check_mobj_tracking(mobj_type_, uuid);
    changed->set_all_attributes();
    entry(pending_unavailable_attrs_, uuid)->clear();
  }
}

void mobj_purveyor::payload_sent_successfully() {
  std::lock_guard<std::recursive_mutex> lock(payload_mutex_);
  pending_unavailable_objects_.clear();
  for (auto& [uuid, bits] : pending_changed_attrs_) bits->clear();
  for (auto& [uuid, bits] : pending_unavailable_attrs_) bits->clear();
}

void mobj_purveyor::shutdown() {
  std::lock_guard<std::recursive_mutex> lock(tracking_mutex_);
  shut_down_ = true;
}

}  // namespace vlx
