#include "vlx_mgmt_mzl/os_storage/accessors.h"

#include <new>

#include "vlx_mgmt_mzl/os_storage/handle_base.h"
#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace mzl_os {

namespace {

// An allocation failure while a group loads is reported, not thrown.
vlx_error_code_t load_guarded(handle_base* h, uint32_t id, vlx_error* err) {
  try {
    return h->load_group_for_id(id, err);
  } catch (const std::bad_alloc&) {
    return set_error(ERR_OUT_OF_MEMORY, err);
  } catch (...) {
    return set_error(ERR_INTERNAL, err);
  }
}

template <typename T, typename Get>
T get_value(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
            mzl_os_field_check fc, T fallback, Get get) {
  T value = fallback;
  if (hc && hc(handle, err)) return value;
  if (!handle) {
    set_error(ERR_INVALID_HANDLE, err);
    return value;
  }
  if (fc && fc(handle, id, err)) return value;
  handle_base* h = handle_base::from_opaque_handle(handle);
  if (load_guarded(h, id, err)) return value;
  get(h, &value);
  return value;
}

template <typename Set>
vlx_error_code_t set_value(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                           mzl_os_field_check fc, Set set) {
  const char* name = id <= FIELD_COUNT ? mzl_os_id_to_meta[id].name : "internal data";
  if (hc && hc(handle, err)) return set_errorf(ERR_NOT_AVAILABLE, err, name);
  if (!handle) return set_error(ERR_INVALID_HANDLE, err);
  if (fc && fc(handle, id, err)) return set_errorf(ERR_NOT_AVAILABLE, err, name);
  return set(handle_base::from_opaque_handle(handle));
}

}  // namespace

#define MZL_OS_TYPED(type, suffix)                                                              \
  type mzl_sdk_get_##suffix(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,  \
                            mzl_os_field_check fc) {                                            \
    return get_value<type>(handle, id, err, hc, fc, handle_base::default_##suffix##_value(),    \
                           [id](handle_base* h, type* out) { h->get_##suffix##_value(id, out); }); \
  }                                                                                             \
  vlx_error_code_t mzl_sdk_set_##suffix(void* handle, uint32_t id, type value, vlx_error* err,  \
                                        mzl_os_handle_check hc, mzl_os_field_check fc) {        \
    return set_value(handle, id, err, hc, fc, [&](handle_base* h) {                             \
      return h->set_##suffix##_value(id, value, err);                                           \
    });                                                                                         \
  }

MZL_OS_TYPED(uint8_t, uint8)
MZL_OS_TYPED(uint16_t, uint16)
MZL_OS_TYPED(uint32_t, uint32)
MZL_OS_TYPED(uint64_t, uint64)
MZL_OS_TYPED(int64_t, int64)
MZL_OS_TYPED(float, float)
#undef MZL_OS_TYPED

const char* mzl_sdk_get_string(void* handle, uint32_t id, vlx_error* err, mzl_os_handle_check hc,
                               mzl_os_field_check fc) {
  return get_value<const char*>(handle, id, err, hc, fc, handle_base::default_string_value(),
                                [id](handle_base* h, const char** out) {
                                  h->get_string_value(id, out);
                                });
}

vlx_error_code_t mzl_sdk_set_string(void* handle, uint32_t id, const char* value, vlx_error* err,
                                    mzl_os_handle_check hc, mzl_os_field_check fc) {
  return set_value(handle, id, err, hc, fc,
                   [&](handle_base* h) { return h->set_string_value(id, value, err); });
}

uint8_t mzl_os_sdk_has(void* handle, uint32_t id, vlx_error* err, mzl_os_field_check fc) {
  if (!handle) {
    set_error(ERR_INVALID_HANDLE, err);
    return 0;
  }
  if (fc && fc(handle, id, err)) return 0;
  handle_base* h = handle_base::from_opaque_handle(handle);
  if (load_guarded(h, id, err)) return 0;
  return h->has_value(id, err) == 0 ? 1 : 0;
}

}  // namespace mzl_os
