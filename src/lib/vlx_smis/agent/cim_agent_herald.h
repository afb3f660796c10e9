// One agent session: its own payload fabricator (so it follows the managed
// objects' changes independently of every other session) and its own command
// handler. The session "DEFAULT" never expires and always sends all data.
//
// Threads: no lock; its manager calls it under the provider mutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/shared_ptr.hpp>

#include "agent_conduit/AgentOrders.pb.h"
#include "vlx_agent_payload/commands/command_handler.h"
#include "vlx_agent_payload/payload/payload_fabricator.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace cimple {

class cim_agent_herald {
 public:
  static const std::string DEFAULT_SESSION_ID;
  // Seconds without orders after which a session other than "DEFAULT" goes.
  static constexpr std::time_t EXPIRY_SECONDS = 3600;

  explicit cim_agent_herald(const std::string& session_id);
  cim_agent_herald(const cim_agent_herald&) = delete;
  cim_agent_herald& operator=(const cim_agent_herald&) = delete;
  ~cim_agent_herald();

  // Makes the fabricator (sending plain payloads) and the command handler.
  void init(const boost::shared_ptr<vlx::vortel_data_mgr>& data_mgr,
            const boost::shared_ptr<vlx::object_manager_base>& mgr,
            const boost::shared_ptr<vlx::mobj_type_set_t>& mobj_types);
  // A full-data request, the commands of orders whose key proves the sender,
  // and at most one queued command started; whether one was started.
  bool process_orders(vlx::AgentOrders orders);
  // The session's next payload; size 0 when none could be built (the
  // buffer is then not to be read).
  vlx::payload_buffer_t get_payload(std::uint64_t& size);
  bool has_expired() const;

  const std::string& session_id() const { return session_id_; }
  // When orders last reached the session (or it was made).
  std::time_t last_used() const { return last_used_; }
  const boost::shared_ptr<vlx::payload_fabricator>& fabricator() const { return fabricator_; }
  const boost::shared_ptr<vlx::command_handler>& command_handler() const {
    return command_handler_;
  }

 private:
  static vlx::vlx_logger logger();
  // Whether the orders' key is the one derived from this host's uuid.
  bool orders_authenticated(const vlx::AgentOrders& orders) const;

  boost::shared_ptr<vlx::payload_fabricator> fabricator_;
  boost::shared_ptr<vlx::command_handler> command_handler_;
  vlx::payload_buffer_t payload_;
  std::uint64_t payload_size_ = 0;
  bool send_all_data_ = true;
  const std::string session_id_;
  std::time_t last_used_;
};

}  // namespace cimple
