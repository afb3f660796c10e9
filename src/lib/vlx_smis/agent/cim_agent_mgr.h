// The agent sessions behind the CIM method that exchanges orders for
// payloads: one herald per session id (always "DEFAULT"), the short-term
// update rhythm the orders ask for, and the expiry of idle sessions.
//
// Bad orders change nothing: too many bytes, a null buffer with bytes, an
// envelope that does not parse completely, orders whose bytes do not parse,
// an over-long session id, or a new session when every one of the others
// has commands queued, are refused before any session is touched, and the
// payload then comes from "DEFAULT". Orders that parse but lack a required
// field are acted on as read. A new session over the limit takes the place
// of the session idle the longest.
//
// The orders key only shows that the sender knows the host uuid (which every
// payload carries) and the command salt; whoever may call the CIM method can
// forge it. The CIM server's authentication of its caller is the protection.
//
// Threads: no lock; every call is made under the provider mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_smis/agent/cim_agent_herald.h"

namespace cimple {

class cim_agent_mgr {
 public:
  // Orders of more bytes are refused unread.
  static constexpr int MAX_ORDERS_BYTES = 16 * 1024 * 1024;
  static constexpr std::size_t MAX_SESSION_ID_BYTES = 256;
  // Sessions besides "DEFAULT".
  static constexpr std::size_t MAX_SESSIONS = 64;
  // How long a short-term window stays open after the orders that opened it.
  static constexpr std::time_t SHORT_TERM_WINDOW_SECONDS = 30;
  static constexpr int NORMAL_SLEEP_SECONDS = 15;

  explicit cim_agent_mgr(const boost::shared_ptr<vlx::vortel_data_mgr>& data_mgr);
  cim_agent_mgr(const cim_agent_mgr&) = delete;
  cim_agent_mgr& operator=(const cim_agent_mgr&) = delete;
  ~cim_agent_mgr();

  // The reported types, the crypto functions and the default session.
  void init();
  // Leaves in session_id the session the payload must come from; whether a
  // command was started.
  bool process_orders(const std::uint8_t* data, int count, std::string& session_id);
  // The session's next payload ("DEFAULT"'s for an unknown id).
  vlx::payload_buffer_t get_payload(const std::string& session_id, std::uint64_t& size);
  // Drops idle sessions and closes an elapsed short-term window.
  void update();
  void create_herald(const std::string& session_id);
  void shutdown();

  // The update thread's next sleep: the ordered interval while the window is
  // open, updates are not disabled and the interval is 1 to 30 seconds;
  // otherwise the normal 15 seconds.
  int update_sleep_seconds() const;

  const std::map<std::string, boost::shared_ptr<cim_agent_herald>>& heralds() const {
    return heralds_;
  }

  boost::shared_ptr<vlx::vortel_data_mgr> data_mgr_;
  boost::shared_ptr<vlx::mobj_type_set_t> mobj_types_;
  std::map<std::string, boost::shared_ptr<cim_agent_herald>> heralds_;
  std::int32_t short_term_push_interval_sec_ = 0;
  std::time_t short_term_start_ = 0;
  bool short_term_disable_updates_ = false;
  vlx::vlx_logger logger_;

 private:
  bool refuse(std::string& session_id);
  // Whether a new session may be made, after dropping the longest-idle one
  // without queued commands when the sessions are at their limit.
  bool make_room_for_a_session();
};

}  // namespace cimple
