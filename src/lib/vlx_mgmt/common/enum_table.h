// Row tables of the provider's enumeration classes and the lookups every
// class runs over its own table. The classes themselves are generated from
// the schema data (vlx_mgmt/common/generated/enums.h and the products' own
// enums.h): each has only static members, a constant table of rows in
// ascending value order, and is_valid, to_string and from_string over it;
// bit sets add to_string of a mask and convert_to_set.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

namespace vlx {

struct enum_row {
  uint64_t value;
  const char* name;
};

// What from_string gives for a name no row has, in a class that has a value
// 0 (the others give 0).
constexpr uint64_t enum_not_found = ~uint64_t{0};

// The name of every value that no row has.
extern const char* const enum_unknown_name;  // "?unknown"

// A count of 0 or less answers as when nothing matches. Values compare in all
// 64 bits, names byte for byte (case-sensitive, whole text); the first
// matching row wins.
bool enum_rows_contain_value(const enum_row* rows, int count, uint64_t value);
const char* enum_rows_name_of(const enum_row* rows, int count, uint64_t value);
bool enum_rows_contain_name(const enum_row* rows, int count, const std::string& text);
uint64_t enum_rows_value_of(const enum_row* rows, int count, const std::string& text,
                             uint64_t not_found);
// The names of the rows that share a bit with the mask, in table order,
// joined by ", ". A row of value 0 never takes part.
std::string enum_rows_join_names(const enum_row* rows, int count, uint64_t mask);

// The non-zero row values that share a bit with the mask.
template <class E>
std::set<E> enum_table_mask_set(const enum_row* rows, int count, uint64_t mask) {
  std::set<E> members;
  for (int i = 0; i < count; ++i) {
    if (rows[i].value != 0 && (rows[i].value & mask) != 0) {
      members.insert(static_cast<E>(rows[i].value));
    }
  }
  return members;
}

// Second names of the row type and lookups, which some callers use.
using enum_table_row = enum_row;
inline bool enum_table_has_value(const enum_row* rows, int count, uint64_t value) {
  return enum_rows_contain_value(rows, count, value);
}
inline const char* enum_table_name_of(const enum_row* rows, int count, uint64_t value) {
  return enum_rows_name_of(rows, count, value);
}
inline bool enum_table_has_name(const enum_row* rows, int count, const std::string& text) {
  return enum_rows_contain_name(rows, count, text);
}
inline uint64_t enum_table_value_of(const enum_row* rows, int count, const std::string& text,
                                    uint64_t not_found) {
  return enum_rows_value_of(rows, count, text, not_found);
}
inline std::string enum_table_join_mask(const enum_row* rows, int count, uint64_t mask) {
  return enum_rows_join_names(rows, count, mask);
}

// The value names an enumeration attribute carries (value to name).
using enum_name_map = std::map<uint64_t, std::string>;

// A new map holding every row of the table, in table order.
boost::shared_ptr<enum_name_map> make_enum_name_map(const enum_row* rows, int count);

}  // namespace vlx
