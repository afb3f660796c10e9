// The file-system manager: one file-system handle per file system that lies
// on a pool volume or directly on an extent, found when the pool-volume or
// extent manager announces its parent and dropped when the parent goes. Its
// uuid is the parent's type number followed by the parent's uuid ("28PV1",
// "25E1"), so the two kinds never meet on one uuid.
//
// Threads: the handlers run on the update thread inside the announcing
// manager's signal; the maps change under this manager's recursive mutex,
// taken after the announcing manager's.
#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/file_system/generated/file_system.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace vlx {

class extent_hnd;
class file_system_hnd;
class pool_volume_hnd;

class file_system_mgr : public mobj_mgr_bucket_impl<file_system, file_system_priv, file_system_hnd> {
 public:
  file_system_mgr(boost::shared_ptr<mzl_os_api> api, const vortel_data_mgr& data_mgr,
                  ini_parser_ptr update_interval_parser);
  ~file_system_mgr() override;

  void init() override;
  sdk_product_type::enumeration get_sdk_type() override;
  managed_object_type::enumeration get_mobj_type() override;

  virtual void extent_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available);
  virtual void pool_volume_availablity_changed(boost::shared_ptr<hnd_identity> handle,
                                               bool available);

  // The file system the OS-storage library reports on the parent; empty
  // when it reports none or the call fails.
  boost::shared_ptr<file_system_hnd> create_file_system_hnd_from_pool_volume_hnd(
      const boost::shared_ptr<pool_volume_hnd>& volume);
  boost::shared_ptr<file_system_hnd> create_file_system_hnd_from_extent_hnd(
      const boost::shared_ptr<extent_hnd>& extent);

 private:
  static vlx_logger logger();

  // Lists the new handle unless one of its uuid is listed already, and
  // records it under its parent.
  void keep(const boost::shared_ptr<file_system_hnd>& fs, std::map<std::string, std::string>& parents,
            const std::string& parent_uuid);
  void drop(std::map<std::string, std::string>& parents, const std::string& parent_uuid);

  boost::shared_ptr<mzl_os_api> api_;
  object_manager_ptr extent_mgr_;
  object_manager_ptr pool_volume_mgr_;
  std::map<std::string, std::string> extent_map_;
  std::map<std::string, std::string> pool_volume_map_;
};

template <>
struct data_mgr_traits<managed_object_type::FILE_SYSTEM> {
  using manager_type = file_system_mgr;
};

}  // namespace vlx
