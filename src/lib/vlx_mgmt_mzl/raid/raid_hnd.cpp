#include "vlx_mgmt_mzl/raid/raid_hnd.h"

namespace vlx {

raid_hnd::raid_hnd(const_string_ptr_t uuid)
    : compound_storage_hnd(std::move(uuid), managed_object_type::RAID) {}

raid_hnd::~raid_hnd() = default;

void raid_hnd::update_compound_handle() {
  rebuild([this] { return merge_all(); });
}

void* raid_hnd::get_backing_raid_handle(sdk_product_type::enumeration product) const {
  return backing_handle_of(product);
}

}  // namespace vlx
