// The flash-module/pool relations: which flash modules a pool rests on,
// through its leaf disk extents, as the extent manager announces each pool.
#pragma once

#include <set>
#include <string>

#include "vlx_mgmt_mzl/handles/nbm_relation_mgr.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/generated/nbm_pool_rel.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_hnd.h"

namespace vlx {

class nbm_pool_rel_mgr : public nbm_relation_mgr<nbm_pool_rel, nbm_pool_rel_priv, nbm_pool_rel_hnd> {
 public:
  nbm_pool_rel_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr,
                   ini_parser_ptr update_interval_parser);
  ~nbm_pool_rel_mgr() override;

  void init() override;
  managed_object_type::enumeration get_mobj_type() override;
  // One relation per flash module behind the pool's leaf disk extents.
  virtual void pool_with_disk_extents_available(const std::string& pool_uuid,
                                                const std::set<std::string>& extent_uuids);

 private:
  static vlx_logger logger();
};

template <>
struct data_mgr_traits<managed_object_type::NBM_POOL_REL> {
  using manager_type = nbm_pool_rel_mgr;
};

}  // namespace vlx
