// The firmware-update operations' manager: an update record becomes a
// listed, not yet started update of the module the record names, from the
// firmware archive the store offers for the record's version and revision.
//
// Only archives of the firmware store are handed to the device library: a
// caller names one by its file name or by a path that leads into the
// store's directory.
#pragma once

#include <string>

#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/generated/nbm_update_mgr_gen.h"

namespace vlx {

class nbm_hnd;

class nbm_update_mgr : public nbm_update_mgr_gen {
 public:
  nbm_update_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr);
  ~nbm_update_mgr() override;

  managed_object_type::enumeration get_mobj_type() override;
  sdk_product_type::enumeration get_sdk_type() override;
  // As the other operation managers; the archive is the store's file for
  // the record's firmware_version and firmware_revision under the module's
  // part number, else its adapter's ("Cannot find firmware file", 11).
  op_hnd_base_ptr create_operation_from_bucket(mobj_bucket_ptr bucket, const_string_ptr_t uuid,
                                               vlx_error_t& err) override;
  // A new update of the module from the archive, registered under the uuid
  // and refreshed once; not started. `firmware` is a file name of the
  // store (the library gets the file's full path in the store) or an
  // absolute path into its directory; anything else, a relative path with
  // a separator or ".." among them, is refused before the library sees it.
  // Empty when refused.
  virtual boost::shared_ptr<nbm_update_hnd> create_operation(boost::shared_ptr<nbm_hnd> nbm,
                                                             const std::string& firmware,
                                                             const std::string& uuid);

 private:
  static vlx_logger own_logger();
};

template <>
struct data_mgr_traits<managed_object_type::NBM_UPDATE> {
  using manager_type = nbm_update_mgr;
};

}  // namespace vlx
