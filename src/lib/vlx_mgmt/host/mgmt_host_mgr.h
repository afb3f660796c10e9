// The management product's manager of the host: exactly one management host
// handle, for the machine the provider runs on, under the process's agent
// uuid. It is never registered with the data manager itself; it is a
// sub-manager of the compound host manager, which merges its host with the
// other products' hosts.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/mgmt_host_hnd.h"
#include "vlx_mgmt_mzl/mgmt_api.h"

namespace vlx {

class mgmt_host_mgr : public mobj_mgr_base {
 public:
  // Takes the data manager's interval settings, available products and
  // request object; makes no handle yet.
  mgmt_host_mgr(boost::shared_ptr<mgmt_api> api, const vortel_data_mgr& data_mgr);
  ~mgmt_host_mgr() override;

  // The enabled-commands mask of hosts made from now on (0 until the
  // provider sets it at start-up); a host already made keeps its own.
  static void set_enabled_commands(std::uint64_t mask);

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;

  // A new management host handle under the agent uuid; with no agent uuid
  // set, a random one is made and becomes the process's agent uuid.
  virtual mgmt_host_hnd_ptr create_host();
  // Makes, announces, loads and passes through the one host handle; false
  // at once when the manager already holds it.
  bool discover_objects() override;

  // The handle of the smallest uuid, or empty.
  mgmt_host_hnd_ptr get_host_hnd();

  // Management-server values of the host, each a no-op without a handle.
  // The data sets are a mask, widened with sign extension.
  void set_zrs_datasets(std::int32_t datasets);
  void set_zrs_enabled(bool enabled);
  void set_online_status(host_online_status::enumeration status);

  // The management host handle's own record; empty for an unknown uuid or a
  // handle of another class.
  virtual boost::shared_ptr<host> get_cached_data(const std::string& uuid);
  virtual boost::shared_ptr<host_priv> get_cached_private_data(const std::string& uuid);
  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;

 private:
  std::uint64_t available_products_;
  boost::shared_ptr<mgmt_api> api_;
  boost::shared_ptr<vortel_data_mgr_requests> requests_;

  static std::atomic<std::uint64_t> default_enabled_commands_;
};

using mgmt_host_mgr_ptr = boost::shared_ptr<mgmt_host_mgr>;

}  // namespace vlx
