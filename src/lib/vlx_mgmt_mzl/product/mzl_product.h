// The device product: the flash cards as managed objects. Over its one
// device API it registers, when the library answers, the device error
// texts, record factory, operation types, refresh intervals and schema;
// the managers of flash modules, adapters, storage units, the four module
// operations and the host firmware download (and, with volume information,
// the module/pool and module/RAID relations) with the order they are built
// in; the device host manager inside the compound host manager; and the
// starters of its seven commands.
//
// Threads: every operation runs on the thread that builds or finalises the
// data manager; nothing here takes a lock.
#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt_mzl/product/library_product.h"

namespace vlx {

class mzl_api;

class mzl_product : public library_product<mzl_api> {
 public:
  // Over a new in-process device API with a new in-process OS-storage API.
  mzl_product();
  explicit mzl_product(boost::shared_ptr<mzl_api> api);
  ~mzl_product() override;

  sdk_product_type::enumeration get_product_type() const override;
  void register_managers(vortel_data_mgr& data_mgr) const override;
  void register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                boost::shared_ptr<command_mgr> cmd_mgr) const override;
  // True when init leaves 0, or 27 (no driver) in domain 0, in the record.
  bool initialize(vortel_data_mgr& data_mgr) override;
};

}  // namespace vlx
