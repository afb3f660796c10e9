// What the compound pool, pool-volume and RAID handles share: the merged
// record of the kind's private class P, swapped whole under the handle's
// data lock, and each product's own library handle through its sub-handle.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt/common/managed_object/compound_hnd.h"

namespace vlx {

template <class P>
class compound_storage_hnd : public compound_hnd {
 public:
  compound_storage_hnd(const_string_ptr_t uuid, managed_object_type::enumeration type)
      : compound_hnd(std::move(uuid), type) {}

  mobj_bucket_ptr get_generic_cached_data() override { return get_cached_data(); }
  // Empty before the first merge. A record handed out is never changed:
  // each merge makes a new one.
  virtual boost::shared_ptr<P> get_cached_data() const { return read_cached_record(record_); }

 protected:
  // The library handle of the product's sub-handle; null without one.
  void* backing_handle_of(sdk_product_type::enumeration product) const {
    auto it = sub_handles_.find(product);
    return it == sub_handles_.end() || !it->second ? nullptr : it->second->get_backing_handle();
  }
  // Fills what the record still lacks from the product's sub-handle, when
  // that has a record of the kind.
  void merge_product(P& into, sdk_product_type::enumeration product) const {
    auto it = sub_handles_.find(product);
    if (it != sub_handles_.end() && it->second) merge_sub_handle(into, *it->second);
  }
  static void merge_sub_handle(P& into, hnd_base& sub_handle) {
    auto record = boost::dynamic_pointer_cast<P>(sub_handle.get_generic_cached_data());
    if (record) into.merge_from(record);
  }
  // Every sub-handle in ascending product order: an attribute takes the
  // value of the lowest product that has it.
  boost::shared_ptr<P> merge_all() const {
    auto merged = boost::make_shared<P>();
    for (const auto& entry : sub_handles_) {
      if (entry.second) merge_sub_handle(*merged, *entry.second);
    }
    return merged;
  }
  // The whole merge runs under the data lock held exclusively, so two merges
  // never interleave and a reader waits for the finished record.
  template <class Build>
  void rebuild(Build&& build) {
    boost::unique_lock<boost::shared_mutex> lock(data_lock_);
    record_ = build();
  }

 private:
  boost::shared_ptr<P> record_;
};

}  // namespace vlx
