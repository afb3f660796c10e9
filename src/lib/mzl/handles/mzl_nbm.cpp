// The flash-module C functions (see mzl_nbm.h).
#include "mzl/handles/mzl_nbm.h"

#include <cstring>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/nbm_ioctl_lock_handle.h"

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

// Read by nothing else in the library; kept for callers that set it.
uint8_t gather_os_storage_fields = 1;

template <class F>
vlx_error_code_t create(void **out, vlx_error_t *err, F make) {
  try {
    clear(err);
    if (!out) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *out = nullptr;
    if (mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_handle *h = nullptr;
    vlx_error_code_t r = make(&h);
    *out = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

mzl::nbm_ioctl_lock_handle *lock_of(void *lock, vlx_error_t *err, vlx_error_code_t *r) {
  clear(err);
  if (mzl_nbm_ioctl_lock_init() != 0) {
    *r = mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return nullptr;
  }
  mzl::nbm_ioctl_lock_handle *h =
      lock ? mzl::nbm_ioctl_lock_handle::from_handle_base(static_cast<mzl::handle_base *>(lock)) : nullptr;
  if (!h) *r = mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
  return h;
}

}  // namespace

extern "C" {

vlx_error_code_t mzl_nbm_create_by_index(uint32_t index, void **nbm, vlx_error_t *err) {
  return create(nbm, err, [&](mzl::nbm_handle **h) { return mzl::nbm_handle::create_by_index(index, h, err); });
}

vlx_error_code_t mzl_nbm_create_by_name(const char *device_name, void **nbm, vlx_error_t *err) {
  return create(nbm, err, [&](mzl::nbm_handle **h) { return mzl::nbm_handle::create_by_name(device_name, h, err); });
}

vlx_error_code_t mzl_nbm_create_by_copy(void *nbm, void **copy, vlx_error_t *err) {
  return create(copy, err, [&](mzl::nbm_handle **h) {
    mzl::handle_base *source = static_cast<mzl::handle_base *>(nbm);
    return mzl::nbm_handle::create_by_copy(source, h, err);
  });
}

uint8_t mzl_nbm_iterate(void **cursor, uint8_t free_previous, vlx_error_t *err) {
  try {
    clear(err);
    if (!cursor) {
      mzl::set_error(MZL_ERR_INVALID_INPUT, err);
      return 0;
    }
    if (mzl_nbm_init() != 0) {
      mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
      return 0;
    }
    mzl::nbm_handle *h = nullptr;
    if (*cursor) {
      h = mzl::nbm_handle::from_handle_base(static_cast<mzl::handle_base *>(*cursor));
      if (!h) {
        mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
        return 0;
      }
    }
    const bool found = mzl::nbm_handle::iterate(&h, free_previous != 0);
    *cursor = static_cast<mzl::handle_base *>(h);
    return found ? 1 : 0;
  } catch (...) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return 0;
  }
}

vlx_error_code_t mzl_nbm_get_raw_handle(void *handle, int *descriptor, vlx_error_t *err) {
  try {
    clear(err);
    mzl::nbm_handle *h =
        handle ? mzl::nbm_handle::from_handle_base(static_cast<mzl::handle_base *>(handle)) : nullptr;
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return h->get_raw_handle(descriptor, err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_set_gather_os_storage_fields(uint8_t enabled, vlx_error_t *err) {
  clear(err);
  gather_os_storage_fields = enabled;
  return 0;
}

int mzl_compare_nbm(void *a, void *b) {
  try {
    const char *sa = a ? mzl_serial_number(a, nullptr) : nullptr;
    const char *sb = b ? mzl_serial_number(b, nullptr) : nullptr;
    const int c = std::strcmp(sa ? sa : "", sb ? sb : "");
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

vlx_error_code_t mzl_nbm_ioctl_lock_create_by_name(const char *device_name, void **lock, vlx_error_t *err) {
  try {
    clear(err);
    if (!lock) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *lock = nullptr;
    if (!device_name) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    if (mzl_nbm_ioctl_lock_init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_ioctl_lock_handle *h = nullptr;
    vlx_error_code_t r = mzl::nbm_ioctl_lock_handle::create_by_name(device_name, &h, err);
    if (h) *lock = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_ioctl_lock_query(void *lock, uint8_t *locked, vlx_error_t *err) {
  try {
    vlx_error_code_t r = 0;
    mzl::nbm_ioctl_lock_handle *h = lock_of(lock, err, &r);
    if (!h) return r;
    bool held = false;
    r = h->query(&held, err);
    if (locked) *locked = held ? 1 : 0;
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_ioctl_lock_acquire(void *lock, uint8_t *acquired, vlx_error_t *err) {
  try {
    vlx_error_code_t r = 0;
    mzl::nbm_ioctl_lock_handle *h = lock_of(lock, err, &r);
    if (!h) return r;
    bool got = false;
    r = h->acquire(&got, err);
    if (acquired) *acquired = got ? 1 : 0;
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_ioctl_lock_clear_lock(void *lock, vlx_error_t *err) {
  try {
    vlx_error_code_t r = 0;
    mzl::nbm_ioctl_lock_handle *h = lock_of(lock, err, &r);
    if (!h) return r;
    return h->clear_lock(err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_ioctl_lock_release(void *lock, vlx_error_t *err) {
  try {
    vlx_error_code_t r = 0;
    mzl::nbm_ioctl_lock_handle *h = lock_of(lock, err, &r);
    if (!h) return r;
    return h->release(err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // extern "C"
