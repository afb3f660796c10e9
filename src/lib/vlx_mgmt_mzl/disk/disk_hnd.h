// The disk handle: the generated one with its persistent paths, read once
// per handle through the OS-storage API.
#pragma once

#include "vlx_mgmt_mzl/disk/generated/disk_hnd_gen.h"

namespace vlx {

class disk_hnd : public disk_hnd_gen {
 public:
  disk_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid, void* sdk_handle);
  ~disk_hnd() override;

  // The paths joined by ","; "" when they could not be read, for the life
  // of the handle.
  boost::shared_ptr<const std::string> get_persistent_paths() override;
  bool has_persistent_paths() override;
};

}  // namespace vlx
