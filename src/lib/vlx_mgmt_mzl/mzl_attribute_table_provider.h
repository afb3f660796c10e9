// The device product's attribute table provider: its 572 records (flash
// modules, adapters, storage units, two relations, the flash-module operations
// and the host's firmware download), their value names, and the per-type and
// per-attribute answers of the device schema.
#pragma once

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

class mzl_attribute_table_provider : public attribute_table_provider_base {
 public:
  // Indexes the records and gives each of the 75 enumeration and flag-set
  // records a new map of its value names. Runs while the device product
  // initialises, before any other thread looks up; a later provider replaces
  // every map.
  mzl_attribute_table_provider();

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
};

}  // namespace vlx
