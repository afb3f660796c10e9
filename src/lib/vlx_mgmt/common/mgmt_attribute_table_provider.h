// The management product's attribute table provider: its 150 records, their
// value names, and the per-type and per-attribute answers of the schema.
#pragma once

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

class mgmt_attribute_table_provider : public attribute_table_provider_base {
 public:
  // Indexes the records and gives every enumeration record a new map of its
  // value names. Runs while the management product initialises, before any
  // other thread looks up; later providers replace the maps.
  mgmt_attribute_table_provider();

  boost::shared_ptr<attribute_bitset> get_critical_attributes() const override;
  const attribute_type* get_uuid_attribute(managed_object_type::enumeration type) const override;
  const attribute_type* get_alias_attribute(managed_object_type::enumeration type) const override;
  const attribute_type* get_default_alias_attribute(
      managed_object_type::enumeration type) const override;
  const attribute_type* get_is_available_attribute(
      managed_object_type::enumeration type) const override;
  const attribute_type* get_parent_agent_uuid_attribute(
      managed_object_type::enumeration type) const override;
  bool attribute_is_command_param_in(const attribute_type* attr) const override;
  bool attribute_is_command_param_out(const attribute_type* attr) const override;
  bool attribute_is_scrubbed(const attribute_type* attr) const override;

 private:
  const attribute_type* role(managed_object_type::enumeration type,
                             uint16_t attribute_roles::*field) const;
};

}  // namespace vlx
