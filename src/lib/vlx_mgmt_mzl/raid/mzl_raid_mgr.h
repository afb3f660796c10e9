// The OS-storage product's RAID manager: one RAID handle per RAID set of
// the host that the OS-storage library reports with a persistent uid, keyed
// by that uid. It is a sub-manager of the compound RAID manager, which
// drives its refreshes. Unlike the pools, nothing is recached first.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/raid/generated/raid.h"

namespace vlx {

class mzl_raid_mgr : public mobj_mgr_base {
 public:
  mzl_raid_mgr(boost::shared_ptr<mzl_os_api> api, ini_parser_ptr update_interval_parser);
  ~mzl_raid_mgr() override;

  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  sdk_product_type::enumeration get_sdk_type() override;
  sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<sdk_handle_map_t> found) override;
  hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override;

  virtual boost::shared_ptr<raid> get_cached_data(const std::string& uuid);
  virtual boost::shared_ptr<raid_priv> get_cached_private_data(const std::string& uuid);
  managed_object_type::enumeration get_mobj_type() override;

 private:
  boost::shared_ptr<mzl_os_api> api_;
};

}  // namespace vlx
