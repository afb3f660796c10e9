// The firmware update's C functions (see mzl_update.h).
#include "mzl/handles/mzl_update.h"

#include <cstring>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/update_operation.h"

namespace {

// Creates a firmware update handle from an archive and reports the outcome of its plan, passing
// both calls on to nbm_update_handle. Each entry point clears the error record and makes sure the
// kind tables exist before it touches a handle, and turns exceptions into an out-of-memory error.
void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

}  // namespace

extern "C" {

vlx_error_code_t mzl_nbm_update_create_from_nzr(void *nbm, const char *path, void **update, vlx_error_t *err) {
  try {
    clear(err);
    // Both kinds' tables are needed, because creation works on a module handle as well as the new
    // update.
    if (mzl_nbm_update_init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    if (!nbm) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    if (!update) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *update = nullptr;
    mzl::nbm_update_handle *h = nullptr;
    if (vlx_error_code_t r =
            mzl::nbm_update_handle::create(static_cast<mzl::handle_base *>(nbm), path, &h, err))
      return r;
    *update = static_cast<mzl::handle_base *>(h);
    return mzl::handle_base::check_new_handle(h, err);
  } catch (...) {
    // The exception may have come before update was tested for null, so it is tested again here.
    if (update) *update = nullptr;
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_update_validate(void *update, vlx_error_t *err) {
  try {
    clear(err);
    if (mzl_nbm_update_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_update_handle *h =
        update ? mzl::nbm_update_handle::from_handle_base(static_cast<mzl::handle_base *>(update)) : nullptr;
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return h->validate(err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // extern "C"
