// Stand-in for the service-log operation manager (vlx::bug_report_mgr),
// which replaces it: the management product registers this under
// BUG_REPORT until the real manager and its gatherer exist. It lists no
// operation and makes none: every request is answered with error 18, so a
// service-log command ends at once with "This capability is not currently
// implemented.".
#pragma once

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class mgmt_api;

class bug_report_mgr_standin : public op_mgr_base {
 public:
  bug_report_mgr_standin(boost::shared_ptr<mgmt_api> api, const vortel_data_mgr& data_mgr);
  ~bug_report_mgr_standin() override;

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;
  // Always empty, with error 18.
  op_hnd_base_ptr create_operation_from_bucket(mobj_bucket_ptr bucket, const_string_ptr_t uuid,
                                               vlx_error_t& err) override;

 private:
  boost::shared_ptr<mgmt_api> api_;
};

}  // namespace vlx
