// The agent exchange end to end on the provider's real path: the three
// products over a served card, the data manager built as the provider
// builds it, the agent manager over it. The replies are read, and the orders
// written, by the system's protoc command line; orders with the right key
// turn the served module's beacon on, the same orders with a wrong key do
// nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "agent_orders_text.h"
#include "binding_support.h"
#include "common/AgentPayload.pb.h"
#include "served_card_reads.h"
#include "served_provider.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/crypto/vlx_crypto.h"
#include "vlx_mgmt/common/crypto/vlx_shared_keys.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/product/mzl_os_product.h"
#include "vlx_mgmt_mzl/product/mzl_product.h"
#include "vlx_smis/agent/agent_payload_exchange.h"
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_dir.h"

namespace {

using vlx::managed_object_type;
using vlx::operation_status;

const std::string k_agent = "agent-e2e";

using agent_test::protoc;

std::string decode_envelope(const std::string& bytes) {
  return protoc("--decode=vlx.AgentPayloadEnvelope", "common/AgentPayload.proto", bytes);
}
std::string decode_payload(const std::string& bytes) {
  return protoc("--decode=vlx.AgentPayload", "common/AgentPayload.proto", bytes);
}

// Where each text occurs in order; npos for one that does not follow the
// previous.
std::vector<std::size_t> positions(const std::string& text, std::vector<std::string> parts) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  for (const auto& p : parts) {
    at = text.find(p, at);
    out.push_back(at);
    if (at == std::string::npos) break;
  }
  return out;
}

