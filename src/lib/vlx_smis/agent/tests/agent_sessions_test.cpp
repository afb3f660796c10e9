// The agent sessions over a real data manager with the management product
// and a test clock: which session orders reach, what each payload carries,
// expiry, the short-term rhythm and the update thread's sleep, failed
// payloads, authentication of commands, bad orders that change nothing,
// orders read as far as they parse, the bound of a session's command queue
// and of the number of sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_world.h"
#include "purveyor_test_support.h"
#include "vlx_mgmt/common/crypto/vlx_crypto.h"
#include "vlx_mgmt/common/crypto/vlx_shared_keys.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_smis/agent/agent_payload_exchange.h"
#include "vlx_smis/agent/cim_agent_mgr.h"

namespace {

using agent_world::k_agent_uuid;
using cimple::cim_agent_mgr;
using vlx::managed_object_type;

std::string key_for(const vlx::vlx_shared_keys::salt_t& salt) {
  return *vlx::vlx_crypto::hash_and_b64_pw(k_agent_uuid, salt.data());
}
std::string good_key() { return key_for(vlx::vlx_shared_keys::get_cmd_salt()); }

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The orders in an envelope, as the server sends them.
std::vector<std::uint8_t> wrap_raw(const std::string& orders_bytes) {
  vlx::AgentOrdersEnvelope envelope;
  envelope.set_version(1);
  envelope.set_orders(orders_bytes);
  return bytes_of(envelope.SerializeAsString());
}
std::vector<std::uint8_t> wrap(const vlx::AgentOrders& orders) {
  return wrap_raw(orders.SerializeAsString());
}

vlx::AgentOrders for_session(const char* id) {
  vlx::AgentOrders o;
  if (id) o.set_session_id(id);
  return o;
}

struct reply {
  bool present = false;
  vlx::AgentPayloadEnvelope envelope;
  vlx::AgentPayload payload;
};

reply decode(const std::vector<std::uint8_t>& bytes) {
  reply r;
  r.present = !bytes.empty();
  if (!r.present) return r;
  EXPECT_TRUE(r.envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_TRUE(r.payload.ParseFromString(r.envelope.payload()));
  return r;
}

// A test manager of COMMAND records whose record access can be made to
// throw.
class throwing_records : public purveyor_test::test_manager {
 public:
  throwing_records() : test_manager(managed_object_type::COMMAND) {}
  vlx::mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override {
    if (fail) throw std::runtime_error("record store gone");
    return test_manager::get_generic_cached_private_data(uuid);
  }
  bool fail = false;
};
class sessions : public agent_world::world {
 protected:
  void SetUp() override {
    world::SetUp();
    dm_->update_cache();
    start();
  }
  void TearDown() override {
    mgr_.reset();
    vlx::register_new_bucket_provider(vlx::sdk_product_type::MGMT, &vlx::new_mgmt_bucket);
    vlx::vlx_shared_keys::reset_salts();
    world::TearDown();
  }
  void start() {
    mgr_.reset();
    mgr_ = std::make_unique<cim_agent_mgr>(dm_);
    mgr_->init();
  }
  reply exchange(const std::vector<std::uint8_t>& bytes) {
    return decode(cimple::exchange_agent_payload(*mgr_, bytes.data(), bytes.size()));
  }
  reply exchange(const vlx::AgentOrders& orders) { return exchange(wrap(orders)); }
  std::vector<std::string> sessions_now() const {
    std::vector<std::string> out;
    for (const auto& entry : mgr_->heralds()) out.push_back(entry.first);
    return out;
  }

  std::unique_ptr<cim_agent_mgr> mgr_;
};

TEST_F(sessions, orders_reach_their_session_and_only_its_first_payloads_carry_all_data) {
  agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald"});
  std::string session;
  // No session id: the default session.
  auto none = wrap(for_session(nullptr));
  EXPECT_FALSE(mgr_->process_orders(none.data(), static_cast<int>(none.size()), session));
  EXPECT_EQ(session, "DEFAULT");
  EXPECT_EQ(lines.count("Received orders with no session ID, using default session"), 1u);

  // s1: full, then nothing changed, then full again after a request.
  const reply first = exchange(for_session("s1"));
  ASSERT_TRUE(first.present);
  EXPECT_TRUE(first.envelope.includes_full_update());
  EXPECT_GT(first.payload.mobj_update_size(), 0);
  const reply second = exchange(for_session("s1"));
  EXPECT_FALSE(second.envelope.includes_full_update());
  EXPECT_EQ(second.payload.mobj_update_size(), 0);
  auto again = for_session("s1");
  again.set_send_all_data(true);
  const reply third = exchange(again);
  EXPECT_TRUE(third.envelope.includes_full_update());
  EXPECT_EQ(third.payload.mobj_update_size(), first.payload.mobj_update_size());
  EXPECT_EQ(lines.count("Creating new CIM agent herald for session ID: s1"), 1u);

  // Every default payload is full.
  for (int i = 0; i < 2; ++i) {
    const reply d = exchange(for_session(nullptr));
    EXPECT_TRUE(d.envelope.includes_full_update());
    EXPECT_EQ(d.payload.mobj_update_size(), first.payload.mobj_update_size());
  }
  // An id without a herald is served by the default session.
  std::uint64_t size = 0;
  auto p = mgr_->get_payload("nobody", size);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(decode(std::vector<std::uint8_t>(p.get(), p.get() + size)).payload.mobj_update_size(),
            first.payload.mobj_update_size());

  // An empty session id is a session of its own, and expires like any other.
  exchange(for_session(""));
  EXPECT_EQ(sessions_now(), (std::vector<std::string>{"", "DEFAULT", "s1"}));
  advance_s(3601);
  exchange(for_session("s1"));
  mgr_->update();
  EXPECT_EQ(sessions_now(), (std::vector<std::string>{"DEFAULT", "s1"}));
}

TEST_F(sessions, idle_sessions_expire_after_an_hour_and_start_afresh) {
  agent_world::log_capture lines({"cim-agent-mgr"});
  exchange(for_session("s1"));
  exchange(for_session("s1"));
  advance_s(3600);
  mgr_->update();
  EXPECT_EQ(sessions_now(), (std::vector<std::string>{"DEFAULT", "s1"}));
  advance_s(1);
  // Asking for payloads does not count as use.
  std::uint64_t size = 0;
  mgr_->get_payload("s1", size);
  mgr_->update();
  EXPECT_EQ(sessions_now(), std::vector<std::string>{"DEFAULT"});
  EXPECT_EQ(lines.at(log4cxx::Level::INFO_INT).back(),
            "Session ID: s1 has expired, removing CIM agent herald");
  advance_s(100000);
  mgr_->update();
  EXPECT_EQ(sessions_now(), std::vector<std::string>{"DEFAULT"});
  const reply fresh = exchange(for_session("s1"));
  EXPECT_TRUE(fresh.envelope.includes_full_update());
  EXPECT_GT(fresh.payload.mobj_update_size(), 0);
  EXPECT_EQ(lines.count("Creating new CIM agent herald for session ID: s1"), 2u);
}

TEST_F(sessions, the_short_term_window_and_the_update_threads_sleep) {
  struct row {
    const char* name;
    std::int32_t interval;
    bool disable;
    int sleep;  // while the window is open
  };
  const row rows[] = {
      {"5 seconds", 5, false, 5},
      {"5 seconds, updates disabled", 5, true, 15},
      {"0", 0, false, 15},
      {"negative", -3, false, 15},
      {"longer than the window", 31, false, 15},
      {"years", 1000000000, false, 15},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start();
    EXPECT_EQ(mgr_->update_sleep_seconds(), 15);
    auto o = for_session("s1");
    o.set_short_term_push_interval_sec(r.interval);
    if (r.disable) o.set_short_term_disable_updates(true);
    exchange(o);
    EXPECT_EQ(mgr_->update_sleep_seconds(), r.sleep);
    advance_s(30);
    mgr_->update();
    EXPECT_EQ(mgr_->update_sleep_seconds(), r.sleep);
    advance_s(1);
    mgr_->update();
    EXPECT_EQ(mgr_->update_sleep_seconds(), 15);
    EXPECT_EQ(mgr_->short_term_push_interval_sec_, 0);
    EXPECT_EQ(mgr_->short_term_start_, 0);
    EXPECT_FALSE(mgr_->short_term_disable_updates_);
  }
  // Later orders restart the window.
  start();
  auto o = for_session("s1");
  o.set_short_term_push_interval_sec(5);
  exchange(o);
  advance_s(20);
  exchange(o);
  advance_s(20);
  mgr_->update();
  EXPECT_EQ(mgr_->update_sleep_seconds(), 5);
  advance_s(11);
  mgr_->update();
  EXPECT_EQ(mgr_->update_sleep_seconds(), 15);
}

TEST_F(sessions, a_failed_payload_keeps_what_it_held_for_the_next) {
  exchange(for_session("s1"));
  EXPECT_FALSE(exchange(for_session("s1")).envelope.includes_full_update());
  const auto& herald = mgr_->heralds().at("s1");
  // Without a host uuid the envelope cannot be written.
  herald->fabricator()->set_payload_param(vlx::payload_fabricator::PAYLOAD_PARAM_HOST_UUID, "");
  agent_world::log_capture lines({"pb_payload_fabricator", "cim-agent-herald"});
  auto orders = for_session("s1");
  orders.set_send_all_data(true);
  EXPECT_FALSE(exchange(orders).present);
  EXPECT_EQ(lines.at(log4cxx::Level::FATAL_INT),
            std::vector<std::string>{"Failed to serialize payload."});
  EXPECT_EQ(lines.count("Failed to create payload."), 1u);
  herald->fabricator()->set_payload_param(vlx::payload_fabricator::PAYLOAD_PARAM_HOST_UUID,
                                          k_agent_uuid);
  // The full-data request survived the failure.
  const reply next = exchange(for_session("s1"));
  EXPECT_TRUE(next.envelope.includes_full_update());
  EXPECT_GT(next.payload.mobj_update_size(), 0);
  EXPECT_FALSE(exchange(for_session("s1")).envelope.includes_full_update());
}

TEST_F(sessions, an_exception_while_building_gives_no_payload_and_the_next_call_works) {
  auto records = boost::make_shared<throwing_records>();
  dm_ = boost::make_shared<agent_world::data_mgr_with>(managed_object_type::COMMAND, records);
  start();
  records->add("x1", boost::make_shared<vlx::command_priv>());
  records->fail = true;
  agent_world::log_capture lines({"cim-agent-herald"});
  vlx_testing::os_calls.clear();
  EXPECT_FALSE(exchange(for_session("s1")).present);
  ASSERT_EQ(lines.at(log4cxx::Level::ERROR_INT).size(), 1u);
  EXPECT_NE(lines.at(log4cxx::Level::ERROR_INT)[0].find("record store gone"), std::string::npos);
  ASSERT_EQ(vlx_testing::os_calls.size(), 1u);
  EXPECT_EQ(vlx_testing::os_calls[0].code, 0xC0000001u);
  records->fail = false;
  const reply next = exchange(for_session("s1"));
  ASSERT_TRUE(next.present);
  bool has_x1 = false;
  for (const auto& u : next.payload.mobj_update()) has_x1 |= u.uuid() == "x1";
  EXPECT_TRUE(has_x1);
}

TEST_F(sessions, commands_count_only_under_the_right_key_and_nothing_secret_is_logged) {
  const std::string params = "1444:params-secret-Vb3";
  agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald", "korv_command_handler",
                                  "command_mgr", "pb_payload_fabricator", "payload_fabricator",
                                  "pb_purveyor", "mobj_purveyor"});
  auto commands = [&](const char* key, std::vector<const char*> ids) {
    auto o = for_session("s1");
    if (key) o.set_orders_key(key);
    for (const char* id : ids)
      agent_world::add_command(o.mutable_update(), id, k_agent_uuid, managed_object_type::HOST,
                               params);
    return o;
  };
  const std::string good = good_key();
  const vlx::vlx_shared_keys::salt_t other_salt{1, 2, 3, 4, 5, 6, 7, 8};
  struct step {
    const char* name;
    std::function<vlx::AgentOrders()> orders;
    bool result;
    std::vector<std::string> started;
  };
  const step steps[] = {
      {"the right key with two commands starts the first",
       [&] { return commands(good.c_str(), {"c1", "c2"}); }, true, {"c1"}},
      {"the next call starts the second without any key",
       [&] { return commands("wrong", {}); }, true, {"c1", "c2"}},
      {"a wrong key", [&] { return commands("wrong", {"c3"}); }, false, {"c1", "c2"}},
      {"no key", [&] { return commands(nullptr, {"c3"}); }, false, {"c1", "c2"}},
      {"an empty key", [&] { return commands("", {"c3"}); }, false, {"c1", "c2"}},
      {"the key with a changed last character",
       [&] {
         std::string k = good;
         k.back() = k.back() == 'A' ? 'B' : 'A';
         return commands(k.c_str(), {"c3"});
       },
       false, {"c1", "c2"}},
      {"requested files alone",
       [&] {
         auto o = commands(good.c_str(), {});
         o.add_requested_files("/etc/hosts");
         return o;
       },
       false, {"c1", "c2"}},
      {"under another salt the default key no longer counts",
       [&] {
         vlx::vlx_shared_keys::set_cmd_salt(other_salt);
         return commands(good.c_str(), {"c3"});
       },
       false, {"c1", "c2"}},
      {"and the key under the new salt does",
       [&] { return commands(key_for(other_salt).c_str(), {"c4"}); }, true, {"c1", "c2", "c4"}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string session;
    auto bytes = wrap(s.orders());
    EXPECT_EQ(mgr_->process_orders(bytes.data(), static_cast<int>(bytes.size()), session),
              s.result);
    EXPECT_EQ(session, "s1");
    EXPECT_EQ(*started_, s.started);
  }
  EXPECT_FALSE(mgr_->heralds().at("s1")->command_handler()->has_queued_commands());

  // A mismatch still lets the rest of the orders act.
  auto o = commands("wrong", {"c5"});
  o.set_session_id("s2");
  o.set_send_all_data(true);
  o.set_short_term_push_interval_sec(4);
  const reply r = exchange(o);
  EXPECT_TRUE(r.envelope.includes_full_update());
  EXPECT_EQ(mgr_->update_sleep_seconds(), 4);
  EXPECT_EQ(mgr_->heralds().count("s2"), 1u);
  EXPECT_EQ(started_->size(), 3u);

  // Orders that do not parse completely act on nothing, key or not.
  vlx::vlx_shared_keys::reset_salts();
  std::string truncated = commands(good.c_str(), {"c6"}).SerializeAsString();
  truncated.pop_back();
  exchange(wrap_raw(truncated));
  EXPECT_EQ(started_->size(), 3u);

  const std::string salts[] = {
      std::string(reinterpret_cast<const char*>(vlx::vlx_shared_keys::CMD_SALT_DEFAULT.data()), 8),
      std::string(reinterpret_cast<const char*>(other_salt.data()), 8)};
  std::vector<std::string> secrets = {good, key_for(other_salt), params};
  for (const auto& salt : salts) {
    secrets.push_back(*vlx::vlx_crypto::base64_encode(
        reinterpret_cast<const std::uint8_t*>(salt.data()), 8));
    static const char* digits = "0123456789abcdef";
    std::string hex, hex_upper;
    for (unsigned char c : salt) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    for (char c : hex) hex_upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    secrets.push_back(hex);
    secrets.push_back(hex_upper);
    secrets.push_back(salt);
  }
  ASSERT_FALSE(lines.all().empty());
  for (const auto& m : lines.all())
    for (const auto& secret : secrets) EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

TEST_F(sessions, bad_orders_change_nothing_and_get_the_default_payload) {
  // A session that exists, settings that are set: none of it may move.
  auto base = for_session("s1");
  base.set_short_term_push_interval_sec(7);
  exchange(base);
  exchange(for_session("s1"));
  for (int i = 1; i < 64; ++i) exchange(for_session(("x" + std::to_string(i)).c_str()));
  const auto before = sessions_now();
  ASSERT_EQ(before.size(), 65u);

  auto good_orders = [&](std::string session = "s1") {
    auto o = for_session(session.c_str());
    o.set_orders_key(good_key());
    o.set_send_all_data(true);
    o.set_short_term_push_interval_sec(3);
    agent_world::add_command(o.mutable_update(), "c1", k_agent_uuid, managed_object_type::HOST);
    return o;
  };
  auto truncated = [](std::vector<std::uint8_t> b) {
    b.pop_back();
    return b;
  };
  // Groups nested deeper than the runtime allows, as an unknown field.
  std::string nested;
  for (int i = 0; i < 101; ++i) nested += "\xA3\x01";
  for (int i = 0; i < 101; ++i) nested += "\xA4\x01";
  const std::string orders_bytes = good_orders().SerializeAsString();
  // A valid field followed by one with wire type 7, which does not exist.
  const std::string wrong_wire = orders_bytes + std::string("\x3f\x01", 2);
  std::vector<std::uint8_t> over(16 * 1024 * 1024 + 1, 0);

  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* pointer;  // null: the bytes' own
    int level;
    std::string line;
  };
  const std::string envelope_line =
      "Unable to parse AgentOrders envelope, payload will be returned from default session";
  const std::string orders_line =
      "Unable to parse AgentOrders, payload will be returned from default session";
  const row rows[] = {
      {"garbage", bytes_of("\xff\xfe garbage \x01"), nullptr, log4cxx::Level::ERROR_INT,
       envelope_line},
      {"an envelope without orders",
       [] {
         vlx::AgentOrdersEnvelope e;
         e.set_version(1);
         return bytes_of(e.SerializePartialAsString());
       }(),
       nullptr, log4cxx::Level::ERROR_INT, envelope_line},
      {"0 bytes", {}, nullptr, log4cxx::Level::ERROR_INT, envelope_line},
      {"a truncated envelope", truncated(wrap(good_orders())), nullptr, log4cxx::Level::ERROR_INT,
       envelope_line},
      {"truncated orders", wrap_raw(orders_bytes.substr(0, orders_bytes.size() - 1)), nullptr,
       log4cxx::Level::ERROR_INT, orders_line},
      {"a wrong wire type", wrap_raw(wrong_wire), nullptr, log4cxx::Level::ERROR_INT, orders_line},
      {"groups nested 101 deep", wrap_raw(orders_bytes + nested), nullptr,
       log4cxx::Level::ERROR_INT, orders_line},
      {"16 MiB and one byte", over, nullptr, log4cxx::Level::ERROR_INT,
       "Refusing agent orders of 16777217 bytes, payload will be returned from default session"},
      {"a null pointer with 5 bytes", std::vector<std::uint8_t>(5, 0),
       reinterpret_cast<const std::uint8_t*>(1), log4cxx::Level::ERROR_INT,
       "Refusing agent orders of 5 unreadable bytes, payload will be returned from default "
       "session"},
      {"a 257-byte session id", wrap(good_orders(std::string(257, 's'))), nullptr,
       log4cxx::Level::WARN_INT,
       "Refusing orders with a session ID of 257 bytes, payload will be returned from default "
       "session"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald"});
    const std::uint8_t* p = r.pointer == reinterpret_cast<const std::uint8_t*>(1)
                                ? nullptr
                                : (r.bytes.empty() ? nullptr : r.bytes.data());
    std::string session = "unchanged";
    EXPECT_FALSE(mgr_->process_orders(p, static_cast<int>(r.bytes.size()), session));
    EXPECT_EQ(session, "DEFAULT");
    EXPECT_EQ(lines.problems(), std::vector<std::string>{r.line});
    EXPECT_EQ(lines.at(r.level), std::vector<std::string>{r.line});
    // Through the method's payload side: the default payload, all data.
    const reply d = decode(cimple::exchange_agent_payload(*mgr_, p, r.bytes.size()));
    ASSERT_TRUE(d.present);
    EXPECT_TRUE(d.envelope.includes_full_update());
    EXPECT_EQ(sessions_now(), before);
    EXPECT_EQ(mgr_->short_term_push_interval_sec_, 7);
    EXPECT_TRUE(started_->empty());
    for (const auto& h : mgr_->heralds()) EXPECT_FALSE(h.second->command_handler()->has_queued_commands());
  }
  // The negative count of the method's own int.
  std::string session;
  const std::uint8_t one = 0;
  EXPECT_FALSE(mgr_->process_orders(&one, -1, session));
  EXPECT_EQ(session, "DEFAULT");
  // s1 still gives changes only: no full-data request came through.
  EXPECT_FALSE(exchange(for_session("s1")).envelope.includes_full_update());

  // Exactly 16 MiB is read.
  vlx::AgentOrdersEnvelope e;
  e.set_version(1);
  e.set_orders(for_session("s1").SerializeAsString());
  std::size_t pad = 16 * 1024 * 1024 - e.ByteSizeLong();
  e.set_encrypted_key(std::string(pad, 'k'));
  while (e.ByteSizeLong() > 16u * 1024 * 1024) e.set_encrypted_key(std::string(--pad, 'k'));
  const auto exact = bytes_of(e.SerializeAsString());
  ASSERT_EQ(exact.size(), 16u * 1024 * 1024);
  session.clear();
  mgr_->process_orders(exact.data(), static_cast<int>(exact.size()), session);
  EXPECT_EQ(session, "s1");
}

TEST_F(sessions, an_entry_of_an_unknown_type_is_no_command_the_good_one_beside_it_is) {
  auto o = for_session("s1");
  o.set_orders_key(good_key());
  agent_world::add_command(o.mutable_update(), "bad", k_agent_uuid, managed_object_type::HOST);
  agent_world::add_command(o.mutable_update(), "good", k_agent_uuid, managed_object_type::HOST);
  std::string bytes = o.SerializeAsString();
  // The first update's type (field 3, value 5) becomes 7, a number the
  // enumeration does not have.
  vlx::AgentOrders probe;
  const std::string type_field = std::string("\x18\x05", 2);
  const auto at = bytes.find(type_field);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = 7;
  ASSERT_TRUE(probe.ParseFromString(bytes));
  ASSERT_FALSE(probe.update(0).has_type());
  exchange(wrap_raw(bytes));
  EXPECT_EQ(*started_, std::vector<std::string>{"good"});
}


// The addition of a command object as it travels, without the command's own
// entries: eleven bytes on the wire, and refused were it started.
void add_bare_command(vlx::AgentOrders& o) {
  vlx::ObjectUpdatePb* u = o.add_update();
  u->set_uuid("b");
  u->set_type(MO_TYPE_COMMAND);
  u->set_update_type(UT_ADD);
  u->set_full_update(true);
}

std::vector<std::string> command_ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

TEST_F(sessions, a_session_queues_at_most_256_commands_and_says_once_how_many_it_dropped) {
  struct row {
    const char* name;
    int commands;  // the first 300 complete, the rest bare
    std::size_t dropped;
  };
  const row rows[] = {
      {"257", 257, 1},
      {"a million", 1000000, 1000000 - 256},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start();
    started_->clear();
    auto o = for_session("s1");
    o.set_orders_key(good_key());
    for (int i = 0; i < r.commands; ++i) {
      if (i < 300)
        agent_world::add_command(o.mutable_update(), "c" + std::to_string(i), k_agent_uuid,
                                 managed_object_type::HOST);
      else
        add_bare_command(o);
    }
    const auto bytes = wrap(o);
    ASSERT_LE(bytes.size(), std::size_t{cim_agent_mgr::MAX_ORDERS_BYTES});
    agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald", "korv_command_handler"});
    std::string session;
    EXPECT_TRUE(mgr_->process_orders(bytes.data(), static_cast<int>(bytes.size()), session));
    EXPECT_EQ(session, "s1");
    EXPECT_EQ(lines.problems(),
              std::vector<std::string>{"Dropped " + std::to_string(r.dropped) +
                                       " commands beyond the 256 a session queues"});
    // One command a call, the oldest first, and none beyond the 256th.
    const auto next = wrap(for_session("s1"));
    for (int i = 1; i < 256; ++i)
      ASSERT_TRUE(mgr_->process_orders(next.data(), static_cast<int>(next.size()), session)) << i;
    EXPECT_FALSE(mgr_->heralds().at("s1")->command_handler()->has_queued_commands());
    EXPECT_FALSE(mgr_->process_orders(next.data(), static_cast<int>(next.size()), session));
    EXPECT_EQ(*started_, command_ids(0, 256));
  }

  // Orders that find the queue partly full fill it up to the bound.
  start();
  started_->clear();
  auto orders_of = [](int from, int to) {
    auto o = for_session("s1");
    o.set_orders_key(good_key());
    for (const std::string& id : command_ids(from, to))
      agent_world::add_command(o.mutable_update(), id, k_agent_uuid, managed_object_type::HOST);
    return o;
  };
  agent_world::log_capture lines({"korv_command_handler"});
  exchange(orders_of(0, 200));  // starts c0, 199 queued
  EXPECT_TRUE(lines.problems().empty());
  exchange(orders_of(200, 300));  // 57 fit, 43 dropped; starts c1
  EXPECT_EQ(lines.problems(),
            std::vector<std::string>{"Dropped 43 commands beyond the 256 a session queues"});
  while (mgr_->heralds().at("s1")->command_handler()->has_queued_commands())
    exchange(for_session("s1"));
  EXPECT_EQ(*started_, command_ids(0, 257));
}

TEST_F(sessions, commands_that_cannot_be_queued_leave_the_call_and_the_queue_as_they_were) {
  auto o = for_session("s1");
  o.set_orders_key(good_key());
  for (const char* id : {"c1", "c2"})
    agent_world::add_command(o.mutable_update(), id, k_agent_uuid, managed_object_type::HOST);
  vlx::register_new_bucket_provider(vlx::sdk_product_type::MGMT,
                                    [](managed_object_type::enumeration type) -> vlx::mobj_bucket_ptr {
                                      if (type == managed_object_type::COMMAND)
                                        throw std::bad_alloc();
                                      return vlx::new_mgmt_bucket(type);
                                    });
  agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald", "korv_command_handler"});
  o.set_send_all_data(true);
  const reply r = exchange(o);
  ASSERT_TRUE(r.present);
  EXPECT_TRUE(r.envelope.includes_full_update());
  EXPECT_EQ(lines.problems(),
            std::vector<std::string>{"Commands of the orders for session ID: s1 not queued: "
                                     "std::bad_alloc"});
  EXPECT_FALSE(mgr_->heralds().at("s1")->command_handler()->has_queued_commands());
  EXPECT_TRUE(started_->empty());
  vlx::register_new_bucket_provider(vlx::sdk_product_type::MGMT, &vlx::new_mgmt_bucket);
  exchange(o);
  exchange(for_session("s1"));
  EXPECT_EQ(*started_, (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(sessions, orders_lacking_a_required_field_are_acted_on_as_read) {
  struct row {
    const char* name;
    std::function<void(vlx::AgentOrders&)> spoil;
    std::vector<std::string> started;
    std::size_t skipped;  // the DEBUG lines of updates passed over
  };
  const row rows[] = {
      {"a priority entry without requester_id",
       [](vlx::AgentOrders& o) {
         o.add_short_term_update_priority_objects()->set_expiration_timestamp(1);
       },
       {"c1", "c2", "c3"}, 0},
      {"an update without full_update",
       [](vlx::AgentOrders& o) { o.mutable_update(1)->clear_full_update(); }, {"c1", "c3"}, 1},
      {"an attribute entry without attr_id",
       [](vlx::AgentOrders& o) { o.mutable_update(1)->mutable_attr_update(2)->clear_attr_id(); },
       {"c1", "c3"}, 1},
      {"both in two updates",
       [](vlx::AgentOrders& o) {
         o.mutable_update(0)->clear_full_update();
         o.mutable_update(2)->mutable_attr_update(0)->clear_attr_id();
       },
       {"c2"}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start();
    started_->clear();
    auto o = for_session("s7");
    o.set_orders_key(good_key());
    o.set_send_all_data(true);
    o.set_short_term_push_interval_sec(4);
    for (const char* id : {"c1", "c2", "c3"})
      agent_world::add_command(o.mutable_update(), id, k_agent_uuid, managed_object_type::HOST);
    r.spoil(o);
    ASSERT_FALSE(o.IsInitialized());
    agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald", "korv_command_handler"});
    // The session is made and named, its settings taken, its full payload sent.
    const reply first = exchange(wrap_raw(o.SerializePartialAsString()));
    EXPECT_TRUE(lines.problems().empty());
    EXPECT_EQ(sessions_now(), (std::vector<std::string>{"DEFAULT", "s7"}));
    EXPECT_EQ(mgr_->update_sleep_seconds(), 4);
    ASSERT_TRUE(first.present);
    EXPECT_TRUE(first.envelope.includes_full_update());
    EXPECT_FALSE(exchange(for_session("s7")).envelope.includes_full_update());
    while (mgr_->heralds().at("s7")->command_handler()->has_queued_commands())
      exchange(for_session("s7"));
    EXPECT_EQ(*started_, r.started);
    EXPECT_EQ(lines.count("Command update skipped: a required field is missing"), r.skipped);
  }
}

TEST_F(sessions, a_new_session_over_the_limit_takes_the_place_of_the_longest_idle_one) {
  agent_world::log_capture lines({"cim-agent-mgr", "cim-agent-herald"});
  auto with_commands = [](const std::string& id) {
    auto o = for_session(id.c_str());
    o.set_orders_key(good_key());
    for (const char* c : {"first", "second"})
      agent_world::add_command(o.mutable_update(), id + "-" + c, k_agent_uuid,
                               managed_object_type::HOST);
    return o;
  };
  // x00 is the oldest but has a command queued; x01 is the next oldest.
  exchange(with_commands("x00"));
  std::vector<std::string> expected{"DEFAULT", "x00"};
  for (int i = 1; i < 64; ++i) {
    advance_s(1);
    const std::string id = (i < 10 ? "x0" : "x") + std::to_string(i);
    exchange(for_session(id.c_str()));
    expected.push_back(id);
  }
  advance_s(1);
  exchange(for_session("x01"));  // x01 is no longer idle the longest: x02 is
  advance_s(1);
  lines.clear();
  const reply fresh = exchange(for_session("new"));
  ASSERT_TRUE(fresh.present);
  EXPECT_TRUE(fresh.envelope.includes_full_update());
  expected.erase(std::find(expected.begin(), expected.end(), "x02"));
  expected.push_back("new");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sessions_now(), expected);
  EXPECT_EQ(lines.at(log4cxx::Level::INFO_INT),
            (std::vector<std::string>{"Replacing the longest-idle CIM agent session with a new one",
                                      "Creating new CIM agent herald for session ID: new"}));
  EXPECT_TRUE(lines.problems().empty());
  // The queued command survived and starts on the session's next orders.
  exchange(for_session("x00"));
  EXPECT_EQ(started_->back(), "x00-second");

  // With every session holding queued commands there is no room: refused.
  start();
  std::vector<std::string> all{"DEFAULT"};
  for (int i = 0; i < 64; ++i) {
    const std::string id = "q" + std::to_string(i);
    exchange(with_commands(id));
    all.push_back(id);
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(sessions_now(), all);
  lines.clear();
  std::string session;
  const auto bytes = wrap(for_session("one-too-many"));
  EXPECT_FALSE(mgr_->process_orders(bytes.data(), static_cast<int>(bytes.size()), session));
  EXPECT_EQ(session, "DEFAULT");
  EXPECT_EQ(lines.problems(),
            std::vector<std::string>{"Refusing orders for a new session beyond 64 sessions, "
                                     "payload will be returned from default session"});
  EXPECT_EQ(sessions_now(), all);
}

TEST_F(sessions, the_protobuf_runtimes_complaints_reach_the_log_not_standard_error) {
  agent_world::log_capture lines({"protobuf"});
  vlx::AgentOrdersEnvelope no_orders;
  no_orders.set_version(1);
  const auto bytes = bytes_of(no_orders.SerializePartialAsString());
  testing::internal::CaptureStderr();
  std::string session;
  mgr_->process_orders(bytes.data(), static_cast<int>(bytes.size()), session);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("missing required fields"), std::string::npos) << err;
  ASSERT_EQ(lines.at(log4cxx::Level::ERROR_INT).size(), 1u);
  EXPECT_NE(lines.at(log4cxx::Level::ERROR_INT)[0].find("vlx.AgentOrdersEnvelope"),
            std::string::npos);
  EXPECT_NE(lines.at(log4cxx::Level::ERROR_INT)[0].find("missing required fields: orders"),
            std::string::npos);
}

}  // namespace
