// The detach tool's pieces in the test process: the immediate option's
// warning, and the results of operations that ended with the records the
// served card cannot produce.
#include <memory>
#include <string>
#include <vector>

#include "detach_run.h"
#include "mzl/handles/testing/fake_handles.h"
#include "testing/finished_table.h"
#include "testing/stdio_capture.h"

namespace {

using vlx_util_test::stdio_capture;

TEST(detach_options, the_immediate_warning_unless_quiet_came_first) {
  const std::string warning = "Warning: immediate option not supported, ignoring.\n";
  struct o_case {
    std::vector<std::string> args;
    int code;
    std::string out, err_begin;
  };
  const std::vector<o_case> cases = {
      {{"-q", "-i", "/dev/vxc0"}, -1, "", ""},
      {{"-i", "-q", "/dev/vxc0"}, -1, "", warning},
      {{"--immediate", "/dev/vxc0"}, -1, "", warning},
      {{"-z", "/dev/vxc0"}, 2, "Error: Invalid option ?\n", "Vortel vlx-detach utility ("},
      {{"-i"}, 2, "", warning + "Vortel vlx-detach utility ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "vlx-detach");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    vlx_detach::detach_settings s;
    stdio_capture cap;
    EXPECT_EQ(vlx_detach::parse_detach_options(int(args.size()), argv.data(), s), c.code);
    cap.finish();
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err().substr(0, c.err_begin.size()), c.err_begin);
    if (c.err_begin.empty()) {
      EXPECT_EQ(cap.err(), "");
    }
  }
}

class detach_results : public mzl_test::library_fixture {
 protected:
  int report(const std::vector<std::pair<uint32_t, int32_t>> &records, bool quiet, std::string &out,
             std::string &err) {
    vlx_util_test::finished_table f(records);
    mzl_handle_t units[vlx_util::kDeviceSlots] = {};
    stdio_capture cap;
    const int code = vlx_detach::report_detach_results(f.table(), units, quiet);
    cap.finish();
    out = cap.out();
    err = cap.err();
    return code;
  }
};

TEST_F(detach_results, messages_and_exit_codes) {
  const std::vector<vlx_util_test::report_case> cases = {
      {{{32, 0}}, 7, "", "Error: failed to detach /dev/vxc0: device busy.\n"},
      {{{31, 0}}, 6, "",
       "Error: Device '/dev/vxc0' had an error while detaching. Device does not have a persistent LEB map.\n"},
      {{{47, 0}}, 5, "",
       "Error: Device '/dev/vxc0' had an error while detaching. Unsupported data format version.  Please extract "
       "old data using your previous driver, re-format and then attach and restore your data.\n"},
      {{{32, 8}}, 1, "", "Error: Device '/dev/vxc0' had an error while detaching. The device is busy.\n"},
      {{{2, 0}, {0, 0}}, 3, " /dev/vxc1 - detached. (Warning: device name not available)\n",
       "Error: Could not find device '/dev/vxc0'.\n"},
      {{{3, 0}}, 4, "", "Error: Unable to open '/dev/vxc0'. Permission denied.\n"},
      {{{26, 0}}, 0, " /dev/vxc0 - already detached.\n", ""},
  };
  vlx_util_test::expect_reports(
      cases, [this](const std::vector<std::pair<uint32_t, int32_t>> &records, bool quiet, std::string &out,
                    std::string &err) { return report(records, quiet, out, err); });
  std::string out, err;
  EXPECT_EQ(report({{0, 0}, {32, 0}}, true, out, err), 7);
  EXPECT_EQ(out, "") << "quiet prints no success lines";
  EXPECT_EQ(err, "Error: failed to detach /dev/vxc1: device busy.\n");
}

}  // namespace
