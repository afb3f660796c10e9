#include "vlx_mgmt/bug_report/bug_report_mgr.h"

#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"

namespace vlx {

vlx_logger bug_report_mgr::logger() {
  static const vlx_logger l = get_logger("bug_report_mgr");
  return l;
}

bug_report_mgr::bug_report_mgr(boost::shared_ptr<mgmt_api> api, const vortel_data_mgr& data_mgr)
    : bug_report_mgr_gen(std::move(api), data_mgr) {}

managed_object_type::enumeration bug_report_mgr::get_mobj_type() { return managed_object_type::BUG_REPORT; }

sdk_product_type::enumeration bug_report_mgr::get_sdk_type() { return sdk_product_type::MGMT; }

op_hnd_base_ptr bug_report_mgr::create_operation_from_bucket(mobj_bucket_ptr bucket, const_string_ptr_t uuid,
                                                             vlx_error_t& err) {
  const auto record = boost::dynamic_pointer_cast<bug_report_priv>(bucket);
  if (!record) {
    VLX_LOG_ERROR(logger(), "Failed to cast mobj_bucket to bug_report_priv. Unable to create system log.");
    set_error(11, &err);
    return op_hnd_base_ptr();
  }
  if (!record->has_op_parent_obj() || !record->get_op_parent_obj()) {
    VLX_LOG_ERROR(logger(), "bug_report_priv has no op_parent_obj field. Unable to create system log.");
    set_error(11, &err);
    return op_hnd_base_ptr();
  }
  const std::string parent = *record->get_op_parent_obj();
  boost::shared_ptr<host_hnd> host;
  if (const auto hosts = get_manager<managed_object_type::HOST>(data_mgr_)) {
    host = boost::dynamic_pointer_cast<host_hnd>(hosts->get_mobj_handle(parent));
  }
  if (!host) {
    VLX_LOG_ERROR(logger(), "Cannot resolve a host_hnd from the host uuid: " << parent
                                                                              << ". Unable to create system log.");
    set_error(11, &err);
    return op_hnd_base_ptr();
  }
  boost::shared_ptr<bug_report_hnd> op = create_operation(host, std::move(uuid));
  if (!op) {
    VLX_LOG_ERROR(logger(), "create_operation failed. Unable to create system log.");
    set_error(11, &err);
    return op_hnd_base_ptr();
  }
  if (op->apply_all_settable_fields(record.get(), err) != 0) {
    VLX_LOG_ERROR(logger(), "apply_all_settable_fields failed. Unable to generate service log.");
    op_hnd_base_ptr as_base = op;
    destroy_operation(as_base);
    return op_hnd_base_ptr();
  }
  return op;
}

}  // namespace vlx
