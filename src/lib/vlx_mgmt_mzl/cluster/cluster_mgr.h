// The cluster manager: at most one handle, for the cluster the host belongs
// to, keyed by the cluster's address. It also tells the device product's
// host handle which cluster the host is in.
//
// Threads: discovery runs on the update thread without the manager mutex;
// the base applies the result under it. The cluster lookups may run on any
// thread: a handle removed between the uuid and the handle lookup gives
// null.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/cluster/generated/cluster.h"
#include "vlx_mgmt_mzl/host/cluster_uuid_source.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace vlx {

class cluster_hnd;

class cluster_mgr : public mobj_mgr_base, public cluster_uuid_source {
 public:
  // The data manager is not kept.
  cluster_mgr(boost::shared_ptr<mzl_os_api> api, const vortel_data_mgr& data_mgr,
              ini_parser_ptr update_interval_parser);
  ~cluster_mgr() override;

  // Whatever the uuid, the one cluster's record (null without a cluster).
  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  sdk_product_type::enumeration get_sdk_type() override;
  sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<sdk_handle_map_t> found) override;
  hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override;

  virtual boost::shared_ptr<cluster> get_cached_data();
  virtual boost::shared_ptr<cluster_priv> get_cached_private_data();
  managed_object_type::enumeration get_mobj_type() override;
  // The cluster's address; null when the host is in none.
  boost::shared_ptr<const std::string> get_cluster_uuid() override;
  boost::shared_ptr<cluster_hnd> get_cluster_hnd();

 private:
  static vlx_logger logger();

  boost::shared_ptr<mzl_os_api> api_;
};

template <>
struct data_mgr_traits<managed_object_type::CLUSTER> {
  using manager_type = cluster_mgr;
};

}  // namespace vlx
