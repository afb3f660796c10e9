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

#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/sdk_product.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

class mzl_api;

// A library cache's interval setter: seconds and an error record (may be
// null).
using recache_interval_setter_t = boost::function<vlx_error_code_t(std::uint32_t, vlx_error_t*)>;

// Hands the type's refresh interval, one second shorter (0 and 1 as they
// are), to a library cache; a failing setter gives one WARN line naming the
// type, beginning with `text_start`.
void setup_recache_interval(const vlx_logger& logger, const char* text_start,
                            managed_object_type::enumeration type,
                            const recache_interval_setter_t& setter, const ini_parser_ptr& parser);

class mzl_product : public sdk_product {
 public:
  // Over a new in-process device API with a new in-process OS-storage API.
  mzl_product();
  explicit mzl_product(boost::shared_ptr<mzl_api> api);
  ~mzl_product() override;

  sdk_product_type::enumeration get_product_type() const override;
  // The management product: a new vector on every call.
  boost::shared_ptr<std::vector<sdk_product_type::enumeration>> get_product_dependencies()
      const override;
  void register_managers(vortel_data_mgr& data_mgr) const override;
  void register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                boost::shared_ptr<command_mgr> cmd_mgr) const override;
  // True when init leaves 0, or 27 (no driver) in domain 0, in the record.
  bool initialize(vortel_data_mgr& data_mgr) override;
  void finalize() override;
  boost::shared_ptr<api> get_api() override;
  // Adds nothing.
  void populate_ip_blacklist(std::set<std::string>& blacklist) override;

  void setup_recache_interval(managed_object_type::enumeration type,
                              const recache_interval_setter_t& setter,
                              const ini_parser_ptr& parser) const;

 private:
  boost::shared_ptr<mzl_api> api_;
  vlx_logger logger_;
};

}  // namespace vlx
