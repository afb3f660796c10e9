// One exchange: how statuses, bodies and "retval" map onto results and error
// records, and what the requests carry.
#include <optional>
#include <string>

#include "loopback_server.h"
#include "rest_test_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"

namespace {

using rest_testing::rest_env;
using vlx_test::rest_override;

// One row of the table: the answer to a GET and what must come of it. A null message means that
// only the start of the error text is checked, and a null replaced_with means that the reply must
// be the model's own document for N1.
struct exchange_case {
  const char* name;
  rest_override reply;
  vlx_error_code_t code;
  const char* message;
  // With kept, the caller's pointer and document must both survive; with replaced, a new document
  // is handed out; with not_previous, the pointer must have changed and nothing is said about what
  // it holds now.
  enum { replaced, kept, not_previous } reply_pointer;
  const char* replaced_with;  // compact JSON, for replaced
};

class exchange : public rest_env {};

TEST_F(exchange, statuses_and_retval_map_onto_codes_and_messages) {
  const std::string path = "/mzl/nbm/N1";
  // The edges are in the rows: a 304 succeeds without a body, while an empty 200 and a 204 fail
  // with 11. A nonzero retval fails although the status is good, yet the reply is still replaced.
  // UInt64(1) << 63 is 9223372036854775808, one more than an int64 can hold, so it is reported as
  // not convertible.
  const exchange_case cases[] = {
      {"201 retval 0", rest_override::answer(201, std::string("{\"retval\":0}")), 0, "", exchange_case::replaced,
       "{\"retval\":0}\n"},
      // A reply without "retval" succeeds and leaves the record alone.
      {"array body", rest_override::answer(200, std::string("[\"u1\",\"u2\"]")), 0, "stale", exchange_case::replaced,
       "[\"u1\",\"u2\"]\n"},
      {"304", rest_override::answer(304, std::string("")), 0, "", exchange_case::kept, nullptr},
      {"empty 200", rest_override::answer(200, std::string("")), 11, "Internal failure.", exchange_case::kept, nullptr},
      {"204", rest_override::answer(204, std::string("")), 11, "Internal failure.", exchange_case::kept, nullptr},
      {"500", rest_override::answer(500), 11, "Internal failure.", exchange_case::kept, nullptr},
      {"not JSON", rest_override::answer(200, std::string("{not json")), 11, "Internal failure.",
       exchange_case::not_previous, nullptr},
      {"401", rest_override::answer(401), 3, "Permission denied.", exchange_case::kept, nullptr},
      {"403", rest_override::answer(403), 3, "Permission denied.", exchange_case::kept, nullptr},
      {"404", rest_override::answer(404), 85, "Object not found.", exchange_case::kept, nullptr},
      {"retval 85", rest_override::with_retval(Json::Value(85)), 85, "Object not found.",
       exchange_case::replaced, nullptr},
      {"retval 11", rest_override::with_retval(Json::Value(11)), 11,
       "Internal failure. Error code 11.", exchange_case::replaced, nullptr},
      {"retval text", rest_override::with_retval(Json::Value("eleven")), 11, nullptr,
       exchange_case::replaced, nullptr},
      {"retval object", rest_override::with_retval(Json::Value(Json::objectValue)), 11, nullptr,
       exchange_case::replaced, nullptr},
      {"retval above int64", rest_override::with_retval(Json::Value(Json::UInt64(1) << 63)), 11,
       nullptr, exchange_case::replaced, nullptr},
  };
  for (const exchange_case& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_override("GET", path, c.reply);
    // The marker member shows whether a failed exchange wrote into the document the caller already
    // held.
    const auto previous = std::make_shared<Json::Value>(Json::objectValue);
    (*previous)["previous"] = 1;
    std::shared_ptr<Json::Value> reply = previous;
    // The record starts with code 77 and domain 5, so a record that was cleared can be told from
    // one that was never touched.
    err = rest_testing::stale_record();
    const vlx_error_code_t rc = strategy.http_get_json(client, path, reply, &err);
    EXPECT_EQ(rc, c.code);
    // This expectation hangs on the row's name: renaming the "array body" row would make the test
    // expect a cleared record there.
    const bool untouched = std::string(c.name) == "array body";
    EXPECT_EQ(err.code, untouched ? 77u : c.code);
    EXPECT_EQ(err.domain, untouched ? 5u : 0u);
    if (c.message != nullptr) {
      EXPECT_STREQ(err.message, c.message);
    } else {
      // rfind with position 0 matches only at the start of the text, so whatever follows the
      // prefix is left open.
      EXPECT_EQ(std::string(err.message).rfind("Internal failure. retval not convertible", 0), 0u)
          << err.message;
    }
    switch (c.reply_pointer) {
      case exchange_case::kept:
        EXPECT_EQ(reply, previous);
        EXPECT_EQ((*reply)["previous"], 1);
        break;
      case exchange_case::replaced:
        ASSERT_TRUE(reply);
        EXPECT_NE(reply, previous);
        if (c.replaced_with != nullptr) {
          // write_compact ends its text with a newline, which is why the expected texts do too.
          EXPECT_EQ(vlx::rest_json::write_compact(*reply), c.replaced_with);
        } else {
          // Rows built with with_retval answer with the object itself plus a retval, so the uuid
          // is there even when the code reports an error.
          EXPECT_EQ((*reply)["uuid"], "N1");
        }
        break;
      case exchange_case::not_previous:
        EXPECT_NE(reply, previous);
        break;
    }
  }
}

TEST_F(exchange, no_server_is_a_failed_connection_and_keeps_the_reply) {
  const auto dead = rest_testing::client_for(
      std::make_shared<vlx::conn_endpoint>("127.0.0.1", vlx_test::refused_port(), "http", ""));
  // A plain number serves as the earlier reply, since only the identity of the pointer matters
  // here.
  auto previous = std::make_shared<Json::Value>(7);
  auto reply = previous;
  EXPECT_EQ(strategy.http_get_json(dead, "/mzl", reply, &err), 90013u);
  EXPECT_STREQ(err.message, "Connection to API failed.  Is API service running?");
  EXPECT_EQ(reply, previous);
  // A null record is allowed on every path.
  EXPECT_EQ(strategy.http_get_json(dead, "/mzl", reply, nullptr), 90013u);
  // Here the server does answer, with a 404, and the code 85 comes back although there is no
  // record to write to.
  EXPECT_EQ(strategy.http_get_json(client, "/nothing", reply, nullptr), 85u);
}

TEST_F(exchange, an_empty_success_fails_for_every_method_although_the_server_acted) {
  vlx::rest_handle* h = make_handle("N1", "/mzl/nbm");
  server->set_override("PUT", "/mzl/nbm/N1", rest_override::answer(200, std::string("")));
  // The setup makes the pending_changes object that the next line writes into, so it has to
  // succeed first.
  ASSERT_TRUE(strategy.handle_set_field_setup(h, &err));
  (*h->pending_changes)["serial_number"] = "S2";
  EXPECT_EQ(strategy.http_put_pending_changes(client, h, &err), 11u);
  // The caller is told 11 but the model holds S2: after such a failure the change may well have
  // been made, and a caller must not take the code as proof that nothing happened.
  EXPECT_EQ(server->object("mzl", "nbm", "N1")["serial_number"], "S2");

  server->set_override("DELETE", "/mzl/nbm/x%2Fy", rest_override::answer(200, std::string("")));
  EXPECT_EQ(strategy.http_delete(client, "/mzl/nbm/x%2Fy", &err), 11u);
  // The request path carries the escaped x%2Fy, while the model is asked for the plain uuid x/y.
  EXPECT_TRUE(server->object("mzl", "nbm", "x/y").isNull());
}

TEST_F(exchange, json_members_are_tested_and_read_without_throwing) {
  auto doc = std::make_shared<Json::Value>();
  const std::string text = R"({"s":"text","n":5,"z":null,"o":{"a":1},"l":[1]})";
  ASSERT_TRUE(vlx::rest_json::parse(text.data(), text.data() + text.size(), *doc));
  const auto array = std::make_shared<Json::Value>(Json::arrayValue);
  array->append(1);
  // A null member counts as absent, the same as a missing one. An object or array member is
  // present but has no text, so it reads as an empty string, and the number 5 reads as "5".
  struct {
    std::shared_ptr<Json::Value> value;
    const char* name;
    bool has;
    const char* text;
  } rows[] = {
      {nullptr, "s", false, ""},   {array, "s", false, ""}, {doc, "missing", false, ""},
      {doc, "z", false, ""},       {doc, "s", true, "text"}, {doc, "n", true, "5"},
      {doc, "o", true, ""},        {doc, "l", true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // JsonCpp refuses a lookup by name on an array, so the helper has to look at the kind of the
    // value before it looks for the member; the array row covers that.
    EXPECT_EQ(vlx::rest_strategy::json_has_field(r.value, r.name), r.has);
    EXPECT_EQ(vlx::rest_strategy::json_get_field_as_string(r.value, r.name), r.text);
  }
}

TEST_F(exchange, bodies_are_compact_sorted_json_and_only_put_and_post_carry_a_type) {
  vlx::rest_handle* h = make_handle("N1", "/mzl/nbm");
  // A truth value is sent as the number 1.
  EXPECT_EQ(vlx::rest_field_check::put_uint_field(strategy, client, h, "beacon_state",
                                                  static_cast<unsigned char>(true), &err),
            0u);
  ASSERT_TRUE(strategy.handle_set_field_setup(h, &err));
  Json::Value& staged = *h->pending_changes;
  // The members are staged out of order on purpose. JsonCpp keeps them sorted by byte value, B
  // (66), _ (95), a (97), b (98), and the body follows that order.
  staged["b"] = 1;
  staged["B"] = 2;
  staged["_"] = 3;
  // A staged null is sent as null and not left out of the body.
  staged["a"] = Json::Value();
  EXPECT_EQ(strategy.http_put_pending_changes(client, h, &err), 0u);
  EXPECT_TRUE(strategy.handle_has_field(client, h, "uuid", &err));

  // A handle for a new object carries the collection's path, as the POST goes there. Its changes
  // are set directly here instead of through handle_set_field_setup.
  vlx::rest_handle created("NEW", false, false);
  created.set_url_path("/mzl/nbm");
  created.pending_changes = std::make_shared<Json::Value>(Json::objectValue);
  (*created.pending_changes)["uuid"] = "NEW";
  EXPECT_EQ(strategy.create_entity_from_handle(client, &created, &err), 0u);
  // The successful POST marks the handle as existing on the server.
  EXPECT_TRUE(created.exists_on_server);
  EXPECT_EQ(strategy.http_delete(client, "/mzl/nbm/NEW", &err), 0u);

  const auto log = server->requests();
  // The loop below indexes expected by the log's positions, so a longer log must stop the test
  // here. Five entries also show that neither PUT needed a GET before it.
  ASSERT_EQ(log.size(), 5u);
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } expected[] = {
      {"PUT", "/mzl/nbm/N1", "{\"beacon_state\":1}\n"},
      {"PUT", "/mzl/nbm/N1", "{\"B\":2,\"_\":3,\"a\":null,\"b\":1}\n"},
      {"GET", "/mzl/nbm/N1", ""},
      {"POST", "/mzl/nbm", "{\"uuid\":\"NEW\"}\n"},
      {"DELETE", "/mzl/nbm/NEW", ""},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].method, expected[i].method);
    EXPECT_EQ(log[i].path, expected[i].path);
    EXPECT_EQ(log[i].body, expected[i].body);
    const bool typed = log[i].method == "PUT" || log[i].method == "POST";
    // For GET and DELETE the header must be absent altogether, which nullopt tells apart from an
    // empty value.
    EXPECT_EQ(log[i].content_type, typed ? std::optional<std::string>("application/json")
                                         : std::nullopt);
  }
}

}  // namespace
