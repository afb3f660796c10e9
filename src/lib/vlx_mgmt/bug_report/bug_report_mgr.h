// The service-log operation manager: turns a request record into a new
// service-log operation of the host it names, with the request's target
// applied, registered under the command's uuid.
#pragma once

#include "vlx_mgmt/bug_report/bug_report_hnd.h"
#include "vlx_mgmt/bug_report/generated/bug_report_mgr_gen.h"

namespace vlx {

class bug_report_mgr : public bug_report_mgr_gen {
 public:
  bug_report_mgr(boost::shared_ptr<mgmt_api> api, const vortel_data_mgr& data_mgr);

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;
  // Empty, with error 11 and the reason logged, for a record that is not a
  // service-log request, has no parent or names no host; empty with the
  // handle's error, and no handle left, when the target is refused.
  op_hnd_base_ptr create_operation_from_bucket(mobj_bucket_ptr bucket, const_string_ptr_t uuid,
                                               vlx_error_t& err) override;

  static vlx_logger logger();
};

}  // namespace vlx
