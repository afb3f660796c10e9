// Helpers shared with the tools: banner and mismatch texts, size arguments,
// progress printers, the prompt and the sensor conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vlx/testing/fake_driver.h"
#include "vlx/tool.h"
#include "vlx/tools/info_listing.h"
#include "vlx/uvxc.h"
#include "vortel_build.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Collects what one call to tool_parse_size_arg hands back: its return code, the three outputs and
// the text it wrote to standard error.
struct parse_result {
  int rc;
  int is_percent;
  uint32_t percent;
  uint64_t size;
  std::string out;
};

// Runs the parser once with both streams captured. The outputs start at 7, a value no case
// expects, so a 0 or a 50 seen later was written by the parser. With want_percent false the parser
// gets a null percentage flag, and is_percent stays at 7.
parse_result parse(const char *arg, bool binary, bool units_required, bool zero_allowed,
                   bool want_percent = false, const char *units = "BKMGTP%") {
  // The names pair with the letters of units by position, B with bytes, K with kilo and so on, and
  // a null ends the list. A caller that passes the shorter "KM" therefore gets "bytes" and "kilo"
  // in the message.
  static const char *const names[] = {"bytes", "kilo", "mega", "giga", "tera", "peta", "percent", nullptr};
  parse_result r{0, 7, 7, 7, ""};
  // A refusal is an error: its message goes to standard error.
  CaptureStdout();
  CaptureStderr();
  r.rc = tool_parse_size_arg(arg, 's', "size", units, names, want_percent ? &r.is_percent : nullptr,
                             &r.percent, &r.size, binary, units_required, zero_allowed);
  r.out = GetCapturedStderr();
  // Refusals belong on standard error, so a single character on standard output fails the case.
  // Both captures have to be ended before the next call, because gtest allows one capture per
  // stream at a time.
  EXPECT_EQ(GetCapturedStdout(), "") << arg;
  return r;
}

// Suffixes count in either letter case, and the binary flag picks the base: 10G is 10 * 2^30 =
// 10737418240 with it and 10 * 10^9 without it. A bare 7 is taken as bytes when units are not
// required.
TEST(ToolSizeArg, AcceptsSizesAndPercentages) {
  struct {
    const char *arg;
    bool binary;
    uint64_t size;
  } cases[] = {
      {"10G", true, 10ull << 30}, {"10g", true, 10ull << 30}, {"10G", false, 10000000000ull},
      {"3K", true, 3072},         {"7", true, 7},             {"5B", false, 5},
      {"2P", false, 2000000000000000ull},
  };
  for (const auto &c : cases) {
    auto r = parse(c.arg, c.binary, false, false);
    EXPECT_EQ(r.rc, 0) << c.arg << r.out;
    EXPECT_EQ(r.size, c.size) << c.arg;
    // Since parse() seeds the percentage with 7, a 0 here means that the parser clears it for
    // plain sizes too.
    EXPECT_EQ(r.percent, 0u);
    EXPECT_EQ(r.out, "");
  }
  // Zero passes here because zero_allowed is set; the same text is refused in the next test, where
  // it is not.
  auto z = parse("0", true, false, true);
  EXPECT_EQ(z.rc, 0);
  EXPECT_EQ(z.size, 0u);
  // A percentage leaves the size at 0 and sets the flag, so a caller must look at is_percent
  // before using either number.
  auto p = parse("50%", true, false, false, true);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.is_percent, 1);
  EXPECT_EQ(p.percent, 50u);
  EXPECT_EQ(p.size, 0u);
  // Without the caller's percentage flag the sign counts as bytes.
  auto b = parse("50%", true, false, false, false);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.size, 50u);
}

