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

#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/sdk_product.h"
#include "vlx_mgmt_mzl/product/mzl_product.h"

namespace vlx {

class mzl_os_api;

class mzl_os_product : public sdk_product {
 public:
  // Over a new in-process OS-storage API.
  mzl_os_product();
  explicit mzl_os_product(boost::shared_ptr<mzl_os_api> api);
  ~mzl_os_product() override;

  sdk_product_type::enumeration get_product_type() const override;
  boost::shared_ptr<std::vector<sdk_product_type::enumeration>> get_product_dependencies()
      const override;
  void register_managers(vortel_data_mgr& data_mgr) const override;
  // Registers nothing.
  void register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                boost::shared_ptr<command_mgr> cmd_mgr) const override;
  bool initialize(vortel_data_mgr& data_mgr) override;
  void finalize() override;
  boost::shared_ptr<api> get_api() override;
  void populate_ip_blacklist(std::set<std::string>& blacklist) override;

  void setup_recache_interval(managed_object_type::enumeration type,
                              const recache_interval_setter_t& setter,
                              const ini_parser_ptr& parser) const;

 private:
  boost::shared_ptr<mzl_os_api> api_;
  vlx_logger logger_;
};

}  // namespace vlx
