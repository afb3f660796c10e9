// What the device product (MZL) and the OS-storage product (MZL_OS) register
// with the framework's registries when they initialise: their record
// factories here, and their refresh intervals and operation types as members
// of managed_object_type (generated header):
//   get_mzl_update_interval     NBM "mzl:nbm", ADAPTER "mzl:adapter",
//                               VSU "mzl:vsu", default 15
//   get_mzl_os_update_interval  the seven OS-storage types "mzl_os:<type>",
//                               default 3600
//   mzl_operation_types         adds the five device operation types
//   mzl_os_operation_types      adds nothing
// A negative setting counts as absent; a configured 0, or a setting that is
// no number (it reads 0), is no answer, so a later product may answer.
#pragma once

#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"

namespace vlx {

// A new empty record of HOST, NBM, VSU, the four flash-module operations or
// HOST_DOWNLOAD_FIRMWARE; an empty pointer for every other type.
mobj_bucket_ptr new_mzl_bucket(managed_object_type::enumeration type);

// A new empty record of POOL or POOL_VOLUME; an empty pointer otherwise.
mobj_bucket_ptr new_mzl_os_bucket(managed_object_type::enumeration type);

}  // namespace vlx
