#include "vlx_agent_payload/payload/pb_payload_fabricator.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/asio/ip/host_name.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <google/protobuf/arena.h>

#include "vlx_agent_payload/generated/appliance_attributes.h"
#include "vlx_agent_payload/purveyor/pb_purveyor.h"
#include "vlx_agent_payload/transforms/generated/pb_transforms.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {

const std::string pb_payload_fabricator::PAYLOAD_PARAM_USE_SSL = "USE_SSL";
const std::string pb_payload_fabricator::PAYLOAD_PARAM_HAS_AUTH_IDENTITY = "HAS_AUTH_ID";
const std::string pb_payload_fabricator::PAYLOAD_PARAM_AUTH_USERNAME = "AUTH_USERNAME";
const std::string pb_payload_fabricator::PAYLOAD_PARAM_AUTH_PASSWORD = "AUTH_PASSWORD";
const std::string pb_payload_fabricator::PAYLOAD_PARAM_AUTH_SESSION_ID = "AUTH_SESSION_ID";
const std::string pb_payload_fabricator::PAYLOAD_PARAM_FIRST_PUSH = "FIRST_PUSH";

namespace {

// Shared by every fabricator: the address last reported and when to ask
// the decider again. Used under the provider mutex only.
std::string g_cached_ip_addr;
std::int32_t g_next_ip_refresh = 0;

constexpr int k_default_ip_refresh_s = 300;
constexpr int k_longest_ip_refresh_s = 86400;

}  // namespace

vlx_logger pb_payload_fabricator::pb_logger() {
  static const vlx_logger l = get_logger("pb_payload_fabricator");
  return l;
}

pb_payload_fabricator::pb_payload_fabricator(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                                             const boost::shared_ptr<object_manager_base>& mgr,
                                             bool drop_identifying_attrs,
                                             const boost::shared_ptr<mobj_type_set_t>& mobj_types)
    : payload_fabricator(
          data_mgr,
          [&](purveyor_map_t* purveyors) -> boost::shared_ptr<purveyor_factory> {
            return boost::make_shared<pb_purveyor_factory>(data_mgr, mobj_types,
                                                           drop_identifying_attrs, purveyors);
          },
          drop_identifying_attrs, mobj_types),
      ip_decider_(data_mgr),
      data_mgr_(data_mgr) {
  if (data_mgr_) port_mgr_ = data_mgr_->get_mgr(managed_object_type::PORT);
  if (data_mgr_) {
    ini_parser_ptr intervals = data_mgr_->get_update_interval_parser();
    const int interval =
        intervals ? intervals->getint("host:host_dynamic_data", k_default_ip_refresh_s)
                  : k_default_ip_refresh_s;
    if (interval < 0 || interval > k_longest_ip_refresh_s) {
      VLX_LOG_WARN(pb_logger(), "host:host_dynamic_data of " << interval
                                    << " seconds is outside 0 to " << k_longest_ip_refresh_s
                                    << ", using " << k_default_ip_refresh_s);
    } else {
      host_dynamic_data_interval_ = interval;
    }
  }
  initialize_ip_related_port_attrs();
  if (mobj_types_ && mobj_types_->count(managed_object_type::AGENT_PUSH_INFO)) {
    auto purveyor = boost::make_shared<pb_purveyor>(
        managed_object_type::AGENT_PUSH_INFO, mgr, &agent_push_info_pb_transform::transform_to_pb,
        drop_identifying_attrs);
    // Initialised like the purveyors the base made, so that it follows its
    // manager from the start.
    purveyor->init();
    purveyors_[managed_object_type::AGENT_PUSH_INFO] = purveyor;
  }
}

pb_payload_fabricator::~pb_payload_fabricator() {
  for (auto& c : connections_) c.disconnect();
}

void pb_payload_fabricator::initialize_ip_related_port_attrs() {
  ip_related_port_attrs_.set_attribute(object_attributes::port_ip_address.key);
  ip_related_port_attrs_.set_attribute(object_attributes::port_port_mode.key);
}

