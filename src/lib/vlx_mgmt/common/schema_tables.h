// The answers every product's provider gives from its generated schema
// tables: the role table (one row per type, ended by a row of type 0), and
// the zero-terminated key lists of command parameters and critical
// attributes.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

// The record of the role field for the type, found through the provider's
// own key index; null when the type has no row or the row has no key there.
const attribute_type* schema_role_attribute(const attribute_table_provider& provider,
                                            const attribute_roles* roles,
                                            managed_object_type::enumeration type,
                                            uint16_t attribute_roles::*field);

// Whether the attribute's key is in the list. A null attribute is in no list:
// callers pass what a lookup found, which may be nothing.
bool schema_key_listed(const uint16_t* keys, const attribute_type* attr);

// A new set with the bit of every key of the list.
boost::shared_ptr<attribute_bitset> schema_key_bitset(const uint16_t* keys);

}  // namespace vlx
