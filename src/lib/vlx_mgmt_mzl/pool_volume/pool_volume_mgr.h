// The compound pool-volume manager: the manager of POOL_VOLUME that the
// rest of the provider sees, one compound pool-volume handle per volume
// uuid over the products' own pool-volume managers registered as its
// sub-managers. It also makes the object of a volume just created by name.
#pragma once

#include <map>
#include <set>
#include <string>

#include "vlx_mgmt/common/managed_object/compound_mgr.h"
#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/pool_volume/pool_volume_hnd.h"

namespace vlx {

class pool_volume_mgr : public compound_mgr<pool_volume, pool_volume_priv, pool_volume_hnd> {
 public:
  pool_volume_mgr(object_manager_ptr host_manager, ini_parser_ptr update_interval_parser);
  ~pool_volume_mgr() override;

  managed_object_type::enumeration get_mobj_type() override;

  // The volumes the OS-storage sub-manager last found in the pool (the set
  // it keeps, not a copy); empty without that sub-manager or for a pool it
  // has not scanned.
  boost::shared_ptr<std::set<std::string>> get_volume_uuid(const std::string& pool_uuid);
  // Under the manager mutex: the appliance's and then the OS-storage
  // sub-manager make the volume's handle from `values` ("uuid", "pool",
  // "name"), then the compound handles are rebuilt.
  void create_from_sdk_handle(const void* sdk_handle,
                              std::map<std::string, std::string>& values) override;

 private:
  boost::shared_ptr<replicated_handle_helper> helper_;
};

template <>
struct data_mgr_traits<managed_object_type::POOL_VOLUME> {
  using manager_type = pool_volume_mgr;
};

}  // namespace vlx
