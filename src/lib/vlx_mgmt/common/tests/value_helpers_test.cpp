// UUID text, string and CSV helpers, the tokenizer, shared-string
// orderings and the timestamp pair.
#include <cctype>
#include <ctime>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "vlx_mgmt/common/value_helpers.h"

namespace {

using namespace vlx;
using string_helpers::csv_to_list;
using string_helpers::csv_to_set;
using string_helpers::ends_with;
using string_helpers::list_to_csv;
using string_helpers::set_to_csv;
using string_helpers::strip_pre_post_whitespace;
using string_helpers::vector_to_csv;

TEST(VlxMgmtValueHelpers, RandomUuidText) {
  const std::string a = vlx_uuid::random_uuid();
  const std::string b = vlx_uuid::random_uuid();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    // 32 hexadecimal digits and 4 hyphens. The assertion is fatal so that the reads at positions
    // 14 and 19 below stay inside the text.
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        // The casts are needed because the character functions are undefined for negative values,
        // which a plain char may hold.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[i])) &&
                    !std::isupper(static_cast<unsigned char>(u[i])))
            << u;
      }
    }
    // A random-based UUID: version 4, RFC variant.
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 opens the fourth group. The RFC variant fixes the top two bits of that digit to
    // 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

TEST(VlxMgmtValueHelpers, ShortTermFlagStartsClearAndKeepsWhatIsSet) {
  // The flag is global to the process. This expectation relies on no earlier code having left it
  // set, and the test ends by clearing it again.
  EXPECT_FALSE(global_data::get_short_term_updates_active());
  global_data::set_short_term_updates_active(true);
  EXPECT_TRUE(global_data::get_short_term_updates_active());
  global_data::set_short_term_updates_active(false);
  EXPECT_FALSE(global_data::get_short_term_updates_active());
}

TEST(VlxMgmtValueHelpers, StripWhitespace) {
  // Only the two ends are trimmed; the double space inside stays.
  EXPECT_EQ(strip_pre_post_whitespace("\t in  side \r\n"), "in  side");
  EXPECT_EQ(strip_pre_post_whitespace("\f x"), "x");
  EXPECT_EQ(strip_pre_post_whitespace("\vx\v"), "\vx\v");  // vertical tab stays
  EXPECT_EQ(strip_pre_post_whitespace(""), "");
  // Text made up entirely of whitespace gives an empty string.
  EXPECT_EQ(strip_pre_post_whitespace(" \t\r\n"), "");
  EXPECT_EQ(strip_pre_post_whitespace("y"), "y");
}

TEST(VlxMgmtValueHelpers, EndsWith) {
  EXPECT_TRUE(ends_with("abc", "bc"));
  EXPECT_TRUE(ends_with("abc", ""));
  EXPECT_TRUE(ends_with("abc", "abc"));
  // A suffix longer than the text is simply not found.
  EXPECT_FALSE(ends_with("bc", "abc"));
  // abc does occur here, but at the start, so finding the suffix somewhere is not enough.
  EXPECT_FALSE(ends_with("abcab", "abc"));
  EXPECT_TRUE(ends_with("bcbc", "bc"));  // the last occurrence decides
  EXPECT_FALSE(ends_with("abc", "b"));
}

TEST(VlxMgmtValueHelpers, CsvToList) {
  std::list<std::string> l;
  csv_to_list(",a,,b,", l);
  // Empty fields are dropped, whether they come from a leading, doubled or trailing comma.
  EXPECT_EQ(l, (std::list<std::string>{"a", "b"}));

  l = {"z"};
  csv_to_list("a,b", l);
  // The parsed fields go in front of what the list already held and keep their own order. The
  // caller has to clear the list first if it wants the parsed fields alone.
  EXPECT_EQ(l, (std::list<std::string>{"a", "b", "z"}));

  l = {"kept"};
  csv_to_list("", l);
  EXPECT_EQ(l, (std::list<std::string>{"kept"}));

  l.clear();
  csv_to_list(" a , \"b,c\"", l);
  // Splitting knows nothing of quotes and trims nothing: the comma between the quotes separates
  // too, so the text gives three fields with their spaces and quote marks kept.
  EXPECT_EQ(l, (std::list<std::string>{" a ", " \"b", "c\""}));
}

