// The management API over REST against the REST model server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loopback_server.h"
#include "rest_model_server.h"
#include <boost/make_shared.hpp>

#include "vlx_http/production_http_client.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/handle_intervals.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/host/mgmt_host_hnd.h"
#include "vlx_mgmt/mgmt_api/mgmt_rest_api.h"

namespace {

using vlx_test::rest_model_server;
using vlx_test::rest_override;

// Host M1 carries zrs_enabled with the value 0 but has no zrs_data member, so the tests can tell a
// present zero from an absent value.
const char* const k_model = R"({
  "mgmt": {
    "host": [{"uuid": "M1", "hostname": "sim-host", "agent_version": "3.15.0.31",
              "agent_version_long": "3.15.0.31 0123456789ab", "os_name": "Linux 6.1",
              "supported_managed_obj_types": "1 2 5 ", "is_vm": 1, "enabled_features": 28,
              "zrs_enabled": 0}]
  }
})";

// Gives each test its own server, API and error record. The API is built from the server's
// endpoint, so server_ must stay declared before api_; members are destroyed in reverse order,
// which also keeps the server alive until the API is gone.
class mgmt_rest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare message texts as well as codes, so the string tables and the management
    // lookup must be in place before the first call.
    mzl_base_init_error_strings();
    mgmt_init_error_strings();
    register_error_messages(VLX_MGMT_MESSAGES_KEY, &mgmt_get_error_message);
  }
  void TearDown() override {
    // A test that never got a handle has nothing to give back. TearDown runs before the members
    // are destroyed, so the API can still be called here.
    if (handle_ != nullptr) {
      api_.destroy(&handle_, nullptr);
    }
  }
  // Leaves the handle in handle_ for TearDown to destroy. Call it once per test: a second call
  // would overwrite handle_, and only the newer handle would be released.
  void* host() {
    EXPECT_EQ(api_.host_create(&handle_, &err_), 0u);
    return handle_;
  }
  // Replaces one member in the model's current host object and keeps the rest, so changes made in
  // a loop add up. Without update_starting the next read could still be answered from the bulk
  // reply fetched earlier.
  void set_host_member(const char* name, const Json::Value& value) {
    Json::Value doc = server_.object("mgmt", "host", "M1");
    doc[name] = value;
    server_.put_object("mgmt", "host", doc);
    api_.update_starting();
  }
  // Counts over the whole life of the server; the log is not emptied between steps, so the
  // expected numbers are running totals.
  std::size_t count(const std::string& method, const std::string& path) const {
    return server_.requests(method, path).size();
  }

  rest_model_server server_{k_model};
  vlx::mgmt_rest_api api_{server_.endpoint()};
  void* handle_ = nullptr;
  vlx_error err_{};
};

// The root is fetched by init and the host list by host_create, one GET each; reading fields must
// add neither.
TEST_F(mgmt_rest, the_host_is_listed_once_and_read_from_the_bulk_reply) {
  EXPECT_EQ(api_.get_api_type(), 1);
  EXPECT_EQ(api_.init(nullptr, &err_), 0u);
  void* h = host();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(count("GET", "/mgmt"), 1u);
  EXPECT_EQ(count("GET", "/mgmt/host"), 1u);

  EXPECT_TRUE(api_.host_has_hostname(h, &err_));
  EXPECT_STREQ(api_.host_hostname(h, &err_), "sim-host");
  EXPECT_STREQ(api_.host_agent_version(h, &err_), "3.15.0.31");
  EXPECT_STREQ(api_.host_agent_version_long(h, &err_), "3.15.0.31 0123456789ab");
  EXPECT_STREQ(api_.host_os_name(h, &err_), "Linux 6.1");
  EXPECT_STREQ(api_.host_supported_managed_obj_types(h, &err_), "1 2 5 ");
  EXPECT_EQ(api_.host_is_vm(h, &err_), 1);
  EXPECT_EQ(api_.host_enabled_features(h, &err_), 28u);
  EXPECT_TRUE(api_.host_has_zrs_enabled(h, &err_));
  // A missing member is an ordinary "no" for a presence query: the answer is false and the error
  // code stays 0.
  EXPECT_FALSE(api_.host_has_zrs_data(h, &err_));
  EXPECT_EQ(err_.code, 0u);
  EXPECT_EQ(count("GET", "/mgmt/bulk"), 1u);
  EXPECT_EQ(count("GET", "/mgmt/host/M1"), 0u);

  // A new pass reads the bulk once more, conditionally.
  api_.update_starting();
  EXPECT_STREQ(api_.host_hostname(h, &err_), "sim-host");
  EXPECT_EQ(count("GET", "/mgmt/bulk"), 2u);
  // With If-None-Match, HTTP lets a server answer an unchanged resource without a body, so the
  // host name read above must survive such an answer.
  EXPECT_TRUE(server_.requests("GET", "/mgmt/bulk").back().if_none_match);
}

