// What the generated device accessors over REST share with the hand-written
// half of their class.
#pragma once

#include "vlx_mgmt/common/vlx_error.h"

namespace vlx::rest_gen_support {

// A back end built without a strategy answers every accessor with this
// instead of following a null pointer.
inline constexpr vlx_error_code_t k_internal_failure = vlx_make_error_code(11, 0);

}  // namespace vlx::rest_gen_support
