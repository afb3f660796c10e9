// The file-system handle: the generated one with its mount points, read
// once per handle through the OS-storage API and kept for its life.
#pragma once

#include <mutex>

#include "vlx_mgmt_mzl/file_system/generated/file_system_hnd_gen.h"

namespace vlx {

class file_system_hnd : public file_system_hnd_gen {
 public:
  file_system_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid, void* sdk_handle,
                  ini_parser_ptr update_interval_parser);
  ~file_system_hnd() override;

  // The mount points joined by "," in the library's order; "" when they
  // could not be read or there are none.
  const_string_ptr_t get_mount_points() override;
  bool has_mount_points() override;

 private:
  const_string_ptr_t mount_points_once();

  std::once_flag read_once_;
  const_string_ptr_t mount_points_;
};

}  // namespace vlx