void pb_payload_fabricator::init() {
  if (!port_mgr_) return;
  connections_.push_back(port_mgr_->register_mobj_availability(
      boost::bind(&pb_payload_fabricator::port_availablity_changed, this,
                  boost::placeholders::_1, boost::placeholders::_2)));
  connections_.push_back(port_mgr_->register_mobj_changes(
      boost::bind(&pb_payload_fabricator::port_data_changed, this, boost::placeholders::_1,
                  boost::placeholders::_2, boost::placeholders::_3, boost::placeholders::_4)));
}

void pb_payload_fabricator::port_availablity_changed(boost::shared_ptr<hnd_identity>, bool) {
  // A port that comes or goes may take the reported address with it.
  set_ip_related_port_data_dirty();
}

void pb_payload_fabricator::port_data_changed(managed_object_type::enumeration,
                                              const std::string&, const attribute_bitset& changed,
                                              const attribute_bitset& removed) {
  if (changed.has_intersection(ip_related_port_attrs_) ||
      removed.has_intersection(ip_related_port_attrs_))
    set_ip_related_port_data_dirty();
}

bool pb_payload_fabricator::get_and_clear_ip_related_port_data_dirty() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  const bool was = ip_related_port_data_dirty_;
  ip_related_port_data_dirty_ = false;
  return was;
}

void pb_payload_fabricator::set_ip_related_port_data_dirty() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  ip_related_port_data_dirty_ = true;
}

bool pb_payload_fabricator::ip_address_update_needed() {
  auto requests = data_mgr_ ? data_mgr_->get_requests() : nullptr;
  const bool full = requests && requests->full_agent_refresh;
  const bool dirty = get_and_clear_ip_related_port_data_dirty();
  const std::int32_t now = time_helpers::get_cur_time_t();
  if (!full && !dirty && now < g_next_ip_refresh) return false;
  VLX_LOG_DEBUG(pb_logger(), "ip_address_update_needed returning true");
  // Late in the 32-bit clock's range the sum saturates rather than wraps.
  const std::int64_t next = std::int64_t{now} + host_dynamic_data_interval_;
  g_next_ip_refresh = static_cast<std::int32_t>(
      std::min<std::int64_t>(next, std::numeric_limits<std::int32_t>::max()));
  return true;
}

std::string pb_payload_fabricator::get_ip_address() {
  if (ip_address_update_needed()) g_cached_ip_addr = ip_decider_.get_ip_addr();
  return g_cached_ip_addr;
}

void pb_payload_fabricator::populate_auth(AgentAuthInfo* info, bool is_protected) const {
  if (!info || get_payload_param(PAYLOAD_PARAM_HAS_AUTH_IDENTITY).empty()) return;
  info->set_cm_auth_username(get_payload_param(PAYLOAD_PARAM_AUTH_USERNAME));
  const std::string& session = get_payload_param(PAYLOAD_PARAM_AUTH_SESSION_ID);
  const std::string& password = get_payload_param(PAYLOAD_PARAM_AUTH_PASSWORD);
  if (session.empty() && password.empty()) return;
  if (!is_protected) {
    VLX_LOG_WARN(pb_logger(), "Authentication secrets are not sent in an unprotected payload");
    return;
  }
  if (!session.empty())
    info->set_cm_auth_session(session);
  else
    info->set_cm_auth_pw(password);
}

void pb_payload_fabricator::populate_auth_info(AgentPayload& payload,
                                               AgentPayloadEnvelope& envelope) const {
  if (!get_payload_param(PAYLOAD_PARAM_USE_SSL).empty()) {
    populate_auth(envelope.mutable_auth_info(), true);
  } else {
    populate_auth(payload.mutable_auth_info(),
                  has_characteristic(payload_characteristics::ENCRYPT));
  }
}

bool pb_payload_fabricator::check_payload_contains_full_update(const AgentPayload& payload) const {
  for (const auto& u : payload.mobj_update())
    if (u.type() == MO_TYPE_HOST && u.full_update()) return true;
  return false;
}

bool pb_payload_fabricator::add_mobjs_to_payload(AgentPayload& payload, bool send_all) {
  for (auto& entry : purveyors_) {
    auto purveyor = boost::dynamic_pointer_cast<pb_purveyor>(entry.second);
    if (!purveyor) {
      const auto name = managed_object_type::get_name(entry.first);
      VLX_LOG_ERROR(pb_logger(),
                    "Incompatible purveyor type found, unable to add data for object type: "
                        << (name ? *name : std::string()));
      return false;
    }
    if (!purveyor->construct_protobuf_payload(payload, send_all)) return false;
  }
  return true;
}

