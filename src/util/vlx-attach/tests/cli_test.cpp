// vlx-attach and vlx-detach as processes: their command lines without a
// driver, and detach runs over a served card whose module is detached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vlx/tool.h"
#include "testing/tool_process.h"
#include "vlx_testing/served_host.h"

namespace {

using vlx_util_test::ends_with;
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

// On the simulated transport the hint of where the devices are follows.
const std::string kNoDriver = std::string("Error: Vortel driver not loaded.  Exiting.\n") + vlx_util_test::kNodeDirHint;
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

constexpr char kFormattedDirTemplate[] = "/tmp/attach-formatted-XXXXXX";

// A card whose module is formatted once for the suite; each case begins
// from the module detached, whatever the last one left.
class formatted : public vlx_util_test::served_suite<kFormattedDirTemplate> {
 protected:
  static void SetUpTestSuite() {
    served_suite::SetUpTestSuite();
    if (host_ && host_->running()) {
      const run_result f = run(VLX_FORMAT_PATH, *dir_, "-q -y " + *dir_ + "/vxc0");
      if (f.code != 0) ADD_FAILURE() << "the format failed: " << f.err;
    }
  }
  void SetUp() override {
    served_suite::SetUp();
    vxc0_ = *dir_ + "/vxc0";
    vxc9_ = *dir_ + "/vxc9";
    const run_result d = run(VLX_DETACH_PATH, *dir_, "-q " + vxc0_);
    ASSERT_EQ(d.code, 0) << d.err;
  }
  std::string state() { return run(VLX_STATUS_PATH, *dir_, "-F nbm.nbm_state " + vxc0_).out; }
  std::string vxc0_, vxc9_;
};

// The disk's name in every line the two tools print of it, quiet or not;
// the second of each is the already-in-that-state line, and once detached
// no unit is left to name, so the path stands instead.
TEST_F(formatted, attach_and_detach_name_the_disk) {
  const char *a = VLX_ATTACH_PATH, *d = VLX_DETACH_PATH;
  const run_result quiet = run(a, *dir_, "-q " + vxc0_);
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  ASSERT_GT(quiet.out.size(), 1u);
  const std::string disk = quiet.out.substr(0, quiet.out.size() - 1);
  EXPECT_EQ(quiet.out, disk + "\n") << "the name alone on its line";
  EXPECT_EQ(disk.find('/'), std::string::npos) << "a disk name, not the path: " << disk;
  EXPECT_EQ(run(VLX_STATUS_PATH, *dir_, "-F vsu.device_name " + vxc0_).out, disk + "\n");
  EXPECT_EQ(state(), "Attached\n");
  // The bar may show a pass while the operation still ran; it ends full.
  const run_result again = run(a, *dir_, vxc0_);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(ends_with(again.out, "Attaching: [====================] (100%)\n " + disk + " - already attached.\n"))
      << again.out;
  check(*dir_, {{d, "-q " + vxc0_, 0, "\n", ""}});
  EXPECT_EQ(state(), "Detached\n");
  const run_result attached = run(a, *dir_, vxc0_);
  EXPECT_EQ(attached.code, 0);
  EXPECT_EQ(attached.err, "");
  EXPECT_EQ(attached.out.rfind("Attaching: [", 0), 0u) << attached.out;
  EXPECT_TRUE(ends_with(attached.out, "Attaching: [====================] (100%)\n " + disk + " - attached.\n"))
      << attached.out;
  const run_result detached = run(d, *dir_, vxc0_);
  EXPECT_EQ(detached.code, 0);
  EXPECT_EQ(detached.err, "");
  EXPECT_NE(detached.out.find("Detaching: [====================] (100%)\n " + disk + " - detached.\n"),
            std::string::npos)
      << detached.out;
  const run_result second = run(d, *dir_, vxc0_);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(ends_with(second.out, "Detaching: [====================] (100%)\n " + vxc0_ + " - already detached.\n"))
      << second.out;
  EXPECT_EQ(state(), "Detached\n");
}

// Two paths, the first naming no module: the second is attached, the first
// reported, and its error decides the code.
TEST_F(formatted, the_module_after_a_missing_one_is_attached) {
  const run_result r = run(VLX_ATTACH_PATH, *dir_, vxc9_ + " " + vxc0_);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "Error: Could not find device '" + vxc9_ +
                       "'.\nAdditional details about the error may be found in system logs.\n");
  EXPECT_NE(r.out.find(vxc0_ + ": 100%"), std::string::npos) << "one spinner for both: " << r.out;
  const std::string disk = run(VLX_STATUS_PATH, *dir_, "-F vsu.device_name " + vxc0_).out;
  ASSERT_FALSE(disk.empty());
  EXPECT_TRUE(ends_with(r.out, " " + disk.substr(0, disk.size() - 1) + " - attached.\n")) << r.out;
  EXPECT_EQ(state(), "Attached\n");
}


