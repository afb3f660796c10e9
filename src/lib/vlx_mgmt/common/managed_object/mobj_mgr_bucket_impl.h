// A manager whose objects all have one record kind, over its public record
// R, private record P (derived from R) and handle class H: the four record
// accessors that every such manager answers the same way. Each returns the
// handle's published snapshot itself, never a copy, so two readers of one
// refresh share one record; a uuid without a handle, or whose handle is
// not an H, gives an empty pointer.
#pragma once

#include <string>
#include <utility>

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"

namespace vlx {

// The full record that another type's manager holds for the uuid, as the
// record class P; empty when it holds none or one of another class. For
// managers reached only by type through the object-manager interface.
template <class P>
boost::shared_ptr<P> get_cached_private_data(object_manager_base& mgr, const std::string& uuid) {
  return boost::dynamic_pointer_cast<P>(mgr.get_generic_cached_private_data(uuid));
}

template <class R, class P, class H>
class mobj_mgr_bucket_impl : public mobj_mgr_base {
 public:
  explicit mobj_mgr_bucket_impl(ini_parser_ptr update_interval_settings)
      : mobj_mgr_base(std::move(update_interval_settings)) {}

  virtual boost::shared_ptr<R> get_cached_data(const std::string& uuid) {
    return get_cached_private_data(uuid);
  }
  virtual boost::shared_ptr<P> get_cached_private_data(const std::string& uuid) {
    auto handle = boost::dynamic_pointer_cast<H>(get_mobj_handle(uuid));
    return handle ? snapshot_of(*handle) : boost::shared_ptr<P>();
  }
  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    return get_cached_data(uuid);
  }
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override {
    return get_cached_private_data(uuid);
  }

 private:
  // A handle class with a typed snapshot hands it out; one that publishes
  // only the generic record (a compound handle, say) has it taken as P.
  static boost::shared_ptr<P> snapshot_of(H& handle) {
    if constexpr (requires { handle.get_cached_data(); }) {
      return handle.get_cached_data();
    } else {
      return boost::dynamic_pointer_cast<P>(handle.get_generic_cached_data());
    }
  }
};

}  // namespace vlx
