// The agent method's payload side (the orders envelope and the orders inside
// it, the session they name, the short-term settings and the commands of the
// update entries) over a data manager with the management product, as the
// provider builds it. No command starter is registered, so every command the
// orders queue is refused at its start and nothing outside the sessions
// changes from one input to the next.
//
// One input is up to four calls of the method (agent_orders.h), all on one
// fresh agent manager: sessions created by one call are served, or refused,
// by the next. After each call:
// - orders the manager must refuse (an envelope that does not parse
//   completely, orders that do not parse, an over-long session id, a new
//   session when every other one has commands queued) left every
//   session (its commands queued or not among it) and every short-term
//   setting as it was, and the reply is the default session's full payload;
// - accepted orders kept every session there was and added at most the one
//   they name, left the queues of the others alone, and the short-term
//   settings are the ones they carry (stamped with the time of the call),
//   else as they were;
// - every reply is a payload envelope of the target's host whose payload
//   parses, full when it comes from the default session or from a session's
//   first payload.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <google/protobuf/arena.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "agent_conduit/AgentOrders.pb.h"
#include "agent_orders.h"
#include "common/AgentPayload.pb.h"
#include "fuzz_support.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_smis/agent/agent_payload_exchange.h"
#include "vlx_smis/agent/cim_agent_mgr.h"

namespace {

// Never destroyed: the provider ends its data manager before the process
// ends, and at exit the services the product unregisters from are gone.
boost::shared_ptr<vlx::vortel_data_mgr>* g_data_mgr;

// What the agent manager holds: each session's herald and whether it has
// commands queued, and the short-term settings.
struct session_state {
  const cimple::cim_agent_herald* herald;
  bool queued;
  bool operator==(const session_state&) const = default;
};
struct state {
  std::map<std::string, session_state> heralds;
  std::int32_t interval;
  std::time_t start;
  bool disable;

  explicit state(const cimple::cim_agent_mgr& m)
      : interval(m.short_term_push_interval_sec_),
        start(m.short_term_start_),
        disable(m.short_term_disable_updates_) {
    for (const auto& [id, herald] : m.heralds())
      heralds[id] = {herald.get(), herald->command_handler()->has_queued_commands()};
  }
  bool settings_equal(const state& o) const {
    return interval == o.interval && start == o.start && disable == o.disable;
  }
};

// Whether the manager must refuse these bytes, by the rule it states: the
// envelope parses completely and the orders in it parse (a missing required
// field is no refusal), and a session id is short enough and either known,
// or a new one within the limit of sessions, or one that may take an idle
// session's place (one without queued commands). The orders read are left
// in orders.
bool must_refuse(const std::string& bytes, const state& before, google::protobuf::Arena& arena,
                 vlx::AgentOrders& orders, std::string& session) {
  auto& envelope = *google::protobuf::Arena::CreateMessage<vlx::AgentOrdersEnvelope>(&arena);
  if (!envelope.ParseFromString(bytes) || !orders.ParsePartialFromString(envelope.orders()))
    return true;
  session = orders.has_session_id() ? orders.session_id() : "DEFAULT";
  if (!orders.has_session_id()) return false;
  if (session.size() > cimple::cim_agent_mgr::MAX_SESSION_ID_BYTES) return true;
  if (before.heralds.count(session)) return false;
  if (before.heralds.size() - before.heralds.count("DEFAULT") < cimple::cim_agent_mgr::MAX_SESSIONS)
    return false;
  for (const auto& [id, s] : before.heralds)
    if (id != "DEFAULT" && !s.queued) return false;
  return true;
}

}  // namespace

