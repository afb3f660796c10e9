// The OS-storage product's attribute table provider: its 119 records (disks,
// extents, RAID sets, pools, pool volumes, file systems and the cluster), their
// value names, and the per-type answers of the OS-storage schema. No
// OS-storage attribute is a command parameter, scrubbed or critical, so that
// another product's provider answers those questions.
#pragma once

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

class mzl_os_attribute_table_provider : public attribute_table_provider_base {
 public:
  // Indexes the records and gives each of the 21 enumeration and flag-set
  // records a new map of its value names. Runs while the OS-storage product
  // initialises, before any other thread looks up; a later provider replaces
  // every map.
  mzl_os_attribute_table_provider();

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
