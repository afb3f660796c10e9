// The storage-unit handle: the generated one with its persistent paths,
// read once per handle through the device API.
#pragma once

#include "vlx_mgmt_mzl/vsu/generated/vsu_hnd_gen.h"

namespace vlx {

class vsu_hnd : public vsu_hnd_gen {
 public:
  vsu_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
          ini_parser_ptr update_interval_parser);
  ~vsu_hnd() override;

  // The paths joined by ","; "" when they could not be read, for the life
  // of the handle.
  boost::shared_ptr<const std::string> get_persistent_paths() override;
  bool has_persistent_paths() override;
};

}  // namespace vlx
