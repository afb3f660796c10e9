// The OS-storage product's RAID manager: one RAID handle per RAID set of
// the host that the OS-storage library reports with a persistent uid, keyed
// by that uid. It is a sub-manager of the compound RAID manager, which
// drives its refreshes. Unlike the pools, nothing is recached first.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/raid/generated/raid.h"

namespace vlx {

class mzl_raid_hnd;

class mzl_raid_mgr : public mobj_mgr_bucket_impl<raid, raid_priv, mzl_raid_hnd> {
 public:
  mzl_raid_mgr(boost::shared_ptr<mzl_os_api> api, ini_parser_ptr update_interval_parser);
  ~mzl_raid_mgr() override;

  sdk_product_type::enumeration get_sdk_type() override;
  sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<sdk_handle_map_t> found) override;
  hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override;

  managed_object_type::enumeration get_mobj_type() override;

 private:
  boost::shared_ptr<mzl_os_api> api_;
};

}  // namespace vlx