// Pins the whole message and the return code, 2 for a bad argument and 1 for a unit the parser has
// no case for. For 20000000P the limit follows from the unit: 2^64 - 1 divided by 2^50 gives 16383
// in whole numbers. "0%" is refused even though zero_allowed is set, and "4Q" gets past the list
// of allowed units "KQ" but has no multiplier.
TEST(ToolSizeArg, RejectsWithItsMessage) {
  struct {
    const char *arg;
    bool units_required, zero_allowed, want_percent;
    const char *units;
    int rc;
    const char *out;
  } cases[] = {
      {"10GB", false, false, false, "BKMGTP%", 2, "Invalid unit 'GB'.\n"},
      {"abc", false, true, false, "BKMGTP%", 2,
       "Invalid argument 'abc' for -s. Size must be numeric.\n    and must be less than 18446744073709551615\n"},
      {"0", false, false, false, "BKMGTP%", 2,
       "Invalid argument '0' for -s. Size must be numeric and non-zero,\n    and must be less than 18446744073709551615\n"},
      {"20000000P", false, false, false, "BKMGTP%", 2,
       "Invalid argument '20000000P' for -s. Size must be less than 16383\n"},
      {"0%", false, true, true, "BKMGTP%", 2,
       "Invalid argument '0%' for -s.  Percentage must be between 1% and 100%.\n"},
      {"101%", false, false, true, "BKMGTP%", 2,
       "Invalid argument '101%' for -s.  Percentage must be between 1% and 100%.\n"},
      {"12", true, false, false, "BKMGTP%", 2, "Invalid parameter '-s 12'.\n  Did you specify units?\n"},
      {"4X", false, false, false, "KM", 2,
       "Argument -s has invalid units 'X'. Must be one of 'K','M'\n    (bytes, kilo)\n"},
      {"4Q", false, false, false, "KQ", 1, "Internal error, unhandled unit type: Q.\n"},
  };
  for (const auto &c : cases) {
    // These cases run with binary units, which is where the 16383 in the message for P comes from.
    auto r = parse(c.arg, true, c.units_required, c.zero_allowed, c.want_percent, c.units);
    EXPECT_EQ(r.rc, c.rc) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
  }
}

// Drops the leading backspaces, whose number depends on what an earlier call printed. Text made of
// backspaces alone gives an empty string.
std::string without_backspaces(const std::string &s) {
  size_t i = s.find_first_not_of('\b');
  return i == std::string::npos ? "" : s.substr(i);
}

// The printers remember the length of their last line between calls and step back over it, so the
// order of the calls in this test matters. The first bar's backspaces are stripped uncounted, as
// an earlier printer call may have left a length behind.
TEST(ToolProgress, BarAndSpinnerLines) {
  CaptureStdout();
  tool_print_progress_bar(nullptr, 0);
  std::string zero = without_backspaces(GetCapturedStdout());
  EXPECT_EQ(zero.substr(0, 29), "[                    ] (  0%)");
  // The bar without a label takes 29 characters: 22 for the brackets and their 20 cells, a blank,
  // and 6 for the percentage. The spinner character sits at index 30, which makes 31.
  ASSERT_EQ(zero.size(), 31u);
  EXPECT_NE(std::string("/-\\|").find(zero[30]), std::string::npos);
  CaptureStdout();
  tool_print_progress_bar("Formatting", 42);
  std::string mid = GetCapturedStdout();
  // The 31 is the length of the zero line above, so this call has to follow that one directly.
  EXPECT_EQ(mid.find_first_not_of('\b'), 31u);  // moved back over the previous line
  // A cell stands for 5 percent and fractions are dropped: 42 * 20 / 100 is 8.4, which gives 8
  // signs and 12 blanks. The label adds 12 characters to the 29 of the bare bar, hence 41.
  EXPECT_EQ(without_backspaces(mid).substr(0, 41), "Formatting: [========            ] ( 42%)");
  CaptureStdout();
  tool_print_progress_bar("Formatting", 100);
  // A full bar ends at the closing parenthesis, with no spinner character after it.
  EXPECT_EQ(without_backspaces(GetCapturedStdout()), "Formatting: [====================] (100%)");

  // The null ends the labels, and pct holds one value per label at the same position, so the two
  // arrays must be changed together.
  const char *labels[] = {"a", "bb", nullptr};
  const uint16_t pct[] = {10, 100};
  CaptureStdout();
  tool_print_progress_spinner("Update", labels, pct);
  std::string first = without_backspaces(GetCapturedStdout());
  // Two characters come before the text, the second being the spinner, and the text is 28 long: 10
  // for the title, 7 for "a:  10%", 3 for the separator and 8 for "bb: 100%".
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.substr(2), " Update - a:  10% | bb: 100%");
  CaptureStdout();
  tool_print_progress_spinner(nullptr, labels, pct);
  std::string second = GetCapturedStdout();
  // As with the bar, the step back equals the length of the previous line, here 30.
  EXPECT_EQ(second.find_first_not_of('\b'), 30u);
  // The spinner moves on by one character each call.
  const std::string seq = "/-\\|";
  size_t a = seq.find(first[1]), b = seq.find(without_backspaces(second)[1]);
  // The modulo covers the wrap: after the last character, at index 3, the next is the one at index
  // 0.
  EXPECT_EQ((a + 1) % 4, b);
}

