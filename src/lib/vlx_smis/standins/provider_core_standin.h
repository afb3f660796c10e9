// The provider core until the instance cache and the methods exist: every
// enumeration delivers nothing and answers success, every acting method
// answers failed (130), load and unload keep the user count, and the alert
// handler is kept until replaced or disabled.
#pragma once

#include "vlx_smis/providers/provider_core.h"

namespace cimple {

// The user count that load and unload keep.
int standin_loaded_count();

}  // namespace cimple
