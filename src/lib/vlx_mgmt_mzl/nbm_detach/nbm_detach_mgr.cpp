#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"

#include "vlx_mgmt_mzl/nbm/nbm_operation_from_record.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_hnd.h"

namespace vlx {

vlx_logger nbm_detach_mgr::own_logger() {
  static const vlx_logger l = get_logger("nbm_detach_mgr");
  return l;
}

nbm_detach_mgr::nbm_detach_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr)
    : nbm_detach_mgr_gen(std::move(api), data_mgr) {}

nbm_detach_mgr::~nbm_detach_mgr() = default;

managed_object_type::enumeration nbm_detach_mgr::get_mobj_type() {
  return managed_object_type::NBM_DETACH;
}

sdk_product_type::enumeration nbm_detach_mgr::get_sdk_type() { return sdk_product_type::MZL; }

op_hnd_base_ptr nbm_detach_mgr::create_operation_from_bucket(mobj_bucket_ptr bucket,
                                                           const_string_ptr_t uuid,
                                                           vlx_error_t& err) {
  static const op_from_record::words w{"nbm_detach_priv", "detach", "detach"};
  return op_from_record::create<nbm_detach_priv>(
      *this, data_mgr_, bucket, w, own_logger(), err,
      [&](const boost::shared_ptr<nbm_hnd>& module) { return create_operation(module, uuid); });
}

}  // namespace vlx
