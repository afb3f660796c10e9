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

// Model, board name and part numbers of a module or card record; a card
// also gives its serial number. A card sold under another maker's name
// carries that maker's SKU and serial number.
template <class Inst, class Record>
void put_part_numbers(Inst& inst, const Record& record, bool with_serial) {
  put(inst.Model, record->has_product_name() ? text_of(record->get_product_name())
                                             : std::string("Unknown"));
  put(inst.BoardName, record->has_board_name() ? text_of(record->get_board_name())
                                               : std::string("Unknown"));
  VLX_PUT_PRESENT(inst.SKU, record, part_number_sku);
  VLX_PUT_PRESENT(inst.PartNumber, record, part_number_legacy);
  VLX_PUT_PRESENT(inst.SparePartNumber, record, oem_part_number_replacement);
  VLX_PUT_PRESENT(inst.AssemblyNumber, record, part_number_pa);
  if constexpr (requires { record->has_serial_number(); }) {
    if (with_serial) VLX_PUT_PRESENT(inst.SerialNumber, record, serial_number);
  }
  if (record->has_oem() && record->get_oem() != 0) {
    VLX_PUT_PRESENT(inst.SKU, record, oem_sku);
    VLX_PUT_PRESENT(inst.SerialNumber, record, oem_serial_number);
  }
}

}  // namespace cimple::builder_support