bool pb_payload_fabricator::populate_payload(AgentPayload& payload,
                                             AgentPayloadEnvelope& envelope, bool send_all) {
  const std::string& uuid = get_payload_param(PAYLOAD_PARAM_HOST_UUID);
  if (!uuid.empty()) envelope.set_agent_uuid(uuid);
  if (!get_payload_param(PAYLOAD_PARAM_SHUTDOWN).empty()) envelope.set_shutdown(true);
  envelope.set_version(3);
  if (get_payload_param(PAYLOAD_PARAM_FIRST_PUSH) == "true") {
    envelope.set_first_push(true);
    set_payload_param(PAYLOAD_PARAM_FIRST_PUSH, "false");
  }
  envelope.set_is_localhost(!get_payload_param(PAYLOAD_PARAM_IS_LOCALHOST).empty());
  if (!drop_identifying_attrs_) envelope.set_hostname(boost::asio::ip::host_name());
  const std::string address = get_ip_address();
  if (!address.empty()) {
    VLX_LOG_DEBUG(pb_logger(), "set_ip_addr to " << address);
    envelope.set_ip_addr(address);
  }
  populate_auth_info(payload, envelope);
  payload.set_timestamp(static_cast<std::int64_t>(time_helpers::get_cur_time_t()));
  if (!add_mobjs_to_payload(payload, send_all)) return false;
  envelope.set_includes_full_update(send_all || check_payload_contains_full_update(payload));
  return true;
}

namespace {

// The message's bytes in a new zero-filled buffer of exactly its size.
bool serialise(const google::protobuf::MessageLite& message, payload_buffer_t& out,
               std::uint64_t& length) {
  const std::size_t size = message.ByteSizeLong();
  payload_buffer_t buffer(new std::uint8_t[size > 0 ? size : 1]());
  const bool ok = message.SerializeToArray(buffer.get(), static_cast<int>(size));
  out = std::move(buffer);
  length = size;
  return ok;
}

}  // namespace

bool pb_payload_fabricator::create_payload(payload_buffer_t& out, std::uint64_t& length,
                                           bool send_all) {
  // The payload's messages live only until its bytes are written: an arena
  // makes them (an update for every object and attribute) from a few blocks
  // and frees them at once, where the heap took and gave back one block for
  // every message and text, a seventh of all the blocks a session's call
  // makes.
  google::protobuf::Arena arena;
  AgentPayload& payload = *google::protobuf::Arena::CreateMessage<AgentPayload>(&arena);
  AgentPayloadEnvelope& envelope = *google::protobuf::Arena::CreateMessage<AgentPayloadEnvelope>(&arena);
  if (!populate_payload(payload, envelope, send_all)) return false;
  payload_buffer_t buffer;
  std::uint64_t size = 0;
  if (!serialise(payload, buffer, size))
    VLX_LOG_ERROR(pb_logger(), "Failed to serialize payload, missing required fields.");
  if (shutdown_flag_) envelope.set_shutdown(true);
  if (has_characteristic(payload_characteristics::COMPRESS)) {
    if (!compress_payload(buffer, size)) return false;
    envelope.set_is_compressed(true);
  }
  if (has_characteristic(payload_characteristics::ENCRYPT)) {
    if (!encrypt_payload(buffer, size, envelope.mutable_encrypted_key(),
                         envelope.mutable_encrypted_iv()))
      return false;
    envelope.set_is_encrypted(true);
  }
  envelope.set_payload(buffer.get(), static_cast<std::size_t>(size));
  payload_buffer_t envelope_bytes;
  std::uint64_t envelope_size = 0;
  if (!envelope.IsInitialized() || !serialise(envelope, envelope_bytes, envelope_size)) {
    VLX_LOG_FATAL(pb_logger(), "Failed to serialize payload.");
    return false;
  }
  out = std::move(envelope_bytes);
  length = envelope_size;
  return true;
}

}  // namespace vlx
