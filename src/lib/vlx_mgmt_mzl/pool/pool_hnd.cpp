/*
 * Fits the compound storage handle to pools: updating hands the merge over all products to the
 * base class's rebuild.
 */
#include "vlx_mgmt_mzl/pool/pool_hnd.h"

namespace vlx {

pool_hnd::pool_hnd(const_string_ptr_t uuid)
    : compound_storage_hnd(std::move(uuid), managed_object_type::POOL) {}

pool_hnd::~pool_hnd() = default;

void pool_hnd::update_compound_handle() {
  rebuild([this] { return merge_all(); });
}

void* pool_hnd::get_backing_handle(sdk_product_type::enumeration product) const {
  return backing_handle_of(product);
}

}  // namespace vlx
