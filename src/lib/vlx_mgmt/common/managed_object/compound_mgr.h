// Compound managers: one object per UUID for a kind that several products
// report. Each product's own manager of the kind is registered as a
// sub-manager; every refresh rebuilds the compound handles from the
// sub-managers' current handles.
//
// Locking: update_cache holds the owning manager's recursive mutex for the
// whole pass. refresh_compound_handles and remove_handle take no lock: their
// callers hold that mutex or otherwise keep a concurrent pass out. The
// collect step reads each sub-manager's map without the sub-manager's lock:
// a sub-manager changes its map only in its own update pass, which runs on
// this same thread just before the collect step (in step 2 of update_cache),
// so no sub-manager map changes while a refresh reads it. Registration of
// sub-managers happens at start-up, before updates run, and takes no lock.
#pragma once

#include <cstdint>
#include <list>
#include <set>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "vlx_mgmt/common/managed_object/compound_hnd.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"

namespace vlx {

using compound_hnd_factory_t = boost::function<compound_hnd_ptr(const_string_ptr_t)>;
using new_handle_fn_t = boost::function<void(hnd_base_ptr)>;

class compound_mgr_impl {
 public:
  virtual ~compound_mgr_impl() = default;

  // ORs the manager's product into the mask; a manager is held once.
  virtual void register_sub_mgr(object_manager_ptr mgr);
  virtual std::set<object_manager_ptr> get_sub_managers();
  virtual std::uint32_t get_sdk_type();
  virtual void init();
  // The first sub-manager whose product equals the value exactly, or null.
  virtual object_manager_ptr get_sub_mgr(sdk_product_type::enumeration product);
  // Under the owning manager's mutex: every sub-manager's update, then the
  // rebuild of the compound handles.
  virtual void update_cache(bool refresh_handle_data, boost::recursive_mutex& mgr_mutex,
                            const compound_hnd_factory_t& factory,
                            const new_handle_fn_t& on_new_handle, mobj_handle_map_t& handles,
                            mobj_availability_signal_t& availability);
  virtual void refresh_compound_handles(const compound_hnd_factory_t& factory,
                                        const new_handle_fn_t& on_new_handle,
                                        mobj_handle_map_t& handles,
                                        mobj_availability_signal_t& availability);
  // Asks every sub-manager (also after a false answer), then rebuilds; true
  // only when every sub-manager answered true.
  virtual bool remove_handle(const std::string& uuid, const compound_hnd_factory_t& factory,
                             const new_handle_fn_t& on_new_handle, mobj_handle_map_t& handles,
                             mobj_availability_signal_t& availability);

 protected:
  using discovered_map_t = std::map<std::string, compound_hnd_ptr>;

  void collect_discovered_handles_in_lock(discovered_map_t& discovered,
                                          const compound_hnd_factory_t& factory);
  void remove_missing_handles_in_lock(const discovered_map_t& discovered,
                                      mobj_handle_map_t& handles,
                                      mobj_availability_signal_t& availability);
  void add_new_handles_in_lock(const discovered_map_t& discovered,
                               std::list<compound_hnd_ptr>& new_handles,
                               mobj_handle_map_t& handles);
  void invoke_update_compound_handle_in_lock(mobj_handle_map_t& handles);
  void signal_availability_of_new_handles_in_lock(const std::list<compound_hnd_ptr>& new_handles,
                                                  mobj_availability_signal_t& availability,
                                                  const new_handle_fn_t& on_new_handle);

  std::set<object_manager_ptr> sub_managers_;
  std::uint32_t sdk_type_ = 0;
};

// The manager that other code sees for a compound kind, over its public
// record R, private record P and compound handle H; the record accessors
// answer with the compound handles' merged records. The concrete manager
// supplies get_mobj_type.
template <class R, class P, class H>
class compound_mgr : public mobj_mgr_bucket_impl<R, P, H> {
 protected:
  using base = mobj_mgr_bucket_impl<R, P, H>;
  using base::availability_signal_;
  using base::handles_;
  using base::mgr_mutex_;

 public:
  explicit compound_mgr(ini_parser_ptr update_interval_settings)
      : base(std::move(update_interval_settings)) {}

  virtual void register_sub_mgr(object_manager_ptr mgr) { impl_.register_sub_mgr(mgr); }
  virtual std::set<object_manager_ptr> get_sub_managers() { return impl_.get_sub_managers(); }
  virtual void refresh_compound_handles() {
    impl_.refresh_compound_handles(factory(), new_handle_fn(), handles_, availability_signal_);
  }
  // A new, empty compound handle of the kind for the UUID.
  virtual compound_hnd_ptr create_hnd(const_string_ptr_t uuid) {
    return compound_hnd_ptr(new H(uuid));
  }
  virtual object_manager_ptr get_sub_mgr(sdk_product_type::enumeration product) {
    return impl_.get_sub_mgr(product);
  }

  void init() override {
    impl_.init();
    base::init();
  }
  void update_cache(bool refresh_handle_data) override {
    impl_.update_cache(refresh_handle_data, mgr_mutex_, factory(), new_handle_fn(), handles_,
                       availability_signal_);
  }
  // The OR of the sub-managers' products (17 for device and management).
  sdk_product_type::enumeration get_sdk_type() override {
    return static_cast<sdk_product_type::enumeration>(impl_.get_sdk_type());
  }
  bool remove_handle(const std::string& uuid) override {
    return impl_.remove_handle(uuid, factory(), new_handle_fn(), handles_, availability_signal_);
  }

 private:
  compound_hnd_factory_t factory() {
    using namespace boost::placeholders;
    return boost::bind(&compound_mgr::create_hnd, this, _1);
  }
  new_handle_fn_t new_handle_fn() {
    using namespace boost::placeholders;
    return boost::bind(&compound_mgr::register_pass_through, this, _1);
  }

  compound_mgr_impl impl_;
};

}  // namespace vlx
