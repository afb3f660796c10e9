// The flash-module/RAID relations: which flash modules a RAID set uses, as
// the extent manager announces each member extent on every walk of the set.
#pragma once

#include "vlx_mgmt_mzl/handles/nbm_relation_mgr.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/generated/nbm_raid_rel.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/nbm_raid_rel_hnd.h"

namespace vlx {

class nbm_raid_rel_mgr : public nbm_relation_mgr<nbm_raid_rel, nbm_raid_rel_priv, nbm_raid_rel_hnd> {
 public:
  nbm_raid_rel_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr,
                   ini_parser_ptr update_interval_parser);
  ~nbm_raid_rel_mgr() override;

  void init() override;
  managed_object_type::enumeration get_mobj_type() override;
  // The relation of the extent's flash module with the RAID set.
  void extent_used_by_raid_avail(boost::shared_ptr<extent_hnd> extent,
                                 boost::shared_ptr<hnd_base> raid);

 private:
  static vlx_logger logger();
};

template <>
struct data_mgr_traits<managed_object_type::NBM_RAID_REL> {
  using manager_type = nbm_raid_rel_mgr;
};

}  // namespace vlx
