/*
 * Decides when a timed group of fields is due for reading and lets a library handle go, on behalf
 * of the generated device handles.
 */
#include "vlx_mgmt_mzl/handles/handle_frame.h"

#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {

namespace frame {

bool group_due(std::int64_t* next_update, int interval_seconds, bool force) {
  std::int64_t now = time_helpers::monotonic_seconds();
  // With *next_update at 100 and an interval of 30, a call at 99 answers false, and one at 100
  // answers true and moves the due time to 130.
  if (!force && now < *next_update) return false;
  *next_update = now + interval_seconds;
  return true;
}

void destroy_backing(api& a, void** handle, const char* type, const char* sdk,
                     const vlx_logger& logger) {
  if (*handle == nullptr) return;
  if (a.destroy(handle, nullptr) != 0) {
    VLX_LOG_ERROR(logger, "Failed to destroy handle (type: " << type << ", sdk: " << sdk << ").");
  }
  *handle = nullptr;
}

}  // namespace frame
}  // namespace vlx
