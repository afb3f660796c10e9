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
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "binding_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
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

  // The data manager with the module and adapter managers, the adapter
  // manager after the module manager it follows; not refreshed yet.
  void start_module_and_adapter_managers() {
    ASSERT_NO_FATAL_FAILURE(start_data_mgr([this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(vlx::managed_object_type::NBM,
                                  [this](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::nbm_mgr>(
                                        api_, d.get_update_interval_parser(), d.get_debug());
                                  });
      dm.register_manager_creator(vlx::managed_object_type::ADAPTER,
                                  [this](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::adapter_mgr>(
                                        api_, d.get_mgr(vlx::managed_object_type::NBM),
                                        d.get_update_interval_parser(), d.get_debug());
                                  });
      dm.register_mobj_dependency(vlx::managed_object_type::NBM,
                                  vlx::managed_object_type::ADAPTER);
    }));
  }

  // The data manager with the module manager alone, refreshed once, in
  // `nbms_`; the uuid of the served card's one module in `module_uuid`.
  void start_module_manager(std::string& module_uuid) {
    ASSERT_NO_FATAL_FAILURE(start_data_mgr([this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(vlx::managed_object_type::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(api_, d.get_update_interval_parser(), false);
      });
    }));
    nbms_ = vlx::get_manager<vlx::managed_object_type::NBM>(*dm_);
    ASSERT_TRUE(nbms_);
    nbms_->update_cache(true);
    std::set<std::string> uuids;
    nbms_->get_mobj_uuids(uuids);
    ASSERT_EQ(uuids.size(), 1u);
    module_uuid = *uuids.begin();
  }

  // The firmware store, started afresh over the library, in `dir`.
  void use_firmware_store(const std::string& dir) {
    vlx::firmware_file_store::instance()->shutdown();
    vlx::firmware_file_store::initialize(api_);
    ASSERT_TRUE(vlx::firmware_file_store::set_firmware_directory(dir));
  }
  // The firmware store stopped, back on its default directory, so that the
  // next test starts from nothing.
  static void reset_firmware_store() {
    vlx::firmware_file_store::instance()->shutdown();
    vlx::firmware_file_store::set_firmware_directory("/");
    vlx::firmware_file_store::instance()->shutdown();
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
  // Set by start_module_manager.
  boost::shared_ptr<vlx::nbm_manager> nbms_;
};

}  // namespace binding_test