class ToolConfirm : public ::testing::Test {
 protected:
  // Puts the input in a temporary file and reopens stdin on it, since tool_confirm reads the
  // process's standard input. Stdin stays on that file afterwards, until the next answer() call
  // replaces it.
  int answer(const std::string &input, std::string *out) {
    char path[] = "/tmp/vlxconfirmXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    EXPECT_NE(std::freopen(path, "r", stdin), nullptr);
    CaptureStdout();
    // The null stands in place of a question of the caller's own, and the prompt that then appears
    // is the "Do you wish to continue [y/n]? " text expected below.
    int r = tool_confirm("Erase everything?\n", nullptr);
    *out = GetCapturedStdout();
    // Removing the name is enough here, because an open stream keeps its file until it is closed
    // or reopened.
    unlink(path);
    return r;
  }
};

// The question is asked again for each line that is neither yes nor no, so three lines of input
// give three prompts, while the opening text appears once. Capital letters count as well.
TEST_F(ToolConfirm, AsksUntilYesOrNo) {
  std::string out;
  EXPECT_EQ(answer("maybe\nx\nyes\n", &out), 1);
  EXPECT_EQ(out, "Erase everything?\nDo you wish to continue [y/n]? Do you wish to continue [y/n]? "
                 "Do you wish to continue [y/n]? ");
  EXPECT_EQ(answer("N\n", &out), 0);
  // End of input is taken as no. Without that rule the loop would have nothing left to read and
  // could not end.
  EXPECT_EQ(answer("", &out), 0);
  // A line of 300 characters must not hide the answer behind it. The number of prompts is left
  // open here, so the output is not compared.
  EXPECT_EQ(answer(std::string(300, 'q') + "\nY\n", &out), 1);
}

