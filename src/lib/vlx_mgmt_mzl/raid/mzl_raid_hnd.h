// The RAID-set handle the RAID manager makes: the generated one with its
// persistent paths, read once per handle through the OS-storage API.
#pragma once

#include "vlx_mgmt_mzl/raid/generated/raid_hnd_gen.h"

namespace vlx {

class mzl_raid_hnd : public raid_hnd_gen {
 public:
  mzl_raid_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid, void* sdk_handle);
  ~mzl_raid_hnd() override;

  boost::shared_ptr<const std::string> get_persistent_paths() override;
  bool has_persistent_paths() override;
};

}  // namespace vlx
