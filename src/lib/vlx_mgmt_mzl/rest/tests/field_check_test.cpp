// The shared field check: which JSON kinds pass for which expected kind, the
// texts of a refused read, and the typed readers.
#include <string>

#include "rest_test_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"

namespace {

namespace fc = vlx::rest_field_check;
using rest_testing::rest_env;

// Members as the wire delivers them (the reply parser decides their kinds).
const char* const k_document = R"({"s12":"12","neg":-1,"r37":3.7,"big":2147483648,
  "i32max":2147483647,"r32min":-2147483648.0,"rneg":-0.5,"r2e32":4294967296.0,"t":true,
  "f":false,"eo":{},"ea":[],"huge":18446744073709551615,"i64min":-9223372036854775808,
  "nul":null})";

// Builds a fresh document for each caller, since the field check may add members to it. The check
// inside is EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value.
std::shared_ptr<Json::Value> document() {
  auto doc = std::make_shared<Json::Value>();
  const std::string text = k_document;
  EXPECT_TRUE(vlx::rest_json::parse(text.data(), text.data() + text.size(), *doc));
  return doc;
}

TEST(field_check, kinds_pass_by_the_table_whatever_the_library_would_say) {
  // This test has no fixture, so it loads the message tables itself before it compares error
  // texts.
  rest_testing::load_message_tables();
  const auto doc = document();
  // The parser's limit lies between these two: 2147483647 still fits a signed 32-bit integer and
  // becomes an int, and 2147483648 becomes a uint. The rows for "big" below rest on that.
  EXPECT_EQ((*doc)["big"].type(), Json::uintValue);
  EXPECT_EQ((*doc)["i32max"].type(), Json::intValue);
  const Json::ValueType S = Json::intValue, U = Json::uintValue, R = Json::realValue,
                        T = Json::stringValue, B = Json::booleanValue, A = Json::arrayValue,
                        O = Json::objectValue;
  // Kind and value both count. Text does not pass as a number, even "12", but numbers and truth
  // values pass as text. Reals are held to 32 bits: 3.7 passes as unsigned, while -0.5 and
  // 4294967296.0 do not. Integers are not: "huge" passes as unsigned and "i64min" as signed. The
  // unsigned "big" and "huge" fail as signed.
  const struct {
    const char* key;
    Json::ValueType expected;
    bool passes;
  } cases[] = {
      {"s12", U, false}, {"s12", S, false}, {"s12", R, false}, {"s12", B, false}, {"s12", T, true},
      {"neg", U, false}, {"neg", S, true},  {"neg", T, true},
      {"r37", U, true},  {"r37", S, true},  {"r37", R, true},
      {"big", S, false}, {"big", U, true},  {"big", R, true},
      {"i32max", S, true}, {"r32min", S, true}, {"rneg", U, false}, {"r2e32", U, false},
      {"r2e32", R, true}, {"huge", U, true}, {"huge", S, false}, {"i64min", S, true},
      {"i64min", U, false},
      {"t", S, true},    {"t", U, true},    {"t", R, true},   {"t", T, true},   {"f", B, true},
      {"eo", U, false},  {"eo", T, false},  {"eo", O, true},  {"eo", A, false},
      {"ea", S, false},  {"ea", T, false},  {"ea", A, true},  {"ea", O, false},
  };
  for (const auto& c : cases) {
    // The expected kind shows up in the trace as its enum number.
    SCOPED_TRACE(std::string(c.key) + " as " + std::to_string(c.expected));
    EXPECT_EQ(fc::is_convertible((*doc)[c.key], c.expected), c.passes);
    vlx_error err = rest_testing::stale_record();
    const Json::Value& v = fc::check_field_presence_and_type_validity(doc, c.key, c.expected, &err);
    EXPECT_EQ(!v.isNull(), c.passes);
    if (c.passes) {
      // The result is a reference to the member inside the document and not a copy, so it must not
      // outlive the document.
      EXPECT_EQ(&v, &(*doc)[c.key]);
      // A check that passes leaves the record as it was, here with code 77; clearing it is not
      // this function's work.
      EXPECT_EQ(err.code, 77u);
    } else {
      EXPECT_EQ(err.code, 11u);
      // The document's text follows the brace, so only the start is compared. This message has no
      // space between "JSON:" and the brace, unlike the one for a missing member.
      EXPECT_EQ(std::string(err.message)
                    .rfind("Internal failure. " + std::string(c.key) +
                               " not convertible to proper type. Containing JSON:{",
                           0),
                0u)
          << err.message;
    }
  }
}