// Allocation and free stacks of four frames. A call makes and frees some
// hundreds of heap blocks (the session's fabricator and purveyors, the
// payload's messages, the orders parsed twice), and walking each one's stack
// to thirty frames and storing it took a seventh of an input's time. What is
// shorter is only the allocation and free stack of a report, which a rerun
// of the finding shows whole (the environment's options take precedence):
//   ASAN_OPTIONS=malloc_context_size=30 build-fuzz/fuzz/agent_orders_fuzz crash-...
extern "C" const char* __asan_default_options() { return "malloc_context_size=4"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The runtime's complaints about refused input (which the manager routes
  // to the log) and the sessions' own log lines have no appender here; the
  // lines are still built.
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getTrace());
  mzl_base_init_error_strings();
  vlx::time_helpers::test_clock::set(std::int64_t(1700000000) * 1000000);
  vlx::vortel_data_mgr::parent_agent_uuid_ =
      boost::make_shared<const std::string>(vlx_fuzz::agent_host_uuid);
  vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mgmt_product>());
  g_data_mgr = new boost::shared_ptr<vlx::vortel_data_mgr>(
      boost::make_shared<vlx::vortel_data_mgr>(nullptr, false, false));
  (*g_data_mgr)->update_cache();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cimple::cim_agent_mgr mgr(*g_data_mgr);
  mgr.init();
  for (const std::string& call : vlx_fuzz::agent_calls(data, size)) {
    const state before(mgr);
    // The target's own reading of the orders and of the reply, in an arena
    // freed at once after the call: on the heap, every message and text of
    // it was a block of its own, a seventh of the blocks an input made. The
    // manager reads the orders on the heap, as the provider does.
    google::protobuf::Arena arena;
    auto& orders = *google::protobuf::Arena::CreateMessage<vlx::AgentOrders>(&arena);
    std::string session;
    const bool refuse = must_refuse(call, before, arena, orders, session);
    const std::vector<std::uint8_t> reply = cimple::exchange_agent_payload(
        mgr, reinterpret_cast<const std::uint8_t*>(call.data()), call.size());
    const state after(mgr);
    if (refuse) {
      VLX_FUZZ_CHECK(after.heralds == before.heralds);
      VLX_FUZZ_CHECK(after.settings_equal(before));
      session = "DEFAULT";
    } else {
      // Sessions the orders do not name are left as they were.
      for (const auto& [id, was] : before.heralds) {
        const auto it = after.heralds.find(id);
        VLX_FUZZ_CHECK(it != after.heralds.end() && it->second.herald == was.herald);
        VLX_FUZZ_CHECK(id == session || it->second.queued == was.queued);
      }
      VLX_FUZZ_CHECK(after.heralds.count(session) == 1);
      VLX_FUZZ_CHECK(after.heralds.size() == before.heralds.size() + !before.heralds.count(session));
      // The short-term settings the orders carry, stamped now; none, none changed.
      const bool stamped = orders.has_short_term_push_interval_sec() ||
                           orders.has_short_term_disable_updates();
      VLX_FUZZ_CHECK(after.interval == (orders.has_short_term_push_interval_sec()
                                            ? orders.short_term_push_interval_sec()
                                            : before.interval));
      VLX_FUZZ_CHECK(after.disable == (orders.has_short_term_disable_updates()
                                           ? orders.short_term_disable_updates()
                                           : before.disable));
      VLX_FUZZ_CHECK(after.start == (stamped ? vlx::time_helpers::get_cur_time_t() : before.start));
    }
    VLX_FUZZ_CHECK(!reply.empty());
    auto& envelope = *google::protobuf::Arena::CreateMessage<vlx::AgentPayloadEnvelope>(&arena);
    VLX_FUZZ_CHECK(envelope.ParseFromArray(reply.data(), int(reply.size())));
    VLX_FUZZ_CHECK(envelope.agent_uuid() == vlx_fuzz::agent_host_uuid);
    auto& payload = *google::protobuf::Arena::CreateMessage<vlx::AgentPayload>(&arena);
    VLX_FUZZ_CHECK(payload.ParseFromString(envelope.payload()));
    if (session == "DEFAULT" || !before.heralds.count(session))
      VLX_FUZZ_CHECK(envelope.includes_full_update());
  }
  return 0;
}
