// The disk manager: one disk handle per disk of the host that the
// OS-storage library reports with a persistent uid, keyed by that uid.
// Before every walk the library is told to read its file-system (blkid)
// data afresh.
//
// Threads: discovery runs on the update thread and walks the disks without
// the manager mutex; the base applies the result under it. The record
// readers may run on any thread.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/disk/generated/disk.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace vlx {

class disk_hnd;

class disk_mgr : public mobj_mgr_bucket_impl<disk, disk_priv, disk_hnd> {
 public:
  disk_mgr(boost::shared_ptr<mzl_os_api> api, ini_parser_ptr update_interval_parser);
  ~disk_mgr() override;

  sdk_product_type::enumeration get_sdk_type() override;
  sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<sdk_handle_map_t> found) override;
  hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override;

  managed_object_type::enumeration get_mobj_type() override;

 private:
  static vlx_logger logger();

  boost::shared_ptr<mzl_os_api> api_;
};

template <>
struct data_mgr_traits<managed_object_type::DISK> {
  using manager_type = disk_mgr;
};

}  // namespace vlx
