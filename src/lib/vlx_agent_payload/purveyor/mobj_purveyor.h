// A purveyor follows one managed-object type of one manager for a payload
// fabricator: from the manager's availability and change signals it
// accumulates, per object, the attributes that changed and those that lost
// their value, and the objects that appeared or went (the tracking layer);
// each preparation of a payload moves that into what the payload carries
// (the pending layer), which stays until a send is confirmed, so a payload
// that is lost goes out again merged with what happened since.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"

namespace vlx {

using attribute_bitset_ptr = boost::shared_ptr<attribute_bitset>;
// Uuid text to attribute set, in byte order of the uuid.
using uuid_bitset_map_t = std::map<std::string, attribute_bitset_ptr>;
using uuid_set_t = std::set<std::string>;

class mobj_purveyor {
 public:
  mobj_purveyor(managed_object_type::enumeration type,
                boost::shared_ptr<object_manager_base> mgr, bool drop_identifying_attrs);
  mobj_purveyor(const mobj_purveyor&) = delete;
  mobj_purveyor& operator=(const mobj_purveyor&) = delete;
  // Disconnects both subscriptions first, so no notice reaches a dying purveyor.
  virtual ~mobj_purveyor();

  // Before init: an attribute that a purveyor with the drop flag keeps out
  // of its updates.
  void add_identifying_attribute(const attribute_type* attr);

  // Takes the critical attributes, subscribes to the manager and registers
  // the objects it holds now.
  virtual void init();
  // Whether anything since the last preparation calls for an early payload:
  // an object went, or a critical attribute changed or went.
  virtual bool critical_data_changed() const;
  virtual void object_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available);
  virtual void object_availablity_changed(managed_object_type::enumeration type,
                                          const std::string& uuid, bool available);
  virtual void object_data_changed(managed_object_type::enumeration type, const std::string& uuid,
                                   const attribute_bitset& changed,
                                   const attribute_bitset& removed);
  virtual void shutdown();
  // An object heard of without having been seen arriving counts as newly
  // available (not one that went since the last preparation).
  virtual void check_mobj_tracking(managed_object_type::enumeration type, const std::string& uuid);
  // Objects that exist already: known to both layers, nothing to send.
  virtual void set_uuids(const uuid_set_t& uuids);
  // The next payload carries every attribute of every known object.
  virtual void mark_send_all_data();

  void prepare_for_payload_population();
  // Copies of the pending layer. The maps share their bit sets with the
  // pending state: a change through a copy changes what is pending.
  uuid_bitset_map_t get_changed_object_attributes_for_payload() const;
  uuid_bitset_map_t get_unavailable_object_attributes_for_payload() const;
  uuid_set_t get_unavailable_objects_for_payload() const;
  void payload_sent_successfully();

  // The merge rule, in place: a newer report wins attribute by attribute.
  static void update_bitsets(const attribute_bitset_ptr& changed_acc,
                             const attribute_bitset& changed,
                             const attribute_bitset_ptr& removed_acc,
                             const attribute_bitset& removed);

  managed_object_type::enumeration get_mobj_type() const { return mobj_type_; }

 protected:
  const managed_object_type::enumeration mobj_type_;
  const boost::shared_ptr<object_manager_base> mgr_;
  const bool drop_identifying_attrs_;
  std::set<const attribute_type*> identifying_attrs_;

 private:
  static vlx_logger logger();

  boost::signals2::connection availability_connection_;
  boost::signals2::connection changes_connection_;
  bool shut_down_ = false;
  mutable std::recursive_mutex tracking_mutex_;
  mutable std::recursive_mutex payload_mutex_;
  // Tracking layer: what happened since the last preparation.
  uuid_bitset_map_t changed_attrs_;
  uuid_bitset_map_t removed_attrs_;
  uuid_set_t newly_unavailable_;
  uuid_set_t newly_available_;
  // Pending layer: what the next payload carries.
  uuid_bitset_map_t pending_changed_attrs_;
  uuid_bitset_map_t pending_unavailable_attrs_;
  uuid_set_t pending_unavailable_objects_;
  attribute_bitset_ptr critical_attrs_;
};

using mobj_purveyor_ptr = boost::shared_ptr<mobj_purveyor>;

}  // namespace vlx
