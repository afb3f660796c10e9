#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_mgr.h"

#include <boost/pointer_cast.hpp>

#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_hnd.h"

namespace vlx {

vlx_logger host_download_firmware_mgr::own_logger() {
  static const vlx_logger l = get_logger("host_download_firmware_mgr");
  return l;
}

host_download_firmware_mgr::host_download_firmware_mgr(boost::shared_ptr<mzl_api> api,
                                                       const vortel_data_mgr& data_mgr)
    : host_download_firmware_mgr_gen(std::move(api), data_mgr) {}

host_download_firmware_mgr::~host_download_firmware_mgr() = default;

managed_object_type::enumeration host_download_firmware_mgr::get_mobj_type() {
  return managed_object_type::HOST_DOWNLOAD_FIRMWARE;
}

sdk_product_type::enumeration host_download_firmware_mgr::get_sdk_type() {
  return sdk_product_type::MZL;
}

boost::shared_ptr<host_download_firmware_hnd> host_download_firmware_mgr::create_operation(
    boost::shared_ptr<host_hnd> host, const_string_ptr_t uuid) {
  return host_download_firmware_mgr_gen::create_operation(std::move(host), std::move(uuid));
}

void host_download_firmware_mgr::destroy_operation(
    boost::shared_ptr<host_download_firmware_hnd>& op) {
  op_hnd_base_ptr as_op = op;
  op.reset();
  op_mgr_base::destroy_operation(as_op);
}

op_hnd_base_ptr host_download_firmware_mgr::create_operation_from_bucket(mobj_bucket_ptr bucket,
                                                                         const_string_ptr_t uuid,
                                                                         vlx_error_t& err) {
  auto record = boost::dynamic_pointer_cast<host_download_firmware_priv>(bucket);
  if (!record) {
    VLX_LOG_ERROR(own_logger(), "Failed to cast mobj_bucket to host_download_firmware.  Unable to "
                                "download firmware file.");
    set_error(11, &err);
    return {};
  }
  // Without a host uuid there is nothing to look up: refused before any
  // manager is asked.
  if (!record->has_op_parent_obj() || !record->get_op_parent_obj()) {
    VLX_LOG_ERROR(own_logger(), "host_download_firmware_priv has no op_parent_obj field. Unable "
                                "to download firmware file.");
    set_error(11, &err);
    return {};
  }
  const std::string host_uuid = *record->get_op_parent_obj();
  boost::shared_ptr<host_hnd> host;
  if (object_manager_ptr hosts = data_mgr_.get_mgr(managed_object_type::HOST)) {
    host = boost::dynamic_pointer_cast<host_hnd>(hosts->get_mobj_handle(host_uuid));
  }
  if (!host) {
    VLX_LOG_ERROR(own_logger(), "Cannot resolve a host_hnd from the host uuid: "
                                    << host_uuid << ". Unable to download firmware file.");
    set_error(11, &err);
    return {};
  }
  boost::shared_ptr<host_download_firmware_hnd> op = create_operation(host, uuid);
  if (!op) {
    VLX_LOG_ERROR(own_logger(), "create_operation failed. Unable to download firmware file.");
    set_error(11, &err);
    return {};
  }
  if (op->apply_all_settable_fields(record.get(), err) != 0) {
    VLX_LOG_ERROR(own_logger(),
                  "apply_all_settable_fields failed. Unable to download firmware file.");
    destroy_operation(op);
    return {};
  }
  return op;
}

}  // namespace vlx
