// The OS-storage library's field table and per-kind tables.
//
// A field is addressed by an id from 1 to 28 (0 is "none"); each has one
// value type, a private flag and a name (mzl_os_id_to_meta, generated from
// data/fields.txt). Each of the seven handle kinds carries some fields in
// numbered groups: its constant layout (generated from data/kinds.txt) says
// which, and mzl_os_<kind>_init builds the kind's two tables from it on
// first use (field to group, group to its 0-terminated field list), which
// mzl_os_fini frees again through the destroy-function list.
//
// The library takes no lock: its callers serialise start, stop and the
// calls that first use a kind.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx_mgmt/common/vlx_error.h"

extern "C" {

// A handle check and a field check, as the getters take them.
typedef vlx_error_code_t (*mzl_os_handle_check)(void* handle, vlx_error* err);
typedef vlx_error_code_t (*mzl_os_field_check)(void* handle, uint32_t id, vlx_error* err);

// The name of a field: "internal data" for an id above 28 and for a private
// field while the library was not started with the access code.
const char* mzl_os_sdk_get_field_name(uint32_t id);

// The value type code of a field (0 none, 1 uint16, 2 uint64, 3 int64,
// 4 string, 5 uint32, 6 float, 7 uint8); an id above 28 is error 4 and 0.
uint32_t mzl_os_sdk_get_type_for_field(uint32_t id, vlx_error* err);

}  // extern "C"

namespace mzl_os {

constexpr uint32_t FIELD_COUNT = 28;
constexpr uint32_t no_item = 0xffffffffu;

enum value_type : uint32_t {
  TYPE_NONE = 0,
  TYPE_UINT16 = 1,
  TYPE_UINT64 = 2,
  TYPE_INT64 = 3,
  TYPE_STRING = 4,
  TYPE_UINT32 = 5,
  TYPE_FLOAT = 6,
  TYPE_UINT8 = 7,
};

struct field_meta {
  const char* name;
  uint32_t type;
  uint8_t is_private;
};

// Rows 0 to 28 and a terminating row without a name.
extern const field_meta mzl_os_id_to_meta[FIELD_COUNT + 2];

// One platform item that a group loader reads.
enum class step_kind : uint8_t {
  value,       // stored as the field's own type
  text,        // a text, cut to at most `limit` characters
  widened,     // a 32-bit item stored in a 64-bit field
  fetch_only,  // fetched, nothing stored
  flags,       // the file-system flags: item's byte, plus 2 when `second`'s is set
};

struct load_step {
  uint32_t item;
  uint32_t second;
  uint32_t field;
  step_kind kind;
  uint32_t limit;
};

struct group_loader {
  uint16_t group;
  const char* name;
  const load_step* steps;
  size_t count;
};

// What mzl_os_<kind>_init builds and mzl_os_<kind>_fini frees.
struct kind_tables {
  uint16_t* field_group = nullptr;     // FIELD_COUNT + 1 entries
  uint32_t** group_fields = nullptr;   // group_count + 1 entries, [0] null
  bool built = false;
};

// The constant description of one kind.
struct kind_layout {
  uint64_t code;
  const char* name;
  uint16_t group_count;
  const uint16_t* field_group;          // FIELD_COUNT + 1 entries, 0 = not carried
  const uint32_t* const* group_fields;  // group_count + 1 entries, [0] null
  const group_loader* loaders;          // one per group, in group order
  uint32_t paths_item;                  // persistent paths or mount points; no_item
  kind_tables* tables;
};

// The caller's argument to mzl_os_init; null while the library is stopped.
extern void* mzl_os_sdk_initdata;

// The one access value of the system that unlocks private fields.
uint32_t private_access_code();

// Whether the stored access argument is the access code.
bool access_unlocked();

// The kind functions, over a layout.
bool kind_init(const kind_layout& kind, void (*fini)());
void kind_fini(const kind_layout& kind);
vlx_error_code_t kind_convert_id_to_group(const kind_layout& kind, uint32_t id, uint16_t* group,
                                          vlx_error* err);
vlx_error_code_t kind_validate_handle(const kind_layout& kind, void* handle, vlx_error* err);
vlx_error_code_t kinds_validate_handle(const uint64_t* codes, size_t count, void* handle,
                                       vlx_error* err);
vlx_error_code_t kind_validate_field(const kind_layout& kind, void* handle, uint32_t id,
                                     vlx_error* err);
vlx_error_code_t shared_validate_field(void* handle, uint32_t id, vlx_error* err);
class handle_base;
// `handle` is the opaque handle taken as the kind's class (null when it is
// none).
vlx_error_code_t kind_clear_group(const kind_layout& kind, handle_base* handle, uint32_t group,
                                  vlx_error* err);

}  // namespace mzl_os
