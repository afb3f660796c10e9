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

  managed_object_type::enumeration get_mobj_type() override;
};

template <>
struct data_mgr_traits<managed_object_type::RAID> {
  using manager_type = raid_mgr;
};

}  // namespace vlx
