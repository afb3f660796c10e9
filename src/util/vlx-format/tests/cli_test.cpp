// vlx-format as a process: the command line, its texts and exit codes
// without a driver; over a served card, an interrupt at the last question.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

const char kNoDriver[] = "Error: Vortel driver not loaded.  Exiting.\n";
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
      {"-s 101% /dev/vxc0", 2, "Invalid argument '101%' for -s.  Percentage must be between 1% and 100%.\n", ""},
      {"-s 0% /dev/vxc0", 2,
       "Invalid argument '0%' for -s. Size must be numeric and non-zero,\n    and must be less than "
       "18446744073709551615\n",
       ""},
      {"-s 100 /dev/vxc0", 2, "Invalid parameter '-s 100'.\n  Did you specify units?\n", ""},
      {"-b 1M /dev/vxc0", 2, units, ""},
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

}  // namespace
