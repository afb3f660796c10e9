// The per-kind tables and checks, the field table lookups and the typed
// accessors through which every generated attribute function runs.
#include <cstring>
#include <new>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/handle_base.h"

#ifndef MZL_UNLOCK_CODE_DEFAULT
#define MZL_UNLOCK_CODE_DEFAULT 0x3b51a8d6u
#endif

namespace mzl {
namespace {

constexpr const char *kInternalData = "internal data";

// The access value stored by mzl_init; 0 until then.
uintptr_t g_access = 0;
// The value that unlocks the private attributes (a build setting). It gates
// what is shown, it is no access control; it is never logged.
constexpr uintptr_t kUnlockCode = MZL_UNLOCK_CODE_DEFAULT;

int g_alloc_countdown = -1;

template <typename T>
T *table_alloc(size_t n) {
  if (g_alloc_countdown == 0) return nullptr;
  if (g_alloc_countdown > 0) --g_alloc_countdown;
  return new (std::nothrow) T[n]();
}

const char *stored_name(uint32_t id) {
  const char *name = mzl_sdk_field_table[id].name;
  return name ? name : kInternalData;
}

// The private rule shared by every field check.
vlx_error_code_t check_private(handle_base *h, uint32_t id, vlx_error_t *err) {
  if (mzl_sdk_field_table[id].is_private && !library_unlocked() && !h->get_private_override())
    return set_errorf(MZL_ERR_NOT_AVAILABLE, err, stored_name(id));
  return 0;
}

void free_tables(type_tables &t) {
  if (t.group_lists)
    for (uint16_t g = 0; g < t.list_count; ++g) delete[] t.group_lists[g];
  delete[] t.group_lists;
  delete[] t.id_to_group;
  t.group_lists = nullptr;
  t.id_to_group = nullptr;
  t.list_count = 0;
}

}  // namespace

void set_access_value(uintptr_t value) { g_access = value; }
bool library_unlocked() { return g_access == kUnlockCode; }
void fail_table_allocation_after(int count) { g_alloc_countdown = count; }

vlx_error_code_t type_init(type_tables &t, const kind_desc &d, void (*fini)()) {
  if (t.initialised) return 0;
  t.id_to_group = table_alloc<int16_t>(MZL_SDK_FIELD_COUNT);
  t.list_count = uint16_t(d.highest_group + 1);
  t.group_lists = table_alloc<uint32_t *>(t.list_count);
  if (!t.id_to_group || !t.group_lists) {
    free_tables(t);
    return MZL_ERR_OUT_OF_MEMORY;
  }
  for (size_t i = 0; i < d.pair_count; ++i) t.id_to_group[d.pairs[i].id] = int16_t(d.pairs[i].group);
  for (uint16_t g = 1; g < t.list_count; ++g) {
    size_t size = 0;
    for (size_t i = 0; i < d.pair_count; ++i) size += d.pairs[i].group == g;
    t.group_lists[g] = table_alloc<uint32_t>(size + 1);
    if (!t.group_lists[g]) {
      free_tables(t);
      return MZL_ERR_OUT_OF_MEMORY;
    }
    size_t n = 0;
    for (size_t i = 0; i < d.pair_count; ++i)
      if (d.pairs[i].group == g) t.group_lists[g][n++] = d.pairs[i].id;
  }
  t.initialised = true;
  handle_base::register_destroy_function(fini);
  return 0;
}

void type_fini(type_tables &t) {
  if (!t.initialised) return;
  free_tables(t);
  t.initialised = false;
}

vlx_error_code_t type_validate_handle(const kind_desc &d, mzl_handle_t h, vlx_error_t *err) {
  return kinds_validate_handle(&d.code, 1, h, err);
}

vlx_error_code_t kinds_validate_handle(const uint64_t *kinds, size_t n, mzl_handle_t h, vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
  handle_base *hb = handle_base::from_opaque_handle(h);
  if (!hb) return set_error(MZL_ERR_INVALID_HANDLE, err);
  uint64_t kind = hb->get_handle_type();
  for (size_t i = 0; i < n; ++i)
    if (kinds[i] == kind) return 0;
  return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
}

vlx_error_code_t type_validate_field(const type_tables &t, mzl_handle_t h, uint32_t id, vlx_error_t *err) {
  if (!t.initialised || id >= MZL_SDK_FIELD_COUNT || t.id_to_group[id] == 0)
    return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
  handle_base *hb = handle_base::from_opaque_handle(h);
  if (!hb) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return check_private(hb, id, err);
}

vlx_error_code_t shared_validate_field(mzl_handle_t h, uint32_t id, vlx_error_t *err) {
  handle_base *hb = handle_base::from_opaque_handle(h);
  if (!hb) return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
  uint16_t group = 0;
  if (vlx_error_code_t r = hb->get_group_id_for_field(id, &group, err)) return r;
  return check_private(hb, id, err);
}

vlx_error_code_t type_convert_id_to_group(const type_tables &t, uint32_t id, uint16_t *group, vlx_error_t *err) {
  if (!t.initialised || id >= MZL_SDK_FIELD_COUNT || t.id_to_group[id] == 0) {
    if (group) *group = 0;
    return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
  }
  *group = uint16_t(t.id_to_group[id]);
  return 0;
}

vlx_error_code_t type_clear_group(const type_tables &t, const kind_desc &d, mzl_handle_t h, uint16_t group,
                                  vlx_error_t *err) {
  handle_base *hb = handle_base::from_opaque_handle(h);
  if (!hb || hb->get_handle_type() != d.code) return set_error(MZL_ERR_INVALID_HANDLE, err);
  if (t.initialised && group > 0 && group < t.list_count) {
    for (const uint32_t *id = t.group_lists[group]; *id; ++id) {
      switch (mzl_sdk_field_table[*id].type) {
        case MZL_TYPE_UINT16: hb->clear_uint16_value(*id); break;
        case MZL_TYPE_UINT64: hb->clear_uint64_value(*id); break;
        case MZL_TYPE_INT64: hb->clear_int64_value(*id); break;
        case MZL_TYPE_STRING: hb->clear_string_value(*id); break;
        case MZL_TYPE_UINT32: hb->clear_uint32_value(*id); break;
        case MZL_TYPE_FLOAT: hb->clear_float_value(*id); break;
        case MZL_TYPE_UINT8: hb->clear_uint8_value(*id); break;
        default: break;
      }
    }
  }
  hb->mark_group_loaded(group, false);
  hb->on_group_cleared(group);
  return 0;
}

}  // namespace mzl

