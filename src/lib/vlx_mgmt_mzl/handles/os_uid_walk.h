// The walk that the disk, pool and RAID managers share: step through one of
// the OS-storage library's listings and keep each object that reports a
// persistent uid under that uid. An object without one goes back to the
// library at the next step (the release flag); of two objects with one uid
// the later is kept and the earlier destroyed at once, so every handle the
// library hands out is given back exactly once.
#pragma once

#include <cstdint>
#include <functional>

#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace vlx {

// One step of a listing: the library's iterate operation over the cursor.
using os_listing_step_t = std::function<std::uint8_t(void** cursor, std::uint8_t release_previous,
                                                     vlx_error_t* err)>;

// Fills `found` (uid -> OS-storage handle) from the listing. A failing step
// ends the listing as its end does. Between steps the update thread may be
// interrupted: the handle being stepped is then destroyed by the manager's
// interruption point and those already kept here by this walk, and the
// interruption goes on to the caller.
void walk_by_persistent_uid(mzl_os_api& api, mobj_mgr_base& mgr, const os_listing_step_t& step,
                            sdk_handle_map_t& found);

}  // namespace vlx
