// The compound pool handle: one per pool uuid over the products that report
// the pool, its record merged from theirs (the lowest product first).
#pragma once

#include "vlx_mgmt_mzl/handles/compound_storage_hnd.h"
#include "vlx_mgmt_mzl/pool/generated/pool.h"

namespace vlx {

class pool_hnd : public compound_storage_hnd<pool_priv> {
 public:
  explicit pool_hnd(const_string_ptr_t uuid);
  ~pool_hnd() override;

  void update_compound_handle() override;
  using compound_hnd::get_backing_handle;
  // The product's own pool handle (for MZL_OS the OS-storage library's);
  // null when that product does not report the pool.
  virtual void* get_backing_handle(sdk_product_type::enumeration product) const;
};

}  // namespace vlx