TEST_F(mgmt_rest, members_of_the_wrong_kind_give_defaults_and_11) {
  void* h = host();
  // The width of each field decides the outcome. 300 does not fit the 8-bit zrs_enabled and is
  // accepted as 300 - 256 = 44. 4294967296 is 2^32, and is_vm refuses it instead of cutting it to
  // 0. 8589934593 is 2^33 + 1 and must come through whole in the 64-bit features; a cut to 32 bits
  // would give 1. Text, a negative number and an object are refused.
  const struct {
    const char* member;
    Json::Value value;
    std::uint64_t expected;  // of the numeric getter
    bool refused;
  } cases[] = {
      {"is_vm", Json::Value("1"), 0, true},
      {"zrs_enabled", Json::Value(300), 44, false},
      {"is_vm", Json::Value(Json::UInt64(4294967296ull)), 0, true},
      {"enabled_features", Json::Value(Json::UInt64(8589934593ull)), 8589934593ull, false},
      {"enabled_features", Json::Value(-1), 0, true},
      {"zrs_data", Json::Value(Json::objectValue), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.toStyledString());
    set_host_member(c.member, c.value);
    // Clears the code left by the previous case, which could otherwise pass for this one's.
    err_ = vlx_error{};
    std::uint64_t got = 0;
    // The last branch takes whatever is not named before it, so a new member in the table needs a
    // branch of its own or it would be read as zrs_data.
    const std::string m = c.member;
    if (m == "is_vm") {
      got = api_.host_is_vm(h, &err_);
    } else if (m == "zrs_enabled") {
      got = api_.host_zrs_enabled(h, &err_);
    } else if (m == "enabled_features") {
      got = api_.host_enabled_features(h, &err_);
    } else {
      got = api_.host_zrs_data(h, &err_);
    }
    EXPECT_EQ(got, c.expected);
    // The refused cases expect the value 0, which a valid field may hold too; only the code tells
    // the two apart.
    EXPECT_EQ(err_.code, c.refused ? 11u : 0u);
    if (c.refused) {
      // rfind with position 0 that answers 0 is a prefix test: the message must start with this
      // text, while the JSON after the brace is left open.
      EXPECT_EQ(std::string(err_.message)
                    .rfind("Internal failure. " + m + " not convertible to proper type. Containing JSON:{",
                           0),
                0u)
          << err_.message;
    }
  }
}

