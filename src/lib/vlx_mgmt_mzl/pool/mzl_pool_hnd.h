// The pool handle the pool manager makes: the generated one, which on every
// refresh also holds whether this host is its cluster's master, and on
// refreshes that read the pool's name its replication uuid: the uuid of
// this host's cluster immediately followed by the device name ("c1vg0").
// Peers that replicate pools compare that text whole, so its form is kept.
#pragma once

#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt_mzl/pool/generated/pool_hnd_gen.h"

namespace vlx {

class mzl_pool_hnd : public pool_hnd_gen {
 public:
  mzl_pool_hnd(boost::shared_ptr<mzl_os_api> api,
               boost::shared_ptr<replicated_handle_helper> helper, const_string_ptr_t uuid,
               void* sdk_handle, ini_parser_ptr update_interval_parser);
  ~mzl_pool_hnd() override;

  bool update_has_is_master(pool_priv* old_record, pool_priv* new_record) override;
  bool update_has_replication_uuid(pool_priv* old_record, pool_priv* new_record) override;

 private:
  boost::shared_ptr<replicated_handle_helper> helper_;
};

}  // namespace vlx
