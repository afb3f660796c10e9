// The format tool's pieces in the test process: option reading, the
// creation summary, the last questions and the results of a device table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "format_run.h"
#include "mzl/handles/testing/fake_handles.h"
#include "testing/stdio_capture.h"

namespace {

using vlx_format::format_settings;
using vlx_util_test::stdio_capture;

// Parses `args` (after the program name); the capture swallows the texts.
int parse(std::vector<std::string> args, format_settings &s, std::string *out = nullptr) {
  // The program name goes in before any pointer is taken, because the insert moves the strings and
  // would leave earlier pointers dangling. With three arguments the count passed on is 4.
  args.insert(args.begin(), "vlx-format");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // The array ends with a null pointer, as main() receives it. The count leaves this entry out,
  // since it comes from args rather than argv.
  argv.push_back(nullptr);
  stdio_capture cap;
  const int r = vlx_format::parse_format_options(int(args.size()), argv.data(), s);
  if (out) *out = cap.out();
  return r;
}

// Each row gives one size option, and the tests take -1 as the answer for an accepted command
// line. The units differ by option: 2G for -o is 2000000000, while 4K for -b is 4096 in either
// letter case.
TEST(format_options, sizes_reach_the_settings) {
  struct s_case {
    std::vector<std::string> args;
    bool is_pct;
    unsigned pct;
    uint64_t bytes, sector;
  };
  // A percentage leaves size_bytes at 0, and a byte size leaves size_pct at 100, so
  // size_is_percent tells which of the two counts. The rows for -s and -o both land in size_bytes.
  const std::vector<s_case> cases = {
      {{"-s", "50%", "/dev/vxc0"}, true, 50, 0, 0},
      {{"-s", "1T", "/dev/vxc0"}, false, 100, 1000000000000ull, 0},
      {{"-o", "2G", "/dev/vxc0"}, false, 100, 2000000000ull, 0},
      {{"-b", "4K", "/dev/vxc0"}, false, 100, 0, 4096},
      {{"-b", "4k", "/dev/vxc0"}, false, 100, 0, 4096},
      {{"-b", "512", "/dev/vxc0"}, false, 100, 0, 512},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    format_settings s;
    ASSERT_EQ(parse(c.args, s), -1);
    EXPECT_EQ(s.size_is_percent, c.is_pct);
    EXPECT_EQ(s.size_pct, c.pct);
    EXPECT_EQ(s.size_bytes, c.bytes);
    EXPECT_EQ(s.sector_size, c.sector);
    // The device sits at index 3 of argv, after the program name, the option and its value.
    EXPECT_EQ(s.first_device, 3);
    EXPECT_EQ(s.device_count, 1);
  }
}

TEST(format_options, flags_and_modes) {
  format_settings s;
  // The short flags take no value here, so the two plain words at the end are what device_count
  // must find.
  ASSERT_EQ(parse({"-e", "-R", "-P", "-A", "-c", "-f", "--paramstore=4K", "-q", "-y", "a", "b"}, s), -1);
  EXPECT_TRUE(s.sparse);
  EXPECT_EQ(s.eb_index_type, 2);
  EXPECT_TRUE(s.ptrim && s.atomic_writes && s.cache_target && s.force && s.quiet && s.yes);
  EXPECT_TRUE(s.pstore);
  EXPECT_EQ(s.pstore_bytes, 4000u) << "the parameter store's units are decimal";
  EXPECT_EQ(s.device_count, 2);
  // A fresh settings object keeps the first command line from leaking into this one.
  format_settings bare;
  // The size of --paramstore has to be joined with an equals sign. Here the next word stays a
  // device, so the store is requested with a byte count of 0.
  ASSERT_EQ(parse({"--paramstore", "/dev/vxc0"}, bare), -1);
  EXPECT_TRUE(bare.pstore);
  EXPECT_EQ(bare.pstore_bytes, 0u);
  EXPECT_EQ(bare.eb_index_type, 1);
}

// Both figures come from the same byte count: 1000000000000 / 10^9 gives 1000.00 and 1000000000000
// / 2^30 gives 931.32.
TEST(format_summary, shows_decimal_and_binary_gigabytes) {
  struct s_case {
    uint64_t size;
    uint32_t given, dflt;
    bool pstore;
    uint64_t pstore_bytes;
    std::string want;
  };
  // A given sector size of 0 selects the "default" wording with dflt; otherwise the given size is
  // printed and dflt is not shown. The second row's store size of 2^32 + 4000 is expected to print
  // as 4000, its low 32 bits.
  const std::vector<s_case> cases = {
      {1000000000000ull, 0, 512, false, 0,
       "\n/dev/vxc0: Creating block device.\n  Block device of size 1000.00GBytes (931.32GiBytes).\n"
       "  Using default block (sector) size of 512 bytes.\n"},
      {2000000000ull, 4096, 512, true, (1ull << 32) + 4000,
       "\n/dev/vxc0: Creating block device.\n  Block device of size 2.00GBytes (1.86GiBytes).\n"
       "  Using block (sector) size of 4096 bytes.\n  Reserving 4000 bytes for persistent parameter store.\n"},
  };
  for (const auto &c : cases) {
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    vlx_format::print_format_summary(f, "/dev/vxc0", c.size, c.given, c.dflt, c.pstore, c.pstore_bytes);
    // The stream sets text and size when it is flushed or closed, so the close must come before
    // the comparison. The buffer then belongs to the test, which frees it.
    std::fclose(f);
    EXPECT_EQ(std::string(text, size), c.want);
    std::free(text);
  }
}

// Counts how often the question was put, which shows whether an unclear answer led to another
// round. The search resumes one character after each hit.
size_t prompts(const std::string &out) {
  size_t n = 0;
  const std::string p = "Do you wish to continue [y/n]? ";
  for (size_t at = out.find(p); at != std::string::npos; at = out.find(p, at + 1)) ++n;
  return n;
}

// Anything that is neither yes nor no is asked again: "x\ny\n" takes two prompts, and so does an
// empty line followed by "yes". End of input counts as a refusal.
TEST(format_questions, answers_through_standard_input) {
  struct q_case {
    const char *input;
    bool nv_skipped;
    bool want;
    size_t asked;
  };
  // With the NV scan skipped there are two separate questions, and both need a yes. "y\nn\n" is
  // refused after two prompts, and "n\n" is refused after one without reaching the second.
  const std::vector<q_case> cases = {
      {"y\n", false, true, 1},      {"Y\n", false, true, 1},  {"n\n", false, false, 1},
      {"N\n", false, false, 1},     {"", false, false, 1},    {"x\ny\n", false, true, 2},
      {"\nyes\n", false, true, 2},  {"y\ny\n", true, true, 2}, {"y\nn\n", true, false, 2},
      {"n\n", true, false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("input '") + c.input + "'" + (c.nv_skipped ? " with the NV scan skipped" : ""));
    stdio_capture cap(c.input);
    const bool yes = vlx_format::confirm_format(c.nv_skipped);
    // The capture is finished before its text is read, so the comparison sees the whole output.
    cap.finish();
    const std::string out = cap.out();
    EXPECT_EQ(yes, c.want);
    EXPECT_EQ(prompts(out), c.asked);
    // Searching backwards from position 0 can match at the very start only, so this is a "begins
    // with" test.
    EXPECT_EQ(out.rfind("\nWARNING: Formatting will destroy any existing data on the device!\n", 0), 0u);
    const bool nv_shown = out.find("\nWARNING: NV data scan was skipped during driver load.\n"
                                   "         Formatting now will erase NV data and void the warranty!\n") !=
                          std::string::npos;
    // The NV warning belongs to the second question. A refusal at the first one must end the
    // dialogue before it appears.
    EXPECT_EQ(nv_shown, c.nv_skipped && c.asked == 2);
    // "Aborted.\n" is nine characters long and must close the output exactly when the answer was
    // no. The length test comes first so that the subtraction cannot wrap on a short text.
    EXPECT_EQ(out.size() >= 9 && out.compare(out.size() - 9, 9, "Aborted.\n") == 0, !c.want);
  }
}

// The per-device questions over a scripted module and format: the reserve
// the format would leave against the module's warning threshold, and the
// notes of a sparse and an overformat. A served card always leaves its
// whole reserve, so a low one is scripted here.
class format_device_questions : public mzl_test::library_fixture {};

TEST_F(format_device_questions, low_reserve_sparse_and_overformat) {
  // These texts are compared in full, so spacing and rounding count: a reserve of 4.5 must appear
  // as 4.50%.
  const std::string low =
      "\nWARNING /dev/vxc0: Formatting with these settings will result in a low reserve\n"
      "   space of 4.50% and produce warnings during drive operation.  A smaller\n"
      "   format size or larger sector size is recommended to correct this issue.\n";
  // The sizes are decimal gigabytes with three places. 1500000000 bytes give 1.500 and 1200000000
  // give 1.200, in this note and in the overformat one.
  const std::string sparse =
      "\nNote /dev/vxc0: Format size specified is greater than the physical device capacity.\n"
      "  This option provides a large sector address range for special file systems.\n"
      "  Formatting to 1.500 GBytes. Maximum formattable size is 1.200 GBytes.\n";
  const std::string over =
      "\nNote /dev/vxc0: Formatting to greater than default capacity.\n"
      "  This option provides increased capacity but can lead to lower write speeds and\n"
      "    reduced wearout resistance. Recommended only when reads are the main operation.\n"
      "  Formatting to 1.500 GBytes. Maximum device capacity is 1.200 GBytes.\n";
  const std::string ask = "Do you wish to continue [y/n]? ";
  struct q_case {
    const char *what;
    double reserve;     // < 0: the format has none
    double threshold;   // < 0: the module has none
    bool sparse, overformat, yes;
    const char *input;
    bool want;
    std::string out;
  };
  // The reserve question needs a figure above 0 and below the threshold: 4.5 against 10 asks,
  // while 10 against 10 and 0 against 10 do not. With -y neither text nor question appears. A
  // refusal ends the dialogue, so the sparse note is missing when the first answer is no.
  const std::vector<q_case> cases = {
      {"low reserve declined", 4.5, 10, false, false, false, "n\n", false, low + ask},
      {"low reserve accepted", 4.5, 10, false, false, false, "y\n", true, low + ask},
      {"low reserve with -y", 4.5, 10, false, false, true, "", true, ""},
      {"reserve at the threshold", 10, 10, false, false, false, "", true, ""},
      {"no reserve left", 0, 10, false, false, false, "", true, ""},
      {"no threshold", 4.5, -1, false, false, false, "", true, ""},
      {"no reserve figure", -1, 10, false, false, false, "", true, ""},
      {"low reserve then sparse", 4.5, 10, true, false, false, "y\nn\n", false, low + ask + sparse + ask},
      {"declined low reserve asks no more", 4.5, 10, true, false, false, "n\ny\n", false, low + ask},
      {"overformat accepted", 50, 10, false, true, false, "y\n", true, over + ask},
      {"overformat declined at end of input", 50, 10, false, true, false, "", false, over + ask},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mzl_test::fake_handle *nbm = make(MZL_HANDLE_NBM);
    mzl_test::fake_handle *f = make(MZL_HANDLE_NBM_FORMAT);
    using mzl_test::field_id;
    // A negative number leaves the field out of the script, which is how a row describes a module
    // or format without that figure. Zero is a real value and is scripted.
    if (c.threshold >= 0) nbm->script[field_id("reserve_warning_threshold_percent", MZL_HANDLE_NBM)] = c.threshold;
    if (c.reserve >= 0) f->script[field_id("resulting_reserve_space", MZL_HANDLE_NBM_FORMAT)] = c.reserve;
    // Both sizes are scripted for every row, though the rows without a sparse or overformat note
    // must not print them.
    f->script[field_id("size_bytes", MZL_HANDLE_NBM_FORMAT)] = uint64_t(1500000000);
    f->script[field_id("max_size_bytes", MZL_HANDLE_NBM_FORMAT)] = uint64_t(1200000000);
    auto t = std::make_unique<vlx_util::tool_device_table>();
    t->path[0] = "/dev/vxc0";
    t->nbm[0] = nbm;
    t->op[0] = f;
    vlx_format::format_settings s;
    s.sparse = c.sparse;
    s.overformat = c.overformat;
    s.yes = c.yes;
    stdio_capture cap(c.input);
    const bool went_on = vlx_format::ask_device(*t, 0, s);
    cap.finish();
    EXPECT_EQ(went_on, c.want);
    EXPECT_EQ(cap.out(), c.out);
  }
}

// Records as a run leaves them (operations ended with these, or failures
// before the start).
TEST(format_results, messages_and_exit_codes) {
  // This closing text follows each failed device, so a run with two failures is expected to print
  // it twice.
  const std::string details =
      "\nAdditional details about the error may be found in system logs. Please see documentation or contact "
      "support for further assistance.\n";
  struct r_case {
    std::vector<std::pair<int32_t, int32_t>> records;  // code, domain
    int code;
    std::string out, err;
  };
  // Code and domain decide together: code 26 in domain 0 counts as success, while 26 in domain 8
  // is a failure with exit code 1. Codes 1 and 2 share one message but exit with 1 and 3. A
  // success after a failure does not reset the exit code, as the row with 2 and then 0 shows.
  const std::vector<r_case> cases = {
      {{{0, 0}, {26, 0}}, 0, " /dev/vxc0 - format successful.\n /dev/vxc1 - format successful.\n", ""},
      {{{24, 0}}, 7, "", "\nError: Format on '/dev/vxc0' requires the device to be detached.\n" + details},
      {{{3, 0}}, 4, "", "\nError: Unable to open '/dev/vxc0'. Permission denied.\n" + details},
      {{{2, 0}, {0, 0}}, 3, " /dev/vxc1 - format successful.\n",
       "\nError: Could not find device '/dev/vxc0'.\n" + details},
      {{{1, 0}}, 1, "", "\nError: Could not find device '/dev/vxc0'.\n" + details},
      {{{45, 0}, {32, 0}}, 7, "",
       "\nError: Device '/dev/vxc0' had an error while formatting: m45\n"
       "The vlx-sure-erase utility may help recover from some format errors.\n" +
           details +
           "\nError: Device '/dev/vxc1' had an error while formatting: m32\n"
           "The vlx-sure-erase utility may help recover from some format errors.\n" +
           details},
      {{{26, 8}}, 1, "",
       "\nError: Device '/dev/vxc0' had an error while formatting: m26\n"
       "The vlx-sure-erase utility may help recover from some format errors.\n" +
           details},
  };
  for (const auto &c : cases) {
    auto t = std::make_unique<vlx_util::tool_device_table>();
    std::vector<std::string> paths;
    // All paths are stored before the table takes pointers to them. A growing vector would move
    // its strings and leave those pointers dangling.
    for (size_t i = 0; i < c.records.size(); ++i) paths.push_back("/dev/vxc" + std::to_string(i));
    for (size_t i = 0; i < c.records.size(); ++i) {
      t->path[i] = paths[i].c_str();
      t->err[i].code = c.records[i].first;
      t->err[i].domain = c.records[i].second;
      // The text carries the code, so m45 in the output proves that the record's own message was
      // used.
      std::snprintf(t->err[i].message, sizeof t->err[i].message, "m%d", c.records[i].first);
    }
    SCOPED_TRACE(c.err);
    stdio_capture cap;
    const int code = vlx_format::report_format_results(*t, false);
    cap.finish();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
  }
  // Quiet drops the success lines only.
  auto t = std::make_unique<vlx_util::tool_device_table>();
  // Slot 0 gets a path but no error, so it stands for a success whose line must vanish. Slot 1
  // still has to report its error and set the exit code.
  t->path[0] = "/dev/vxc0";
  t->path[1] = "/dev/vxc1";
  t->err[1].code = 24;
  stdio_capture cap;
  EXPECT_EQ(vlx_format::report_format_results(*t, true), 7);
  cap.finish();
  EXPECT_EQ(cap.out(), "");
  EXPECT_NE(cap.err().find("requires the device to be detached"), std::string::npos);
}

}  // namespace
