// The filter queries: what is read and what is refused with its reason,
// and which indications a WHERE selects.
#include <gtest/gtest.h>

#include "cimserver/query.h"

namespace cimserver {
namespace {

TEST(FilterQuery, ReadsTheSelectFormAndRefusesTheRestByName) {
  struct row {
    const char* language;
    std::string text;
    const char* from;  // null: refused
    const char* says;  // part of the reason when refused
  };
  const std::vector<row> rows = {
      {"WQL", "SELECT * FROM VLX_AlertIndication", "VLX_AlertIndication", ""},
      {"DMTF:CQL", "select * from CIM_AlertIndication where PerceivedSeverity >= 5",
       "CIM_AlertIndication", ""},
      {"wql", "SELECT * FROM A WHERE (X = 1 OR Y <> 'two') AND Z<=-3", "A", ""},
      {"WQL", "SELECT * FROM A WHERE X != 1", "A", ""},
      {"WQL", "SELECT * FROM A WHERE Name = 'it''s'", "A", ""},
      {"SQL", "SELECT * FROM A", nullptr, "query language 'SQL'"},
      {"", "SELECT * FROM A", nullptr, "query language"},
      {"WQL", "", nullptr, "does not begin with SELECT"},
      {"WQL", "SELECT Name FROM A", nullptr, "only SELECT *"},
      {"WQL", "SELECT * A", nullptr, "FROM expected"},
      {"WQL", "SELECT * FROM", nullptr, "a class name expected"},
      {"WQL", "SELECT * FROM WHERE", nullptr, "a class name expected"},
      {"WQL", "SELECT * FROM A, B", nullptr, "not understood: ','"},
      {"WQL", "SELECT * FROM A WHERE", nullptr, "a property name expected"},
      {"WQL", "SELECT * FROM A WHERE X", nullptr, "a comparison"},
      {"WQL", "SELECT * FROM A WHERE X LIKE 'a%'", nullptr, "a comparison"},
      {"WQL", "SELECT * FROM A WHERE X = Y", nullptr, "an integer or a quoted string"},
      {"WQL", "SELECT * FROM A WHERE X = 1.5", nullptr, "not an integer"},
      {"WQL", "SELECT * FROM A WHERE X = 99999999999999999999", nullptr, "out of range"},
      {"WQL", "SELECT * FROM A WHERE X = 'open", nullptr, "unterminated string"},
      {"WQL", "SELECT * FROM A WHERE (X = 1", nullptr, "')' expected"},
      {"WQL", "SELECT * FROM A WHERE NOT X = 1", nullptr, "a property name expected at 'NOT'"},
      {"WQL", "SELECT * FROM A WHERE X = 1 AND", nullptr, "a property name expected"},
      {"WQL", "SELECT * FROM A WHERE X = 1 ORDER BY X", nullptr, "not understood: 'ORDER'"},
      {"WQL", "SELECT * FROM A WHERE X = 1;", nullptr, "the character ';'"},
      {"WQL", "SELECT * FROM A WHERE " + std::string(40, '(') + "X = 1" + std::string(40, ')'),
       nullptr, "nested too deep"},
      {"WQL", "SELECT * FROM A WHERE X = '" + std::string(5000, 'a') + "'", nullptr, "longer than"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.language) + ": " + r.text.substr(0, 80));
    const query_outcome got = parse_query(r.language, r.text);
    if (r.from) {
      ASSERT_TRUE(got.parsed) << got.error;
      EXPECT_EQ(got.parsed->from_class, r.from);
    } else {
      EXPECT_FALSE(got.parsed);
      EXPECT_NE(got.error.find(r.says), std::string::npos) << got.error;
    }
  }
}

TEST(FilterQuery, TheWhereSelectsByValueKindAndPrecedence) {
  instance alert{"VLX_AlertIndication", "vlx/cimv2", {}};
  alert.properties = {{"PerceivedSeverity", value::unsigned_of(MI_UINT16, 5)},
                      {"MessageID", value::string("VLX_0008")},
                      {"Offset", value::signed_of(MI_SINT32, -7)},
                      {"Huge", value::unsigned_of(MI_UINT64, 18446744073709551615ull)},
                      {"Missing", value::null_of(MI_UINT16)},
                      {"Tags", value::array_of(MI_STRING, {value::string("a")})}};
  struct row {
    const char* where;
    bool selects;
  };
  const std::vector<row> rows = {
      {"", true},
      {"PerceivedSeverity >= 5", true},
      {"perceivedseverity >= 5", true},
      {"PerceivedSeverity > 5", false},
      {"PerceivedSeverity = 5", true},
      {"PerceivedSeverity <> 5", false},
      {"PerceivedSeverity < 6", true},
      {"PerceivedSeverity <= 4", false},
      {"PerceivedSeverity > -1", true},
      {"Offset < 0", true},
      {"Offset = -7", true},
      {"Offset > -8", true},
      {"Offset < -8", false},
      {"Huge > 9223372036854775807", true},
      {"Huge = 18446744073709551615", true},
      {"MessageID = 'VLX_0008'", true},
      {"MessageID = 'vlx_0008'", false},
      {"MessageID < 'VLX_0009'", true},
      {"MessageID = 8", false},
      {"PerceivedSeverity = '5'", false},
      {"Missing = 0", false},
      {"Missing <> 0", false},
      {"Absent = 1", false},
      {"Tags = 'a'", false},
      // AND binds before OR; parentheses change it.
      {"PerceivedSeverity = 1 AND MessageID = 'x' OR Offset = -7", true},
      {"PerceivedSeverity = 1 AND (MessageID = 'x' OR Offset = -7)", false},
      {"PerceivedSeverity = 5 AND (MessageID = 'x' OR Offset = -7)", true},
      {"(PerceivedSeverity = 5 AND MessageID = 'x') OR Offset = 1", false},
  };
  for (const auto& r : rows) {
    const std::string text =
        std::string("SELECT * FROM VLX_AlertIndication") + (*r.where ? " WHERE " : "") + r.where;
    SCOPED_TRACE(text);
    const query_outcome q = parse_query("WQL", text);
    ASSERT_TRUE(q.parsed) << q.error;
    EXPECT_EQ(query_matches(*q.parsed, alert), r.selects);
  }
}

}  // namespace
}  // namespace cimserver
