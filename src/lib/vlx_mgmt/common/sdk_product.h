// A product plug-in: the management, device and OS-storage products each
// tell the data manager which products they need first, whether they can
// work here, and which managers, type dependencies and command start
// functions they bring.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/generated/enums.h"

namespace vlx {

class api;
class command_mgr;
class vortel_data_mgr;

class sdk_product {
 public:
  virtual ~sdk_product() = default;

  virtual sdk_product_type::enumeration get_product_type() const = 0;
  // The products that must be initialised before this one.
  virtual boost::shared_ptr<std::vector<sdk_product_type::enumeration>>
  get_product_dependencies() const = 0;
  // Registers the product's manager creators, post-create functions and
  // type dependencies.
  virtual void register_managers(vortel_data_mgr& data_mgr) const = 0;
  virtual void register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                        boost::shared_ptr<command_mgr> cmd_mgr) const = 0;
  // True when the product can work here; it then counts as available.
  virtual bool initialize(vortel_data_mgr& data_mgr) = 0;
  // Releases what initialize acquired.
  virtual void finalize() = 0;
  // The product's API, which may be empty.
  virtual boost::shared_ptr<api> get_api() = 0;
  // Adds this product's entries to the IP blacklist.
  virtual void populate_ip_blacklist(std::set<std::string>& blacklist) = 0;
};

using sdk_product_ptr = boost::shared_ptr<sdk_product>;

}  // namespace vlx
