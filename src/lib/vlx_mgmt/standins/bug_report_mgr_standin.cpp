#include "vlx_mgmt/standins/bug_report_mgr_standin.h"

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt_mzl/mgmt_api.h"

namespace vlx {

bug_report_mgr_standin::bug_report_mgr_standin(boost::shared_ptr<mgmt_api> api,
                                               const vortel_data_mgr& data_mgr)
    : op_mgr_base(data_mgr), api_(std::move(api)) {}

bug_report_mgr_standin::~bug_report_mgr_standin() = default;

managed_object_type::enumeration bug_report_mgr_standin::get_mobj_type() {
  return managed_object_type::BUG_REPORT;
}

sdk_product_type::enumeration bug_report_mgr_standin::get_sdk_type() {
  return sdk_product_type::MGMT;
}

op_hnd_base_ptr bug_report_mgr_standin::create_operation_from_bucket(mobj_bucket_ptr,
                                                                     const_string_ptr_t,
                                                                     vlx_error_t& err) {
  set_error(18, &err);
  return {};
}

}  // namespace vlx
