// The detach operations' manager: an detach record becomes a listed, not yet
// started operation on the module the record names.
#pragma once

#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/generated/nbm_detach_mgr_gen.h"

namespace vlx {

class nbm_detach_mgr : public nbm_detach_mgr_gen {
 public:
  nbm_detach_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr);
  ~nbm_detach_mgr() override;

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;
  // Empty with the error filled when the record is of another kind, names
  // no held module, the module runs an operation already (32), the device
  // refuses, or a settable field is refused (the device's error; the
  // operation is retired then).
  op_hnd_base_ptr create_operation_from_bucket(mobj_bucket_ptr bucket, const_string_ptr_t uuid,
                                               vlx_error_t& err) override;

 private:
  static vlx_logger own_logger();
};

template <>
struct data_mgr_traits<managed_object_type::NBM_DETACH> {
  using manager_type = nbm_detach_mgr;
};

}  // namespace vlx
