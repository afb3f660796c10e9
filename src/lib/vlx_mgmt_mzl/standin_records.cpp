#include "vlx_mgmt_mzl/standin_records.h"

#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"

namespace vlx {

using mt = managed_object_type;

nbm_priv::nbm_priv() : standin_bucket(mt::NBM, mzl_attribute_table) {}
vsu_priv::vsu_priv() : standin_bucket(mt::VSU, mzl_attribute_table) {}
nbm_attach_priv::nbm_attach_priv() : standin_bucket(mt::NBM_ATTACH, mzl_attribute_table) {}
nbm_detach_priv::nbm_detach_priv() : standin_bucket(mt::NBM_DETACH, mzl_attribute_table) {}
nbm_format_priv::nbm_format_priv() : standin_bucket(mt::NBM_FORMAT, mzl_attribute_table) {}
nbm_update_priv::nbm_update_priv() : standin_bucket(mt::NBM_UPDATE, mzl_attribute_table) {}
host_download_firmware_priv::host_download_firmware_priv()
    : standin_bucket(mt::HOST_DOWNLOAD_FIRMWARE, mzl_attribute_table) {}

// The OS-storage records take mzl_os_attribute_table; the table has to belong to the same product
// as the type, being the schema the record works over.
pool_priv::pool_priv() : standin_bucket(mt::POOL, mzl_os_attribute_table) {}
pool_volume_priv::pool_volume_priv() : standin_bucket(mt::POOL_VOLUME, mzl_os_attribute_table) {}

}  // namespace vlx