TEST(ToolTexts, BannerAndMismatch) {
  char tmp[] = "/tmp/vlxbannerXXXXXX";
  int fd = mkstemp(tmp);
  FILE *f = fdopen(fd, "w+");
  tool_print_banner(f, "vlx-status");
  // Rewinding goes back to the start and also allows the switch from writing to reading, which C
  // requires on a stream opened for both.
  std::rewind(f);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  unlink(tmp);
  EXPECT_EQ(std::string(line), std::string("Vortel vlx-status utility (3.2.14.1675 brindleton@") +
                                   VORTEL_BUILD_REVISION + ")\n");
  EXPECT_EQ(std::strlen(VORTEL_BUILD_REVISION), 12u);

  {
    // The block ends this fake's life before the second one is made. The status is 14 while there
    // is no device and 0 below, where one exists.
    vlx::testing::fake_driver fk;  // no control device at all
    char text[64];
    EXPECT_EQ(tool_get_driver_version_text(text, sizeof text), 14);
    CaptureStderr();
    tool_print_driver_mismatch("vlx-format");
    EXPECT_EQ(GetCapturedStderr(),
              "Error: This version of vlx-format is not compatible with the running driver.\n"
              "Please install a vlx-format that matches the driver's version.\n"
              "vlx-format version: 3.2.14\n"
              "MZL driver version: Version is not available\n");
  }
  vlx::testing::fake_driver fk;
  // With index 3 as the sole device, the version is found just when the search goes on past the
  // missing lower numbers.
  fk.add_index(3);
  char text[64];
  ASSERT_EQ(tool_get_driver_version_text(text, sizeof text), 0);
  // Searching backwards from position 0 can match at the start alone, so this is a test for a
  // prefix.
  EXPECT_EQ(std::string(text).rfind("3.2.14.1675 brindleton@", 0), 0u);
  CaptureStderr();
  tool_print_driver_mismatch("vlx-format");
  std::string err = GetCapturedStderr();
  // The mismatch text shortens the version to three parts: 3.2.14.1675 appears as 3.2.14.
  EXPECT_NE(err.find("MZL driver version: 3.2.14\n"), std::string::npos) << err;
}

TEST(ToolTexts, ADriverTooOldOpensWithErrnoZeroAndPrintsTheMismatch) {
  vlx::testing::fake_driver fk;
  fk.add_index(0);
  fk.set_driver_version(3, 1, 9, 1200);
  // Starting at -1 shows that the open writes a 0. A null device together with error 0 is how a
  // caller tells a version mismatch from a system error and knows to print the mismatch text.
  int err = -1;
  EXPECT_EQ(uvxc_open_by_index(0, &err), nullptr);
  EXPECT_EQ(err, 0);
  CaptureStderr();
  tool_print_driver_mismatch("vlx-attach");
  std::string text = GetCapturedStderr();
  EXPECT_EQ(text.rfind("Error: This version of vlx-attach is not compatible with the running driver.\n", 0), 0u);
  EXPECT_NE(text.find("MZL driver version: 3.1.9\n"), std::string::npos) << text;
}

