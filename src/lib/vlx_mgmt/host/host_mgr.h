// The manager that the data manager holds for the host (type HOST). It talks
// to no API itself: each product's own host manager is registered as a
// sub-manager, and every host uuid that any of them reports gets one
// compound host handle merging their records.
#pragma once

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/compound_mgr.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt/host/host_hnd.h"

namespace vlx {

// How callers obtain the host's data whichever class manages it.
class host_manager : public virtual object_manager {
 public:
  // The merged record of the host with the smallest uuid; empty without one.
  virtual boost::shared_ptr<host> get_host_cached_data() = 0;
};

class host_mgr : public host_manager, public compound_mgr<host, host_priv, host_hnd> {
 public:
  explicit host_mgr(ini_parser_ptr update_interval_settings);
  ~host_mgr() override;

  managed_object_type::enumeration get_mobj_type() override;
  boost::shared_ptr<host> get_host_cached_data() override;

  // The merged record of that host, shared with its handle until the next
  // rebuild; empty for an unknown uuid, a handle of another class, or before
  // the handle's first rebuild. (The handle's own get_cached_data hands out
  // a copy for its caller to change; the other three accessors answer
  // through this one.)
  boost::shared_ptr<host_priv> get_cached_private_data(const std::string& uuid) override;

  // The compound handle the manager already holds for the uuid, else a new
  // one. The rebuild offers every sub-manager's handle to the handle this
  // returns, so a product whose host appears after the first pass joins the
  // existing compound host from the pass it appears in (a new handle per
  // pass would be dropped and the product's data would never be merged).
  compound_hnd_ptr create_hnd(const_string_ptr_t uuid) override;
};

using host_mgr_ptr = boost::shared_ptr<host_mgr>;

template <>
struct data_mgr_traits<managed_object_type::HOST> {
  using manager_type = host_mgr;
};

}  // namespace vlx
