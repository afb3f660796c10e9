// The provider's start on its real path, for the tests that run it over a
// served card: the simulated host serving one card (whose manufacturing
// information gives the module and its adapter serial numbers of their own)
// in a fresh device directory, then, as the provider starts, the agent uuid
// and the products in the order management, device, OS storage, over their
// in-process APIs and the bound device library. The test builds the data
// manager itself.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "binding_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/product/mzl_os_product.h"
#include "vlx_mgmt_mzl/product/mzl_product.h"
#include "vlx_testing/served_host.h"

namespace binding_test {

class served_provider {
 public:
  // Fails the calling test (ASSERT_NO_FATAL_FAILURE) when the host does not start.
  void start(const std::string& agent_uuid) {
    ASSERT_TRUE(on_library_path(VLX_LIBDIR)) << "run through CTest";
    std::string dir = "/tmp/vlx-provider-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    host_.set_board_class(7);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
    vlx::vortel_data_mgr::parent_agent_uuid_ = boost::make_shared<const std::string>(agent_uuid);
    auto os = boost::make_shared<vlx::production_mzl_os_api>();
    device_api_ = boost::make_shared<vlx::production_mzl_api>(os);
    vlx::vortel_data_mgr::register_product(
        boost::make_shared<vlx::mgmt_product>(boost::make_shared<vlx::production_mgmt_api>()));
    vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mzl_product>(device_api_));
    vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mzl_os_product>(os));
  }
  // After the test released its data manager.
  void stop() {
    device_api_.reset();
    host_.stop();
    unsetenv("VLX_DEV_DIR");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
  }
  const boost::shared_ptr<vlx::production_mzl_api>& device_api() const { return device_api_; }

 private:
  std::string dir_;
  vlx_testing::served_host host_;
  boost::shared_ptr<vlx::production_mzl_api> device_api_;
};

}  // namespace binding_test
