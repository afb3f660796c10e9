// vlx-attach and vlx-detach as processes: their command lines without a
// driver, and detach runs over a served card whose module is detached.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vlx/tool.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

namespace {

struct run_result {
  int code = -1;
  std::string out, err;
};

std::string make_dir() {
  std::string dir = "/tmp/attach-cli-XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

void remove_dir(const std::string &dir) { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

run_result run(const char *program, const std::string &dev_dir, const std::string &args) {
  const std::string out = dev_dir + "/.out", err = dev_dir + "/.err";
  const std::string cmd = "VLX_DEV_DIR='" + dev_dir + "' '" + program + "' " + args + " </dev/null >'" + out +
                          "' 2>'" + err + "'";
  run_result r;
  const int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = vlx_testing::read_file(out);
  r.err = vlx_testing::read_file(err);
  return r;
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

class served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_dir());
    host_ = new vlx_testing::served_host;
    if (!host_->start(VLX_HOST_PATH, *dir_, *dir_ + "/host.log")) ADD_FAILURE() << host_->log_text();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    remove_dir(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(host_ && host_->running()) << "the host did not start"; }

  static std::string *dir_;
  static vlx_testing::served_host *host_;
};
std::string *served::dir_ = nullptr;
vlx_testing::served_host *served::host_ = nullptr;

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
