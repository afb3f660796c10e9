#include "vlx_smis/agent/cim_agent_herald.h"

#include <exception>
#include <mutex>
#include <string>

#include <boost/make_shared.hpp>

#include "vlx_agent_payload/commands/korv_command_handler.h"
#include "vlx_agent_payload/payload/pb_payload_fabricator.h"
#include "vlx_mgmt/common/crypto/vlx_crypto.h"
#include "vlx_mgmt/common/crypto/vlx_shared_keys.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace cimple {

namespace {

// The key orders must carry depends only on the host's uuid and the command
// salt, and its derivation runs thousands of rounds of HMAC: every session
// of every call checked its orders against a key derived again. The last
// key derived is kept and derived again when the uuid or the salt changes;
// a derivation that failed is not kept.
vlx::shared_text expected_orders_key(const std::string& host_uuid, const vlx::vlx_shared_keys::salt_t& salt) {
  static std::mutex mutex;
  static std::string uuid;
  static vlx::vlx_shared_keys::salt_t salt_of_key{};
  static vlx::shared_text key;
  std::lock_guard lock(mutex);
  if (!key || uuid != host_uuid || salt_of_key != salt) {
    key = vlx::vlx_crypto::hash_and_b64_pw(host_uuid, salt.data());
    uuid = host_uuid;
    salt_of_key = salt;
  }
  return key;
}

}  // namespace

const std::string cim_agent_herald::DEFAULT_SESSION_ID = "DEFAULT";

vlx::vlx_logger cim_agent_herald::logger() {
  static const vlx::vlx_logger l = vlx::get_logger("cim-agent-herald");
  return l;
}

cim_agent_herald::cim_agent_herald(const std::string& session_id)
    : session_id_(session_id), last_used_(vlx::time_helpers::get_cur_time_t()) {}

cim_agent_herald::~cim_agent_herald() = default;

void cim_agent_herald::init(const boost::shared_ptr<vlx::vortel_data_mgr>& data_mgr,
                            const boost::shared_ptr<vlx::object_manager_base>& mgr,
                            const boost::shared_ptr<vlx::mobj_type_set_t>& mobj_types) {
  fabricator_ = boost::make_shared<vlx::pb_payload_fabricator>(data_mgr, mgr, false, mobj_types);
  fabricator_->init();
  // The sessions of the CIM method send their payloads plain.
  fabricator_->set_payload_characteristics(0);
  command_handler_ = boost::make_shared<vlx::korv_command_handler>(data_mgr);
}

bool cim_agent_herald::orders_authenticated(const vlx::AgentOrders& orders) const {
  const std::string& host_uuid =
      fabricator_->get_payload_param(vlx::payload_fabricator::PAYLOAD_PARAM_HOST_UUID);
  const vlx::vlx_shared_keys::salt_t salt = vlx::vlx_shared_keys::get_cmd_salt();
  const vlx::shared_text expected = expected_orders_key(host_uuid, salt);
  // An absent key reads as empty, which never equals a derived key.
  return expected && !expected->empty() &&
         vlx::vlx_crypto::equal_constant_time(orders.orders_key(), *expected);
}

bool cim_agent_herald::process_orders(vlx::AgentOrders orders) {
  VLX_LOG_DEBUG(logger(), "Processing orders for session ID: " << session_id_);
  if (orders.has_send_all_data() && orders.send_all_data()) {
    VLX_LOG_DEBUG(logger(), "Peer requested full payload.");
    send_all_data_ = true;
  }
  if (orders.update_size() > 0 || orders.requested_files_size() > 0) {
    VLX_LOG_DEBUG(logger(), "Peer responded with orders.");
    // A mismatch is dropped without a word: a message would only help
    // whoever guesses keys.
    if (command_handler_ && fabricator_ && orders_authenticated(orders)) {
      // The handler queues the orders' commands whole or not at all; no
      // exception may reach the CIM method.
      try {
        command_handler_->queue_commands(orders.update());
      } catch (const std::exception& e) {
        VLX_LOG_ERROR(logger(), "Commands of the orders for session ID: "
                                    << session_id_ << " not queued: " << e.what());
      }
    }
  }
  bool result = false;
  if (command_handler_ && command_handler_->has_queued_commands())
    result = command_handler_->process_command();
  last_used_ = vlx::time_helpers::get_cur_time_t();
  return result;
}

vlx::payload_buffer_t cim_agent_herald::get_payload(std::uint64_t& size) {
  VLX_LOG_DEBUG(logger(), "Creating payload for session ID: " << session_id_);
  size = 0;
  if (!fabricator_) return payload_;
  bool ok = false;
  try {
    fabricator_->prepare_for_payload_creation();
    ok = fabricator_->create_payload(payload_, payload_size_, send_all_data_);
  } catch (const std::exception& e) {
    VLX_LOG_ERROR(logger(), "Failed to create payload for session ID: " << session_id_ << ": "
                                                                        << e.what());
    return payload_;
  } catch (...) {
    VLX_LOG_ERROR(logger(), "Failed to create payload for session ID: " << session_id_);
    return payload_;
  }
  if (!ok) {
    VLX_LOG_DEBUG(logger(), "Failed to create payload.");
    return payload_;
  }
  if (session_id_ != DEFAULT_SESSION_ID) send_all_data_ = false;
  fabricator_->payload_sent_successfully();
  size = payload_size_;
  return payload_;
}

bool cim_agent_herald::has_expired() const {
  if (session_id_ == DEFAULT_SESSION_ID) return false;
  return static_cast<std::time_t>(vlx::time_helpers::get_cur_time_t()) - last_used_ >
         EXPIRY_SECONDS;
}

}  // namespace cimple