TEST_F(mgmt_rest, text_members_must_be_json_strings) {
  void* h = host();
  for (const Json::Value& value : {Json::Value(5), Json::Value(true), Json::Value(Json::arrayValue)}) {
    SCOPED_TRACE(value.toStyledString());
    set_host_member("hostname", value);
    // Presence asks only whether the member is there, not what kind it has, so it answers true
    // although the getter then fails with 11.
    EXPECT_TRUE(api_.host_has_hostname(h, &err_));
    EXPECT_EQ(api_.host_hostname(h, &err_), nullptr);
    EXPECT_EQ(err_.code, 11u);
  }
  // A default Json::Value is JSON null, which counts as absent: presence is false, and the getter
  // reports a missing element, not a failed conversion.
  set_host_member("os_name", Json::Value());
  EXPECT_FALSE(api_.host_has_os_name(h, &err_));
  EXPECT_EQ(api_.host_os_name(h, &err_), nullptr);
  EXPECT_NE(std::string(err_.message).find("os_name element missing from json response"),
            std::string::npos);

  // A null handle is an invalid argument, code 1, distinct from the 11 of bad data.
  EXPECT_EQ(api_.host_hostname(nullptr, &err_), nullptr);
  EXPECT_EQ(err_.code, 1u);
  EXPECT_FALSE(api_.host_has_hostname(nullptr, &err_));
}

TEST_F(mgmt_rest, writes_put_the_member_and_reads_back_the_host) {
  void* h = host();
  // Brings the bulk reply in before the first write, so that the bulk count of 1 at the end shows
  // that no write caused another bulk read.
  ASSERT_STREQ(api_.host_hostname(h, &err_), "sim-host");
  // Lambdas without captures convert to plain function pointers, so each row can hold its own
  // call. A set sends the value and a clear sends JSON null; either way the body holds just the
  // one member and ends with a newline.
  const struct {
    const char* name;
    vlx_error_code_t (*write)(vlx::mgmt_rest_api&, void*, vlx_error*);
    const char* body;
  } cases[] = {
      {"set zrs_enabled",
       [](vlx::mgmt_rest_api& a, void* x, vlx_error* e) { return a.host_set_zrs_enabled(x, 1, e); },
       "{\"zrs_enabled\":1}\n"},
      {"clear zrs_enabled",
       [](vlx::mgmt_rest_api& a, void* x, vlx_error* e) { return a.host_clear_zrs_enabled(x, e); },
       "{\"zrs_enabled\":null}\n"},
      {"set zrs_data",
       [](vlx::mgmt_rest_api& a, void* x, vlx_error* e) {
         return a.host_set_zrs_data(x, 8589934593ull, e);
       },
       "{\"zrs_data\":8589934593}\n"},
      {"clear zrs_data",
       [](vlx::mgmt_rest_api& a, void* x, vlx_error* e) { return a.host_clear_zrs_data(x, e); },
       "{\"zrs_data\":null}\n"},
  };
  std::size_t puts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(api_, h, &err_), 0u);
    const auto log = server_.requests("PUT", "/mgmt/host/M1");
    // Each write must add exactly one PUT. This is an assertion because log.back() below needs a
    // non-empty log.
    ASSERT_EQ(log.size(), ++puts);
    EXPECT_EQ(log.back().body, c.body);
    EXPECT_EQ(log.back().content_type, std::optional<std::string>("application/json"));
  }
  // The bulk reply still held zrs_enabled as 0, which counts as present. False here shows that the
  // answer comes from the host read back after the clear.
  EXPECT_FALSE(api_.host_has_zrs_enabled(h, &err_));
  EXPECT_FALSE(api_.host_has_zrs_data(h, &err_));
  // Four writes, four reads of the single host, and still the one bulk read from the start.
  EXPECT_EQ(count("GET", "/mgmt/host/M1"), 4u);
  EXPECT_EQ(count("GET", "/mgmt/bulk"), 1u);
  // The null handle is refused before anything is sent, so the PUT count stays at 4.
  EXPECT_EQ(api_.host_set_zrs_enabled(nullptr, 1, &err_), 1u);
  EXPECT_EQ(count("PUT", "/mgmt/host/M1"), 4u);
}

