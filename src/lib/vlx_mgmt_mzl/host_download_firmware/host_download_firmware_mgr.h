// The firmware downloads' manager: a download record from the command layer
// becomes a listed, not yet started download on the host the record names.
// The host, path and port are passed on as they came; the download handle
// checks them before it sends any request.
#pragma once

#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/host_download_firmware/generated/host_download_firmware_mgr_gen.h"

namespace vlx {

class host_download_firmware_mgr : public host_download_firmware_mgr_gen {
 public:
  host_download_firmware_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr);
  ~host_download_firmware_mgr() override;

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;
  // Empty, with error 11 and one ERROR line, when the record is of another
  // kind, names no host or one the HOST manager does not hold, or no
  // download could be made; empty with the handle's error when a field is
  // refused (the download is retired then).
  op_hnd_base_ptr create_operation_from_bucket(mobj_bucket_ptr bucket, const_string_ptr_t uuid,
                                               vlx_error_t& err) override;
  boost::shared_ptr<host_download_firmware_hnd> create_operation(
      boost::shared_ptr<host_hnd> host, const_string_ptr_t uuid) override;
  using op_mgr_base::destroy_operation;
  // Retires the download and empties the caller's pointer.
  virtual void destroy_operation(boost::shared_ptr<host_download_firmware_hnd>& op);

 private:
  static vlx_logger own_logger();
};

template <>
struct data_mgr_traits<managed_object_type::HOST_DOWNLOAD_FIRMWARE> {
  using manager_type = host_download_firmware_mgr;
};

}  // namespace vlx
