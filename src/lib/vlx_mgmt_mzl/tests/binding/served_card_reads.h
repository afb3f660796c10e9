// What the served-card tests read through the device API without the
// managers, to compare with what the managers publish.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"

namespace binding_test {

// The serial number of the served card's one module and its adapter's
// uuid; fails the test when there is no module, or more than one.
inline void read_serials(const boost::shared_ptr<vlx::production_mzl_api>& api, std::string& module,
                         std::string& adapter) {
  vlx_error e{};
  void* cursor = nullptr;
  ASSERT_TRUE(api->nbm_iterate(&cursor, 1, &e)) << e.message;
  const char* sn = api->serial_number(cursor, &e);
  ASSERT_NE(sn, nullptr);
  module = sn;
  void* a = nullptr;
  ASSERT_EQ(api->adapter_create(cursor, &a, &e), 0u) << e.message;
  adapter = *vlx::adapter_mgr::get_adapter_uuid(api, a, module);
  EXPECT_EQ(api->destroy(&a, &e), 0u);
  EXPECT_FALSE(api->nbm_iterate(&cursor, 1, &e)) << "one card";
}

}  // namespace binding_test
