// One handle for an object that several products report: it holds at most
// one sub-handle per product, merges their records (the concrete kind says
// how), forwards their changes at once and holds back a removal until no
// product supplies the attribute any more.
#pragma once

#include <list>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "vlx_mgmt/common/hnd_base.h"

namespace vlx {

class compound_hnd : public hnd_base {
 public:
  compound_hnd(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type);
  // Undoes every sub-handle connection before the sub-handles are let go.
  ~compound_hnd() override;

  // update_data_cache with false.
  void init() override;
  // Refreshes every sub-handle, in ascending product order.
  void update_data_cache(bool refresh_handle_data) override;
  // Offers the change to every sub-handle in precedence order. The last
  // failure other than "not implemented" (18) wins; 18 when every product
  // (or no product) answers 18; else success.
  vlx_error_code_t modify_object(mobj_bucket_ptr changes, vlx_error_t& err) override;
  // True when any sub-handle asks; every one is asked.
  bool rescan_required() const override;
  // A compound object has no single library handle behind it.
  void* get_backing_handle() const override;

  // Rebuilds the merged record from the sub-handles' records in ascending
  // product order; get_generic_cached_data then returns it.
  virtual void update_compound_handle() = 0;
  // False, changing nothing, when the product already has a sub-handle or
  // this handle has no UUID.
  virtual bool add_sub_handle(sdk_product_type::enumeration product, hnd_base_ptr sub_handle);
  // Slot on every sub-handle's change signal.
  virtual void pass_through_changed(managed_object_type::enumeration type,
                                    const std::string& uuid, const attribute_bitset& changed,
                                    const attribute_bitset& removed);
  // Reports the pending removals that no product supplies any more. Without
  // a merged record nothing is supplied, so every pending key is reported.
  virtual void reconcile_unavailable_changes();
  virtual hnd_base_ptr get_sub_handle(sdk_product_type::enumeration product);
  // The products present, in ascending value.
  virtual boost::shared_ptr<std::list<sdk_product_type::enumeration>>
  get_settable_field_precedence();

 protected:
  std::map<sdk_product_type::enumeration, hnd_base_ptr> sub_handles_;
  std::map<sdk_product_type::enumeration, boost::signals2::connection> sub_handle_connections_;
  attribute_bitset unavailable_changes_;
};

using compound_hnd_ptr = boost::shared_ptr<compound_hnd>;

}  // namespace vlx
