#include "vlx_mgmt_mzl/mzl_attribute_table_provider.h"

#include "vlx_mgmt_mzl/generated/mzl_attributes.h"

namespace vlx {

mzl_attribute_table_provider::mzl_attribute_table_provider()
    : schema_attribute_table_provider({mzl_attribute_table, mzl_attribute_roles, mzl_critical_keys,
                                       mzl_param_in_keys, mzl_param_out_keys}) {
  mzl_attach_enum_names();
}

}  // namespace vlx
