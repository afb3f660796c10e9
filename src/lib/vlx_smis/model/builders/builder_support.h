// What the builders share: writing a property as set from a text, a number
// or a list, and writing it from a record only when the record holds the
// attribute.
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_smis/cim_classes.h"

namespace cimple::builder_support {

inline void put(Property<String>& p, const std::string& text) { p.set(String(text)); }
inline void put(Property<String>& p, const char* text) { p.set(String(text)); }
// An empty text pointer of a record that reports the attribute is an empty
// text.
inline void put(Property<String>& p, const vlx::const_string_ptr_t& text) {
  p.set(text ? String(*text) : String());
}
template <class T, class V>
  requires(std::is_arithmetic_v<T> && (std::is_arithmetic_v<V> || std::is_enum_v<V>))
void put(Property<T>& p, V v) {
  p.set(static_cast<T>(v));
}
template <class T>
void put(Property<Array<T>>& p, std::initializer_list<T> items) {
  p.set(Array<T>(items));
}

inline std::string text_of(const vlx::const_string_ptr_t& text) { return text ? *text : std::string(); }

// The record's attribute, when present, into the property.
#define VLX_PUT_PRESENT(prop, record, attr) \
  do {                                      \
    if ((record)->has_##attr()) ::cimple::builder_support::put(prop, (record)->get_##attr()); \
  } while (0)

}  // namespace cimple::builder_support