TEST_F(mgmt_rest, init_create_and_clear_cache_report_what_the_server_says) {
  server_.set_override("GET", "/mgmt", rest_override::answer(404, std::nullopt, 1));
  // A 404 for the root is reported as a product that is not enabled, while the 403 below gets the
  // different code 3.
  EXPECT_EQ(api_.init(nullptr, &err_), 90014u);
  EXPECT_STREQ(err_.message, "Product is not enabled.");
  server_.set_override("GET", "/mgmt", rest_override::answer(403, std::nullopt, 1));
  EXPECT_EQ(api_.init(nullptr, &err_), 3u);

  server_.set_override("GET", "/mgmt/host", rest_override::answer(200, std::string("[]"), 1));
  void* none = nullptr;
  // An empty host list is a failure even though the request itself succeeded, and the caller's
  // pointer stays null.
  EXPECT_EQ(api_.host_create(&none, &err_), 11u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(api_.host_create(nullptr, &err_), 1u);

  // The empty list was served for one request only; this call is answered from the model again.
  void* h = host();
  EXPECT_STREQ(api_.host_hostname(h, &err_), "sim-host");
  // Clearing the cache leaves the handle valid: the same handle reads the host name again
  // afterwards.
  EXPECT_EQ(api_.clear_cache(h, &err_), 0u);
  EXPECT_STREQ(api_.host_hostname(h, &err_), "sim-host");
  EXPECT_EQ(api_.clear_cache(nullptr, &err_), 1u);
  void* copy = nullptr;
  // This back end does not copy handles and answers 18.
  EXPECT_EQ(api_.deep_copy_handle(h, &copy), 18u);

  // Only exactly "http" gives the plain client.
  for (const char* protocol : {"http", "HTTP", "https", "other"}) {
    SCOPED_TRACE(protocol);
    vlx::mgmt_rest_api by_protocol(
        std::make_shared<vlx::conn_endpoint>("127.0.0.1", server_.port(), protocol, ""));
    // The comparison is exact and case-sensitive, so "HTTP" and "other" both end up with the TLS
    // client. The prefix follows the kind of client, not the text that was given.
    const bool tls =
        dynamic_cast<vlx::production_https_client*>(by_protocol.client().get()) != nullptr;
    EXPECT_EQ(tls, std::string(protocol) != "http");
    EXPECT_EQ(by_protocol.client()->get_protocol_prefix(), tls ? "https://" : "http://");
  }

  const auto dead =
      std::make_shared<vlx::conn_endpoint>("127.0.0.1", vlx_test::refused_port(), "http", "");
  vlx::mgmt_rest_api unreachable(dead);
  // A refused connection has its own code, 90013, so it can be told from a server that answers 404
  // (90014).
  EXPECT_EQ(unreachable.init(nullptr, &err_), 90013u);
}

// A back end built without a strategy answers every call with 11.
class strategy_less : public vlx::mgmt_rest_gen_api {
 public:
  explicit strategy_less(const std::shared_ptr<vlx::conn_endpoint>& e)
      : mgmt_rest_gen_api(e, nullptr) {}
  // These two stubs report success without doing anything, and the test below does not call them;
  // it exercises what the base class does.
  vlx_error_code_t clear_cache(void*, vlx_error_t*) override { return 0; }
  vlx_error_code_t host_create(void**, vlx_error_t*) override { return 0; }
};

TEST(mgmt_rest_without_strategy, every_call_fails_with_11) {
  mzl_base_init_error_strings();
  strategy_less api(std::make_shared<vlx::conn_endpoint>("127.0.0.1", 1, "http", ""));
  vlx_error err{};
  char dummy = 0;
  // The handle must not be null, or a failure could come from the null-handle check, code 1,
  // instead of the missing strategy. It points to a local byte that represents no host.
  void* handle = &dummy;
  EXPECT_EQ(api.init(nullptr, &err), 11u);
  EXPECT_EQ(api.host_has_hostname(handle, &err), 0);
  EXPECT_EQ(api.host_hostname(handle, &err), nullptr);
  EXPECT_EQ(api.host_enabled_features(handle, &err), 0u);
  EXPECT_EQ(api.host_is_vm(handle, &err), 0);
  EXPECT_EQ(err.code, 11u);
  EXPECT_EQ(api.host_set_zrs_data(handle, 1, &err), 11u);
  EXPECT_EQ(api.host_clear_zrs_enabled(handle, &err), 11u);
  EXPECT_EQ(api.destroy(&handle, &err), 11u);
  // Returns nothing to check; the call shows only that it gets through without a strategy.
  api.update_starting();
}

// The management host handle over the REST back end: its record holds what
// the model serves, and a later host-name read comes from a new bulk read.
TEST(mgmt_rest_host, the_host_handle_refreshes_from_the_model) {
  mzl_base_init_error_strings();
  mgmt_init_error_strings();
  register_error_messages(VLX_MGMT_MESSAGES_KEY, &mgmt_get_error_message);
  // The clock counts microseconds. It and the intervals are reached through static calls and
  // outlive this test, so both get a known state first and are reset at the end.
  vlx::time_helpers::test_clock::set(1700000000LL * 1000000LL);
  vlx::handle_intervals::reset_for_tests();
  {
    rest_model_server server(k_model);
    auto api = boost::make_shared<vlx::mgmt_rest_api>(server.endpoint());
    vlx_error err{};
    ASSERT_EQ(api->init(nullptr, &err), 0u);
    void* backing = nullptr;
    ASSERT_EQ(api->host_create(&backing, &err), 0u);
    // The host handle takes over backing, so the test itself never calls destroy on it.
    auto h = boost::make_shared<vlx::mgmt_host_hnd>(
        api, boost::make_shared<const std::string>("agent-1"), backing, vlx::ini_parser_ptr(),
        boost::make_shared<vlx::vortel_data_mgr_requests>());
    h->init();
    auto r = h->get_cached_data();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get_hostname(), "sim-host");
    EXPECT_EQ(*r->get_agent_version(), "3.15.0.31");
    EXPECT_EQ(*r->get_agent_version_long(), "3.15.0.31 0123456789ab");
    EXPECT_EQ(*r->get_os_name(), "Linux 6.1");
    EXPECT_EQ(*r->get_supported_managed_obj_types(), "1 2 5 ");
    EXPECT_EQ(r->get_is_vm(), 1);
    EXPECT_EQ(r->get_enabled_features(), 28u);
    EXPECT_EQ(r->get_zrs_enabled(), 0);
    // Filling the whole first record costs a single bulk read and no read of the single host.
    EXPECT_EQ(server.requests("GET", "/mgmt/bulk").size(), 1u);
    EXPECT_TRUE(server.requests("GET", "/mgmt/host/M1").empty());

    // After the first record only the host name is read again, once its
    // interval has passed; the read goes through one more bulk GET.
    Json::Value doc = server.object("mgmt", "host", "M1");
    doc["hostname"] = "renamed";
    server.put_object("mgmt", "host", doc);
    api->update_starting();
    // Moves the test clock on by 301 seconds, past the host-name interval, without any real
    // waiting. The update_starting call before it is needed as well, so that the read does not use
    // the earlier bulk reply.
    vlx::time_helpers::test_clock::advance(301LL * 1000000LL);
    h->update_data_cache(false);
    r = h->get_cached_data();
    EXPECT_EQ(*r->get_hostname(), "renamed");
    EXPECT_EQ(*r->get_agent_version(), "3.15.0.31");
    EXPECT_EQ(server.requests("GET", "/mgmt/bulk").size(), 2u);
    EXPECT_TRUE(server.requests("GET", "/mgmt/host/M1").empty());
    h.reset();
    // The handle gave its backing handle back to the API, which freed it.
  }
  // Runs after the block has destroyed the handle, the API and the server, so that later tests do
  // not inherit the advanced time.
  vlx::handle_intervals::reset_for_tests();
  vlx::time_helpers::test_clock::reset();
}

}  // namespace
