// The generic manager: a UUID-to-handle map under a recursive mutex, the
// list refresh through the product's API at the type's update interval, the
// refresh of every handle's data, and the availability and change signals.
//
// Threads: the update thread calls update_cache while other threads look
// handles up. The manager mutex is recursive because the signals fire while
// it is held (from add_new_handle and remove_handle inside discover_objects,
// and from the handles during the data refresh) and their slots may call
// back into the same manager. discover_current_sdk_handles talks to the API
// without it. add_new_handle, remove_handle, get_handles and
// register_pass_through take no lock of their own.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"
#include "vlx_mgmt_mzl/api.h"

namespace vlx {

// Hook that a forced refresh calls to clear caches kept for the type.
class mobj_type_cache_control {
 public:
  virtual ~mobj_type_cache_control() = default;
  virtual void clear_cache_for_mobj_type(managed_object_type::enumeration type) = 0;
};

class no_op_mobj_type_cache_control : public mobj_type_cache_control {
 public:
  void clear_cache_for_mobj_type(managed_object_type::enumeration) override {}
};

// The two signals of a manager. Slots run on the emitting thread in the order
// they were connected.
class mobj_data_mgr : public virtual object_manager_base, private boost::noncopyable {
 public:
  ~mobj_data_mgr() override;
  boost::signals2::connection register_mobj_availability(
      const mobj_availability_fn_t& fn) override;
  boost::signals2::connection register_mobj_changes(const mobj_changes_fn_t& fn) override;
  void unregister(boost::signals2::connection& connection) override;

 protected:
  mobj_availability_signal_t availability_signal_;
  mobj_changes_signal_t changes_signal_;
};

using sdk_handle_map_t = std::map<std::string, void*>;
using sdk_handle_destroyer_t = boost::function<void(void*)>;

class mobj_mgr_base : public mobj_data_mgr, public virtual object_manager {
 public:
  explicit mobj_mgr_base(ini_parser_ptr update_interval_settings);
  ~mobj_mgr_base() override;

  void get_mobj_uuids(std::set<std::string>& uuids) const override;
  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  void init() override;
  // Asks the API for the current objects, then removes the vanished and
  // adds the new ones. False, with nothing changed, for a manager that does
  // not discover.
  bool discover_objects() override;
  // One refresh pass; refresh_handle_data forces a list and data refresh.
  void update_cache(bool refresh_handle_data) override;
  hnd_base_ptr get_mobj_handle(const std::string& uuid) const override;
  mobj_handle_map_t& get_handles() override;
  void register_pass_through(hnd_base_ptr handle) override;
  // Error 2 for a UUID the manager does not hold (the output is left alone),
  // error 1 for a handle without an SDK handle.
  vlx_error_code_t lookup_handle(void** sdk_handle, const std::string& uuid,
                                 vlx_error_t& err) override;
  virtual void destroy_sdk_handle(boost::shared_ptr<api> sdk_api, void* sdk_handle);
  bool remove_handle(const std::string& uuid) override;
  virtual void add_new_handle(hnd_base_ptr handle);
  // A discovering manager fills the map with one entry per object the API
  // reports and returns the destroyer of one SDK handle.
  virtual sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<sdk_handle_map_t> handles);
  virtual hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry);
  virtual bool remove_missing_handles(boost::shared_ptr<sdk_handle_map_t> discovered);
  virtual bool add_new_handles(boost::shared_ptr<sdk_handle_map_t> discovered,
                               sdk_handle_destroyer_t destroyer);
  virtual void set_mobj_type_cache_control(boost::shared_ptr<mobj_type_cache_control> control);

  void set_updates_enabled(bool enabled);
  // Interruption points of Boost.Thread: they act only in a boost::thread
  // whose interruption was requested, never in any other thread.
  void allow_thread_interruption();
  void allow_thread_interruption_during_sdk_handle_iterate(api* sdk_api, void** cursor);
  // Above 60000 ms: WARN and the OS log; above 100 ms: DEBUG; else nothing.
  void checkDurationExceeded(std::int32_t millis, const std::string& message) const;
  static void no_op_handle_destroyer(void* sdk_handle);

 protected:
  void pass_through_changed(managed_object_type::enumeration type, const std::string& uuid,
                            const attribute_bitset& changed,
                            const attribute_bitset& removed) const;
  // "MZL.NBM": product name, a dot, type name.
  std::string type_label();

  mobj_handle_map_t handles_;
  mutable boost::recursive_mutex mgr_mutex_;
  std::list<boost::signals2::connection> connections_;
  // One pass-through per handle registered, by UUID: a handle that outlives
  // the manager (a caller's, or a retired operation's) must not call into it.
  std::map<std::string, boost::signals2::scoped_connection> pass_through_connections_;
  ini_parser_ptr update_interval_settings_;
  boost::shared_ptr<mobj_type_cache_control> cache_control_;
  std::int32_t last_list_update_ = 0;
  std::uint32_t update_interval_ = 0xFFFFFFFFu;
  bool updates_enabled_ = true;

  static vlx_logger logger();
};

}  // namespace vlx
