// Software versions: the text from four numbers, the parse with its failure
// report, the accessors' re-parse rule and the ordering.
#include <string>
#include <utility>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>
#include <gtest/gtest.h>

#include "vlx_logger/vlx_logger.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_mgmt_common/common/software_version.h"

namespace version_test {

using namespace log4cxx;



}  // namespace version_test

namespace {

using vlx_testing::capture_appender;

using vlx_testing::os_calls;
using vlx_testing::record_os_call;

// A derived version, as the firmware store's is, to set the text directly
// and look at the stored numbers.
class probe_version : public vlx::software_version {
 public:
  using software_version::software_version;
  void set_text(const std::string& text) { version_string_ = text; }
  const std::string& text() const { return version_string_; }
  uint32_t raw(int i) const { return numbers_[i]; }
  void poke(int i, uint32_t v) { numbers_[i] = v; }
};

class VlxMgmtSoftwareVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace k = vlx::vlx_logger_log4cxx_kludge;
    k::logging_disabled_ = false;
    logger_ = vlx::get_logger("software_version");
    appender_ = std::make_shared<capture_appender>();
    logger_->addAppender(appender_);
    logger_->setLevel(log4cxx::Level::getAll());
    logger_->setAdditivity(false);
    os_calls.clear();
    k::os_log_hook_ = &record_os_call;
  }
  void TearDown() override {
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    vlx::vlx_logger_log4cxx_kludge::logging_disabled_ = false;
    logger_->removeAppender(appender_);
  }

  static std::vector<uint32_t> numbers(const probe_version& v) {
    return {v.raw(0), v.raw(1), v.raw(2), v.raw(3)};
  }
  static void parse(probe_version& v, const std::string& text) {
    v.set_text(text);
    v.parse_vstr();
  }

  vlx::vlx_logger logger_;
  std::shared_ptr<capture_appender> appender_;
};

TEST_F(VlxMgmtSoftwareVersion, FourNumbersMakeTheTextAndTheNumbers) {
  probe_version v(3, 15, 0, 31);
  EXPECT_EQ(v.text(), "3.15.0.31");
  EXPECT_EQ(v.get_major(), 3u);
  EXPECT_EQ(v.get_minor(), 15u);
  EXPECT_EQ(v.get_micro(), 0u);
  EXPECT_EQ(v.get_build(), 31u);

  probe_version copy = v;
  EXPECT_EQ(copy.text(), "3.15.0.31");
  EXPECT_EQ(numbers(copy), (std::vector<uint32_t>{3, 15, 0, 31}));
  EXPECT_TRUE(appender_->records().empty());
}

