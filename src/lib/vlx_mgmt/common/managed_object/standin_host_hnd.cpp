/*
 * Merges the cached records of a host's sub-handles into one record and hands that out, either
 * itself or as a copy.
 */
#include "vlx_mgmt/common/managed_object/standin_host_hnd.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

namespace vlx {

host_hnd::host_hnd(const_string_ptr_t uuid) : compound_hnd(std::move(uuid), managed_object_type::HOST) {}

void host_hnd::update_compound_handle() {
  auto merged = boost::make_shared<host_priv>();
  for (const auto& entry : sub_handles_) {
    auto rec = boost::dynamic_pointer_cast<host>(entry.second->get_generic_cached_data());
    if (rec) merged->merge_from(rec);
  }
  // The merge above fills a fresh record without this lock, so readers wait only for the pointer
  // swap.
  boost::unique_lock<boost::shared_mutex> lock(data_lock_);
  record_.swap(merged);
}

mobj_bucket_ptr host_hnd::get_generic_cached_data() { return read_cached_record(record_); }

boost::shared_ptr<host> host_hnd::get_cached_data() const {
  boost::shared_lock<boost::shared_mutex> lock(data_lock_);
  // Copying a host_priv as a host drops nothing, because host_priv adds no members.
  return record_ ? boost::make_shared<host>(*record_) : boost::make_shared<host>();
}

}  // namespace vlx
