#include "vlx_mgmt_mzl/os_storage/field_table.h"

#include <new>

#include "vlx_mgmt_mzl/os_storage/handle_base.h"
#include "vlx_mgmt_mzl/os_storage/os_errors.h"

#ifndef VLX_MZL_UNLOCK_CODE
#error "VLX_MZL_UNLOCK_CODE (the system's private-field access value) must be defined"
#endif

namespace mzl_os {

void* mzl_os_sdk_initdata = nullptr;

uint32_t private_access_code() { return static_cast<uint32_t>(VLX_MZL_UNLOCK_CODE); }

bool access_unlocked() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mzl_os_sdk_initdata)) ==
         private_access_code();
}

namespace {

void free_tables(kind_tables& t, uint16_t group_count) {
  if (t.group_fields) {
    for (uint16_t g = 0; g <= group_count; ++g) delete[] t.group_fields[g];
  }
  delete[] t.group_fields;
  delete[] t.field_group;
  t.group_fields = nullptr;
  t.field_group = nullptr;
  t.built = false;
}

}  // namespace

bool kind_init(const kind_layout& kind, void (*fini)()) {
  kind_tables& t = *kind.tables;
  if (t.built) return true;
  t.field_group = new (std::nothrow) uint16_t[FIELD_COUNT + 1];
  t.group_fields = t.field_group ? new (std::nothrow) uint32_t*[kind.group_count + 1]() : nullptr;
  if (!t.group_fields) {
    free_tables(t, kind.group_count);
    return false;
  }
  for (uint32_t id = 0; id <= FIELD_COUNT; ++id) t.field_group[id] = kind.field_group[id];
  for (uint16_t g = 1; g <= kind.group_count; ++g) {
    const uint32_t* src = kind.group_fields[g];
    size_t n = 0;
    while (src[n]) ++n;
    t.group_fields[g] = new (std::nothrow) uint32_t[n + 1];
    if (!t.group_fields[g]) {
      free_tables(t, kind.group_count);
      return false;
    }
    for (size_t i = 0; i <= n; ++i) t.group_fields[g][i] = src[i];
  }
  try {
    handle_base::register_destroy_function(fini);
  } catch (...) {
    free_tables(t, kind.group_count);
    return false;
  }
  t.built = true;
  return true;
}

void kind_fini(const kind_layout& kind) { free_tables(*kind.tables, kind.group_count); }

vlx_error_code_t kind_convert_id_to_group(const kind_layout& kind, uint32_t id, uint16_t* group,
                                          vlx_error* err) {
  const kind_tables& t = *kind.tables;
  if (!t.built || id > FIELD_COUNT || t.field_group[id] == 0)
    return set_errorf(ERR_INTERFACE_NOT_SUPPORTED, err);
  if (group) *group = t.field_group[id];
  return 0;
}

vlx_error_code_t kind_validate_handle(const kind_layout& kind, void* handle, vlx_error* err) {
  return kinds_validate_handle(&kind.code, 1, handle, err);
}

vlx_error_code_t kinds_validate_handle(const uint64_t* codes, size_t count, void* handle,
                                       vlx_error* err) {
  set_error(0, err);
  if (!handle) return set_error(ERR_INVALID_HANDLE, err);
  uint64_t type = handle_base::from_opaque_handle(handle)->get_handle_type();
  for (size_t i = 0; i < count; ++i) {
    if (codes[i] == type) return 0;
  }
  return set_error(ERR_INTERFACE_NOT_SUPPORTED, err);
}

vlx_error_code_t kind_validate_field(const kind_layout& kind, void* handle, uint32_t id,
                                     vlx_error* err) {
  const kind_tables& t = *kind.tables;
  if (!t.built || id > FIELD_COUNT || t.field_group[id] == 0)
    return set_errorf(ERR_INTERFACE_NOT_SUPPORTED, err);
  if (!handle) return set_error(ERR_INVALID_HANDLE, err);
  if (mzl_os_id_to_meta[id].is_private && !access_unlocked() &&
      !handle_base::from_opaque_handle(handle)->get_private_override())
    return set_errorf(ERR_NOT_AVAILABLE, err, mzl_os_id_to_meta[id].name);
  return 0;
}

vlx_error_code_t shared_validate_field(void* handle, uint32_t id, vlx_error* err) {
  if (!handle) return set_errorf(ERR_INTERFACE_NOT_SUPPORTED, err);
  uint16_t group = 0;
  vlx_error local{};
  if (handle_base::from_opaque_handle(handle)->get_group_id_for_field(id, &group, &local))
    return set_errorf(ERR_INTERFACE_NOT_SUPPORTED, err);
  return 0;
}

vlx_error_code_t kind_clear_group(const kind_layout& kind, handle_base* handle, uint32_t group,
                                  vlx_error* err) {
  if (!handle) return set_error(ERR_INVALID_HANDLE, err);
  const kind_tables& t = *kind.tables;
  if (t.built && group >= 1 && group <= kind.group_count) {
    for (const uint32_t* f = t.group_fields[group]; *f; ++f) handle->clear_value(*f);
  }
  handle->mark_group_loaded(group, false);
  return 0;
}

}  // namespace mzl_os

extern "C" const char* mzl_os_sdk_get_field_name(uint32_t id) {
  if (id > mzl_os::FIELD_COUNT) return "internal data";
  const mzl_os::field_meta& row = mzl_os::mzl_os_id_to_meta[id];
  if (row.is_private && !mzl_os::access_unlocked()) return "internal data";
  return row.name;
}

extern "C" uint32_t mzl_os_sdk_get_type_for_field(uint32_t id, vlx_error* err) {
  if (id > mzl_os::FIELD_COUNT) {
    set_errorf(mzl_os::ERR_INVALID_ATTRIBUTE, err, id, "");
    return 0;
  }
  return mzl_os::mzl_os_id_to_meta[id].type;
}
