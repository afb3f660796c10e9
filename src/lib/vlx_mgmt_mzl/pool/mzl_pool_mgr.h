// The OS-storage product's pool manager: one pool handle per storage pool
// of the host that the OS-storage library reports with a persistent uid,
// keyed by that uid. It is a sub-manager of the compound pool manager, which
// drives its refreshes; before each walk of the pools the library is told to
// read its volume-manager (LVM) data afresh.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/pool/generated/pool.h"

namespace vlx {

class mzl_pool_hnd;

class mzl_pool_mgr : public mobj_mgr_bucket_impl<pool, pool_priv, mzl_pool_hnd> {
 public:
  // host_manager: the manager of the hosts, through which every pool handle
  // learns whether this host is its cluster's master.
  mzl_pool_mgr(boost::shared_ptr<mzl_os_api> api, object_manager_ptr host_manager,
               ini_parser_ptr update_interval_parser);
  ~mzl_pool_mgr() override;

  sdk_product_type::enumeration get_sdk_type() override;
  sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<sdk_handle_map_t> found) override;
  hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override;

  managed_object_type::enumeration get_mobj_type() override;

 private:
  static vlx_logger logger();

  boost::shared_ptr<mzl_os_api> api_;
  boost::shared_ptr<replicated_handle_helper> helper_;
};

}  // namespace vlx
