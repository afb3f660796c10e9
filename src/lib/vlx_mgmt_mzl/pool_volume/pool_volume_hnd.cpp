/*
 * Merges the products' records of one volume into a compound record, appliance first and OS
 * storage second, and passes backing-handle lookups and the parent file system on to the product
 * sub-handles.
 */
#include "vlx_mgmt_mzl/pool_volume/pool_volume_hnd.h"

#include "vlx_mgmt/common/units.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_hnd.h"

namespace vlx {

pool_volume_hnd::pool_volume_hnd(const_string_ptr_t uuid)
    : compound_storage_hnd(std::move(uuid), managed_object_type::POOL_VOLUME) {}

pool_volume_hnd::~pool_volume_hnd() = default;

void pool_volume_hnd::update_compound_handle() {
  rebuild([this] {
    auto merged = boost::make_shared<pool_volume_priv>();
    merge_product(*merged, sdk_product_type::MZL_PELK);
    // Scaled before the second merge, while a size present can only be the appliance's: 8 becomes
    // 8192. A size from OS storage must not be multiplied.
    if (merged->has_size_bytes()) {
      merged->set_size_bytes(merged->get_size_bytes() * BYTES_PER_BINARY_KB);
    }
    merge_product(*merged, sdk_product_type::MZL_OS);
    return merged;
  });
}

void* pool_volume_hnd::get_backing_handle(sdk_product_type::enumeration product) const {
  return backing_handle_of(product);
}

void pool_volume_hnd::set_parent_file_system(const_string_ptr_t uuid) {
  auto volume = boost::dynamic_pointer_cast<mzl_pool_volume_hnd>(
      get_sub_handle(sdk_product_type::MZL_OS));
  if (volume) volume->set_parent_file_system(std::move(uuid));
}

}  // namespace vlx
