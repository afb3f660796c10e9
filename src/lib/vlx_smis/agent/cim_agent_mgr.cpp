#include "vlx_smis/agent/cim_agent_mgr.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/crypto/vlx_crypto.h"
#include "vlx_mgmt/common/protobuf/protobuf_logging.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace cimple {

namespace {
std::time_t now() { return vlx::time_helpers::get_cur_time_t(); }

// The types the sessions report: every managed object type but the push
// schedule, which is this side's own business, not the server's. The type
// table is fixed for the process and the sessions only read the set, so
// every manager shares one set built once: a set of every type built,
// copied and freed again for each manager would take a sixth of a manager's
// whole life when a manager serves a single call.
const boost::shared_ptr<vlx::mobj_type_set_t>& reported_types() {
  static const boost::shared_ptr<vlx::mobj_type_set_t> types = [] {
    auto all = vlx::managed_object_type::all_types();
    if (!all) all = boost::make_shared<vlx::mobj_type_set_t>();
    all->erase(vlx::managed_object_type::AGENT_PUSH_INFO);
    return all;
  }();
  return types;
}
}  // namespace

cim_agent_mgr::cim_agent_mgr(const boost::shared_ptr<vlx::vortel_data_mgr>& data_mgr)
    : data_mgr_(data_mgr), logger_(vlx::get_logger("cim-agent-mgr")) {}

cim_agent_mgr::~cim_agent_mgr() { shutdown(); }

void cim_agent_mgr::init() {
  // The runtime's own complaints (a message it refused) belong in the
  // provider's log, not on the CIM server's standard error; once a process.
  vlx::install_protobuf_log_handler();
  mobj_types_ = reported_types();
  heralds_.clear();
  vlx::vlx_crypto::init();
  create_herald(cim_agent_herald::DEFAULT_SESSION_ID);
  VLX_LOG_INFO(logger_, "CIM agent emulation initialized");
}

void cim_agent_mgr::create_herald(const std::string& session_id) {
  auto herald = boost::make_shared<cim_agent_herald>(session_id);
  herald->init(data_mgr_, boost::shared_ptr<vlx::object_manager_base>(), mobj_types_);
  heralds_.emplace(session_id, herald);
}

bool cim_agent_mgr::refuse(std::string& session_id) {
  session_id = cim_agent_herald::DEFAULT_SESSION_ID;
  return false;
}

bool cim_agent_mgr::process_orders(const std::uint8_t* data, int count, std::string& session_id) {
  if (count < 0 || count > MAX_ORDERS_BYTES || (!data && count > 0)) {
    VLX_LOG_ERROR(logger_, "Refusing agent orders of "
                               << count << (data ? "" : " unreadable")
                               << " bytes, payload will be returned from default session");
    return refuse(session_id);
  }
  vlx::AgentOrdersEnvelope envelope;
  if (!envelope.ParseFromArray(data, count)) {
    VLX_LOG_ERROR(logger_,
                  "Unable to parse AgentOrders envelope, payload will be returned from default "
                  "session");
    return refuse(session_id);
  }
  // Flagged as encrypted or not, the orders are read as plain bytes; really
  // encrypted ones then fail to parse here. Orders whose bytes parse are
  // acted on as read even when a required field is missing: the command
  // handler passes over an update that lacks one, and nothing else reads
  // the fields that may be missing.
  vlx::AgentOrders orders;
  if (!orders.ParsePartialFromString(envelope.orders())) {
    VLX_LOG_ERROR(logger_,
                  "Unable to parse AgentOrders, payload will be returned from default session");
    return refuse(session_id);
  }
  std::string target = cim_agent_herald::DEFAULT_SESSION_ID;
  if (orders.has_session_id()) {
    const std::string& id = orders.session_id();
    if (id.size() > MAX_SESSION_ID_BYTES) {
      VLX_LOG_WARN(logger_, "Refusing orders with a session ID of "
                                << id.size() << " bytes, payload will be returned from default "
                                                "session");
      return refuse(session_id);
    }
    if (!heralds_.count(id)) {
      if (!make_room_for_a_session()) {
        VLX_LOG_WARN(logger_, "Refusing orders for a new session beyond "
                                  << MAX_SESSIONS
                                  << " sessions, payload will be returned from default session");
        return refuse(session_id);
      }
      VLX_LOG_INFO(logger_, "Creating new CIM agent herald for session ID: " << id);
      create_herald(id);
    }
    target = id;
  } else {
    VLX_LOG_DEBUG(logger_, "Received orders with no session ID, using default session");
  }
  session_id = target;
  if (orders.has_short_term_push_interval_sec()) {
    short_term_push_interval_sec_ = orders.short_term_push_interval_sec();
    short_term_start_ = now();
    VLX_LOG_DEBUG(logger_, "Setting short term update interval to "
                               << short_term_push_interval_sec_ << " seconds");
  }
  if (orders.has_short_term_disable_updates()) {
    short_term_disable_updates_ = orders.short_term_disable_updates();
    short_term_start_ = now();
  }
  auto it = heralds_.find(session_id);
  if (it == heralds_.end() || !it->second) return false;
  return it->second->process_orders(std::move(orders));
}

