// The set-up the served-card binding tests share: a served card in a
// folder of its own, the system's libmzl.so started through the bound
// forwarders, and a data manager over a test product whose managers each
// test chooses. Kept in one place so that the tests start and stop the
// card and the library the same way.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "binding_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_testing/served_host.h"

namespace binding_test {

class served_library_test : public ::testing::Test {
 protected:
  static void* access_code() { return reinterpret_cast<void*>(uintptr_t{VLX_MZL_UNLOCK_CODE}); }

  // Serves the card in a folder made from `dir_template` and starts the
  // library over it. A card of board class 7, whose manufacturing
  // information gives the module and its adapter serial numbers of their
  // own.
  void start_served_library(const char* dir_template) {
    ASSERT_TRUE(on_library_path(VLX_LIBDIR)) << "run through CTest";
    mzl_base_init_error_strings();
    std::string dir = dir_template;
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    host_.set_board_class(7);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
    api_ = boost::make_shared<vlx::production_mzl_api>();
    vlx_error e{};
    ASSERT_EQ(api_->init(access_code(), &e), 0u) << e.message;
  }

  // The device product as a test product whose managers
  // `register_managers` registers, and the data manager over it.
  void start_data_mgr(std::function<void(vlx::vortel_data_mgr&)> register_managers) {
    auto product = boost::make_shared<dm_test::fake_product>(
        vlx::sdk_product_type::MZL, std::vector<vlx::sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = std::move(register_managers);
    vlx::vortel_data_mgr::register_product(product);
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
  }

  // The reverse of the two starts; a test's own managers go before it.
  void stop_served_library() {
    dm_.reset();
    if (api_) api_->fini();
    host_.stop();
    unsetenv("VLX_DEV_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  vlx_testing::served_host host_;
  boost::shared_ptr<vlx::production_mzl_api> api_;
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
};

}  // namespace binding_test
