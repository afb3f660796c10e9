// The provider's binding of one device back end for the whole process: the
// exported mzl_* forwarders call it, mzl_init makes it and mzl_fini ends it.
#pragma once

#include "vlx_mgmt_mzl/generated/mzl_interface.h"

// The provider's exported C names; everything else of it stays local.
#define VLX_MZL_EXPORT __attribute__((visibility("default")))

namespace vlx {

// The bound back end, null while unbound. Read without a lock: mzl_init and
// mzl_fini run only while no other thread calls into the device interface.
mzl_interface* mzl_bound_backend();

// A new back end over the outside device SDK (libvlx.so), owned by the
// caller; null when the SDK cannot be loaded or memory runs out.
mzl_interface* vlx_get_mzl_interface();

// The two factories mzl_init asks, in order: the back end over libmzl.so,
// then the one over the outside SDK.
struct mzl_backend_factories {
  mzl_interface* (*libmzl)();
  mzl_interface* (*sdk)();
};

// Test hook: replaces the factories and returns the ones in force before.
mzl_backend_factories set_mzl_backend_factories(mzl_backend_factories factories);

}  // namespace vlx
