// The handle its relation manager makes for a flash module backing a
// RAID set: the generated one, which adds nothing.
#pragma once

#include "vlx_mgmt_mzl/nbm_raid_rel/generated/nbm_raid_rel_hnd_gen.h"

namespace vlx {

class nbm_raid_rel_hnd : public nbm_raid_rel_hnd_gen {
 public:
  nbm_raid_rel_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid);
  ~nbm_raid_rel_hnd() override;
};

}  // namespace vlx
