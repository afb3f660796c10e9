// The protobuf payload fabricator over a real data manager with the
// management product: the envelope's identity fields, the authentication
// block and what of it travels unprotected, the reported address's refresh,
// compression and encryption, and the base's bookkeeping.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "agent_world.h"
#include "purveyor_test_support.h"
#include "vlx_agent_payload/payload/pb_payload_fabricator.h"
#include "vlx_agent_payload/purveyor/pb_purveyor.h"
#include "vlx_mgmt/common/crypto/vlx_crypto.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using vlx::managed_object_type;
using vlx::pb_payload_fabricator;
using P = vlx::pb_payload_fabricator;

// A purveyor that counts what the fabricator asks of it.
class counting_purveyor : public vlx::mobj_purveyor {
 public:
  explicit counting_purveyor(managed_object_type::enumeration type)
      : mobj_purveyor(type, nullptr, false) {}
  bool critical_data_changed() const override {
    ++critical_asks;
    return true;
  }
  void shutdown() override {
    ++shutdowns;
    mobj_purveyor::shutdown();
  }
  mutable int critical_asks = 0;
  int shutdowns = 0;
};

// The fabricator with its purveyor map in reach.
class open_fabricator : public pb_payload_fabricator {
 public:
  using pb_payload_fabricator::pb_payload_fabricator;
  vlx::purveyor_map_t& purveyors() { return purveyors_; }
};

struct decoded {
  vlx::AgentPayloadEnvelope envelope;
  vlx::AgentPayload payload;
};

class fabricator : public agent_world::world {
 protected:
  boost::shared_ptr<open_fabricator> make(std::vector<managed_object_type::enumeration> types = {},
                                          boost::shared_ptr<vlx::vortel_data_mgr> dm = nullptr,
                                          vlx::object_manager_ptr mgr = nullptr) {
    auto set = boost::make_shared<vlx::mobj_type_set_t>(types.begin(), types.end());
    auto f = boost::make_shared<open_fabricator>(dm ? dm : dm_, mgr, false, set);
    f->init();
    return f;
  }
  static decoded build(pb_payload_fabricator& f, bool send_all = false) {
    vlx::payload_buffer_t out;
    std::uint64_t length = 0;
    decoded d;
    EXPECT_TRUE(f.create_payload(out, length, send_all));
    EXPECT_TRUE(d.envelope.ParseFromArray(out.get(), static_cast<int>(length)));
    if (!d.envelope.is_compressed() && !d.envelope.is_encrypted()) {
      EXPECT_TRUE(d.payload.ParseFromString(d.envelope.payload()));
    }
    return d;
  }
};

TEST_F(fabricator, without_purveyors_the_envelope_carries_identity_and_an_empty_payload) {
  for (bool send_all : {false, true}) {
    SCOPED_TRACE(send_all);
    auto f = make();
    const decoded d = build(*f, send_all);
    EXPECT_EQ(d.envelope.version(), 3);
    EXPECT_EQ(d.envelope.agent_uuid(), agent_world::k_agent_uuid);
    EXPECT_TRUE(d.envelope.has_is_localhost());
    EXPECT_FALSE(d.envelope.is_localhost());
    EXPECT_FALSE(d.envelope.hostname().empty());
    EXPECT_FALSE(d.envelope.has_ip_addr());
    EXPECT_FALSE(d.envelope.has_first_push());
    EXPECT_FALSE(d.envelope.is_compressed() || d.envelope.is_encrypted());
    EXPECT_FALSE(d.envelope.has_auth_info());
    EXPECT_EQ(d.payload.timestamp(), agent_world::k_t0_s);
    ASSERT_TRUE(d.payload.has_auth_info());
    EXPECT_EQ(d.payload.auth_info().ByteSizeLong(), 0u);
    EXPECT_EQ(d.payload.mobj_update_size(), 0);
    EXPECT_EQ(d.envelope.includes_full_update(), send_all);
  }
}

TEST_F(fabricator, only_a_full_update_of_the_host_counts_as_a_full_payload) {
  auto f = make();
  struct row {
    int type;
    bool full;
    bool counts;
  };
  for (const row& r : {row{MO_TYPE_HOST, true, true}, row{MO_TYPE_HOST, false, false},
                       row{MO_TYPE_NBM, true, false}, row{MO_TYPE_ADAPTER, true, false}}) {
    SCOPED_TRACE(r.type);
    vlx::AgentPayload p;
    p.set_timestamp(1);
    auto* u = p.add_mobj_update();
    u->set_type(static_cast<MobjTypePb>(r.type));
    u->set_full_update(r.full);
    EXPECT_EQ(f->check_payload_contains_full_update(p), r.counts);
  }
}