bool cim_agent_mgr::make_room_for_a_session() {
  const std::size_t others =
      heralds_.size() - heralds_.count(cim_agent_herald::DEFAULT_SESSION_ID);
  if (others < MAX_SESSIONS) return true;
  // The session idle the longest gives way, the first in key order among
  // equals; one with commands still to start never does.
  auto oldest = heralds_.end();
  for (auto it = heralds_.begin(); it != heralds_.end(); ++it) {
    const auto& herald = it->second;
    if (it->first == cim_agent_herald::DEFAULT_SESSION_ID) continue;
    if (herald && herald->command_handler() && herald->command_handler()->has_queued_commands())
      continue;
    if (oldest == heralds_.end() || !herald ||
        (oldest->second && herald->last_used() < oldest->second->last_used()))
      oldest = it;
  }
  if (oldest == heralds_.end()) return false;
  // Neither the id nor the key: the id was chosen by whoever sent it.
  VLX_LOG_INFO(logger_, "Replacing the longest-idle CIM agent session with a new one");
  heralds_.erase(oldest);
  return true;
}

vlx::payload_buffer_t cim_agent_mgr::get_payload(const std::string& session_id,
                                                 std::uint64_t& size) {
  size = 0;
  auto it = heralds_.find(session_id);
  if (it == heralds_.end()) it = heralds_.find(cim_agent_herald::DEFAULT_SESSION_ID);
  if (it == heralds_.end() || !it->second) return {};
  return it->second->get_payload(size);
}

void cim_agent_mgr::update() {
  for (auto it = heralds_.begin(); it != heralds_.end();) {
    if (it->second && it->second->has_expired()) {
      VLX_LOG_INFO(logger_, "Session ID: " << it->first << " has expired, removing CIM agent herald");
      it = heralds_.erase(it);
    } else {
      ++it;
    }
  }
  if (short_term_start_ != 0 && now() - short_term_start_ > SHORT_TERM_WINDOW_SECONDS) {
    VLX_LOG_DEBUG(logger_, "Short term update interval has expired");
    short_term_push_interval_sec_ = 0;
    short_term_start_ = 0;
    short_term_disable_updates_ = false;
  }
}

int cim_agent_mgr::update_sleep_seconds() const {
  if (short_term_start_ != 0 && !short_term_disable_updates_ &&
      short_term_push_interval_sec_ >= 1 &&
      short_term_push_interval_sec_ <= SHORT_TERM_WINDOW_SECONDS)
    return short_term_push_interval_sec_;
  return NORMAL_SLEEP_SECONDS;
}

void cim_agent_mgr::shutdown() {
  heralds_.clear();
  vlx::vlx_crypto::shutdown();
}

}  // namespace cimple
