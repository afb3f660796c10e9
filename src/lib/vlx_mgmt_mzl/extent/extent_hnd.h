// The extent handle: the generated one with its persistent paths, and the
// questions its manager asks about what the extent is a slice of.
#pragma once

#include "vlx_mgmt_mzl/extent/generated/extent_hnd_gen.h"

namespace vlx {

class extent_hnd : public extent_hnd_gen {
 public:
  extent_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid, void* sdk_handle);
  ~extent_hnd() override;

  boost::shared_ptr<const std::string> get_persistent_paths() override;
  bool has_persistent_paths() override;

  // Whether the extent is a slice of a disk, or of a RAID set, as its
  // manager last said.
  virtual bool is_allocated_from_disk();
  virtual bool is_allocated_from_raid();
  // The RAID set's uuid when the extent is a slice of one whose uuid is
  // known; else null.
  virtual const_string_ptr_t get_allocated_from_raid_uuid();
};

}  // namespace vlx
