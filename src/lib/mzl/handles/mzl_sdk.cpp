// The library-wide calls, the generic handle calls and the operation
// control calls of the C interface. No exception leaves any of them.
#include "mzl/handles/mzl_sdk.h"

#include <cstring>
#include <vector>

#include "mzl/handles/handle_base.h"
#include "mzl/handles/operation_handle.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

// Carries the library-wide, generic handle and operation calls from C into the C++ handle classes.
// A handle function turns the opaque pointer back into a handle_base, narrows it to an operation,
// cachable or access handle where the call needs one, and forwards to the method. A handle that is
// null or cannot be narrowed gives MZL_ERR_INVALID_HANDLE, or 0 where the function returns a plain
// value. Exceptions end here as out-of-memory or 0. The list below holds the finalisers that
// register_destroy_function collects and sms_library::exit runs.
std::vector<void (*)()> &exit_funcs() {
  // An object of the library's own, destroyed when the library is unloaded:
  // the management provider loads and unloads it more than once.
  static std::vector<void (*)()> list;
  return list;
}

// Starts a call with an all-zero record, so a success does not leave an earlier call's error in
// it. Callers may pass null when they want no record.
void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

vlx_error_code_t out_of_memory(vlx_error_t *err) { return set_error(MZL_ERR_OUT_OF_MEMORY, err); }

}  // namespace

// Functions run in the order they were registered, and one registered twice runs twice.
void sms_library::register_destroy_function(void (*fn)()) { exit_funcs().push_back(fn); }

void sms_library::exit() {
  std::vector<void (*)()> run;
  // The swap empties the shared list before anything runs. A second exit therefore repeats
  // nothing, and a finaliser that registers another function grows the fresh list instead of the
  // vector being walked.
  run.swap(exit_funcs());
  for (auto fn : run) fn();
}

}  // namespace mzl

using mzl::handle_base;
using mzl::operation_handle;

extern "C" {

vlx_error_code_t mzl_init(uintptr_t access, vlx_error_t *err) {
  try {
    mzl::clear(err);
    mzl::sms_library::init(err);
    // The access value is stored before the probe, so it stays in force even when the call then
    // reports that no driver is loaded.
    mzl::set_access_value(access);
    if (uvxc_probe_driver()) return 0;
    return mzl::set_error(MZL_ERR_DRIVER_NOT_LOADED, err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

void mzl_fini(void) {
  try {
    handle_base::call_destroy_functions();
    mzl::sms_library::exit();
  } catch (...) {
  }
}

// Takes the address of the caller's variable so that it can be nulled: destroying through the same
// variable twice gives an invalid-handle error the second time. Other copies of the pointer are
// not touched and dangle afterwards.
vlx_error_code_t mzl_destroy(mzl_handle_t *handle, vlx_error_t *err) {
  try {
    mzl::clear(err);
    if (!handle || !*handle) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    handle_base *hb = handle_base::from_opaque_handle(*handle);
    // Must come before the delete, while the object is still whole; once its destructors start,
    // the derived parts that an operation works with are gone.
    if (operation_handle *op = operation_handle::from_handle_base(hb)) op->complete_before_destroy();
    delete hb;
    *handle = nullptr;
    return 0;
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

uint8_t mzl_is_driver_loaded(void) {
  try {
    return uvxc_probe_driver() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Null pointers are skipped, so a caller can ask for just the parts it wants.
void mzl_get_sdk_versions(uint32_t *major, uint32_t *minor, uint32_t *micro, uint32_t *build) {
  if (major) *major = 3;
  if (minor) *minor = 2;
  if (micro) *micro = 14;
  if (build) *build = 1675;
}

void mzl_get_sdk_bridge_support(uint8_t *supported) {
  if (supported) *supported = 1;
}

void mzl_get_sdk_build_flags(uint32_t *flags) {
  if (flags) *flags = 0;
}

vlx_error_code_t mzl_open(mzl_handle_t handle, vlx_error_t *err) {
  try {
    mzl::clear(err);
    handle_base *hb = handle_base::from_opaque_handle(handle);
    if (!hb) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return hb->open(err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

vlx_error_code_t mzl_close(mzl_handle_t handle, vlx_error_t *err) {
  try {
    mzl::clear(err);
    handle_base *hb = handle_base::from_opaque_handle(handle);
    if (!hb) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return hb->close(err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

uint8_t mzl_is_handle_open(mzl_handle_t handle, vlx_error_t *err) {
  try {
    handle_base *hb = handle_base::from_opaque_handle(handle);
    // A null handle answers 0, the same as a closed one, rather than an invalid-handle error.
    return hb && hb->is_handle_open(err) ? 1 : 0;
  } catch (...) {
    mzl::out_of_memory(err);
    return 0;
  }
}

vlx_error_code_t mzl_clear_cache(mzl_handle_t handle, vlx_error_t *err) {
  try {
    mzl::clear(err);
    // The cast yields null both for a null handle and for a kind that keeps no cache, so one test
    // covers the two cases.
    auto *ch = dynamic_cast<mzl::cachable_handle *>(handle_base::from_opaque_handle(handle));
    if (!ch) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return ch->clear_cache(err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

vlx_error_code_t mzl_persistent_paths(mzl_handle_t handle, const char ***paths, uint16_t *count,
                                      vlx_error_t *err) {
  try {
    mzl::clear(err);
    auto *ah = dynamic_cast<mzl::access_handle *>(handle_base::from_opaque_handle(handle));
    if (!ah) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return ah->persistent_paths(paths, count, err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

vlx_error_code_t mzl_op_start(mzl_handle_t handle, vlx_error_t *err) {
  try {
    mzl::clear(err);
    operation_handle *op = operation_handle::from_handle_base(handle_base::from_opaque_handle(handle));
    if (!op) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return op->op_start(err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

uint8_t mzl_op_is_running(mzl_handle_t handle) {
  try {
    operation_handle *op = operation_handle::from_handle_base(handle_base::from_opaque_handle(handle));
    // With no error record to fill, a handle that is not an operation simply reads as not running.
    return op && op->op_is_running() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

uint8_t mzl_op_get_progress_percent(mzl_handle_t handle) {
  try {
    operation_handle *op = operation_handle::from_handle_base(handle_base::from_opaque_handle(handle));
    // A 0 is ambiguous: it is the answer for a handle that is no operation as well as for an
    // operation that has made no progress.
    return op ? op->op_get_progress_percent() : 0;
  } catch (...) {
    return 0;
  }
}

vlx_error_code_t mzl_op_wait_for_result(mzl_handle_t handle, vlx_error_t *err) {
  try {
    mzl::clear(err);
    operation_handle *op = operation_handle::from_handle_base(handle_base::from_opaque_handle(handle));
    if (!op) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return op->op_wait_for_result(err);
  } catch (...) {
    return mzl::out_of_memory(err);
  }
}

}  // extern "C"
