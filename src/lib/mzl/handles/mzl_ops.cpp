// The operation C functions (see mzl_ops.h).
#include "mzl/handles/mzl_ops.h"

#include <cstring>

#include "mzl/handles/attach_operation.h"
#include "mzl/handles/format_operation.h"
#include "mzl/handles/generated/mzl_types.h"

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

template <class H>
vlx_error_code_t create_link(void *nbm, void **out, vlx_error_t *err, vlx_error_code_t (*init)()) {
  try {
    clear(err);
    if (!out) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *out = nullptr;
    if (init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    H *h = nullptr;
    if (vlx_error_code_t r = H::create(static_cast<mzl::handle_base *>(nbm), &h, err)) return r;
    *out = static_cast<mzl::handle_base *>(h);
    return mzl::handle_base::check_new_handle(h, err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // namespace

extern "C" {

vlx_error_code_t mzl_nbm_attach_create(void *nbm, void **attach, vlx_error_t *err) {
  return create_link<mzl::nbm_attach_handle>(nbm, attach, err, mzl_nbm_attach_init);
}

vlx_error_code_t mzl_nbm_detach_create(void *nbm, void **detach, vlx_error_t *err) {
  return create_link<mzl::nbm_detach_handle>(nbm, detach, err, mzl_nbm_detach_init);
}

vlx_error_code_t mzl_nbm_format_create(void *nbm, void **format, vlx_error_t *err) {
  try {
    clear(err);
    if (!format) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *format = nullptr;
    if (mzl_nbm_format_init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_format_handle *h = nullptr;
    vlx_error_code_t r = mzl::nbm_format_handle::create(static_cast<mzl::handle_base *>(nbm), &h, err);
    if (r) return r;
    *format = static_cast<mzl::handle_base *>(h);
    return mzl::handle_base::check_new_handle(h, err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_format_validate(void *format, vlx_error_t *err) {
  try {
    clear(err);
    if (mzl_nbm_format_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_format_handle *h =
        format ? mzl::nbm_format_handle::from_handle_base(static_cast<mzl::handle_base *>(format)) : nullptr;
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return h->validate(err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // extern "C"