TEST_F(fabricator, first_push_marks_one_envelope_and_only_for_exactly_true) {
  struct row {
    const char* value;
    std::vector<bool> marks;
    std::string after;
  };
  for (const row& r : {row{"true", {true, false, false}, "false"}, row{"True", {false, false}, "True"},
                       row{"1", {false, false}, "1"}}) {
    SCOPED_TRACE(r.value);
    auto f = make();
    f->set_payload_param(P::PAYLOAD_PARAM_FIRST_PUSH, r.value);
    for (bool mark : r.marks) {
      const decoded d = build(*f);
      EXPECT_EQ(d.envelope.has_first_push(), mark);
      EXPECT_EQ(d.envelope.first_push(), mark);
    }
    EXPECT_EQ(f->get_payload_param(P::PAYLOAD_PARAM_FIRST_PUSH), r.after);
  }
}

TEST_F(fabricator, the_authentication_block_and_what_of_it_travels_unprotected) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    bool in_envelope;
    const char* user;  // null: no user name field
    const char* session;
    const char* password;
    bool warned;
  };
  const std::string secret_pw = "pw-Zq81", secret_sid = "sid-Kx44";
  const row rows[] = {
      {"no identity", {{P::PAYLOAD_PARAM_AUTH_USERNAME, "u"}}, false, nullptr, nullptr, nullptr, false},
      {"USE_SSL \"false\" still moves the block", {{P::PAYLOAD_PARAM_USE_SSL, "false"}}, true,
       nullptr, nullptr, nullptr, false},
      {"an empty user name", {{P::PAYLOAD_PARAM_HAS_AUTH_IDENTITY, "1"}}, false, "", nullptr,
       nullptr, false},
      {"protected: the session id wins over the password",
       {{P::PAYLOAD_PARAM_USE_SSL, "1"}, {P::PAYLOAD_PARAM_HAS_AUTH_IDENTITY, "1"},
        {P::PAYLOAD_PARAM_AUTH_USERNAME, "admin"}, {P::PAYLOAD_PARAM_AUTH_SESSION_ID, secret_sid},
        {P::PAYLOAD_PARAM_AUTH_PASSWORD, secret_pw}},
       true, "admin", "sid-Kx44", nullptr, false},
      {"protected: the password without a session id",
       {{P::PAYLOAD_PARAM_USE_SSL, "1"}, {P::PAYLOAD_PARAM_HAS_AUTH_IDENTITY, "1"},
        {P::PAYLOAD_PARAM_AUTH_USERNAME, "admin"}, {P::PAYLOAD_PARAM_AUTH_PASSWORD, secret_pw}},
       true, "admin", nullptr, "pw-Zq81", false},
      {"unprotected: the user name only",
       {{P::PAYLOAD_PARAM_HAS_AUTH_IDENTITY, "1"}, {P::PAYLOAD_PARAM_AUTH_USERNAME, "admin"},
        {P::PAYLOAD_PARAM_AUTH_SESSION_ID, secret_sid}, {P::PAYLOAD_PARAM_AUTH_PASSWORD, secret_pw}},
       false, "admin", nullptr, nullptr, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    agent_world::log_capture lines({"pb_payload_fabricator", "payload_fabricator"});
    auto f = make();
    for (const auto& [k, v] : r.params) f->set_payload_param(k, v);
    const decoded d = build(*f);
    EXPECT_EQ(d.envelope.has_auth_info(), r.in_envelope);
    EXPECT_EQ(d.payload.has_auth_info(), !r.in_envelope);
    const vlx::AgentAuthInfo& a = r.in_envelope ? d.envelope.auth_info() : d.payload.auth_info();
    EXPECT_EQ(a.has_cm_auth_username(), r.user != nullptr);
    if (r.user) {
      EXPECT_EQ(a.cm_auth_username(), r.user);
    }
    EXPECT_EQ(a.has_cm_auth_session(), r.session != nullptr);
    if (r.session) {
      EXPECT_EQ(a.cm_auth_session(), r.session);
    }
    EXPECT_EQ(a.has_cm_auth_pw(), r.password != nullptr);
    if (r.password) {
      EXPECT_EQ(a.cm_auth_pw(), r.password);
    }
    EXPECT_EQ(lines.at(log4cxx::Level::WARN_INT).size(), r.warned ? 1u : 0u);
    for (const auto& m : lines.all()) {
      EXPECT_EQ(m.find(secret_pw), std::string::npos) << m;
      EXPECT_EQ(m.find(secret_sid), std::string::npos) << m;
    }
  }
}