using mzl::handle_base;

extern "C" {

const char *mzl_sdk_get_field_name(uint32_t id) {
  if (id >= MZL_SDK_FIELD_COUNT) return mzl::kInternalData;
  if (mzl_sdk_field_table[id].is_private && !mzl::library_unlocked()) return mzl::kInternalData;
  return mzl::stored_name(id);
}

uint32_t mzl_sdk_get_type_for_field(uint32_t id, vlx_error_t *err) {
  if (id < MZL_SDK_FIELD_COUNT) return mzl_sdk_field_table[id].type;
  mzl::set_errorf(MZL_ERR_INVALID_ATTRIBUTE, err, unsigned(id), "");
  return 0;
}

}  // extern "C"

namespace {

// The getter steps shared by every value type; `read` copies the stored value.
template <typename T, typename Read>
T get_value(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc, mzl_field_check fc, T dflt,
            Read read) noexcept {
  try {
    if (kc && kc(h, err)) return dflt;
    handle_base *hb = handle_base::from_opaque_handle(h);
    if (!hb) {
      mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
      return dflt;
    }
    if (fc && fc(h, id, err)) return dflt;
    T value = dflt;
    if (hb->load_group_for_id(id, err) == 0) read(hb, &value);
    return value;
  } catch (...) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return dflt;
  }
}

template <typename Set>
vlx_error_code_t set_value(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc, mzl_field_check fc,
                           Set set) noexcept {
  try {
    if (kc && kc(h, err)) return mzl::set_errorf(MZL_ERR_NOT_AVAILABLE, err, mzl::stored_name(id));
    handle_base *hb = handle_base::from_opaque_handle(h);
    if (!hb) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    if (fc && fc(h, id, err)) return mzl::set_errorf(MZL_ERR_NOT_AVAILABLE, err, mzl::stored_name(id));
    return set(hb);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // namespace

extern "C" {

#define MZL_TYPED_ACCESSORS(suffix, type, dflt)                                                            \
  type mzl_sdk_get_##suffix(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,              \
                            mzl_field_check fc) {                                                          \
    return get_value<type>(h, id, err, kc, fc, dflt,                                                       \
                           [id](handle_base *hb, type *out) { hb->get_##suffix##_value(id, out); });       \
  }                                                                                                        \
  vlx_error_code_t mzl_sdk_set_##suffix(mzl_handle_t h, uint32_t id, type v, vlx_error_t *err,             \
                                        mzl_kind_check kc, mzl_field_check fc) {                           \
    return set_value(h, id, err, kc, fc, [&](handle_base *hb) { return hb->set_##suffix##_value(id, v, err); }); \
  }

MZL_TYPED_ACCESSORS(uint8, uint8_t, 0)
MZL_TYPED_ACCESSORS(uint16, uint16_t, 0)
MZL_TYPED_ACCESSORS(uint32, uint32_t, 0)
MZL_TYPED_ACCESSORS(uint64, uint64_t, 0)
MZL_TYPED_ACCESSORS(int64, int64_t, 0)
MZL_TYPED_ACCESSORS(float, float, 0.0f)
MZL_TYPED_ACCESSORS(string, const char *, "")
#undef MZL_TYPED_ACCESSORS

uint8_t mzl_sdk_has(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_field_check fc) {
  try {
    handle_base *hb = handle_base::from_opaque_handle(h);
    if (!hb) {
      mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
      return 0;
    }
    if (fc && fc(h, id, err)) return 0;
    // A group already loaded answers its stored result into the record it is
    // given; the caller's record is written only when the test fails.
    vlx_error_t load{};
    if (hb->load_group_for_id(id, &load)) {
      if (load.code || load.domain) mzl::copy_error(err, &load);
      return 0;
    }
    return hb->has_value(id, err) == 0;
  } catch (...) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return 0;
  }
}

}  // extern "C"
