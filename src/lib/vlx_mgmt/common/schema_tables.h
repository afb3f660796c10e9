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

// The generated tables of one product's schema; none owned.
struct schema_tables {
  const attribute_type* const* records;  // ended by a null pointer
  const attribute_roles* roles;
  const uint16_t* critical_keys;
  const uint16_t* param_in_keys;
  const uint16_t* param_out_keys;
};

// A provider that answers every question of the schema from a product's
// generated tables. No product's attribute is scrubbed.
class schema_attribute_table_provider : public attribute_table_provider_base {
 public:
  explicit schema_attribute_table_provider(const schema_tables& tables);

  boost::shared_ptr<attribute_bitset> get_critical_attributes() const override;
  const attribute_type* get_uuid_attribute(managed_object_type::enumeration type) const override;
  const attribute_type* get_alias_attribute(managed_object_type::enumeration type) const override;
  const attribute_type* get_default_alias_attribute(
      managed_object_type::enumeration type) const override;
  const attribute_type* get_is_available_attribute(
      managed_object_type::enumeration type) const override;
  const attribute_type* get_parent_agent_uuid_attribute(
      managed_object_type::enumeration type) const override;
  // False for a null attribute.
  bool attribute_is_command_param_in(const attribute_type* attr) const override;
  bool attribute_is_command_param_out(const attribute_type* attr) const override;
  bool attribute_is_scrubbed(const attribute_type* attr) const override;

 private:
  const attribute_type* role(managed_object_type::enumeration type,
                             uint16_t attribute_roles::*field) const;

  schema_tables tables_;
};

}  // namespace vlx
