// The compound pool manager: the manager of POOL that the rest of the
// provider sees, one compound pool handle per pool uuid over the products'
// own pool managers registered as its sub-managers.
#pragma once

#include <string>

#include "vlx_mgmt/common/managed_object/compound_mgr.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/pool/pool_hnd.h"

namespace vlx {

class pool_mgr : public compound_mgr<pool, pool_priv, pool_hnd> {
 public:
  explicit pool_mgr(ini_parser_ptr update_interval_parser);
  ~pool_mgr() override;

  managed_object_type::enumeration get_mobj_type() override;
};

template <>
struct data_mgr_traits<managed_object_type::POOL> {
  using manager_type = pool_mgr;
};

}  // namespace vlx
