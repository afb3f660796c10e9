#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"

#include "vlx_mgmt/common/generated/mgmt_attributes.h"

namespace vlx {

namespace {
bool listed(const uint16_t* keys, uint16_t key) {
  for (; *keys != 0; ++keys) {
    if (*keys == key) return true;
  }
  return false;
}
}  // namespace

mgmt_attribute_table_provider::mgmt_attribute_table_provider()
    : attribute_table_provider_base(mgmt_attribute_table) {
  mgmt_attach_enum_names();
}

const attribute_type* mgmt_attribute_table_provider::role(managed_object_type::enumeration type,
                                                          uint16_t attribute_roles::*field) const {
  for (const attribute_roles* r = mgmt_attribute_roles; r->type != managed_object_type::NONE; ++r) {
    if (r->type == type) return r->*field == 0 ? nullptr : get_attribute_by_key(r->*field);
  }
  return nullptr;
}

boost::shared_ptr<attribute_bitset> mgmt_attribute_table_provider::get_critical_attributes() const {
  boost::shared_ptr<attribute_bitset> bits(new attribute_bitset);
  for (const uint16_t* key = mgmt_critical_keys; *key != 0; ++key) bits->set_attribute(*key);
  return bits;
}

const attribute_type* mgmt_attribute_table_provider::get_uuid_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::uuid);
}

const attribute_type* mgmt_attribute_table_provider::get_alias_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::alias);
}

const attribute_type* mgmt_attribute_table_provider::get_default_alias_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::default_alias);
}

const attribute_type* mgmt_attribute_table_provider::get_is_available_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::is_available);
}

const attribute_type* mgmt_attribute_table_provider::get_parent_agent_uuid_attribute(
    managed_object_type::enumeration type) const {
  return role(type, &attribute_roles::parent_agent_uuid);
}

bool mgmt_attribute_table_provider::attribute_is_command_param_in(const attribute_type* attr) const {
  return listed(mgmt_param_in_keys, attr->key);
}

bool mgmt_attribute_table_provider::attribute_is_command_param_out(const attribute_type* attr) const {
  return listed(mgmt_param_out_keys, attr->key);
}

bool mgmt_attribute_table_provider::attribute_is_scrubbed(const attribute_type*) const {
  return false;
}

}  // namespace vlx
