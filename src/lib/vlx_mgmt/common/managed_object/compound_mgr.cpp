#include "vlx_mgmt/common/managed_object/compound_mgr.h"

#include <vector>

#include <boost/thread/locks.hpp>

namespace vlx {

void compound_mgr_impl::register_sub_mgr(object_manager_ptr mgr) {
  sdk_type_ |= static_cast<std::uint32_t>(mgr->get_sdk_type());
  sub_managers_.insert(mgr);
}

std::set<object_manager_ptr> compound_mgr_impl::get_sub_managers() { return sub_managers_; }

std::uint32_t compound_mgr_impl::get_sdk_type() { return sdk_type_; }

void compound_mgr_impl::init() {
  for (const auto& mgr : sub_managers_) {
    mgr->init();
  }
}

object_manager_ptr compound_mgr_impl::get_sub_mgr(sdk_product_type::enumeration product) {
  for (const auto& mgr : sub_managers_) {
    if (mgr->get_sdk_type() == product) {
      return mgr;
    }
  }
  return {};
}

void compound_mgr_impl::update_cache(bool refresh_handle_data, boost::recursive_mutex& mgr_mutex,
                                     const compound_hnd_factory_t& factory,
                                     const new_handle_fn_t& on_new_handle,
                                     mobj_handle_map_t& handles,
                                     mobj_availability_signal_t& availability) {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex);
  for (const auto& mgr : sub_managers_) {
    mgr->update_cache(refresh_handle_data);
  }
  refresh_compound_handles(factory, on_new_handle, handles, availability);
}

void compound_mgr_impl::refresh_compound_handles(const compound_hnd_factory_t& factory,
                                                 const new_handle_fn_t& on_new_handle,
                                                 mobj_handle_map_t& handles,
                                                 mobj_availability_signal_t& availability) {
  discovered_map_t discovered;
  collect_discovered_handles_in_lock(discovered, factory);
  remove_missing_handles_in_lock(discovered, handles, availability);
  std::list<compound_hnd_ptr> new_handles;
  add_new_handles_in_lock(discovered, new_handles, handles);
  invoke_update_compound_handle_in_lock(handles);
  signal_availability_of_new_handles_in_lock(new_handles, availability, on_new_handle);
}

bool compound_mgr_impl::remove_handle(const std::string& uuid,
                                      const compound_hnd_factory_t& factory,
                                      const new_handle_fn_t& on_new_handle,
                                      mobj_handle_map_t& handles,
                                      mobj_availability_signal_t& availability) {
  bool all_removed = true;
  for (const auto& mgr : sub_managers_) {
    if (!mgr->remove_handle(uuid)) {
      all_removed = false;
    }
  }
  refresh_compound_handles(factory, on_new_handle, handles, availability);
  return all_removed;
}

void compound_mgr_impl::collect_discovered_handles_in_lock(discovered_map_t& discovered,
                                                           const compound_hnd_factory_t& factory) {
  for (const auto& mgr : sub_managers_) {
    const auto product = mgr->get_sdk_type();
    for (const auto& entry : mgr->get_handles()) {
      const const_string_ptr_t& uuid = entry.second->get_uuid();
      auto it = discovered.find(*uuid);
      if (it == discovered.end()) {
        it = discovered.emplace(*uuid, factory(uuid)).first;
      }
      it->second->add_sub_handle(product, entry.second);
    }
  }
}

void compound_mgr_impl::remove_missing_handles_in_lock(const discovered_map_t& discovered,
                                                       mobj_handle_map_t& handles,
                                                       mobj_availability_signal_t& availability) {
  // The keys first: an availability slot may call back into the manager.
  std::vector<std::string> missing;
  for (const auto& entry : handles) {
    if (discovered.count(entry.first) == 0) missing.push_back(entry.first);
  }
  for (const auto& uuid : missing) {
    auto it = handles.find(uuid);
    if (it == handles.end()) continue;
    hnd_base_ptr gone = it->second;
    handles.erase(it);
    availability(gone, false);
  }
}

void compound_mgr_impl::add_new_handles_in_lock(const discovered_map_t& discovered,
                                                std::list<compound_hnd_ptr>& new_handles,
                                                mobj_handle_map_t& handles) {
  for (const auto& entry : discovered) {
    if (handles.count(entry.first) == 0) {
      handles.emplace(entry.first, entry.second);
      new_handles.push_back(entry.second);
    }
  }
}

void compound_mgr_impl::invoke_update_compound_handle_in_lock(mobj_handle_map_t& handles) {
  // A copy: the change signals raised here may reach slots that call back
  // into the manager.
  const std::vector<mobj_handle_map_t::value_type> pass(handles.begin(), handles.end());
  for (const auto& entry : pass) {
    auto compound = boost::dynamic_pointer_cast<compound_hnd>(entry.second);
    if (compound) {
      compound->update_compound_handle();
      compound->reconcile_unavailable_changes();
    }
  }
}

void compound_mgr_impl::signal_availability_of_new_handles_in_lock(
    const std::list<compound_hnd_ptr>& new_handles, mobj_availability_signal_t& availability,
    const new_handle_fn_t& on_new_handle) {
  for (const auto& handle : new_handles) {
    availability(handle, true);
    on_new_handle(handle);
  }
}

}  // namespace vlx
