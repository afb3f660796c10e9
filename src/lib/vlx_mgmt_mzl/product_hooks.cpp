#include "vlx_mgmt_mzl/product_hooks.h"

#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/host_download_firmware/generated/host_download_firmware.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"
#include "vlx_mgmt_mzl/nbm_attach/generated/nbm_attach.h"
#include "vlx_mgmt_mzl/nbm_detach/generated/nbm_detach.h"
#include "vlx_mgmt_mzl/nbm_format/generated/nbm_format.h"
#include "vlx_mgmt_mzl/nbm_update/generated/nbm_update.h"
#include "vlx_mgmt_mzl/pool/generated/pool.h"
#include "vlx_mgmt_mzl/pool_volume/generated/pool_volume.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"

namespace vlx {

using mt = managed_object_type;

mobj_bucket_ptr new_mzl_bucket(mt::enumeration type) {
  switch (type) {
    case mt::HOST:
      return mobj_bucket_ptr(new host_priv);
    case mt::NBM:
      return mobj_bucket_ptr(new nbm_priv);
    case mt::VSU:
      return mobj_bucket_ptr(new vsu_priv);
    case mt::NBM_ATTACH:
      return mobj_bucket_ptr(new nbm_attach_priv);
    case mt::NBM_DETACH:
      return mobj_bucket_ptr(new nbm_detach_priv);
    case mt::NBM_FORMAT:
      return mobj_bucket_ptr(new nbm_format_priv);
    case mt::NBM_UPDATE:
      return mobj_bucket_ptr(new nbm_update_priv);
    case mt::HOST_DOWNLOAD_FIRMWARE:
      return mobj_bucket_ptr(new host_download_firmware_priv);
    default:
      return {};
  }
}

mobj_bucket_ptr new_mzl_os_bucket(mt::enumeration type) {
  switch (type) {
    case mt::POOL:
      return mobj_bucket_ptr(new pool_priv);
    case mt::POOL_VOLUME:
      return mobj_bucket_ptr(new pool_volume_priv);
    default:
      return {};
  }
}

uint32_t managed_object_type::get_mzl_update_interval(enumeration type,
                                                      boost::shared_ptr<ini_parser> settings) {
  constexpr uint32_t default_seconds = 15;
  switch (type) {
    case NBM:
      return read_update_interval_setting(settings, "mzl:nbm", default_seconds);
    case ADAPTER:
      return read_update_interval_setting(settings, "mzl:adapter", default_seconds);
    case VSU:
      return read_update_interval_setting(settings, "mzl:vsu", default_seconds);
    default:
      return 0;
  }
}

void managed_object_type::mzl_operation_types(boost::shared_ptr<std::set<enumeration>> types) {
  for (enumeration t : {HOST_DOWNLOAD_FIRMWARE, NBM_ATTACH, NBM_DETACH, NBM_FORMAT, NBM_UPDATE}) {
    types->insert(t);
  }
}

uint32_t managed_object_type::get_mzl_os_update_interval(enumeration type,
                                                         boost::shared_ptr<ini_parser> settings) {
  constexpr uint32_t default_seconds = 3600;
  switch (type) {
    case DISK:
      return read_update_interval_setting(settings, "mzl_os:disk", default_seconds);
    case EXTENT:
      return read_update_interval_setting(settings, "mzl_os:extent", default_seconds);
    case RAID:
      return read_update_interval_setting(settings, "mzl_os:raid", default_seconds);
    case POOL:
      return read_update_interval_setting(settings, "mzl_os:pool", default_seconds);
    case POOL_VOLUME:
      return read_update_interval_setting(settings, "mzl_os:pool_volume", default_seconds);
    case FILE_SYSTEM:
      return read_update_interval_setting(settings, "mzl_os:file_system", default_seconds);
    case CLUSTER:
      return read_update_interval_setting(settings, "mzl_os:cluster", default_seconds);
    default:
      return 0;
  }
}

void managed_object_type::mzl_os_operation_types(boost::shared_ptr<std::set<enumeration>>) {}

}  // namespace vlx
