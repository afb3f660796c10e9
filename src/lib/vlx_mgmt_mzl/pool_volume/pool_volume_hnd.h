// The compound pool-volume handle: one per volume uuid. Only the appliance
// and the OS-storage products count: the appliance reports a volume's size
// in binary kilobytes, which the merge turns into bytes before the
// OS-storage record fills what is still absent.
#pragma once

#include "vlx_mgmt_mzl/handles/compound_storage_hnd.h"
#include "vlx_mgmt_mzl/pool_volume/generated/pool_volume.h"

namespace vlx {

class pool_volume_hnd : public compound_storage_hnd<pool_volume_priv> {
 public:
  explicit pool_volume_hnd(const_string_ptr_t uuid);
  ~pool_volume_hnd() override;

  void update_compound_handle() override;
  using compound_hnd::get_backing_handle;
  virtual void* get_backing_handle(sdk_product_type::enumeration product) const;
  // Hands the file system made on the volume to its OS-storage sub-handle;
  // nothing without one.
  virtual void set_parent_file_system(const_string_ptr_t uuid);
};

}  // namespace vlx