TEST(VlxMgmtValueHelpers, CsvToSetAndJoins) {
  std::set<std::string> s = {"c"};
  // Fields are added to the set, so c remains, and the repeated b is stored once.
  csv_to_set("b,a,b", s);
  EXPECT_EQ(s, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(set_to_csv(s), "a,b,c");
  EXPECT_EQ(set_to_csv({}), "");

  EXPECT_EQ(list_to_csv({}), "");
  EXPECT_EQ(list_to_csv({"one"}), "one");
  // Joining keeps an empty element, but csv_to_list drops empty fields, so reading this text back
  // would give two elements instead of three.
  EXPECT_EQ(list_to_csv({"x y", "", "z"}), "x y,,z");

  std::vector<boost::shared_ptr<std::string>> v;
  EXPECT_EQ(vector_to_csv(v), "");
  v.push_back(boost::make_shared<std::string>("p"));
  EXPECT_EQ(vector_to_csv(v), "p");
  v.push_back(boost::make_shared<std::string>("q r"));
  EXPECT_EQ(vector_to_csv(v), "p,q r");
}

TEST(VlxMgmtValueHelpers, TokenizeAppendsNonEmptyRuns) {
  std::vector<std::string> out = {"before"};
  // Unlike csv_to_list, the tokenizer adds its results after the existing elements.
  tokenizer::tokenize("  one   two ", out, " ");
  EXPECT_EQ(out, (std::vector<std::string>{"before", "one", "two"}));

  tokenizer::tokenize("", out, " ");
  EXPECT_EQ(out.size(), 3u);

  out.clear();
  // Each character of the last argument is a separator by itself, so the text is cut at dots and
  // at semicolons, not at the pair of them.
  tokenizer::tokenize("a.b;;c.", out, ".;");
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));

  out.clear();
  tokenizer::tokenize(";;;", out, ";");
  EXPECT_TRUE(out.empty());
}

TEST(VlxMgmtValueHelpers, Untokenize) {
  std::string out = "old";
  // untokenize replaces the output, so old is gone; tokenize adds to its output instead. Here the
  // separator is used as a whole string.
  tokenizer::untokenize({"a", "b", "c"}, out, "--");
  EXPECT_EQ(out, "a--b--c");
  tokenizer::untokenize({"only"}, out, "--");
  EXPECT_EQ(out, "only");
  // An empty input still overwrites the output, so no earlier result is left in it.
  tokenizer::untokenize({}, out, "--");
  EXPECT_EQ(out, "");
  // An element ends at its first zero character.
  tokenizer::untokenize({std::string("ab\0cd", 5), "e"}, out, ",");
  // The first element was built with an explicit length of 5 and holds ab, a zero character and
  // cd. The cd is lost in the join.
  EXPECT_EQ(out, "ab,e");
}

TEST(VlxMgmtValueHelpers, SharedStringOrderings) {
  const_str_ptr_less_than cless;
  str_ptr_less_than less;
  auto c = [](const char* s) { return boost::make_shared<const std::string>(s); };
  auto m = [](const char* s) { return boost::make_shared<std::string>(s); };
  boost::shared_ptr<const std::string> cnull;
  boost::shared_ptr<std::string> mnull;

  // A null pointer is neither less nor greater than a string, in either argument position, and the
  // comparison does not dereference it. An ordered container would thus take a null key as equal
  // to the key it is compared with.
  EXPECT_FALSE(cless(cnull, c("a")));
  EXPECT_FALSE(cless(c("a"), cnull));
  EXPECT_FALSE(less(mnull, m("a")));
  EXPECT_FALSE(less(m("a"), mnull));

  EXPECT_TRUE(cless(c("ab"), c("abc")));
  EXPECT_TRUE(cless(c("abc"), c("abd")));
  EXPECT_FALSE(cless(c("abd"), c("abc")));
  // Equal text must compare as not less, as ordered containers require of their comparison.
  EXPECT_FALSE(cless(c("abc"), c("abc")));
  EXPECT_TRUE(less(m("ab"), m("abc")));
  EXPECT_TRUE(less(m("abc"), m("abd")));
  EXPECT_FALSE(less(m("abc"), m("ab")));
  // Bytes compare unsigned: 0xe9 sorts after 'z'.
  EXPECT_TRUE(cless(c("z"), c("\xe9")));
  EXPECT_TRUE(less(m(""), m("a")));

  std::set<boost::shared_ptr<const std::string>, const_str_ptr_less_than> keyed;
  keyed.insert(c("b"));
  keyed.insert(c("a"));
  // A different object with the same text as the first key. The ordering looks at the text, so the
  // set keeps two entries; ordering by address would keep three.
  keyed.insert(c("b"));
  ASSERT_EQ(keyed.size(), 2u);
  EXPECT_EQ(**keyed.begin(), "a");
}

