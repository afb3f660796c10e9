// Stand-in for the host object's compound handle until the host's own
// handle class is built: the merged record is a host_priv filled from the
// sub-handles' records in ascending product order, the first record that
// holds an attribute winning.
#pragma once

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/compound_hnd.h"
#include "vlx_mgmt/host/generated/host.h"

namespace vlx {

class host_hnd : public compound_hnd {
 public:
  explicit host_hnd(const_string_ptr_t uuid);

  // Sub-handle records that are no host record of the schema add nothing.
  void update_compound_handle() override;
  // The merged record itself (empty before the first rebuild).
  mobj_bucket_ptr get_generic_cached_data() override;
  // A copy of the merged host record, taken under the handle's shared lock;
  // an empty host record before the first rebuild.
  virtual boost::shared_ptr<host> get_cached_data() const;

 private:
  boost::shared_ptr<host_priv> record_;
};

using host_hnd_ptr = boost::shared_ptr<host_hnd>;

}  // namespace vlx
