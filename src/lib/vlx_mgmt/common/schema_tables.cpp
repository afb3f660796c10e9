#include "vlx_mgmt/common/schema_tables.h"

namespace vlx {

const attribute_type* schema_role_attribute(const attribute_table_provider& provider,
                                            const attribute_roles* roles,
                                            managed_object_type::enumeration type,
                                            uint16_t attribute_roles::*field) {
  for (const attribute_roles* r = roles; r->type != managed_object_type::NONE; ++r) {
    if (r->type == type) return r->*field == 0 ? nullptr : provider.get_attribute_by_key(r->*field);
  }
  return nullptr;
}

bool schema_key_listed(const uint16_t* keys, const attribute_type* attr) {
  if (attr == nullptr) return false;
  for (; *keys != 0; ++keys) {
    if (*keys == attr->key) return true;
  }
  return false;
}

boost::shared_ptr<attribute_bitset> schema_key_bitset(const uint16_t* keys) {
  boost::shared_ptr<attribute_bitset> bits(new attribute_bitset);
  for (; *keys != 0; ++keys) bits->set_attribute(*keys);
  return bits;
}

schema_attribute_table_provider::schema_attribute_table_provider(const schema_tables& tables)
    : attribute_table_provider_base(tables.records), tables_(tables) {}

const attribute_type* schema_attribute_table_provider::role(
    managed_object_type::enumeration type, uint16_t attribute_roles::*field) const {
  return schema_role_attribute(*this, tables_.roles, type, field);
}

boost::shared_ptr<attribute_bitset> schema_attribute_table_provider::get_critical_attributes()
    const {
  return schema_key_bitset(tables_.critical_keys);
}

const attribute_type* schema_attribute_table_provider::get_uuid_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::uuid);
}

const attribute_type* schema_attribute_table_provider::get_alias_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::alias);
}

const attribute_type* schema_attribute_table_provider::get_default_alias_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::default_alias);
}

const attribute_type* schema_attribute_table_provider::get_is_available_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::is_available);
}

const attribute_type* schema_attribute_table_provider::get_parent_agent_uuid_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::parent_agent_uuid);
}

bool schema_attribute_table_provider::attribute_is_command_param_in(
    const attribute_type* attr) const {
  return schema_key_listed(tables_.param_in_keys, attr);
}

bool schema_attribute_table_provider::attribute_is_command_param_out(
    const attribute_type* attr) const {
  return schema_key_listed(tables_.param_out_keys, attr);
}

bool schema_attribute_table_provider::attribute_is_scrubbed(const attribute_type*) const {
  return false;
}

}  // namespace vlx
