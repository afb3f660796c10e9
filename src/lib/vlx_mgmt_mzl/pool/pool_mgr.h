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

  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  // Empty for a uuid without a compound pool handle or before its first merge.
  virtual boost::shared_ptr<pool> get_cached_data(const std::string& uuid);
  virtual boost::shared_ptr<pool_priv> get_cached_private_data(const std::string& uuid);
  managed_object_type::enumeration get_mobj_type() override;
};

template <>
struct data_mgr_traits<managed_object_type::POOL> {
  using manager_type = pool_mgr;
};

}  // namespace vlx
