// The payload fabricator of the agent sessions: one call of create_payload
// gives the bytes of an AgentPayloadEnvelope whose payload is a serialised
// AgentPayload (a timestamp, the purveyors' object updates by ascending type,
// the authentication block), compressed and encrypted when the
// characteristics ask for it. It also fills the envelope's identity fields and
// keeps the reported address, refreshed at most once per configured interval
// or when a port's IP-related attributes changed.
//
// Threads: only the port dirty flag is locked (the port signals may raise it
// from another thread); the rest is used by one caller at a time, under the
// provider mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/mutex.hpp>

#include "common/AgentPayload.pb.h"
#include "vlx_agent_payload/payload/payload_fabricator.h"
#include "vlx_agent_payload/purveyor/ip_address_decider.h"
#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"

namespace vlx {

class pb_payload_fabricator : public payload_fabricator {
 public:
  static const std::string PAYLOAD_PARAM_USE_SSL;
  static const std::string PAYLOAD_PARAM_HAS_AUTH_IDENTITY;
  static const std::string PAYLOAD_PARAM_AUTH_USERNAME;
  static const std::string PAYLOAD_PARAM_AUTH_PASSWORD;
  static const std::string PAYLOAD_PARAM_AUTH_SESSION_ID;
  static const std::string PAYLOAD_PARAM_FIRST_PUSH;

  // The object manager serves only the AGENT_PUSH_INFO purveyor.
  pb_payload_fabricator(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                        const boost::shared_ptr<object_manager_base>& mgr,
                        bool drop_identifying_attrs,
                        const boost::shared_ptr<mobj_type_set_t>& mobj_types);
  ~pb_payload_fabricator() override;

  // Subscribes to the port manager, when there is one.
  void init() override;
  bool create_payload(payload_buffer_t& out, std::uint64_t& length, bool send_all) override;
  // Both messages but the envelope's payload, compression and encryption.
  virtual bool populate_payload(AgentPayload& payload, AgentPayloadEnvelope& envelope,
                                bool send_all);
  virtual std::string get_ip_address();
  virtual void port_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available);
  virtual void port_data_changed(managed_object_type::enumeration type, const std::string& uuid,
                                 const attribute_bitset& changed, const attribute_bitset& removed);

  bool add_mobjs_to_payload(AgentPayload& payload, bool send_all);
  bool check_payload_contains_full_update(const AgentPayload& payload) const;
  void populate_auth_info(AgentPayload& payload, AgentPayloadEnvelope& envelope) const;
  // The password and the session id go only into a block that travels
  // protected (in an SSL envelope or an encrypted payload).
  void populate_auth(AgentAuthInfo* info, bool is_protected) const;
  bool ip_address_update_needed();
  bool get_and_clear_ip_related_port_data_dirty();
  void set_ip_related_port_data_dirty();
  void initialize_ip_related_port_attrs();

 private:
  static vlx_logger pb_logger();

  // From the settings' host:host_dynamic_data; a value outside 0 to
  // 86 400 s keeps this default (with a WARN line).
  std::int32_t host_dynamic_data_interval_ = 300;
  boost::shared_ptr<object_manager_base> port_mgr_;
  attribute_bitset ip_related_port_attrs_;
  std::vector<boost::signals2::connection> connections_;
  boost::mutex mutex_;
  ip_address_decider ip_decider_;
  bool ip_related_port_data_dirty_ = true;
  boost::shared_ptr<vortel_data_mgr> data_mgr_;
};

}  // namespace vlx
