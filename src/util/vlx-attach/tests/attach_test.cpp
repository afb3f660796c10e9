// The attach tool's pieces in the test process: the scan mode the options
// give, and the results of operations that ended with the records the
// served card cannot produce.
#include <memory>
#include <string>
#include <vector>

#include "attach_run.h"
#include "mzl/handles/testing/fake_handles.h"
#include "testing/finished_table.h"
#include "testing/stdio_capture.h"

namespace {

using vlx_util_test::stdio_capture;

// Takes the words by value because getopt needs writable, null-terminated argv entries, and these
// point into the strings of this copy.
int parse(std::vector<std::string> args, vlx_attach::attach_settings &s) {
  // The program name goes in before any pointer is taken, as an insertion moves the strings and
  // would leave earlier pointers dangling.
  args.insert(args.begin(), "vlx-attach");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Keeps the usage text of refused command lines out of the test's own output.
  stdio_capture cap;
  return vlx_attach::parse_attach_options(int(args.size()), argv.data(), s);
}

TEST(attach_options, the_later_of_clean_and_rescan_wins) {
  struct m_case {
    std::vector<std::string> args;
    uint64_t mode;
  };
  // The last case bundles both letters: "-rc" sets 2 for r, then 1 for c, just as the separate
  // words do.
  const std::vector<m_case> cases = {
      {{"/dev/vxc0"}, 0},           {{"-c", "/dev/vxc0"}, 1},       {{"--clean", "/dev/vxc0"}, 1},
      {{"-r", "/dev/vxc0"}, 2},     {{"--rescan", "/dev/vxc0"}, 2}, {{"-c", "-r", "/dev/vxc0"}, 2},
      {{"-r", "-c", "/dev/vxc0"}, 1}, {{"-rc", "/dev/vxc0"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.size());
    // Fresh settings for each case, since the parser writes scan_mode only when it meets an option
    // and an earlier mode would otherwise remain.
    vlx_attach::attach_settings s;
    ASSERT_EQ(parse(c.args, s), -1);
    EXPECT_EQ(s.scan_mode, c.mode);
    EXPECT_EQ(s.device_count, 1);
  }
  vlx_attach::attach_settings s;
  EXPECT_EQ(parse({"-i", "/dev/vxc0"}, s), 2) << "the parser knows -i, the tool does not";
  EXPECT_EQ(parse({"--csi", "/dev/vxc0"}, s), 2);
  // The option itself is accepted; the 2 comes from tool_take_devices, which finds a device count
  // of 0.
  EXPECT_EQ(parse({"-q"}, s), 2) << "no device";
}

// Calls report_attach_results directly on a prepared table, so the wording and exit codes are
// tested apart from attach_run.
class attach_results : public mzl_test::library_fixture {
 protected:
  // Runs one operation per record (quiet) and reports them.
  int report(const std::vector<std::pair<uint32_t, int32_t>> &records, bool quiet, std::string &out,
             std::string &err) {
    vlx_util_test::finished_table f(records);
    stdio_capture cap;
    const int code = vlx_attach::report_attach_results(f.table(), quiet);
    // The capture is finished before its texts are read, and the report has already returned by
    // then.
    cap.finish();
    out = cap.out();
    err = cap.err();
    return code;
  }
};

TEST_F(attach_results, messages_and_exit_codes) {
  const std::string logs = "Additional details about the error may be found in system logs.\n";
  // Each record is a code and its domain, followed by the expected exit code, standard output and
  // standard error. {31, 0} gives 6 with its own text, but {31, 8} gives 1 and the general text,
  // because the domain is not 0. In the last case the middle device's busy code decides: the 7
  // replaces the first device's code, and the success after it changes nothing.
  const std::vector<vlx_util_test::report_case> cases = {
      {{{31, 0}}, 6, "",
       "Error: Device '/dev/vxc0' does not contain persistent LEB map.\n   Please contact the device vendor.\n" + logs},
      {{{47, 0}}, 5, "",
       "Error: Unsupported data format version on '/dev/vxc0'.\n"
       "   Please extract old data using your previous driver,\n"
       "     re-format using vlx-format, then attach and restore your data.\n" +
           logs},
      {{{32, 0}}, 7, "",
       "Error: Device '/dev/vxc0' had an error while attaching. The device is busy.\n" + logs},
      {{{9, 0}}, 1, "",
       "Error: Device '/dev/vxc0' had an error while attaching. Failed to communicate with device.\n" + logs},
      {{{31, 8}}, 1, "",
       "Error: Device '/dev/vxc0' had an error while attaching. Device does not have a persistent LEB map.\n" +
           logs},
      {{{2, 0}, {0, 0}}, 3, " /dev/vxc1 - attached. (Warning: device name not available)\n",
       "Error: Could not find device '/dev/vxc0'.\n" + logs},
      {{{3, 0}}, 4, "", "Error: Unable to open '/dev/vxc0'. Permission denied.\n" + logs},
      {{{0, 0}, {26, 0}}, 0,
       " /dev/vxc0 - attached. (Warning: device name not available)\n"
       " /dev/vxc1 - already attached. (Warning: device name not available)\n",
       ""},
      {{{45, 0}, {32, 0}, {0, 0}}, 7, " /dev/vxc2 - attached. (Warning: device name not available)\n",
       "Error: Device '/dev/vxc0' had an error while attaching. Sector size %u bytes is out of range.  Sector "
       "size must be between %u and %u bytes.\n" +
           logs + "Error: Device '/dev/vxc1' had an error while attaching. The device is busy.\n" + logs},
  };
  vlx_util_test::expect_reports(
      cases, [this](const std::vector<std::pair<uint32_t, int32_t>> &records, bool quiet, std::string &out,
                    std::string &err) { return report(records, quiet, out, err); });
  // Quiet names only the disks it can name.
  std::string out, err;
  // Both records count as success, 26 being the already-attached one, so the code is 0. Neither
  // device has a disk name, and quiet mode leaves out the line that would show the path instead.
  EXPECT_EQ(report({{0, 0}, {26, 0}}, true, out, err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
