// What the generated record classes share: the row of a class's attribute
// table, and the value rules of compare, operator== and merge_from.
//
// Values of one attribute are equal when integers and enumerations hold the
// same bits, floats are equal as numbers (+0 equals -0) or both NaN (so a NaN
// that did not change is not reported at every refresh), and strings hold
// the same text. A present string may hold an empty pointer (the by-key
// setters take values from outside): it equals another empty pointer and
// differs from every text, the empty text included; nothing dereferences it.
#pragma once

#include <cmath>
#include <cstdint>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/attribute_type.h"

namespace vlx {

// Which class of a type's pair holds an attribute.
enum class record_holder : std::uint8_t { public_part, private_part };

// One attribute of a record class, in the class's attribute order (bit k is
// row k - 1). storage is the attribute's storage code (ATTR_STORAGE_*),
// which names the by-key family that reaches it.
struct record_attribute {
  std::uint16_t key;
  const char* name;
  std::uint8_t storage;
  record_holder holder;
};

// The attributes that one class declares itself (a private class: only its
// own; count 0 when it adds none).
struct record_attribute_table {
  const record_attribute* rows;
  int count;
};

template <class T>
inline bool record_equal(const T& a, const T& b) {
  return a == b;
}
inline bool record_equal(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
inline bool record_equal(const const_string_ptr_t& a, const const_string_ptr_t& b) {
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

// One attribute of compare: here is this (older) record, there the newer.
template <class T>
inline void record_compare(bool here, bool there, const T& mine, const T& theirs,
                           attribute_bitset& changed, attribute_bitset& removed, int key) {
  compare_helper(here, there, here && there && record_equal(mine, theirs), changed, removed, key);
}

// One attribute of operator==: held by both with equal values, or by neither.
template <class T>
inline bool record_same(bool here, bool there, const T& mine, const T& theirs) {
  return here == there && (!here || record_equal(mine, theirs));
}

}  // namespace vlx
