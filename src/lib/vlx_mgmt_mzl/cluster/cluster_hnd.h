// The handle the cluster manager makes for the host's cluster: the
// generated one, which adds nothing.
#pragma once

#include "vlx_mgmt_mzl/cluster/generated/cluster_hnd_gen.h"

namespace vlx {

class cluster_hnd : public cluster_hnd_gen {
 public:
  cluster_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid, void* sdk_handle,
              ini_parser_ptr update_interval_parser);
  ~cluster_hnd() override;
};

}  // namespace vlx
