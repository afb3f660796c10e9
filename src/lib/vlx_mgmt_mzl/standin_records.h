// Stand-in records of the device and OS-storage products until their record
// classes are generated: each is the generic stand-in record over its
// product's schema, with nothing present when made. They carry the names the
// record factories return.
#pragma once

#include "vlx_mgmt/common/managed_object/standin_records.h"

namespace vlx {

// Device product (the flash module, the storage unit and the operations).
class nbm_priv : public standin_bucket {
 public:
  nbm_priv();
};
class vsu_priv : public standin_bucket {
 public:
  vsu_priv();
};
class nbm_attach_priv : public standin_bucket {
 public:
  nbm_attach_priv();
};
class nbm_detach_priv : public standin_bucket {
 public:
  nbm_detach_priv();
};
class nbm_format_priv : public standin_bucket {
 public:
  nbm_format_priv();
};
class nbm_update_priv : public standin_bucket {
 public:
  nbm_update_priv();
};
class host_download_firmware_priv : public standin_bucket {
 public:
  host_download_firmware_priv();
};

// OS-storage product.
class pool_priv : public standin_bucket {
 public:
  pool_priv();
};
class pool_volume_priv : public standin_bucket {
 public:
  pool_volume_priv();
};

}  // namespace vlx
