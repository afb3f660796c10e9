// The manager interfaces. Every kind of managed object has exactly one
// manager, which owns the handles of its objects keyed by UUID, keeps the
// list current through its product's API and publishes availability and
// change signals. Managers are always held by shared pointers.
#pragma once

#include <map>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

using mobj_availability_slot_t = void(boost::shared_ptr<hnd_identity>, bool);
using mobj_availability_signal_t = boost::signals2::signal<mobj_availability_slot_t>;
using mobj_availability_fn_t = boost::function<mobj_availability_slot_t>;

// UUID text to handle; plain string order, so every walk runs in UUID order.
using mobj_handle_map_t = std::map<std::string, hnd_base_ptr>;

class object_manager_base {
 public:
  virtual ~object_manager_base() = default;
  // Adds the UUID of every object; the set is not cleared first.
  virtual void get_mobj_uuids(std::set<std::string>& uuids) const = 0;
  virtual mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) = 0;
  virtual mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) = 0;
  virtual boost::signals2::connection register_mobj_availability(
      const mobj_availability_fn_t& fn) = 0;
  virtual boost::signals2::connection register_mobj_changes(const mobj_changes_fn_t& fn) = 0;
  virtual void unregister(boost::signals2::connection& connection) = 0;
};

class object_manager : public virtual object_manager_base {
 public:
  virtual managed_object_type::enumeration get_mobj_type() = 0;
  virtual void init() = 0;
  virtual bool discover_objects() = 0;
  virtual void update_cache(bool refresh_handle_data) = 0;
  virtual hnd_base_ptr get_mobj_handle(const std::string& uuid) const = 0;
  virtual sdk_product_type::enumeration get_sdk_type() = 0;
  virtual mobj_handle_map_t& get_handles() = 0;
  virtual void register_pass_through(hnd_base_ptr handle) = 0;
  virtual vlx_error_code_t lookup_handle(void** sdk_handle, const std::string& uuid,
                                         vlx_error_t& err) = 0;
  virtual void create_from_sdk_handle(const void* sdk_handle,
                                      std::map<std::string, std::string>& values) {}
  virtual bool remove_handle(const std::string& uuid) = 0;
};

using object_manager_ptr = boost::shared_ptr<object_manager>;

}  // namespace vlx
