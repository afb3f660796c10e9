#include "vlx_mgmt_mzl/mzl_os_attribute_table_provider.h"

#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"

namespace vlx {

mzl_os_attribute_table_provider::mzl_os_attribute_table_provider()
    : schema_attribute_table_provider({mzl_os_attribute_table, mzl_os_attribute_roles, mzl_os_critical_keys,
                                       mzl_os_param_in_keys, mzl_os_param_out_keys}) {
  mzl_os_attach_enum_names();
}

}  // namespace vlx
