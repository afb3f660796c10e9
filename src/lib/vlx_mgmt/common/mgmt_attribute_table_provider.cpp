/*
 * Passes the generated management tables to the schema provider base, then attaches the
 * enumeration value names once the base is built.
 */
#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"

#include "vlx_mgmt/common/generated/mgmt_attributes.h"

namespace vlx {

mgmt_attribute_table_provider::mgmt_attribute_table_provider()
    : schema_attribute_table_provider({mgmt_attribute_table, mgmt_attribute_roles, mgmt_critical_keys,
                                       mgmt_param_in_keys, mgmt_param_out_keys}) {
  mgmt_attach_enum_names();
}

}  // namespace vlx