TEST_F(fabricator, the_address_is_asked_again_only_after_the_interval_a_refresh_or_a_port_change) {
  const std::string asked = "ip_address_update_needed returning true";
  auto ports = boost::make_shared<purveyor_test::test_manager>(managed_object_type::PORT);
  auto dm = boost::make_shared<agent_world::data_mgr_with>(managed_object_type::PORT, ports);
  agent_world::log_capture lines({"pb_payload_fabricator"});
  auto f = make({}, dm);
  // Subscribed to the port manager's two signals.
  EXPECT_EQ(ports->subscribers(), 2u);
  struct step {
    const char* name;
    std::function<void()> before;
    std::size_t asks;
  };
  const step steps[] = {
      {"a new fabricator's first payload", [] {}, 1},
      {"within the interval", [] {}, 0},
      {"a full-refresh request", [&] { dm->get_requests()->full_agent_refresh = true; }, 1},
      {"the request cleared again", [&] { dm->get_requests()->full_agent_refresh = false; }, 0},
      {"the dirty flag raised", [&] { f->set_ip_related_port_data_dirty(); }, 1},
      {"a port change of another attribute",
       [&] { ports->change("p1", purveyor_test::bits({1634}), {}); }, 0},
      {"a port change touching the address",
       [&] { ports->change("p1", purveyor_test::bits({1633}), {}); }, 1},
      {"a port change removing the port mode",
       [&] { ports->change("p1", {}, purveyor_test::bits({1816})); }, 1},
      {"a port going away", [&] { ports->announce_availability("p1", false); }, 1},
      {"the interval over", [] { advance_s(300); }, 1},
      {"just before the next interval ends", [] { advance_s(299); }, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    lines.clear();
    build(*f);
    EXPECT_EQ(lines.count(asked), s.asks);
  }
  // Another fabricator shares the refresh time but asks at its first payload.
  lines.clear();
  auto g = make({}, dm);
  build(*g);
  build(*g);
  EXPECT_EQ(lines.count(asked), 1u);
  f.reset();
  g.reset();
  EXPECT_EQ(ports->subscribers(), 0u);
}

// The settings file of a data manager, in /tmp, removed at the end.
class settings_file {
 public:
  explicit settings_file(const std::string& text) {
    char name[] = "/tmp/vlx_fabricator_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~settings_file() { std::remove(path_.c_str()); }
  settings_file(const settings_file&) = delete;
  settings_file& operator=(const settings_file&) = delete;
  boost::shared_ptr<const std::string> path() const {
    return boost::make_shared<const std::string>(path_);
  }

 private:
  std::string path_;
};

TEST_F(fabricator, the_address_refresh_interval_comes_from_the_settings_within_a_day) {
  const std::string asked = "ip_address_update_needed returning true";
  constexpr std::int64_t late = std::numeric_limits<std::int32_t>::max() - 100;
  struct step {
    std::int64_t advance_s;
    std::size_t asks;
  };
  struct row {
    const char* name;
    const char* interval;
    std::int64_t clock_s;
    std::vector<step> steps;  // after a first payload, which asks
    bool warned;
  };
  const std::string warn_of = "host:host_dynamic_data of ";
  const row rows[] = {
      {"10 seconds", "10", agent_world::k_t0_s, {{9, 0}, {1, 1}, {0, 0}}, false},
      {"0: every payload asks", "0", agent_world::k_t0_s, {{0, 1}, {0, 1}}, false},
      {"a day is the longest", "86400", agent_world::k_t0_s, {{86399, 0}, {1, 1}}, false},
      {"a day and a second: the default", "86401", agent_world::k_t0_s, {{299, 0}, {1, 1}}, true},
      {"negative: the default", "-1", agent_world::k_t0_s, {{299, 0}, {1, 1}}, true},
      {"the largest int: the default", "2147483647", agent_world::k_t0_s, {{299, 0}, {1, 1}},
       true},
      // The next time would pass the 32-bit clock's end; it stays at the end.
      {"late in the clock's range", "86400", late, {{99, 0}, {1, 1}}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vlx::time_helpers::test_clock::set(r.clock_s * 1000000);
    settings_file settings(std::string("[host]\nhost_dynamic_data = ") + r.interval + "\n");
    auto dm = boost::make_shared<vlx::vortel_data_mgr>(settings.path(), false, false);
    agent_world::log_capture lines({"pb_payload_fabricator"});
    auto f = make({}, dm);
    if (r.warned) {
      EXPECT_EQ(lines.problems(), std::vector<std::string>{warn_of + r.interval +
                                                           " seconds is outside 0 to 86400, "
                                                           "using 300"});
    } else {
      EXPECT_TRUE(lines.problems().empty());
    }
    build(*f);
    EXPECT_EQ(lines.count(asked), 1u);
    for (const step& s : r.steps) {
      SCOPED_TRACE(s.advance_s);
      advance_s(s.advance_s);
      lines.clear();
      build(*f);
      EXPECT_EQ(lines.count(asked), s.asks);
    }
  }
}

// A 2048-bit pair and its public half as DER.
struct key_pair {
  key_pair() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    rsa = EVP_PKEY_get1_RSA(pkey);
    EVP_PKEY_free(pkey);
    unsigned char* buf = nullptr;
    const int n = i2d_RSAPublicKey(rsa, &buf);
    der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPublicKey(bio, rsa);
    char* p = nullptr;
    const long len = BIO_get_mem_data(bio, &p);
    pem.assign(p, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  ~key_pair() { RSA_free(rsa); }
  RSA* rsa = nullptr;
  std::string der, pem;
};

const key_pair& keys() {
  static const key_pair k;
  return k;
}

TEST_F(fabricator, characteristics_compress_then_encrypt_and_the_server_can_open_it) {
  auto f = make();
  EXPECT_FALSE(f->has_characteristic(vlx::payload_characteristics::ENCRYPT));
  EXPECT_FALSE(f->has_characteristic(vlx::payload_characteristics::COMPRESS));
  f->set_payload_characteristics(3);
  EXPECT_TRUE(f->has_characteristic(vlx::payload_characteristics::ENCRYPT));
  EXPECT_TRUE(f->has_characteristic(vlx::payload_characteristics::COMPRESS));
  f->set_rsa_public_key(keys().der);
  f->set_payload_param(P::PAYLOAD_PARAM_IS_LOCALHOST, "yes");

  auto plain = make();
  plain->set_payload_param(P::PAYLOAD_PARAM_IS_LOCALHOST, "yes");
  const decoded p = build(*plain);
  const decoded d = build(*f);
  ASSERT_TRUE(d.envelope.is_compressed());
  ASSERT_TRUE(d.envelope.is_encrypted());
  EXPECT_TRUE(d.envelope.is_localhost());

  vlx::shared_byte_array opened;
  std::uint32_t opened_length = 0;
  const std::string& key = d.envelope.encrypted_key();
  const std::string& iv = d.envelope.encrypted_iv();
  const std::string& body = d.envelope.payload();
  ASSERT_TRUE(vlx::vlx_crypto::decrypt_rsa_and_random_symmetric(
      reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::uint32_t>(body.size()),
      reinterpret_cast<const std::uint8_t*>(iv.data()), static_cast<std::uint32_t>(iv.size()),
      reinterpret_cast<const std::uint8_t*>(key.data()), static_cast<std::uint32_t>(key.size()),
      opened, opened_length, vlx::vlx_crypto::PRIVATE_KEY, keys().rsa));
  std::vector<char> inflated(1 << 16);
  unsigned int inflated_length = static_cast<unsigned int>(inflated.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(inflated.data(), &inflated_length,
                                       reinterpret_cast<char*>(opened.get()), opened_length, 0, 0),
            BZ_OK);
  vlx::AgentPayload payload;
  ASSERT_TRUE(payload.ParseFromArray(inflated.data(), static_cast<int>(inflated_length)));
  EXPECT_EQ(payload.SerializeAsString(), p.payload.SerializeAsString());
}

TEST_F(fabricator, each_encryption_draws_a_fresh_key) {
  auto f = make();
  f->set_rsa_public_key(keys().der);
  const std::string text(100, 'x');
  std::string keys_seen[2], bodies[2];
  for (int i = 0; i < 2; ++i) {
    vlx::payload_buffer_t data(new std::uint8_t[text.size()]);
    std::memcpy(data.get(), text.data(), text.size());
    std::uint64_t size = text.size();
    std::string iv;
    ASSERT_TRUE(f->encrypt_payload(data, size, &keys_seen[i], &iv));
    EXPECT_EQ(size, 112u);
    bodies[i].assign(reinterpret_cast<char*>(data.get()), size);
  }
  EXPECT_NE(bodies[0], bodies[1]);
  EXPECT_NE(keys_seen[0], keys_seen[1]);
}

TEST_F(fabricator, refused_compressions_and_encryptions_leave_everything_as_it_was) {
  struct row {
    const char* name;
    std::uint64_t size;
    std::function<void(open_fabricator&)> key;
    bool compress;
    std::string line;
  };
  const std::string no_key = "Could not encrypt payload, failed to parse public key.";
  const row rows[] = {
      {"no key", 16, [](open_fabricator&) {}, false, no_key},
      {"a PEM key holds no key", 16, [](open_fabricator& f) { f.set_rsa_public_key(keys().pem); },
       false, no_key},
      {"a DER key replaced by PEM", 16,
       [](open_fabricator& f) {
         f.set_rsa_public_key(keys().der);
         f.set_rsa_public_key(keys().pem);
       },
       false, no_key},
      {"encrypting more than 32 bits of size", (std::uint64_t{1} << 32) + 5,
       [](open_fabricator& f) { f.set_rsa_public_key(keys().der); }, false,
       "Could not encrypt payload, the payload of 4294967301 bytes is too large to encrypt."},
      {"compressing more than 32 bits of size", (std::uint64_t{1} << 32) + 5,
       [](open_fabricator&) {}, true,
       "Failed to compress payload: the payload of 4294967301 bytes is too large to compress"},
      {"compressing a size whose bound needs more than 32 bits", 4294000000u,
       [](open_fabricator&) {}, true,
       "Failed to compress payload: the payload of 4294000000 bytes is too large to compress"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    agent_world::log_capture lines({"payload_fabricator"});
    vlx_testing::os_calls.clear();
    auto f = make();
    r.key(*f);
    vlx::payload_buffer_t data(new std::uint8_t[16]());
    const std::uint8_t* before = data.get();
    std::uint64_t size = r.size;
    std::string key = "k0", iv = "i0";
    const bool ok = r.compress ? f->compress_payload(data, size)
                               : f->encrypt_payload(data, size, &key, &iv);
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.get(), before);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(key, "k0");
    EXPECT_EQ(iv, "i0");
    EXPECT_EQ(lines.at(log4cxx::Level::ERROR_INT), std::vector<std::string>{r.line});
    ASSERT_EQ(vlx_testing::os_calls.size(), 1u);
    EXPECT_EQ(vlx_testing::os_calls[0].level, vlx::VLX_LOGGER_LVL_ERROR);
    EXPECT_EQ(vlx_testing::os_calls[0].code, 0xC0000001u);
  }
}

TEST_F(fabricator, bookkeeping_of_the_base) {
  auto f = make({managed_object_type::HOST});
  auto counting = boost::make_shared<counting_purveyor>(managed_object_type::NBM);
  f->purveyors()[managed_object_type::NBM] = counting;
  // A type the fabricator does not report: its purveyor is never asked.
  EXPECT_FALSE(f->critical_data_changed(
      boost::make_shared<vlx::mobj_type_set_t>(vlx::mobj_type_set_t{managed_object_type::NBM})));
  EXPECT_EQ(counting->critical_asks, 0);
  // Shut down whatever the flag says.
  f->set_shutdown_flag(false);
  EXPECT_EQ(counting->shutdowns, 1);
  // A purveyor of another kind stops the payload with an ERROR line.
  agent_world::log_capture lines({"pb_payload_fabricator"});
  vlx::payload_buffer_t out;
  std::uint64_t length = 7;
  EXPECT_FALSE(f->create_payload(out, length, false));
  EXPECT_FALSE(out);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(lines.at(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{
                "Incompatible purveyor type found, unable to add data for object type: nbm"});
  f->clear_payload_param("absent");
  EXPECT_EQ(f->get_payload_param(P::PAYLOAD_PARAM_HOST_UUID), agent_world::k_agent_uuid);
}

TEST_F(fabricator, agent_push_info_gets_the_fabricators_own_purveyor_following_its_manager) {
  auto pushes = boost::make_shared<purveyor_test::test_manager>(managed_object_type::AGENT_PUSH_INFO);
  auto f = make({managed_object_type::AGENT_PUSH_INFO}, nullptr, pushes);
  ASSERT_TRUE(f->purveyors().count(managed_object_type::AGENT_PUSH_INFO));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::pb_purveyor>(
      f->purveyors()[managed_object_type::AGENT_PUSH_INFO]));
  // Initialised: subscribed to both of the manager's signals.
  EXPECT_EQ(pushes->subscribers(), 2u);
  f.reset();
  EXPECT_EQ(pushes->subscribers(), 0u);
}

}  // namespace
