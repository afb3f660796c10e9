/*
 * Keeps a map of handles in step with the objects that discovery reports and refreshes the data
 * behind each handle. A pass of update_cache first renews the list when that is due or forced,
 * then refreshes the handles one by one, and discovers again if a handle asks for it. Discovery
 * compares the reported UUIDs with the map, removes what has vanished and adds what is new,
 * announcing both through the availability signal. Changes in a registered handle travel through
 * its pass-through connection to the manager's own change signal. Lookups and list changes made by
 * discovery share the map under the manager mutex.
 */
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {
namespace {

// HH:MM:SS.ffffff, hours widening as needed.
std::string format_duration(const boost::posix_time::time_duration& d) {
  // For example, 3661000005 microseconds print as "01:01:01.000005".
  std::int64_t us = d.total_microseconds();
  const char* sign = "";
  // The sign is taken off first because the remainder of a negative number is negative, which
  // would put a minus into several fields.
  if (us < 0) {
    sign = "-";
    us = -us;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%06lld", sign,
                static_cast<long long>(us / 3600000000LL),
                static_cast<long long>(us / 60000000LL % 60),
                static_cast<long long>(us / 1000000LL % 60),
                static_cast<long long>(us % 1000000LL));
  return buf;
}

// Milliseconds truncated toward zero, narrowed by keeping the low 32 bits.
std::int32_t millis_of(const boost::posix_time::time_duration& d) {
  // 1999 microseconds give 1 and -1999 give -1. The unsigned steps are what keep the low 32 bits.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(d.total_microseconds() / 1000)));
}

// Times one step on the provider's clock.
class step_timer {
 public:
  step_timer() : start_(time_helpers::get_cur_utc_time_us()) {}
  boost::posix_time::time_duration elapsed() const {
    return time_helpers::get_cur_utc_time_us() - start_;
  }

 private:
  boost::posix_time::ptime start_;
};

}  // namespace

// ---------------------------------------------------------------- signals

mobj_data_mgr::~mobj_data_mgr() {
  changes_signal_.disconnect_all_slots();
  availability_signal_.disconnect_all_slots();
}

// The caller needs the returned connection to unregister; merely dropping it leaves the slot
// connected.
boost::signals2::connection mobj_data_mgr::register_mobj_availability(
    const mobj_availability_fn_t& fn) {
  return availability_signal_.connect(fn);
}

boost::signals2::connection mobj_data_mgr::register_mobj_changes(const mobj_changes_fn_t& fn) {
  return changes_signal_.connect(fn);
}

void mobj_data_mgr::unregister(boost::signals2::connection& connection) {
  connection.disconnect();
}

// ---------------------------------------------------------------- manager

vlx_logger mobj_mgr_base::logger() {
  static const vlx_logger l = get_logger("mobj_mgr_base");
  return l;
}

// The no-op control gives update_cache an object to call until another one is set.
mobj_mgr_base::mobj_mgr_base(ini_parser_ptr update_interval_settings)
    : update_interval_settings_(std::move(update_interval_settings)),
      cache_control_(new no_op_mobj_type_cache_control) {}

mobj_mgr_base::~mobj_mgr_base() {
  // These are plain connections, which do not disconnect when destroyed, so each is ended by hand.
  for (auto& c : connections_) {
    c.disconnect();
  }
  // Disconnect every pass-through before the members its slots use go.
  pass_through_connections_.clear();
}

// Adds to the caller's set without clearing it first.
void mobj_mgr_base::get_mobj_uuids(std::set<std::string>& uuids) const {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  for (const auto& entry : handles_) {
    uuids.insert(entry.first);
  }
}

mobj_bucket_ptr mobj_mgr_base::get_generic_cached_data(const std::string&) { return {}; }

mobj_bucket_ptr mobj_mgr_base::get_generic_cached_private_data(const std::string&) { return {}; }

void mobj_mgr_base::init() {}

hnd_base_ptr mobj_mgr_base::get_mobj_handle(const std::string& uuid) const {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  auto it = handles_.find(uuid);
  return it == handles_.end() ? hnd_base_ptr() : it->second;
}

mobj_handle_map_t& mobj_mgr_base::get_handles() { return handles_; }

void mobj_mgr_base::register_pass_through(hnd_base_ptr handle) {
  using namespace boost::placeholders;
  // A later handle under the same UUID replaces, and so ends, the earlier
  // one's pass-through.
  pass_through_connections_[handle->get_uuid() ? *handle->get_uuid() : std::string()] =
      handle->register_changes(
          boost::bind(&mobj_mgr_base::pass_through_changed, this, _1, _2, _3, _4));
}

// Slot of every registered handle's change signal. It repeats the event unchanged, so one
// subscription to the manager covers all of those handles.
void mobj_mgr_base::pass_through_changed(managed_object_type::enumeration type,
                                         const std::string& uuid,
                                         const attribute_bitset& changed,
                                         const attribute_bitset& removed) const {
  changes_signal_(type, uuid, changed, removed);
}

// The manager mutex is held only during the map lookup, not while the handle is asked for its SDK
// handle.
vlx_error_code_t mobj_mgr_base::lookup_handle(void** sdk_handle, const std::string& uuid,
                                              vlx_error_t& err) {
  hnd_base_ptr handle = get_mobj_handle(uuid);
  if (!handle) {
    return set_error(vlx_make_error_code(2, 0), &err);
  }
  *sdk_handle = handle->get_backing_handle();
  // By now the output has been overwritten with null, unlike in the unknown-UUID case.
  if (*sdk_handle == nullptr) {
    return set_error(vlx_make_error_code(1, 0), &err);
  }
  return 0;
}

// The API takes the address of the handle, so it works on a local copy. The caller's own pointer
// keeps its old value and must not be used after a successful call. A failure is logged and not
// reported to the caller.
void mobj_mgr_base::destroy_sdk_handle(boost::shared_ptr<api> sdk_api, void* sdk_handle) {
  void* h = sdk_handle;
  vlx_error_code_t rc = sdk_api->destroy(&h, nullptr);
  if (rc != 0) {
    VLX_LOG_ERROR(logger(), "Failed to destroy handle (type: "
                                << managed_object_type::to_string(get_mobj_type())
                                << ", sdk: " << sdk_product_type::to_string(get_sdk_type())
                                << ")");
  }
}

bool mobj_mgr_base::remove_handle(const std::string& uuid) {
  auto it = handles_.find(uuid);
  if (it == handles_.end()) {
    return false;
  }
  // This copy is still needed after the map entry is gone: the signal passes the handle to its
  // slots, and a slot that looks the UUID up no longer finds it.
  hnd_base_ptr handle = it->second;
  handles_.erase(it);
  pass_through_connections_.erase(uuid);
  availability_signal_(handle, false);
  return true;
}

// The handle must have a UUID, as it is dereferenced unchecked. The order matters: the handle is
// in the map before it is announced, so slots can look it up, and it is announced before init
// runs. The pass-through comes last, so changes signalled during init do not reach the manager's
// change signal.
void mobj_mgr_base::add_new_handle(hnd_base_ptr handle) {
  handles_[*handle->get_uuid()] = handle;
  availability_signal_(handle, true);
  handle->init();
  register_pass_through(handle);
}

// Returning the no-op destroyer is how a manager says that it does not discover; discover_objects
// tests for exactly this function.
sdk_handle_destroyer_t mobj_mgr_base::discover_current_sdk_handles(
    boost::shared_ptr<sdk_handle_map_t>) {
  return &mobj_mgr_base::no_op_handle_destroyer;
}

// A manager that overrides discover_current_sdk_handles must override this too, or its first new
// object ends in this exception.
hnd_base_ptr mobj_mgr_base::create_hnd_from_sdk_handle_pair(
    const std::pair<const std::string, void*>&) {
  throw std::runtime_error(
      "This method must be implemented by classes which implement discover_current_sdk_handles");
}

bool mobj_mgr_base::remove_missing_handles(boost::shared_ptr<sdk_handle_map_t> discovered) {
  // The UUIDs are collected first because remove_handle erases from the map being walked, and its
  // slots may change the map as well. An empty discovery result removes every handle.
  std::vector<std::string> missing;
  for (const auto& entry : handles_) {
    if (discovered->find(entry.first) == discovered->end()) {
      missing.push_back(entry.first);
    }
  }
  for (const auto& uuid : missing) {
    remove_handle(uuid);
  }
  return !missing.empty();
}

// Each discovered SDK handle ends in one of two ways: a new UUID passes it to the handle created
// for it, a known UUID has it destroyed.
bool mobj_mgr_base::add_new_handles(boost::shared_ptr<sdk_handle_map_t> discovered,
                                    sdk_handle_destroyer_t destroyer) {
  bool added = false;
  for (const auto& entry : *discovered) {
    if (handles_.find(entry.first) == handles_.end()) {
      add_new_handle(create_hnd_from_sdk_handle_pair(entry));
      added = true;
    } else {
      // The handle already held keeps its own SDK handle.
      destroyer(entry.second);
    }
  }
  return added;
}

// Must not be null: update_cache calls through the pointer unchecked on a forced refresh.
void mobj_mgr_base::set_mobj_type_cache_control(
    boost::shared_ptr<mobj_type_cache_control> control) {
  cache_control_ = std::move(control);
}

void mobj_mgr_base::no_op_handle_destroyer(void*) {}

// With A and B held and B and C discovered, A is removed, the newly fetched SDK handle of B is
// destroyed, C is added, and the result is true.
bool mobj_mgr_base::discover_objects() {
  auto discovered = boost::make_shared<sdk_handle_map_t>();
  sdk_handle_destroyer_t destroyer = discover_current_sdk_handles(discovered);
  allow_thread_interruption();
  if (destroyer.contains(&mobj_mgr_base::no_op_handle_destroyer)) {
    return false;
  }
  // Taken once for both steps, so other threads' lookups see the list before or after the change,
  // not halfway.
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  bool removed = remove_missing_handles(discovered);
  bool added = add_new_handles(discovered, destroyer);
  // Both steps have already run at this point; calling them inside this expression would skip the
  // additions after any removal.
  return removed || added;
}

std::string mobj_mgr_base::type_label() {
  return sdk_product_type::to_string(get_sdk_type()) + "." +
         managed_object_type::to_string(get_mobj_type());
}

void mobj_mgr_base::update_cache(bool refresh_handle_data) {
  if (!updates_enabled_) {
    return;
  }
  const managed_object_type::enumeration type = get_mobj_type();
  bool first_update = false;
  // The all-ones value means that no interval has been read yet, which makes this the first pass
  // and forces a list refresh.
  if (update_interval_ == 0xFFFFFFFFu) {
    update_interval_ =
        mobj_type_registry::get_mobj_update_interval(type, update_interval_settings_);
    first_update = true;
  }
  // Done before discovery and the data refresh, so that neither works from what the cache held.
  if (refresh_handle_data) {
    cache_control_->clear_cache_for_mobj_type(type);
  }
  // Sets the due time below, while the stored update_interval_ decides there only whether periodic
  // refreshes happen at all.
  const std::uint32_t current_interval =
      mobj_type_registry::get_mobj_update_interval(type, update_interval_settings_);
  const std::int32_t now = time_helpers::get_cur_time_t();
  const std::string label = type_label();
  // How this pass was asked for, at the end of every slow-step message.
  const std::string flags = ", first_update: " + std::to_string(first_update ? 1 : 0) +
                            ", refresh_handle_data: " + std::to_string(refresh_handle_data ? 1 : 0);

  // With an interval of 300 and a last update at 1000, the list is due from 1300 on. The sum is
  // made in 64 bits so that a large interval cannot wrap. Interval 0 turns periodic refreshes off,
  // leaving the first, forced and rescan ones.
  const bool due = update_interval_ != 0 &&
                   static_cast<std::int64_t>(now) >=
                       static_cast<std::int64_t>(current_interval) + last_list_update_;
  if (first_update || refresh_handle_data || due) {
    VLX_LOG_DEBUG(logger(), "Updating handle list for mobj type: " << label << ", next update in "
                                                                   << current_interval
                                                                   << " seconds.");
    step_timer timer;
    discover_objects();
    auto took = timer.elapsed();
    checkDurationExceeded(millis_of(took), "Updating handle list for " + label + " took " +
                                               format_duration(took) + flags);
    // Uses the time taken before discovery, so a slow discovery does not push the next one back.
    // If discovery throws, the earlier time stays.
    last_list_update_ = now;
  }

  allow_thread_interruption();

  bool rescan = false;
  {
    // A slot of a handle's change signal may call back into this manager
    // and remove or add handles, or look one up; walk a copy taken under
    // the lock and refresh outside it: a refresh announces its changes under
    // the handle's own lock, so holding the manager's here would take the
    // two in the opposite order to such a slot.
    const std::vector<mobj_handle_map_t::value_type> pass = [this] {
      // The lock ends when the lambda returns, before the first handle is refreshed.
      boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
      return std::vector<mobj_handle_map_t::value_type>(handles_.begin(), handles_.end());
    }();
    step_timer all;
    for (const auto& entry : pass) {
      step_timer one;
      entry.second->update_data_cache(refresh_handle_data);
      auto took = one.elapsed();
      checkDurationExceeded(millis_of(took), "Updating individual handle data " + label +
                                                 " took " + format_duration(took) +
                                                 ", uuid: " + entry.first + flags);
      // One request is enough for a rescan, so later handles are not asked.
      if (!rescan && entry.second->rescan_required()) {
        rescan = true;
      }
      allow_thread_interruption();
    }
    auto took = all.elapsed();
    checkDurationExceeded(millis_of(took), "Updating all handle data " + label + ", took " +
                                               format_duration(took) + flags);
  }

  allow_thread_interruption();

  // Runs after the loop and leaves last_list_update_ alone, so the periodic schedule does not
  // shift. Handles added here were not part of the loop above and get their turn in the next pass.
  if (rescan) {
    step_timer timer;
    discover_objects();
    auto took = timer.elapsed();
    checkDurationExceeded(millis_of(took), "Updating handle list for " + label + ", took " +
                                               format_duration(took) + ", rescan_required: 1");
    allow_thread_interruption();
  }
}

// Stops update_cache only; a direct call of discover_objects still works.
void mobj_mgr_base::set_updates_enabled(bool enabled) {
  updates_enabled_ = enabled;
  VLX_LOG_INFO(logger(), "Updates " << (enabled ? "enabled" : "disabled") << " for object type "
                                    << managed_object_type::to_string(get_mobj_type()) << ".");
}

void mobj_mgr_base::allow_thread_interruption() {
  try {
    // Throwing clears the thread's interruption request, so the exception must travel on after
    // logging or the request would be lost.
    boost::this_thread::interruption_point();
  } catch (const boost::thread_interrupted&) {
    VLX_LOG_DEBUG(logger(), "Thread interrupted.");
    throw boost::thread_interrupted();
  }
}

void mobj_mgr_base::allow_thread_interruption_during_sdk_handle_iterate(api* sdk_api,
                                                                        void** cursor) {
  try {
    allow_thread_interruption();
  } catch (const boost::thread_interrupted&) {
    VLX_LOG_DEBUG(logger(), "Interrupted while iterating "
                                << managed_object_type::to_string(get_mobj_type())
                                << " handles.");
    // The exception leaves the caller's iteration, so the cursor is released here first.
    sdk_api->destroy(cursor, nullptr);
    throw;
  }
}

void mobj_mgr_base::checkDurationExceeded(std::int32_t millis, const std::string& message) const {
  // Both limits are exclusive: 60000 still logs at DEBUG, and 100 logs nothing.
  if (millis > 60000) {
    VLX_LOG_WARN(logger(), message);
  } else if (millis > 100) {
    VLX_LOG_DEBUG(logger(), message);
  }
}

}  // namespace vlx
