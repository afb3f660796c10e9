#include "vlx_mgmt_mzl/mzl_os_attribute_table_provider.h"

#include "vlx_mgmt/common/schema_tables.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"

namespace vlx {

mzl_os_attribute_table_provider::mzl_os_attribute_table_provider()
    : attribute_table_provider_base(mzl_os_attribute_table) {
  mzl_os_attach_enum_names();
}

boost::shared_ptr<attribute_bitset> mzl_os_attribute_table_provider::get_critical_attributes() const {
  return schema_key_bitset(mzl_os_critical_keys);
}

const attribute_type* mzl_os_attribute_table_provider::get_uuid_attribute(
    managed_object_type::enumeration type) const {
  return schema_role_attribute(*this, mzl_os_attribute_roles, type, &attribute_roles::uuid);
}

const attribute_type* mzl_os_attribute_table_provider::get_alias_attribute(
    managed_object_type::enumeration type) const {
  return schema_role_attribute(*this, mzl_os_attribute_roles, type, &attribute_roles::alias);
}

const attribute_type* mzl_os_attribute_table_provider::get_default_alias_attribute(
    managed_object_type::enumeration type) const {
  return schema_role_attribute(*this, mzl_os_attribute_roles, type, &attribute_roles::default_alias);
}

const attribute_type* mzl_os_attribute_table_provider::get_is_available_attribute(
    managed_object_type::enumeration type) const {
  return schema_role_attribute(*this, mzl_os_attribute_roles, type, &attribute_roles::is_available);
}

const attribute_type* mzl_os_attribute_table_provider::get_parent_agent_uuid_attribute(
    managed_object_type::enumeration type) const {
  return schema_role_attribute(*this, mzl_os_attribute_roles, type,
                               &attribute_roles::parent_agent_uuid);
}

bool mzl_os_attribute_table_provider::attribute_is_command_param_in(const attribute_type* attr) const {
  return schema_key_listed(mzl_os_param_in_keys, attr);
}

bool mzl_os_attribute_table_provider::attribute_is_command_param_out(
    const attribute_type* attr) const {
  return schema_key_listed(mzl_os_param_out_keys, attr);
}

bool mzl_os_attribute_table_provider::attribute_is_scrubbed(const attribute_type*) const {
  return false;
}

}  // namespace vlx