// A clock the test moves by hand.
boost::posix_time::ptime g_now;
boost::posix_time::ptime test_clock() { return g_now; }

class VlxMgmtTimestamps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock starts at 10.7 seconds past midnight, so a reading that rounded instead of
    // truncating would be one second too high.
    g_now = boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1),
                                     boost::posix_time::seconds(10) +
                                         boost::posix_time::microseconds(700000));
    // The clock is a global function pointer. TearDown has to put the system clock back, or later
    // code in the process would keep reading g_now.
    detail::timestamp_clock = &test_clock;
  }
  void TearDown() override { detail::timestamp_clock = &detail::system_utc_clock; }

  static void advance(int64_t micros) { g_now += boost::posix_time::microseconds(micros); }
};

TEST_F(VlxMgmtTimestamps, ReturnsWholeSecondsSinceTheEpoch) {
  timestamp_helper h;
  // 2024-03-01 00:00:10.7 UTC
  EXPECT_EQ(h.get_latest_timestamp(), 1709251210);
  // 0.7 s plus 0.299999 s is 0.999999 s; one more microsecond below reaches the next whole second.
  advance(299999);  // .999999: the fraction is still dropped
  EXPECT_EQ(h.get_latest_timestamp(), 1709251210);
  advance(1);
  EXPECT_EQ(h.get_latest_timestamp(), 1709251211);
}

TEST_F(VlxMgmtTimestamps, ElapsedNeedsTwoReadingsMoreThan400msApart) {
  timestamp_helper h;
  // Before the first reading there is nothing to compare, and after a single one there is still no
  // pair, so both queries answer false and 0.
  EXPECT_FALSE(h.is_timestamp_elapsed_since_last_update());
  EXPECT_EQ(h.elapsed_milliseconds(), 0);
  h.get_latest_timestamp();
  EXPECT_FALSE(h.is_timestamp_elapsed_since_last_update());
  EXPECT_EQ(h.elapsed_milliseconds(), 0);

  struct step {
    int64_t micros;
    bool elapsed;
    int64_t millis;
  };
  // Each step moves the clock on from the previous reading, so the rows do not add up. The limit
  // is applied to whole milliseconds: 400999 microseconds count as 400, which is not more than
  // 400, while 401000 count as 401.
  const step steps[] = {
      {401000, true, 401},   // 401 ms
      {400999, false, 400},  // 400 whole milliseconds
      {400000, false, 400},
      {401001, true, 401},
      {-500000, false, -500},  // the clock stepped back
      {0, false, 0},
      {3600000000, true, 3600000},
  };
  for (const step& s : steps) {
    // Adds the step's microseconds to failure messages, since the rows share the same assertions.
    SCOPED_TRACE(s.micros);
    advance(s.micros);
    // Taking a reading is what moves the pair forward: the previous latest becomes the older one.
    // The two queries below just look at the pair.
    h.get_latest_timestamp();
    EXPECT_EQ(h.elapsed_milliseconds(), s.millis);
    EXPECT_EQ(h.is_timestamp_elapsed_since_last_update(), s.elapsed);
    // The test itself changes nothing.
    EXPECT_EQ(h.is_timestamp_elapsed_since_last_update(), s.elapsed);
  }
}

TEST_F(VlxMgmtTimestamps, SystemClockIsUtcNow) {
  // SetUp has installed the hand-moved clock, so the real one is put back for this test.
  detail::timestamp_clock = &detail::system_utc_clock;
  timestamp_helper h;
  // time() reads the coarse clock, which may lag the precise one by a tick
  // and so still show the previous second; compare against the precise clock.
  auto now_seconds = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  const int64_t before = now_seconds();
  const int64_t t = h.get_latest_timestamp();
  const int64_t after = now_seconds();
  // Bracketing the reading between two others avoids a fixed tolerance and still holds when a
  // second boundary falls between the calls.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

}  // namespace