TEST_F(VlxMgmtSoftwareVersion, ParseTakesUpToFourNonEmptyParts) {
  struct parse_case {
    const char* text;
    std::vector<uint32_t> numbers;  // parsed over 9.9.9.9
  };
  const parse_case cases[] = {
      {"1..2", {1, 2, 9, 9}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"7", {7, 9, 9, 9}},
      {".4.", {4, 9, 9, 9}},
      {"", {9, 9, 9, 9}},
      {"2147483647.0.1.2", {2147483647u, 0, 1, 2}},
      {"-1.2", {0xffffffffu, 2, 9, 9}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    probe_version v(9, 9, 9, 9);
    parse(v, c.text);
    EXPECT_EQ(numbers(v), c.numbers);
  }
  EXPECT_TRUE(os_calls.empty());
}

TEST_F(VlxMgmtSoftwareVersion, FailedPartStopsTheParseAndIsLoggedOnce) {
  probe_version v(9, 9, 9, 9);
  parse(v, "1.x.3");
  EXPECT_EQ(numbers(v), (std::vector<uint32_t>{1, 9, 9, 9}));

  const std::string prefix =
      "Lexical cast failed trying to parse software id version string (1.x.3): ";
  ASSERT_EQ(appender_->records().size(), 1u);
  EXPECT_EQ(appender_->records()[0].first, log4cxx::Level::ERROR_INT);
  EXPECT_EQ(appender_->records()[0].second.rfind(prefix, 0), 0u) << appender_->records()[0].second;
  EXPECT_GT(appender_->records()[0].second.size(), prefix.size());  // the cause follows
  ASSERT_EQ(os_calls.size(), 1u);
  EXPECT_EQ(os_calls[0].text, appender_->records()[0].second);
  EXPECT_EQ(os_calls[0].level, 4u);
  EXPECT_EQ(os_calls[0].code, 0xC0000001u);

  // The major number is set, so the accessors do not parse again.
  EXPECT_EQ(v.get_minor(), 9u);
  EXPECT_EQ(v.get_build(), 9u);
  EXPECT_EQ(appender_->records().size(), 1u);
}

TEST_F(VlxMgmtSoftwareVersion, NumbersStartAtZeroAndAFailedMajorReparsesOnEveryAccess) {
  // 4294967295 does not convert to a signed 32-bit number.
  probe_version v(4294967295u, 1, 2, 3);
  EXPECT_EQ(v.text(), "4294967295.1.2.3");
  EXPECT_EQ(numbers(v), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(appender_->records().size(), 1u);
  EXPECT_EQ(v.get_minor(), 0u);
  EXPECT_EQ(v.get_micro(), 0u);
  EXPECT_EQ(appender_->records().size(), 3u);
  EXPECT_EQ(os_calls.size(), 3u);
}

TEST_F(VlxMgmtSoftwareVersion, ZeroMajorIsParsedAgainByEveryAccessor) {
  probe_version v(0, 5, 1, 2);
  EXPECT_EQ(v.text(), "0.5.1.2");
  // Numbers changed behind the version's back are restored by the re-parse
  // that each accessor runs while the major number is 0.
  v.poke(1, 77);
  EXPECT_EQ(v.get_minor(), 5u);
  v.poke(2, 77);
  EXPECT_EQ(v.get_micro(), 1u);
  v.poke(3, 77);
  EXPECT_EQ(v.get_build(), 2u);
  EXPECT_EQ(v.get_major(), 0u);

  probe_version w(1, 5, 1, 2);
  w.poke(1, 77);
  EXPECT_EQ(w.get_minor(), 77u);  // major 1: no re-parse
}

TEST_F(VlxMgmtSoftwareVersion, ReportingFollowsTheLoggingSwitches) {
  // Logger silenced: no record, but the operating-system hook still hears it.
  logger_->setLevel(log4cxx::Level::getOff());
  probe_version v(9, 9, 9, 9);
  parse(v, "5.y");
  EXPECT_TRUE(appender_->records().empty());
  ASSERT_EQ(os_calls.size(), 1u);
  EXPECT_NE(os_calls[0].text.find("(5.y)"), std::string::npos);

  // Logging disabled: nothing at all.
  vlx::vlx_logger_log4cxx_kludge::logging_disabled_ = true;
  logger_->setLevel(log4cxx::Level::getAll());
  parse(v, "6.z");
  EXPECT_EQ(v.raw(0), 6u);
  EXPECT_TRUE(appender_->records().empty());
  EXPECT_EQ(os_calls.size(), 1u);
}

TEST_F(VlxMgmtSoftwareVersion, OrderingComparesTheNumbersOnly) {
  using V = probe_version;
  struct order_case {
    V a, b;
    bool less;
  };
  const order_case cases[] = {
      {V(1, 2, 3, 4), V(1, 2, 10, 0), true},
      {V(1, 2, 10, 0), V(1, 2, 3, 4), false},
      {V(2, 0, 0, 0), V(1, 9, 9, 9), false},
      {V(1, 9, 9, 9), V(2, 0, 0, 0), true},
      {V(1, 2, 3, 4), V(1, 2, 3, 5), true},
      {V(1, 2, 3, 4), V(1, 2, 3, 4), false},
      {V(1, 3, 0, 0), V(1, 2, 99, 99), false},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.a.text() + " < " + c.b.text());
    EXPECT_EQ(c.a < c.b, c.less);
  }

  // Texts that differ but give the same numbers are equal.
  V padded(1, 2, 3, 4);
  padded.set_text("01.2.3.4");
  V plain(1, 2, 3, 4);
  EXPECT_FALSE(padded < plain);
  EXPECT_FALSE(plain < padded);

  // Operands are brought up to date first: a zero major parses its text.
  V stale(0, 0, 0, 0);
  stale.set_text("3.1");
  EXPECT_TRUE(V(2, 9, 9, 9) < stale);
  EXPECT_EQ(stale.raw(0), 3u);
}

}  // namespace