// The mismatch is printed for a driver that fails the handshake, so its
// version is read without one: the first control device that opens and
// answers the version request gives it, and that request is all it is sent.
TEST(ToolTexts, TheMismatchNamesTheVersionOfADriverThatFailsTheHandshake) {
  // One driver setup with the last line it must produce; indexes lists the control devices that
  // exist, and first_open_fails makes the first of them refuse to open.
  struct mismatch_case {
    const char *name;
    int32_t api_major;
    uint32_t minor;
    std::vector<unsigned> indexes;
    bool first_open_fails;
    const char *line;
  };
  // Major 62 fails on the interface version, while 63 with minor 1 passes that and fails on the
  // driver version. In the third case node 1 gives EACCES and node 7 has to answer instead.
  const mismatch_case cases[] = {
      {"other interface", 62, 1, {0}, false, "MZL driver version: 3.1.9\n"},
      {"older driver", 63, 1, {4}, false, "MZL driver version: 3.1.9\n"},
      {"first node refuses", 62, 1, {1, 7}, true, "MZL driver version: 3.1.9\n"},
      {"matching driver", 63, 2, {2}, false, "MZL driver version: 3.2.14\n"},
      {"no control device", 62, 1, {}, false, "MZL driver version: Version is not available\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vlx::testing::fake_driver fk;
    for (unsigned i : c.indexes) fk.add_index(i);
    if (c.first_open_fails) fk.set_open_error(fk.node_path(c.indexes[0]), EACCES);
    fk.set_api_version(c.api_major, 5);
    // Minor 2 goes with micro 14 and any other minor with 9, so the cases yield 3.2.14 or 3.1.9.
    fk.set_driver_version(3, c.minor, c.minor == 2 ? 14 : 9, 1234);
    CaptureStderr();
    tool_print_driver_mismatch("vlx-format");
    const std::string text = GetCapturedStderr();
    EXPECT_NE(text.find("vlx-format version: 3.2.14\n"), std::string::npos) << text;
    // Comparing from the last match to the end of the text also proves that nothing is printed
    // after the version line.
    EXPECT_EQ(text.substr(text.rfind("MZL driver version: ")), c.line);
    const std::vector<uint32_t> sent = fk.numbers();
    if (c.indexes.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      // The log must hold this one request and nothing else; a handshake would add its own
      // numbers, even for the matching driver.
      EXPECT_EQ(sent, std::vector<uint32_t>{VORTEL_IOCTL_GET_DRIVER_VERSION});
    }
    EXPECT_EQ(fk.open_descriptors(), 0u);
  }
}

// The demo lists each info-tree node on its own line; a value of several
// lines continues under its first column so a table keeps its columns.
TEST(DemoListing, FurtherLinesOfAValueStartUnderItsFirstColumn) {
  // A path, the value under it and the exact text expected, including the indent of further lines.
  struct listing_case {
    const char *path;
    const char *value;
    const char *printed;
  };
  // The indent is the width of everything before the value: two blanks, the path and " = ". For
  // vxc0/channel_stats that is 2 + 18 + 3 = 23, for "s" it is 2 + 1 + 3 = 6. An empty value keeps
  // the blank after the equals sign.
  const listing_case cases[] = {
      {"driver/version", "3.2.14", "  driver/version = 3.2.14\n"},
      {"driver/empty", "", "  driver/empty = \n"},
      {"vxc0/channel_stats", "chan reads writes\n0    12    7\n1    3     0",
       "  vxc0/channel_stats = chan reads writes\n"
       "                       0    12    7\n"
       "                       1    3     0\n"},
      {"s", "a\n\nb", "  s = a\n\n      b\n"},  // a blank line gets no trailing blanks
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vlx::demo::info_listing_line(c.path, c.value), c.printed);
  }
}

TEST(ToolConversions, SensorsLifeAndGovernor) {
  // The reading sits in the upper ten bits of the 16-bit word: 0xffff shifted right by 6 is 1023,
  // and 0x003f becomes 0 and so gives the same result as 0.
  EXPECT_DOUBLE_EQ(mzl_fpga_temperature(0), -273.15);
  EXPECT_DOUBLE_EQ(mzl_fpga_temperature(0xffff), 1023 * 503.975 / 1024 - 273.15);
  EXPECT_DOUBLE_EQ(mzl_fpga_temperature(0x003f), -273.15);  // the low six bits are not read
  EXPECT_DOUBLE_EQ(mzl_fpga_voltage(0xffc0), 1023 * 3.0 / 1024);
  EXPECT_DOUBLE_EQ(mzl_minus_five(85.0), 80.0);
  // The 9 is neither answer, so the checks on valid show that the function wrote the flag. It
  // repeats the second argument, and with 0 there the percentage is 0.0 whatever the first
  // argument says.
  uint8_t valid = 9;
  EXPECT_DOUBLE_EQ(mzl_remaining_life_pct(0, 1, &valid), 100.0);
  EXPECT_EQ(valid, 1);
  EXPECT_DOUBLE_EQ(mzl_remaining_life_pct(499999997952, 1, &valid), 50.0);
  EXPECT_DOUBLE_EQ(mzl_remaining_life_pct(5, 0, &valid), 0.0);
  EXPECT_EQ(valid, 0);
  // Both sides of each boundary: 0 stands alone, 1 to 1999 gives 10, 2000 to 9999 gives 20, and
  // 10000 gives 30.
  const uint32_t in[] = {0, 1, 1999, 2000, 9999, 10000};
  const uint32_t want[] = {0, 10, 10, 20, 20, 30};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mzl_governor_level(in[i]), want[i]) << in[i];
}

}  // namespace
