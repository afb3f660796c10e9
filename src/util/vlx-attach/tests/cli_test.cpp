// vlx-attach and vlx-detach as processes: their command lines without a
// driver, and detach runs over a served card whose module is detached.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vlx/tool.h"
#include "testing/tool_process.h"

namespace {

using vlx_util_test::remove_dir;
using vlx_util_test::run_result;

constexpr char kDirTemplate[] = "/tmp/attach-cli-XXXXXX";

std::string make_dir() { return vlx_util_test::make_dir(kDirTemplate); }

run_result run(const char *program, const std::string &dev_dir, const std::string &args) {
  return vlx_util_test::run_tool(program, dev_dir, args);
}

std::string banner(const char *program) {
  return std::string("Vortel ") + program + " utility (" + tool_build_text() + ")\n";
}

const char kNoDriver[] = "Error: Vortel driver not loaded.  Exiting.\n";
const char kImmediate[] = "Warning: immediate option not supported, ignoring.\n";

struct c_case {
  const char *program;
  std::string args;
  int code;
  std::string out;        // exact, or the beginning when it is a usage text
  std::string err;        // the same
  bool out_usage = false;
  bool err_usage = false;
};

void check(const std::string &dir, const std::vector<c_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args);
    const run_result r = run(c.program, dir, c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.out_usage) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err_usage) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(attach_detach_command_line, without_a_driver) {
  const std::string dir = make_dir();
  const char *a = VLX_ATTACH_PATH, *d = VLX_DETACH_PATH;
  const std::string a_usage = banner("vlx-attach"), d_usage = banner("vlx-detach");
  check(dir, {
                 {a, "", 2, "", a_usage, false, true},
                 {a, "-i /dev/vxc0", 2, "", a_usage, false, true},
                 {a, "--csi /dev/vxc0", 2, "", a_usage, false, true},
                 {a, "-c -q", 2, "", a_usage, false, true},
                 {a, "-h", 0, a_usage + "", "", true, false},
                 {a, "-v", 0, "", std::string(tool_build_text()) + "\n"},
                 {a, "-r /dev/vxc0", 3, "", kNoDriver},
                 {d, "", 2, "", d_usage, false, true},
                 {d, "-z /dev/vxc0", 2, "Error: Invalid option ?\n", d_usage, false, true},
                 {d, "-h", 0, d_usage, "", true, false},
                 {d, "-v", 0, "", std::string(tool_build_text()) + "\n"},
                 {d, "-q -i /dev/vxc0", 3, "", kNoDriver},
                 {d, "-i -q /dev/vxc0", 3, "", std::string(kImmediate) + kNoDriver},
             });
  const run_result help = run(a, dir, "--help");
  EXPECT_NE(help.out.find("usage: vlx-attach <device-node> ...\n  Options:\n"
                          "   -c, --clean             Attach only if clean.\n"),
            std::string::npos);
  remove_dir(dir);
}

class served : public vlx_util_test::served_suite<kDirTemplate> {};

// The card comes up detached: a detach finds it so, and no disk name is
// known.
TEST_F(served, detaching_a_detached_module) {
  const std::string vxc0 = *dir_ + "/vxc0", vxc9 = *dir_ + "/vxc9";
  const char *d = VLX_DETACH_PATH, *a = VLX_ATTACH_PATH;
  const std::string done = " " + vxc0 + " - already detached.\n";
  const run_result one = run(d, *dir_, vxc0);
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_NE(one.out.find("Detaching: [====================] (100%)\n" + done), std::string::npos) << one.out;
  check(*dir_, {
                   {d, "-q " + vxc0, 0, "\n", ""},
                   {d, "-q " + vxc9 + " " + vxc0, 3, "\n", "Error: Could not find device '" + vxc9 + "'.\n"},
                   {a, "-q " + vxc9, 3, "",
                    "Error: Could not find device '" + vxc9 +
                        "'.\nAdditional details about the error may be found in system logs.\n"},
               });
  const run_result two = run(d, *dir_, vxc9 + " " + vxc0);
  EXPECT_EQ(two.code, 3);
  EXPECT_EQ(two.err, "Error: Could not find device '" + vxc9 + "'.\n");
  EXPECT_NE(two.out.find(vxc0 + ": 100%"), std::string::npos) << "one spinner for both: " << two.out;
  EXPECT_EQ(two.out.substr(two.out.size() - done.size()), done);
}

}  // namespace
