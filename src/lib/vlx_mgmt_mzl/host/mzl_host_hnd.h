// The device product's host handle: the generated host handle over a
// library host handle made afresh for every refresh, and the host's cluster
// asked of the cluster source at most once per refresh.
#pragma once

#include "vlx_mgmt_mzl/host/cluster_uuid_source.h"
#include "vlx_mgmt_mzl/host/generated/mzl_host_hnd_gen.h"

namespace vlx {

class mzl_host_hnd : public mzl_host_hnd_gen {
 public:
  // cluster_mgr may be empty: the host then has no cluster.
  mzl_host_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
               boost::shared_ptr<cluster_uuid_source> cluster_mgr,
               ini_parser_ptr update_interval_parser);
  ~mzl_host_hnd() override;

  // Destroys the library host handle and creates a new one, so that no
  // value the library cached outlives a refresh; reads the groups only
  // when the new handle was made.
  void update_dynamic_data(host_priv* new_record, host_priv* old_record, bool force,
                           bool had_record) override;
  boost::shared_ptr<const std::string> get_parent_cluster() override;
  bool has_parent_cluster() override;

 private:
  void fetch_parent_cluster();

  boost::shared_ptr<const std::string> parent_cluster_;
  bool parent_cluster_fetched_ = false;
  boost::shared_ptr<cluster_uuid_source> cluster_mgr_;
};

}  // namespace vlx