constexpr char kNewCardDirTemplate[] = "/tmp/attach-new-card-XXXXXX";
constexpr char kInterruptedDirTemplate[] = "/tmp/attach-interrupted-XXXXXX";

class new_card : public vlx_util_test::served_suite<kNewCardDirTemplate> {};

// A module as the card comes, never formatted: the status report's format
// line says so, the attach names the missing format instead of the
// driver's "Invalid input.", and once formatted the module attaches and the
// line shows the format.
TEST_F(new_card, an_unformatted_module_is_named_so_until_formatted) {
  const std::string vxc0 = *dir_ + "/vxc0";
  const run_result before = run(VLX_STATUS_PATH, *dir_, "-a " + vxc0);
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_NE(before.out.find("\tFormat: not low-level formatted\n"), std::string::npos) << before.out;
  check(*dir_, {{VLX_ATTACH_PATH, "-q " + vxc0, 1, "",
                 "Error: Device '" + vxc0 +
                     "' is not low-level formatted.  Run vlx-format first.\n"
                     "Additional details about the error may be found in system logs.\n"}});
  const run_result loud = run(VLX_ATTACH_PATH, *dir_, vxc0);
  EXPECT_EQ(loud.code, 1);
  EXPECT_EQ(loud.err.rfind("Error: Device '" + vxc0 + "' is not low-level formatted.  Run vlx-format first.\n", 0), 0u)
      << loud.err;

  ASSERT_EQ(run(VLX_FORMAT_PATH, *dir_, "-q -y " + vxc0).code, 0);
  const run_result attached = run(VLX_ATTACH_PATH, *dir_, "-q " + vxc0);
  EXPECT_EQ(attached.code, 0) << attached.err;
  EXPECT_EQ(attached.err, "");
  const run_result after = run(VLX_STATUS_PATH, *dir_, "-a " + vxc0);
  EXPECT_EQ(after.out.find("not low-level formatted"), std::string::npos) << after.out;
  const size_t line = after.out.find("\tFormat: v");
  ASSERT_NE(line, std::string::npos) << after.out;
  const std::string format = after.out.substr(line, after.out.find('\n', line) - line);
  EXPECT_TRUE(ends_with(format, " sectors of 512 bytes")) << format;
  EXPECT_EQ(run(VLX_DETACH_PATH, *dir_, "-q " + vxc0).code, 0);
}

