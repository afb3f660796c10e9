// The flash-module manager: one flash-module handle per module that the
// device API reports, keyed by the module's serial number. Each discovery
// walks the device's modules, announces new modules (in the device's
// order) and vanished ones; every twentieth refresh also has the firmware
// store rescan its directory.
//
// The serial number is the key everything above takes as the module's
// uuid (the CIM modules and packages, the agent's objects). Both modules of
// a two-module card report the card's one board serial, so such a card is
// one module here and above: the first module the device lists is kept and
// the second, with the same key, is not announced. A view that presents a
// two-module card as two packages would need a second key that no record
// of the card carries.
//
// Threads: refreshes run on the update thread; the whole discovery, new
// handles' first refreshes and the signal observers included, runs under
// the manager's recursive mutex. Readers on other threads take the mutex
// only to look a handle up.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"

namespace vlx {

class mzl_api;
class nbm_hnd;

class nbm_manager : public virtual object_manager {
 public:
  virtual boost::shared_ptr<nbm> get_cached_data(const std::string& uuid) = 0;
  virtual boost::shared_ptr<nbm_priv> get_cached_private_data(const std::string& uuid) = 0;
};

class nbm_mgr : public nbm_manager, public mobj_mgr_base {
 public:
  nbm_mgr(boost::shared_ptr<mzl_api> api, ini_parser_ptr update_interval_parser, bool debug);
  ~nbm_mgr() override;

  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;
  bool discover_objects() override;
  void update_cache(bool force) override;
  sdk_product_type::enumeration get_sdk_type() override;
  boost::shared_ptr<nbm> get_cached_data(const std::string& uuid) override;
  boost::shared_ptr<nbm_priv> get_cached_private_data(const std::string& uuid) override;
  managed_object_type::enumeration get_mobj_type() override;

 private:
  static vlx_logger logger();

  // Says once per control device that its module is left out for having
  // no serial number (its uuid), so that an empty listing has a reason.
  void left_out_without_serial(void* module);

  boost::shared_ptr<mzl_api> api_;
  std::uint32_t update_calls_ = 0;
  std::set<std::string> left_out_;  // control devices already named
};

template <>
struct data_mgr_traits<managed_object_type::NBM> {
  using manager_type = nbm_manager;
};

}  // namespace vlx
