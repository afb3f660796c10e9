// The adapter manager: one adapter handle per adapter serial number,
// derived from the flash modules the flash-module manager announces. The
// first module of an adapter creates and announces it; the adapter goes
// with its last module.
//
// Threads: the availability slot runs on the thread on which the module
// manager announces (the update thread), under that manager's mutex, and
// takes this manager's mutex for its whole length, signals and the new
// adapter's first refresh included. The module-to-adapter map has a lock of
// its own, so get_cached_data_for_nbm never waits for a refresh.
#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/adapter/adapter_hnd.h"
#include "vlx_mgmt_mzl/adapter/generated/adapter.h"

namespace vlx {

class mzl_api;
class nbm_hnd;

class adapter_manager : public virtual object_manager {
 public:
  virtual boost::shared_ptr<adapter> get_cached_data(const std::string& uuid) = 0;
  virtual boost::shared_ptr<adapter_priv> get_cached_private_data(const std::string& uuid) = 0;
  // The record of the adapter that carries the module; empty when the
  // module has none or the adapter has not published a record yet.
  virtual boost::shared_ptr<adapter> get_cached_data_for_nbm(const std::string& nbm_uuid) = 0;
};

class adapter_mgr : public adapter_manager, public mobj_mgr_base {
 public:
  adapter_mgr(boost::shared_ptr<mzl_api> api, object_manager_ptr nbm_mgr,
              ini_parser_ptr update_interval_parser, bool debug);
  ~adapter_mgr() override;

  void init() override;
  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  sdk_product_type::enumeration get_sdk_type() override;
  managed_object_type::enumeration get_mobj_type() override;

  virtual void nbm_availablity_changed(boost::shared_ptr<hnd_identity> nbm, bool available);
  boost::shared_ptr<adapter> get_cached_data(const std::string& uuid) override;
  boost::shared_ptr<adapter_priv> get_cached_private_data(const std::string& uuid) override;
  boost::shared_ptr<adapter> get_cached_data_for_nbm(const std::string& nbm_uuid) override;
  // The module's adapter as a new handle, not yet initialised; null when the
  // module has none.
  virtual boost::shared_ptr<adapter_hnd> create_adapter_hnd_from_nbm_hnd(
      boost::shared_ptr<nbm_hnd> nbm);

  // The adapter's serial number, else "d" and the module's uuid. The
  // flash-module handle names its parent adapter with it too, so both agree.
  static const_string_ptr_t get_adapter_uuid(boost::shared_ptr<mzl_api> api,
                                             void* adapter_sdk_handle,
                                             const std::string& nbm_uuid);
  static const_string_ptr_t get_adapter_uuid(void* adapter_sdk_handle,
                                             const std::string& nbm_uuid);

 private:
  static vlx_logger logger();

  object_manager_ptr nbm_mgr_;
  boost::shared_ptr<mzl_api> api_;
  std::map<std::string, std::string> nbm_to_adapter_;
  mutable boost::shared_mutex nbm_to_adapter_lock_;
};

template <>
struct data_mgr_traits<managed_object_type::ADAPTER> {
  using manager_type = adapter_manager;
};

}  // namespace vlx
