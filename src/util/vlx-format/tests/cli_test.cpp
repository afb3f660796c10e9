// vlx-format as a process: the command line, its texts and exit codes
// without a driver; over a served card, an interrupt at the last question.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vlx/tool.h"
#include "testing/tool_process.h"
#include "vlx_testing/read_file.h"

namespace {

using vlx_util_test::ends_with;
using vlx_util_test::remove_dir;
using vlx_util_test::run_result;

constexpr char kDirTemplate[] = "/tmp/format-cli-XXXXXX";

std::string make_dir() { return vlx_util_test::make_dir(kDirTemplate); }

run_result run(const std::string &dev_dir, const std::string &args, const std::string &input = "") {
  return vlx_util_test::run_tool(VLX_FORMAT_PATH, dev_dir, args, input.c_str());
}

bool is_usage(const std::string &text) {
  return text.find("Vortel vlx-format utility (" + std::string(tool_build_text()) + ")\n") != std::string::npos &&
         text.find("usage: vlx-format [options] <device>\n") != std::string::npos;
}

// On the simulated transport the hint of where the devices are follows.
const std::string kNoDriver = std::string("Error: Vortel driver not loaded.  Exiting.\n") + vlx_util_test::kNodeDirHint;
const char kDeprecated[] = "\nWarning: The fast-rescan option is deprecated and is now default behavior.\n\n";

TEST(format_command_line, without_a_driver) {
  const std::string dir = make_dir();
  const std::string units =
      "Argument -b has invalid units 'M'. Must be one of 'B','K'\n    (Bytes, Kilobytes)\n";
  struct c_case {
    std::string args;
    int code;
    std::string out;  // exact
    std::string err;  // exact, unless usage is expected
    bool usage = false;
  };
  const std::vector<c_case> cases = {
      // Argument errors are errors: on standard error.
      {"-s 101% /dev/vxc0", 2, "", "Invalid argument '101%' for -s.  Percentage must be between 1% and 100%.\n"},
      {"-s 0% /dev/vxc0", 2, "",
       "Invalid argument '0%' for -s. Size must be numeric and non-zero,\n    and must be less than "
       "18446744073709551615\n"},
      {"-s 100 /dev/vxc0", 2, "", "Invalid parameter '-s 100'.\n  Did you specify units?\n"},
      {"-b 1M /dev/vxc0", 2, "", units},
      {"-s 1G -o 2G /dev/vxc0", 1, "", "Error: Only one of -o and/or -s may be used at a time.\n"},
      {"-s 1G -s 2G /dev/vxc0", 1, "", "Error: Only one of -o and/or -s may be used at a time.\n"},
      {"-o 1G -o 2G /dev/vxc0", 1, "", "Error: Only one of -o and/or -s may be used at a time.\n"},
      {"-k /dev/vxc0", 2, "", "", true},
      {"-d /dev/vxc0", 2, "", "", true},
      {"-S /dev/vxc0", 2, "", "", true},
      {"--type x /dev/vxc0", 2, "", "", true},
      {"-Z /dev/vxc0", 2, "", "", true},
      {"", 2, "", "", true},
      {"-y -q", 2, "", "", true},
      {"-q -r /dev/vxc0", 3, "", kNoDriver},
      {"-r -q /dev/vxc0", 3, kDeprecated, kNoDriver},
      {"-s 50% -b 4K /dev/vxc0", 3, "", kNoDriver},
      {"-v", 0, "", std::string(tool_build_text()) + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = run(dir, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (c.usage) {
      EXPECT_TRUE(is_usage(r.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  const run_result help = run(dir, "-h");
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(is_usage(help.out));
  for (const char *hidden : {"   -p,", "   -A,", "   -e,", "   -c,", "   -r,"})
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden << " stays unlisted";
  remove_dir(dir);
}

TEST(format_command_line, more_than_255_devices_is_a_usage_error) {
  const std::string dir = make_dir();
  std::string args;
  for (int i = 0; i < 256; ++i) args += " /dev/vxc" + std::to_string(i % 255);
  const run_result r = run(dir, args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(is_usage(r.err));
  EXPECT_EQ(r.err.find("driver not loaded"), std::string::npos) << "the library was never started";
  std::string fits;
  for (int i = 0; i < 255; ++i) fits += " /dev/vxc" + std::to_string(i);
  EXPECT_EQ(run(dir, fits).code, 3) << "255 paths reach the library";
  remove_dir(dir);
}

class served : public vlx_util_test::served_suite<kDirTemplate> {};

// The handler is installed only once the questions are answered: an
// interrupt at a question ends the tool at once.
TEST_F(served, an_interrupt_at_the_question_ends_the_tool) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string out = *dir_ + "/.question";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string env_dir = "VLX_DEV_DIR=" + *dir_;
  std::vector<char *> env = {const_cast<char *>(env_dir.c_str()), nullptr};
  const std::string dev = *dir_ + "/vxc9";
  char *argv[] = {const_cast<char *>(VLX_FORMAT_PATH), const_cast<char *>(dev.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VLX_FORMAT_PATH, &fa, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vlx_testing::read_file(out).find("Do you wish to continue [y/n]? ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << vlx_testing::read_file(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(in[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// A path that names no module: its note during the first pass, then, with
// the question answered no, nothing formatted and 9.
TEST_F(served, a_declined_last_question_aborts_with_9) {
  const std::string dev = *dir_ + "/vxc9";
  const run_result r = run(*dir_, dev, "n\n");
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.out,
            "\nWARNING: Formatting will destroy any existing data on the device!\nDo you wish to continue [y/n]? "
            "Aborted.\n");
  EXPECT_EQ(r.err.rfind("\n" + dev + ": Error detected. ", 0), 0u) << r.err;
}

const char kDetails[] =
    "\nAdditional details about the error may be found in system logs. Please see documentation or contact "
    "support for further assistance.\n";
const char kDoNotInterrupt[] =
    "\nWARNING: Do not interrupt the formatting! If interrupted, the vlx-sure-erase utility may help recover "
    "from format errors. Please see documentation or contact support.\n\n";
const char kFinalQuestion[] =
    "\nWARNING: Formatting will destroy any existing data on the device!\nDo you wish to continue [y/n]? ";

std::string summary(const std::string &path, uint64_t bytes) {
  char line[160];
  std::snprintf(line, sizeof line, "  Block device of size %.2fGBytes (%.2fGiBytes).\n", double(float(bytes)) / 1e9,
                double(float(bytes)) / double(1ull << 30));
  return "\n" + path + ": Creating block device.\n" + line + "  Using default block (sector) size of 512 bytes.\n";
}

constexpr char kFormatDirTemplate[] = "/tmp/format-served-XXXXXX";

// A card of its own, whose module the cases format, attach and read back
// with the other tools; each case begins from a detached module, whatever
// the last one left.
class served_format : public vlx_util_test::served_suite<kFormatDirTemplate> {
 protected:
  void SetUp() override {
    served_suite::SetUp();
    vxc0_ = *dir_ + "/vxc0";
    vxc9_ = *dir_ + "/vxc9";
    const run_result d = run_program(VLX_DETACH_PATH, "-q " + vxc0_);
    ASSERT_EQ(d.code, 0) << d.err;
  }
  static run_result run_program(const char *program, const std::string &args) {
    return vlx_util_test::run_tool(program, *dir_, args);
  }
  // The module's size and sector size as vlx-status reads them.
  std::pair<std::string, std::string> status_sizes() {
    const run_result r = run_program(VLX_STATUS_PATH, "-F nbm.size_bytes -F nbm.sector_size_bytes " + vxc0_);
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t nl = r.out.find('\n');
    return {r.out.substr(0, nl), nl == std::string::npos ? "" : r.out.substr(nl + 1)};
  }
  std::string vxc0_, vxc9_;
};

// A whole format and then one of half the default capacity: the summary,
// the warning, the bar and the success line each time, and vlx-status
// reads the new size afterwards.
TEST_F(served_format, formats_a_detached_module_whole_then_by_half) {
  const std::string bar_end = "Formatting: [====================] (100%)\n " + vxc0_ + " - format successful.\n";
  const run_result whole = run(*dir_, "-y " + vxc0_);
  ASSERT_EQ(whole.code, 0) << whole.err << whole.out;
  EXPECT_EQ(whole.err, "");
  const auto [full, sector] = status_sizes();
  ASSERT_EQ(sector, "512\n");
  const uint64_t full_bytes = std::strtoull(full.c_str(), nullptr, 10);
  ASSERT_GT(full_bytes, 0u) << full;
  EXPECT_EQ(whole.out.rfind(summary(vxc0_, full_bytes) + kDoNotInterrupt + "Formatting: [", 0), 0u) << whole.out;
  EXPECT_TRUE(ends_with(whole.out, bar_end)) << whole.out;

  const run_result half = run(*dir_, "-s 50% -y " + vxc0_);
  ASSERT_EQ(half.code, 0) << half.err << half.out;
  EXPECT_EQ(half.err, "");
  EXPECT_EQ(half.out.rfind(summary(vxc0_, full_bytes * 50 / 100) + kDoNotInterrupt + "Formatting: [", 0), 0u)
      << half.out;
  EXPECT_TRUE(ends_with(half.out, bar_end)) << half.out;
  const auto [now, now_sector] = status_sizes();
  EXPECT_EQ(now, std::to_string(full_bytes * 50 / 100 / 512 * 512));
  EXPECT_EQ(now_sector, "512\n");
}

// The summary and the question on a real module, answered no: nothing is
// formatted.
TEST_F(served_format, a_declined_last_question_keeps_the_format) {
  const auto before = status_sizes();
  const run_result r = run(*dir_, vxc0_, "n\n");
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "");
  const std::string tail = std::string(kFinalQuestion) + "Aborted.\n";
  EXPECT_EQ(r.out.rfind("\n" + vxc0_ + ": Creating block device.\n", 0), 0u) << r.out;
  EXPECT_TRUE(ends_with(r.out, tail)) << r.out;
  EXPECT_EQ(r.out.find("Formatting:"), std::string::npos) << r.out;
  EXPECT_EQ(status_sizes(), before);
}

// The library refuses an attached module while the devices are looked at;
// the results name it with the detach advice, and it stays attached.
TEST_F(served_format, an_attached_module_must_be_detached_first) {
  ASSERT_EQ(run(*dir_, "-q -y " + vxc0_).code, 0);
  ASSERT_EQ(run_program(VLX_ATTACH_PATH, "-q " + vxc0_).code, 0);
  const run_result r = run(*dir_, "-y " + vxc0_);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err, "\n" + vxc0_ + ": Error detected. The device is not detached.\n" + "\nError: Format on '" + vxc0_ +
                       "' requires the device to be detached.\n" + kDetails);
  EXPECT_EQ(r.out.find("Creating block device"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("format successful"), std::string::npos) << r.out;
  const run_result still = run_program(VLX_STATUS_PATH, "-F nbm.nbm_state " + vxc0_);
  EXPECT_EQ(still.out, "Attached\n");
}

// A path naming no module is noted and named in the results; the module
// after it is formatted, and the first device's error decides the code.
TEST_F(served_format, the_module_after_a_missing_one_is_formatted) {
  const run_result r = run(*dir_, "-y " + vxc9_ + " " + vxc0_);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("\n" + vxc9_ + ": Error detected. ", 0), 0u) << r.err;
  EXPECT_TRUE(ends_with(r.err, "\nError: Could not find device '" + vxc9_ + "'.\n" + kDetails)) << r.err;
  EXPECT_NE(r.out.find("\n" + vxc0_ + ": Creating block device.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(vxc0_ + ": 100%"), std::string::npos) << "one spinner for both: " << r.out;
  EXPECT_TRUE(ends_with(r.out, " " + vxc0_ + " - format successful.\n")) << r.out;
  EXPECT_EQ(r.out.find(vxc9_ + " - format successful"), std::string::npos);
}

// Without VLX_DEV_DIR a served device named by its path is found in its
// directory, by vlx-status and vlx-format alike; a path of that name that
// is no socket does not move the lookup, which ends with the hint.
TEST_F(served_format, a_served_path_names_the_node_directory) {
  auto unset = [](const char *program, const std::string &args) {
    return vlx_util_test::run_tool(program, *dir_, args, nullptr, false);
  };
  const run_result state = unset(VLX_STATUS_PATH, "-F nbm.nbm_state " + vxc0_);
  EXPECT_EQ(state.code, 0) << state.err;
  EXPECT_EQ(state.out, "Detached\n");
  const run_result report = unset(VLX_STATUS_PATH, vxc0_);
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_NE(report.out.find("\nvxc0\tDetached\n"), std::string::npos) << report.out;
  const run_result f = unset(VLX_FORMAT_PATH, "-y " + vxc0_);
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_TRUE(ends_with(f.out, "Formatting: [====================] (100%)\n " + vxc0_ + " - format successful.\n"))
      << f.out;

  const std::string other = *dir_ + "/plain";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  FILE *file = std::fopen((other + "/vxc0").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const run_result not_socket = unset(VLX_FORMAT_PATH, "-y " + other + "/vxc0");
  EXPECT_EQ(not_socket.code, 3);
  EXPECT_EQ(not_socket.err, kNoDriver);
  vlx_util_test::remove_dir(other);
}

}  // namespace
