// The compound RAID manager: the manager of RAID that the rest of the
// provider sees, one compound RAID handle per RAID-set uuid over the products'
// own RAID managers registered as its sub-managers.
#pragma once

#include <string>

#include "vlx_mgmt/common/managed_object/compound_mgr.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/raid/raid_hnd.h"

namespace vlx {

class raid_mgr : public compound_mgr<raid, raid_priv, raid_hnd> {
 public:
  explicit raid_mgr(ini_parser_ptr update_interval_parser);
  ~raid_mgr() override;

  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  // Empty for a uuid without a compound RAID handle or before its first merge.
  virtual boost::shared_ptr<raid> get_cached_data(const std::string& uuid);
  virtual boost::shared_ptr<raid_priv> get_cached_private_data(const std::string& uuid);
  managed_object_type::enumeration get_mobj_type() override;
};

template <>
struct data_mgr_traits<managed_object_type::RAID> {
  using manager_type = raid_mgr;
};

}  // namespace vlx
