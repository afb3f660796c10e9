// The OS-storage product: the host's disks, extents, RAID sets, pools, pool
// volumes, file systems and cluster as managed objects. It starts the
// OS-storage library through its API, registers the OS-storage texts,
// record factory, operation types (none), refresh intervals and schema,
// hands the pool-volume, pool and file-system intervals to the library's
// caches, and, with volume information, the seven managers with their
// order; its RAID, pool and pool-volume sub-managers join the compound
// managers of those types. It starts no commands.
//
// Threads: every operation runs on the thread that builds or finalises the
// data manager; nothing here takes a lock.
#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt_mzl/product/library_product.h"

namespace vlx {

class mzl_os_api;

class mzl_os_product : public library_product<mzl_os_api> {
 public:
  // Over a new in-process OS-storage API.
  mzl_os_product();
  explicit mzl_os_product(boost::shared_ptr<mzl_os_api> api);
  ~mzl_os_product() override;

  sdk_product_type::enumeration get_product_type() const override;
  void register_managers(vortel_data_mgr& data_mgr) const override;
  // Registers nothing.
  void register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                boost::shared_ptr<command_mgr> cmd_mgr) const override;
  bool initialize(vortel_data_mgr& data_mgr) override;
};

}  // namespace vlx