class agent_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(provider_.start(k_agent));
    dm_ = boost::make_shared<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    dm_->update_cache();
    ASSERT_NO_FATAL_FAILURE(binding_test::read_serials(provider_.device_api(), module_, adapter_));
    ASSERT_FALSE(module_.empty());
    mgr_ = std::make_unique<cimple::cim_agent_mgr>(dm_);
    mgr_->init();
  }
  void TearDown() override {
    mgr_.reset();
    dm_.reset();
    provider_.stop();
  }

  // The orders, written as text and encoded by protoc, in an envelope.
  std::vector<std::uint8_t> orders(const std::string& key, const std::string& command,
                                   const std::string& params) {
    const std::string text = agent_test::command_orders_text(key, command, module_, params);
    vlx::AgentOrdersEnvelope envelope;
    envelope.set_version(1);
    envelope.set_orders(protoc("--encode=vlx.AgentOrders", "agent_conduit/AgentOrders.proto", text));
    const std::string bytes = envelope.SerializeAsString();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  static std::string key() {
    return *vlx::vlx_crypto::hash_and_b64_pw(k_agent, vlx::vlx_shared_keys::get_cmd_salt().data());
  }
  // The payload of the exchange's reply, after protoc read its envelope.
  std::string payload_of(const std::vector<std::uint8_t>& reply, std::string* envelope_text) {
    EXPECT_FALSE(reply.empty());
    vlx::AgentPayloadEnvelope e;
    EXPECT_TRUE(e.ParseFromArray(reply.data(), static_cast<int>(reply.size())));
    if (envelope_text) *envelope_text = decode_envelope(std::string(reply.begin(), reply.end()));
    return e.payload();
  }
  // Update passes until the command has stopped; a failure after the bound.
  vlx::command_priv_ptr wait_stopped(const std::string& uuid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      dm_->update_cache();
      mgr_->update();
      auto c = boost::dynamic_pointer_cast<vlx::command_priv>(
          dm_->get_command_mgr()->get_generic_cached_private_data(uuid));
      if (c && c->has_status() && c->get_status() == operation_status::STOPPED &&
          c->has_timestamp_end())
        return c;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << uuid << " did not stop within the bound";
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::uint8_t beacon() {
    dm_->update_cache();
    auto record = dm_->get_mgr(managed_object_type::NBM)->get_generic_cached_private_data(module_);
    EXPECT_TRUE(record);
    return record ? record->get_uint8_val(208) : 0xff;
  }

  std::string module_, adapter_;
  binding_test::served_provider provider_;
  boost::shared_ptr<vlx::vortel_data_mgr> dm_;
  std::unique_ptr<cimple::cim_agent_mgr> mgr_;
};

TEST_F(agent_e2e, no_orders_give_the_default_sessions_full_payload_in_type_order) {
  std::string envelope;
  const std::string payload = payload_of(cimple::exchange_agent_payload(*mgr_, nullptr, 0), &envelope);
  EXPECT_NE(envelope.find("version: 3"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("agent_uuid: \"" + k_agent + "\""), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("includes_full_update: true"), std::string::npos) << envelope;
  const std::string text = decode_payload(payload);
  const auto at = positions(text, {"type: MO_TYPE_HOST", "type: MO_TYPE_NBM", "type: MO_TYPE_ADAPTER"});
  ASSERT_EQ(at.size(), 3u) << text;
  EXPECT_NE(at[2], std::string::npos) << text;
  // The module under its serial number, as a full update.
  const auto module = text.find("uuid: \"" + module_ + "\"");
  ASSERT_NE(module, std::string::npos) << text;
  EXPECT_EQ(text.find("full_update: true", module), text.find("full_update:", module)) << text;
}

TEST_F(agent_e2e, orders_with_the_right_key_turn_the_beacon_on_and_the_next_payload_says_so) {
  const std::uint8_t before = beacon();
  ASSERT_NE(before, 0xff);
  std::string session;
  const auto wrong = orders("not-the-key", "cmd-wrong", before ? "208:0" : "208:1");
  EXPECT_FALSE(mgr_->process_orders(wrong.data(), static_cast<int>(wrong.size()), session));
  EXPECT_EQ(session, "s1");
  std::uint64_t size = 0;
  mgr_->get_payload(session, size);
  for (int i = 0; i < 3; ++i) {
    dm_->update_cache();
    mgr_->update();
  }
  EXPECT_FALSE(dm_->get_command_mgr()->get_generic_cached_private_data("cmd-wrong"));
  EXPECT_FALSE(dm_->get_command_mgr()->has_running_commands());
  EXPECT_EQ(beacon(), before);
  // Everything so far confirmed: the next payload holds only what changes.
  mgr_->get_payload(session, size);

  const auto right = orders(key(), "cmd-e2e-1", "208:1");
  EXPECT_TRUE(mgr_->process_orders(right.data(), static_cast<int>(right.size()), session));
  const auto command = wait_stopped("cmd-e2e-1");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->get_result_code(), 0u);
  EXPECT_EQ(beacon(), 1);

  auto p = mgr_->get_payload("s1", size);
  const std::string payload = payload_of(std::vector<std::uint8_t>(p.get(), p.get() + size), nullptr);
  const std::string text = decode_payload(payload);
  // The module's beacon attribute as an update, and the command object.
  const auto nbm = text.find("uuid: \"" + module_ + "\"");
  ASSERT_NE(nbm, std::string::npos) << text;
  const auto beacon_at = text.find("attr_id: 208", nbm);
  ASSERT_NE(beacon_at, std::string::npos) << text;
  const std::string beacon_entry = text.substr(beacon_at, text.find('}', beacon_at) - beacon_at);
  EXPECT_NE(beacon_entry.find("update_type: UT_UPDATE"), std::string::npos) << beacon_entry;
  EXPECT_NE(beacon_entry.find("int32_val: 1"), std::string::npos) << beacon_entry;
  EXPECT_NE(text.find("uuid: \"cmd-e2e-1\""), std::string::npos) << text;
  vlx::AgentPayload decoded;
  ASSERT_TRUE(decoded.ParseFromString(payload));
  int commands = 0;
  for (const auto& u : decoded.mobj_update())
    commands += u.uuid() == "cmd-e2e-1" && u.type() == MO_TYPE_COMMAND;
  EXPECT_EQ(commands, 1);
}

}  // namespace
