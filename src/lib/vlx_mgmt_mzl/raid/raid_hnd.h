// The compound RAID handle: one per RAID-set uuid over the products that
// report the set, its record merged from theirs (the lowest product first).
#pragma once

#include "vlx_mgmt_mzl/handles/compound_storage_hnd.h"
#include "vlx_mgmt_mzl/raid/generated/raid.h"

namespace vlx {

class raid_hnd : public compound_storage_hnd<raid_priv> {
 public:
  explicit raid_hnd(const_string_ptr_t uuid);
  ~raid_hnd() override;

  void update_compound_handle() override;
  // The product's own RAID handle (for MZL_OS the OS-storage library's);
  // null when that product does not report the set. get_backing_handle
  // without a product stays null.
  virtual void* get_backing_raid_handle(sdk_product_type::enumeration product) const;
};

}  // namespace vlx
