// vlx-beacon: as a process over a served card (switching, reading back, the
// PCI address, a path naming no module, the command line), and in the test
// process over the fake driver for a beacon read the driver refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "beacon_run.h"
#include "testing/stdio_capture.h"
#include "testing/tool_process.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace {

using vlx_util_test::run_result;

constexpr char kDirTemplate[] = "/tmp/beacon-cli-XXXXXX";

class served : public vlx_util_test::served_suite<kDirTemplate> {
 protected:
  run_result beacon(const std::string &args) { return vlx_util_test::run_tool(VLX_BEACON_PATH, *dir_, args); }
};

TEST_F(served, switching_and_reading_the_beacon) {
  const std::string vxc0 = *dir_ + "/vxc0";
  struct b_case {
    std::string args;
    std::string out;
  };
  // In order: each case starts from the state the one before left.
  const std::vector<b_case> cases = {
      {vxc0, vxc0 + " beacon OFF\n"},
      {"-1 " + vxc0, vxc0 + " beacon ON\n"},
      {vxc0, vxc0 + " beacon ON\n"},
      {"-1 -0 " + vxc0, vxc0 + " beacon OFF\n"},
      {vxc0, vxc0 + " beacon OFF\n"},
      {"--on " + vxc0, vxc0 + " beacon ON\n"},
      {"-0 -1 " + vxc0, vxc0 + " beacon ON\n"},
      {"-p " + vxc0, "PCI address: 5:0.0\n" + vxc0 + " beacon ON\n"},
      {"--off " + vxc0, vxc0 + " beacon OFF\n"},
      {"-p -1 " + vxc0, "PCI address: 5:0.0\n" + vxc0 + " beacon ON\n"},
      {"--ppci --off " + vxc0, "PCI address: 5:0.0\n" + vxc0 + " beacon OFF\n"},
      {vxc0, vxc0 + " beacon OFF\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = beacon(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(served, refusals_and_the_command_line) {
  const std::string vxc9 = *dir_ + "/vxc9";
  const std::string banner = std::string("Vortel vlx-beacon utility (") + tool_build_text() + ")\n";
  const std::string rights = "  Copyright (c) Vortel. All rights reserved.\n";
  const std::string usage_tail =
      "\nEnable or disable the beacon for the card attached to <device-node>\n"
      "   <device-node> must be a control device (e.g. /dev/vxc0)\n\n"
      "usage: vlx-beacon <device-node>\n  Options:\n"
      "   -1, --on                Enable beacon of device <device-node>\n";
  struct r_case {
    std::string args;
    int code;
    std::string out, err;  // exact, or the start of a usage text when `usage` is set
    bool usage = false;
  };
  const std::vector<r_case> cases = {
      {vxc9, 3, "", "Unable to open " + vxc9 + ": Device not found.\n"},
      {"-1 " + vxc9, 3, "", "Unable to open " + vxc9 + ": Device not found.\n"},
      {"-Z " + *dir_ + "/vxc0", 2, "Invalid option Z\n" + rights, banner + usage_tail, true},
      {"", 2, rights, banner + usage_tail, true},
      {*dir_ + "/vxc0 " + vxc9, 2, rights, banner + usage_tail, true},
      {"-h", 0, banner + rights + usage_tail, "", true},
      {"-v", 0, std::string(tool_build_text()) + "\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = beacon(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.usage && c.code == 0) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
      EXPECT_EQ(r.err, c.err);
    } else if (c.usage) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

using result = vlx_util_test::captured_run;

result run_in_process(std::vector<std::string> args) {
  return vlx_util_test::run_captured("vlx-beacon", std::move(args), vlx_beacon::beacon_run);
}

// A state the driver would not report is a failed call, not a beacon that
// is off; a refused switch the same, and the later failure's code stands.
TEST(beacon_refused, a_failed_read_or_switch_is_reported) {
  vlx::testing::fake_driver fk;
  fk.add_index(0);
  const std::string path = fk.node_path(0);
  // The query is refused; a switch is refused with EIO.
  int query_error = EACCES;
  fk.on(VORTEL_IOCTL_GET_PORT_STATUS, [&](vlx::testing::fake_call &call) -> long {
    auto *rec = static_cast<vortel_port_status_arg *>(call.arg);
    if (rec->value == VORTEL_PORT_QUERY) return query_error ? -query_error : 0;
    return -EIO;
  });
  result r = run_in_process({path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed beacon call for " + path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.code, 4) << "permission denied";

  query_error = 0;
  r = run_in_process({"-1", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed beacon call for " + path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

}  // namespace
