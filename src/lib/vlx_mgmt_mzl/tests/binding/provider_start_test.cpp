// The provider's start as a whole, on its real path: the management, device
// and OS-storage products over their in-process APIs, the device API over
// the bound forwarders and the system's own libmzl.so, a served card, and
// the data manager built as the provider builds it (no interval settings,
// no volume information). One update pass shows the served module, its
// adapter and the one merged host; detach and attach commands through the
// command manager end with the library's answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "binding_support.h"
#include "served_provider.h"
#include "served_card_reads.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/product/mzl_os_product.h"
#include "vlx_mgmt_mzl/product/mzl_product.h"
#include "vlx_testing/served_host.h"

namespace {

using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
using vlx::sdk_product_type;
namespace oa = vlx::object_attributes;

class ProviderStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(provider_.start("agent-provider"));
    device_api_ = provider_.device_api();
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
  }
  void TearDown() override {
    dm_.reset();
    device_api_.reset();
    provider_.stop();
  }

  // Starts the command and runs update passes until it has stopped with an
  // end time; fails the test after the bound.
  vlx::command_priv_ptr run_command(const std::string& uuid, operation_type::enumeration type,
                                    const std::string& module) {
    auto c = boost::make_shared<vlx::command_priv>();
    c->set_uuid(boost::make_shared<const std::string>(uuid));
    c->set_type(type);
    c->set_op_parent_obj_type(managed_object_type::NBM);
    c->set_op_parent_obj(boost::make_shared<const std::string>(module));
    EXPECT_TRUE(dm_->get_command_mgr()->start_command(c));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(c->has_status() && c->get_status() == operation_status::STOPPED && c->has_timestamp_end())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << uuid << " did not stop within the bound";
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      dm_->update_cache();
    }
    // The next pass finishes it and retires the operation.
    dm_->update_cache();
    EXPECT_FALSE(dm_->get_command_mgr()->has_running_commands());
    return c;
  }

  binding_test::served_provider provider_;
  boost::shared_ptr<vlx::production_mzl_api> device_api_;
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
};

TEST_F(ProviderStart, OnePassShowsModuleAdapterAndMergedHostAndCommandsEndWithTheLibrarysAnswers) {
  EXPECT_EQ(dm_->get_available_products(), 49u) << "all three products initialised";
  std::string module, adapter;
  ASSERT_NO_FATAL_FAILURE(binding_test::read_serials(device_api_, module, adapter));
  ASSERT_FALSE(module.empty());

  dm_->update_cache();

  auto nbms = vlx::get_manager<managed_object_type::NBM>(*dm_);
  ASSERT_TRUE(nbms);
  std::set<std::string> uuids;
  nbms->get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, std::set<std::string>{module});
  auto adapters = vlx::get_manager<managed_object_type::ADAPTER>(*dm_);
  ASSERT_TRUE(adapters);
  uuids.clear();
  adapters->get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, std::set<std::string>{adapter});

  auto hosts = vlx::get_manager<managed_object_type::HOST>(*dm_);
  ASSERT_TRUE(hosts);
  uuids.clear();
  hosts->get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, std::set<std::string>{"agent-provider"});
  auto host = hosts->get_cached_private_data("agent-provider");
  ASSERT_TRUE(host);
  // The management product's part and the device product's part.
  ASSERT_TRUE(host->has_val(oa::host_hostname.key));
  EXPECT_FALSE(host->get_string_val(oa::host_hostname.key)->empty());
  EXPECT_TRUE(host->has_val(oa::host_agent_version.key));
  ASSERT_TRUE(host->has_val(oa::host_driver_loaded.key));
  EXPECT_EQ(host->get_uint8_val(oa::host_driver_loaded.key), 1);

  // Detach, then attach, each as a command on the module.
  struct step {
    const char* uuid;
    operation_type::enumeration type;
    managed_object_type::enumeration op_type;
  };
  for (const step& s : {step{"cmd-detach", operation_type::DETACH_NBM, managed_object_type::NBM_DETACH},
                        step{"cmd-attach", operation_type::ATTACH_NBM, managed_object_type::NBM_ATTACH}}) {
    SCOPED_TRACE(s.uuid);
    vlx::command_priv_ptr c = run_command(s.uuid, s.type, module);
    ASSERT_EQ(c->get_status(), operation_status::STOPPED);
    ASSERT_TRUE(c->has_result_code());
    // The command carries what the library answered the operation.
    auto ops = boost::dynamic_pointer_cast<vlx::op_mgr_base>(dm_->get_mgr(s.op_type));
    ASSERT_TRUE(ops);
    vlx::mobj_bucket_ptr retired = ops->get_finished_bucket(s.uuid);
    ASSERT_TRUE(retired) << "the finished operation is retired under the command's uuid";
    const bool detach = s.op_type == managed_object_type::NBM_DETACH;
    EXPECT_EQ(c->get_result_code(),
              retired->get_uint64_val(detach ? oa::nbm_detach_result_code.key : oa::nbm_attach_result_code.key));
    if (c->get_result_code() != 0) {
      ASSERT_TRUE(c->get_result_msg());
      EXPECT_FALSE(c->get_result_msg()->empty());
      vlx::const_string_ptr_t msg =
          retired->get_string_val(detach ? oa::nbm_detach_result_msg.key : oa::nbm_attach_result_msg.key);
      ASSERT_TRUE(msg);
      EXPECT_EQ(*c->get_result_msg(), *msg);
    }
    std::cout << s.uuid << ": result " << c->get_result_code() << " "
              << (c->get_result_msg() ? *c->get_result_msg() : std::string()) << std::endl;
  }
}

}  // namespace
