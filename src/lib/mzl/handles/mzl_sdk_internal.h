// Inside the C interface: the field table, the typed accessors that every
// attribute function passes through, and the per-kind tables with their
// checks. Nothing here is exported from libmzl.so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mzl/handles/mzl_sdk.h"

#define MZL_SDK_FIELD_COUNT 421

// Value-type codes of the field table.
enum mzl_sdk_value_type : uint32_t {
  MZL_TYPE_NONE = 0,
  MZL_TYPE_UINT16 = 1,
  MZL_TYPE_UINT64 = 2,
  MZL_TYPE_INT64 = 3,
  MZL_TYPE_STRING = 4,
  MZL_TYPE_UINT32 = 5,
  MZL_TYPE_FLOAT = 6,
  MZL_TYPE_UINT8 = 7,
};

struct mzl_sdk_field {
  const char *name;  // "internal data" for the rows that have no name of their own
  uint32_t type;
  bool is_private;
};

// A kind check (handle, record) and a field check (handle, id, record): 0
// when the check passes.
typedef vlx_error_code_t (*mzl_kind_check)(mzl_handle_t handle, vlx_error_t *err);
typedef vlx_error_code_t (*mzl_field_check)(mzl_handle_t handle, uint32_t id, vlx_error_t *err);

extern "C" {

MZL_INTERNAL extern const mzl_sdk_field mzl_sdk_field_table[MZL_SDK_FIELD_COUNT];

MZL_INTERNAL const char *mzl_sdk_get_field_name(uint32_t id);
MZL_INTERNAL uint32_t mzl_sdk_get_type_for_field(uint32_t id, vlx_error_t *err);

MZL_INTERNAL uint8_t mzl_sdk_get_uint8(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                       mzl_field_check fc);
MZL_INTERNAL uint16_t mzl_sdk_get_uint16(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                         mzl_field_check fc);
MZL_INTERNAL uint32_t mzl_sdk_get_uint32(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                         mzl_field_check fc);
MZL_INTERNAL uint64_t mzl_sdk_get_uint64(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                         mzl_field_check fc);
MZL_INTERNAL int64_t mzl_sdk_get_int64(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                       mzl_field_check fc);
MZL_INTERNAL float mzl_sdk_get_float(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                     mzl_field_check fc);
MZL_INTERNAL const char *mzl_sdk_get_string(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_kind_check kc,
                                            mzl_field_check fc);

MZL_INTERNAL vlx_error_code_t mzl_sdk_set_uint8(mzl_handle_t h, uint32_t id, uint8_t v, vlx_error_t *err,
                                                mzl_kind_check kc, mzl_field_check fc);
MZL_INTERNAL vlx_error_code_t mzl_sdk_set_uint16(mzl_handle_t h, uint32_t id, uint16_t v, vlx_error_t *err,
                                                 mzl_kind_check kc, mzl_field_check fc);
MZL_INTERNAL vlx_error_code_t mzl_sdk_set_uint32(mzl_handle_t h, uint32_t id, uint32_t v, vlx_error_t *err,
                                                 mzl_kind_check kc, mzl_field_check fc);
MZL_INTERNAL vlx_error_code_t mzl_sdk_set_uint64(mzl_handle_t h, uint32_t id, uint64_t v, vlx_error_t *err,
                                                 mzl_kind_check kc, mzl_field_check fc);
MZL_INTERNAL vlx_error_code_t mzl_sdk_set_int64(mzl_handle_t h, uint32_t id, int64_t v, vlx_error_t *err,
                                                mzl_kind_check kc, mzl_field_check fc);
MZL_INTERNAL vlx_error_code_t mzl_sdk_set_float(mzl_handle_t h, uint32_t id, float v, vlx_error_t *err,
                                                mzl_kind_check kc, mzl_field_check fc);
MZL_INTERNAL vlx_error_code_t mzl_sdk_set_string(mzl_handle_t h, uint32_t id, const char *v, vlx_error_t *err,
                                                 mzl_kind_check kc, mzl_field_check fc);

MZL_INTERNAL uint8_t mzl_sdk_has(mzl_handle_t h, uint32_t id, vlx_error_t *err, mzl_field_check fc);

}  // extern "C"

namespace mzl {

// One attribute of a kind and the group that loads it.
struct field_group {
  uint16_t id;
  uint16_t group;
};

// What the generator knows of a kind.
struct kind_desc {
  uint64_t code;
  const char *name;
  const field_group *pairs;
  size_t pair_count;
  uint16_t highest_group;
};

// A kind's tables, built on first use and released by mzl_fini.
struct type_tables {
  bool initialised = false;
  int16_t *id_to_group = nullptr;   // MZL_SDK_FIELD_COUNT entries, 0 = not of the kind
  uint32_t **group_lists = nullptr;  // highest_group + 1 zero-terminated lists; [0] null
  uint16_t list_count = 0;
};

MZL_INTERNAL vlx_error_code_t type_init(type_tables &t, const kind_desc &d, void (*fini)());
MZL_INTERNAL void type_fini(type_tables &t);
MZL_INTERNAL vlx_error_code_t type_validate_handle(const kind_desc &d, mzl_handle_t h, vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t type_validate_field(const type_tables &t, mzl_handle_t h, uint32_t id,
                                                  vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t type_convert_id_to_group(const type_tables &t, uint32_t id, uint16_t *group,
                                                       vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t type_clear_group(const type_tables &t, const kind_desc &d, mzl_handle_t h,
                                               uint16_t group, vlx_error_t *err);

// The kind check of an attribute that several kinds carry.
MZL_INTERNAL vlx_error_code_t kinds_validate_handle(const uint64_t *kinds, size_t n, mzl_handle_t h,
                                                    vlx_error_t *err);
// The field check of such an attribute: asks the handle for its group.
MZL_INTERNAL vlx_error_code_t shared_validate_field(mzl_handle_t h, uint32_t id, vlx_error_t *err);

// The access value mzl_init stored, and whether it unlocks the private
// attributes.
MZL_INTERNAL void set_access_value(uintptr_t value);
MZL_INTERNAL bool library_unlocked();

// For tests: makes the next `count` allocations of kind tables succeed and the
// one after fail (a negative count never fails).
MZL_INTERNAL void fail_table_allocation_after(int count);

}  // namespace mzl