TEST(field_check, a_missing_member_is_reported_and_added_as_null) {
  rest_testing::load_message_tables();
  const auto doc = document();
  // A member that is present but null gets the same report as one that is not there.
  for (const char* key : {"nul", "absent"}) {
    SCOPED_TRACE(key);
    vlx_error err{};
    EXPECT_TRUE(fc::check_field_presence_and_type_validity(doc, key, Json::uintValue, &err).isNull());
    EXPECT_EQ(err.code, 11u);
    EXPECT_EQ(std::string(err.message)
                  .rfind("Internal failure. " + std::string(key) +
                             " element missing from json response. Containing JSON: {",
                         0),
              0u)
        << err.message;
    // For "absent" this holds only because the check itself added the member: a read can change
    // the document, and isMember alone does not prove that the server sent a value.
    EXPECT_TRUE(doc->isMember(key));
  }
  // Documents that are no object have no members; nothing is added to them.
  for (const char* text : {"[1,2]", "\"text\""}) {
    auto other = std::make_shared<Json::Value>();
    ASSERT_TRUE(vlx::rest_json::parse(text, text + std::strlen(text), *other));
    // This is a deep copy, so a change made by the check would show in the comparison below.
    const Json::Value before = *other;
    vlx_error err{};
    EXPECT_TRUE(fc::check_field_presence_and_type_validity(other, "k", Json::stringValue, &err)
                    .isNull());
    EXPECT_NE(std::string(err.message).find("k element missing"), std::string::npos);
    EXPECT_EQ(*other, before);
  }
  vlx_error err{};
  // A null document pointer is allowed and is printed as null in the message.
  EXPECT_TRUE(fc::check_field_presence_and_type_validity(nullptr, "k", Json::uintValue, &err)
                  .isNull());
  EXPECT_STREQ(err.message,
               "Internal failure. k element missing from json response. Containing JSON: null\n");
}

class typed_readers : public rest_env {};

TEST_F(typed_readers, read_only_what_they_can_hold) {
  Json::Value doc(Json::objectValue);
  doc["uuid"] = "V1";
  doc["name"] = "unit";
  doc["number"] = 12;
  // 8589934593 is 2^33 + 1, whose low 32 bits are 1. A uint32 reader that cut the value down would
  // return 1, so the 0 expected below shows a refusal.
  doc["wide"] = Json::UInt64(8589934593ull);
  doc["flag"] = true;
  doc["ts"] = -7;
  doc["volts"] = 11.5;
  // The object has to be in the model before the handle's first read, as the handle then keeps the
  // document for the rest of the pass.
  server->put_object("mzl", "vsu", doc);
  vlx::rest_handle* h = make_handle("V1", "/mzl/vsu");

  EXPECT_STREQ(fc::text_from_field(strategy, client, h, "name", &err), "unit");
  // The text reader is stricter than the kind table, where a number passes as text: a number gives
  // a null pointer and code 11.
  EXPECT_EQ(fc::text_from_field(strategy, client, h, "number", &err), nullptr);
  EXPECT_EQ(err.code, 11u);
  EXPECT_NE(std::string(err.message).find("number not convertible"), std::string::npos);
  EXPECT_EQ(fc::uint64_from_field(strategy, client, h, "wide", &err), 8589934593ull);
  // A reader that succeeds clears the record, here the 11 left by the refused read before it.
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(fc::uint32_from_field(strategy, client, h, "wide", &err), 0u);
  EXPECT_EQ(err.code, 11u);
  EXPECT_EQ(fc::uint32_from_field(strategy, client, h, "flag", &err), 1u);
  EXPECT_EQ(fc::int64_from_field(strategy, client, h, "ts", &err), -7);
  // 0 stands for a refusal as well as for a real zero, so a caller has to look at the record to
  // tell them apart.
  EXPECT_EQ(fc::uint64_from_field(strategy, client, h, "ts", &err), 0u);
  EXPECT_EQ(err.code, 11u);
  EXPECT_DOUBLE_EQ(fc::real_from_field(strategy, client, h, "volts", &err), 11.5);
  EXPECT_EQ(fc::uint64_from_field(strategy, client, h, "name", &err), 0u);
  EXPECT_EQ(fc::uint64_from_field(strategy, client, nullptr, "name", &err), 0u);
  EXPECT_STREQ(err.message, "Invalid handle.");
  // Neither the refused reads nor the one with the null handle cost another request.
  EXPECT_EQ(count("GET", "/mzl/vsu/V1"), 1u);

  // A failed load reaches the reader's record.
  vlx::rest_handle* gone = make_handle("V9", "/mzl/vsu");
  EXPECT_EQ(fc::text_from_field(strategy, client, gone, "name", &err), nullptr);
  EXPECT_EQ(err.code, 85u);

  // A null text is sent as JSON null, not as an empty string.
  EXPECT_EQ(fc::put_text_field(strategy, client, h, "name", nullptr, &err), 0u);
  EXPECT_EQ(fc::put_int_field(strategy, client, h, "ts", -9, &err), 0u);
  EXPECT_EQ(fc::put_real_field(strategy, client, h, "volts", 0.5, &err), 0u);
  // The null handle is refused with 1 before anything is sent, so the log below holds three PUTs
  // and not four.
  EXPECT_EQ(fc::put_uint_field(strategy, client, nullptr, "x", 1, &err), 1u);
  const auto puts = server->requests("PUT", "/mzl/vsu/V1");
  ASSERT_EQ(puts.size(), 3u);
  // Each body holds just its own member, because a PUT uses up the pending changes and the next
  // one starts empty.
  EXPECT_EQ(puts[0].body, "{\"name\":null}\n");
  EXPECT_EQ(puts[1].body, "{\"ts\":-9}\n");
  EXPECT_EQ(puts[2].body, "{\"volts\":0.5}\n");
}

}  // namespace
