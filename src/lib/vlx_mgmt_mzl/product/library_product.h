// What the device and OS-storage products have in common: each runs over
// one library API that it starts with the access value and ends again, hands
// its library's caches the refresh intervals, needs the management product
// first and adds nothing to the IP blacklist.
//
// Threads: every operation runs on the thread that builds or finalises the
// data manager; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/sdk_product.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/api.h"

namespace vlx {

// A library cache's interval setter: seconds and an error record (may be
// null).
using recache_interval_setter_t = boost::function<vlx_error_code_t(std::uint32_t, vlx_error_t*)>;

// Hands the type's refresh interval, one second shorter (0 and 1 as they
// are), to a library cache; a failing setter gives one WARN line naming the
// type, beginning with `text_start`, except one that answers that this
// system keeps no such cache (one DEBUG line).
void setup_recache_interval(const vlx_logger& logger, const char* text_start,
                            managed_object_type::enumeration type,
                            const recache_interval_setter_t& setter, const ini_parser_ptr& parser);

// Starts `library` with the access value that unlocks its private
// attributes (never logged). The record init leaves decides, not what init
// returns: the library is usable when the record says 0, or 27 (no driver),
// in domain 0. No library counts as code 11. `err` keeps the detail.
bool init_unlocked_library(api* library, vlx_error_t& err);

template <class Api>
class library_product : public sdk_product {
 public:
  ~library_product() override = default;

  // The management product: a new vector on every call.
  boost::shared_ptr<std::vector<sdk_product_type::enumeration>> get_product_dependencies()
      const override {
    return boost::make_shared<std::vector<sdk_product_type::enumeration>>(1, sdk_product_type::MGMT);
  }
  void finalize() override {
    if (api_) api_->fini();
  }
  boost::shared_ptr<api> get_api() override { return api_; }
  // Adds nothing.
  void populate_ip_blacklist(std::set<std::string>&) override {}

  void setup_recache_interval(managed_object_type::enumeration type,
                              const recache_interval_setter_t& setter,
                              const ini_parser_ptr& parser) const {
    vlx::setup_recache_interval(logger_, recache_warning_, type, setter, parser);
  }

 protected:
  // `recache_warning` begins the line of a failing interval setter.
  library_product(boost::shared_ptr<Api> library, const char* logger_name, const char* recache_warning)
      : api_(std::move(library)), logger_(get_logger(logger_name)), recache_warning_(recache_warning) {}

  boost::shared_ptr<Api> api_;
  vlx_logger logger_;

 private:
  const char* recache_warning_;
};

}  // namespace vlx
