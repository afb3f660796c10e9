// The device product's part of the host: exactly one device host handle,
// under the provider's agent uuid, so that it and the management product's
// host are one object. The data manager does not hold this manager: it is a
// sub-manager of the compound host manager, which refreshes it with its own
// force flag and merges its record with the other products'.
//
// Threads: the handle is made on the update thread inside the compound
// manager's refresh, under that manager's mutex and then this one's.
#pragma once

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/host/cluster_uuid_source.h"
#include "vlx_mgmt_mzl/host/mzl_host_hnd.h"

namespace vlx {

class mzl_api;

class mzl_host_mgr : public mobj_mgr_bucket_impl<host, host_priv, mzl_host_hnd> {
 public:
  // Takes the data manager's cluster manager, when it has one, as the
  // source of the host's cluster.
  mzl_host_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr);
  ~mzl_host_mgr() override;

  // What the device product runs once the data manager has made its
  // managers: with a host manager, a new device host manager joins it as
  // its sub-manager and is returned; without one nothing is made.
  static boost::shared_ptr<mzl_host_mgr> join_host_manager(boost::shared_ptr<mzl_api> api,
                                                           const vortel_data_mgr& data_mgr);

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;

  // A new host handle under the agent uuid (made random and stored first
  // when none is set) over a new library host handle; when the library
  // cannot make one, the handle starts without it and its refreshes try
  // again.
  virtual boost::shared_ptr<mzl_host_hnd> create_host();
  // Makes, announces, loads and passes through the one host handle; false
  // at once when it exists. The handle is never removed.
  bool discover_objects() override;

  // The handle of the smallest uuid, or empty before the first refresh.
  boost::shared_ptr<mzl_host_hnd> get_host_hnd();

 private:
  boost::shared_ptr<mzl_api> api_;
  boost::shared_ptr<cluster_uuid_source> cluster_mgr_;
};

using mzl_host_mgr_ptr = boost::shared_ptr<mzl_host_mgr>;

}  // namespace vlx
