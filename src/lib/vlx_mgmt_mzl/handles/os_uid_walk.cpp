/*
 * Turns an OS-storage listing into a map from persistent uid to library handle; after a normal
 * return the handles in the map are the caller's to destroy.
 */
#include "vlx_mgmt_mzl/handles/os_uid_walk.h"

#include <string>

#include <boost/thread/exceptions.hpp>

namespace vlx {

void walk_by_persistent_uid(mzl_os_api& api, mobj_mgr_base& mgr, const os_listing_step_t& step,
                            sdk_handle_map_t& found) {
  void* cursor = nullptr;
  bool release_previous = false;
  try {
    for (;;) {
      vlx_error_t err{};
      if (step(&cursor, release_previous ? 1 : 0, &err) == 0) break;
      // Runs before the cursor's handle is put in found, so an interruption here cannot get it
      // destroyed a second time by the catch block.
      mgr.allow_thread_interruption_during_sdk_handle_iterate(&api, &cursor);
      const char* uid = api.has_persistent_uid(cursor, nullptr) != 0
                            ? api.persistent_uid(cursor, nullptr)
                            : nullptr;
      // An empty uid names nothing: such an object is not managed either.
      if (uid == nullptr || *uid == '\0') {
        release_previous = true;
        continue;
      }
      auto it = found.find(uid);
      if (it != found.end()) {
        void* displaced = it->second;
        api.destroy(&displaced, nullptr);
        it->second = cursor;
      } else {
        found.emplace(uid, cursor);
      }
      // The map holds this handle now, so the next step must not release it.
      release_previous = false;
    }
  } catch (const boost::thread_interrupted&) {
    for (auto& entry : found) api.destroy(&entry.second, nullptr);
    // Leaves the caller no pointers to destroyed handles.
    found.clear();
    throw;
  }
}

}  // namespace vlx
