// The active-type lookups of managed_object_type, over the generated arrays.
#include "vlx_mgmt/common/generated/enums.h"

namespace vlx {

namespace {
// Position of an active type in active_object_types, or -1; the terminating
// 0 never matches.
int active_index(uint32_t value) {
  for (int i = 0; managed_object_type::active_object_types[i] != 0; ++i) {
    if (managed_object_type::active_object_types[i] == value) return i;
  }
  return -1;
}
}  // namespace

bool managed_object_type::is_valid_object_type(enumeration value) {
  return active_index(value) >= 0;
}

// The names array runs parallel to active_object_types, so one index serves both. A type that is
// not active gives an empty pointer.
boost::shared_ptr<std::string> managed_object_type::get_name(enumeration value) {
  int i = active_index(value);
  if (i < 0) return boost::shared_ptr<std::string>();
  return boost::shared_ptr<std::string>(new std::string(active_object_names[i]));
}

// Matches exact text, case included. Each type's own name and then its accepted names are tried
// before the next type, so a text listed under two types gives the earlier one.
managed_object_type::enumeration managed_object_type::lookup_enum(const std::string& text) {
  for (int i = 0; active_object_types[i] != 0; ++i) {
    const auto type = static_cast<enumeration>(active_object_types[i]);
    if (text == active_object_names[i]) return type;
    for (const char* const* name = accepted_names[i]; *name != nullptr; ++name) {
      if (text == *name) return type;
    }
  }
  return NONE;
}

boost::shared_ptr<std::set<managed_object_type::enumeration>> managed_object_type::all_types() {
  boost::shared_ptr<std::set<enumeration>> types(new std::set<enumeration>);
  // Walks the generated rows, not the active list, so being active plays no part here. Each call
  // builds a new set.
  for (const enum_row& row : rows) types->insert(static_cast<enumeration>(row.value));
  return types;
}

// Adds to the caller's set and keeps what it already holds; the pointer must not be empty.
void managed_object_type::mgmt_operation_types(boost::shared_ptr<std::set<enumeration>> types) {
  types->insert(BUG_REPORT);
}

}  // namespace vlx