// Fixture: a golden card formatted once, then formatted again by a host
// whose card loses its power at the NAND array's 100th operation (in the
// format's erase pass, before its stamp) and which is then killed; the
// host that serves it next finds the format unfinished at its load.
class interrupted_format : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vlx_util_test::make_dir(kInterruptedDirTemplate);
    media_ = dir_ + "/media";
    ASSERT_EQ(mkdir(media_.c_str(), 0700), 0);
    vxc0_ = dir_ + "/vxc0";
    {
      vlx_testing::served_host first;
      first.set_media(media_);
      ASSERT_TRUE(first.start(VLX_HOST_PATH, dir_, dir_ + "/first.log")) << first.log_text();
      const run_result f = run(VLX_FORMAT_PATH, dir_, "-q -y " + vxc0_);
      ASSERT_EQ(f.code, 0) << f.err;
      ASSERT_EQ(first.stop(), 0);
    }
    {
      vlx_testing::served_host cut;
      cut.set_media(media_);
      cut.set_card_features("power-loss-at=100");
      cut.set_params({"auto_attach=0"});
      ASSERT_TRUE(cut.start(VLX_HOST_PATH, dir_, dir_ + "/cut.log")) << cut.log_text();
      const run_result f = run(VLX_FORMAT_PATH, dir_, "-q -y " + vxc0_);
      EXPECT_NE(f.code, 0) << "the format went through the power loss";
      const std::string log = cut.log_text();
      EXPECT_NE(log.find("Format thread starting"), std::string::npos) << log;
      EXPECT_EQ(log.find("format complete"), std::string::npos) << "the format ended before the power loss";
      ASSERT_EQ(kill(cut.pid(), SIGKILL), 0);
      cut.stop();
    }
    // The killed host leaves its socket behind.
    unlink(vxc0_.c_str());
    host_.set_media(media_);
    // The media lock goes with the killed host's last thread: a start that
    // found it still held exits, and the next one is tried (bounded).
    for (int i = 0; i < 100 && !host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(host_.running()) << host_.log_text();
    // The load's own attach runs on after the control device is served;
    // the cases begin once it has given up on the module.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (host_.log_text().find("auto attach failed") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(host_.log_text().find("Unsupported features or interrupted format detected. Unable to attach."),
              std::string::npos)
        << host_.log_text();
  }
  void TearDown() override {
    host_.stop();
    vlx_util_test::remove_dir(dir_);
  }
  vlx_testing::served_host host_;
  std::string dir_, media_, vxc0_;
};

// The module reads as not formatted, with the warning that points to the
// format tool, and the attach is refused with the same words before any
// progress is drawn; once formatted again it reads and attaches as usual.
TEST_F(interrupted_format, the_module_reads_as_not_formatted_until_formatted_again) {
  const std::string refused = "Error: Device '" + vxc0_ +
                              "': the last format did not finish; run vlx-format.\n"
                              "Additional details about the error may be found in system logs.\n";
  check(dir_, {
                  {VLX_ATTACH_PATH, vxc0_, 1, "", refused},
                  {VLX_ATTACH_PATH, "-q " + vxc0_, 1, "", refused},
                  {VLX_STATUS_PATH, "-F nbm.nbm_state " + vxc0_, 0, "Detached\n", ""},
              });
  const run_result status = run(VLX_STATUS_PATH, dir_, vxc0_);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_NE(status.out.find("\nvxc0\tNot formatted (interrupted format)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\tACTIVE WARNINGS:\n\t    The last format did not finish; run vlx-format. \n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("GBytes device size"), std::string::npos) << "the old format's size: " << status.out;

  const run_result f = run(VLX_FORMAT_PATH, dir_, "-q -y " + vxc0_);
  ASSERT_EQ(f.code, 0) << f.err;
  const run_result after = run(VLX_STATUS_PATH, dir_, vxc0_);
  EXPECT_NE(after.out.find("\nvxc0\tDetached\n"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("did not finish"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\t1.00 GBytes device size\n"), std::string::npos) << after.out;
  const run_result attached = run(VLX_ATTACH_PATH, dir_, "-q " + vxc0_);
  EXPECT_EQ(attached.code, 0) << attached.err;
  EXPECT_EQ(attached.err, "");
  EXPECT_EQ(run(VLX_DETACH_PATH, dir_, "-q " + vxc0_).code, 0);
}

}  // namespace
