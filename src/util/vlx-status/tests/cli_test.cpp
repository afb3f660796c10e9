// vlx-status as a process: its command line, exit codes and both output
// streams, without a driver and over served cards; and the data-device
// translation over a proc tree in the test's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "status_run.h"
#include "testing/node_dir_hint.h"
#include "vlx/tool.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

namespace {

// Runs the built tool through the shell and compares its exit code, standard output and standard
// error with what each case expects. The check helper feeds a list of command lines to run, which
// returns the three results. The help and notice helpers rebuild the long expected text. The
// served cases share one host process and one directory, set up before the first of them and
// removed after the last. The translation cases start no tool: they call translate_data_device in
// the test process, so they set the environment themselves.
struct run_result {
  int code = -1;
  std::string out, err;
};

// mkdtemp overwrites the trailing XXXXXX in place, so it is given the string's own copy and not
// the literal.
std::string make_dir(const char *pattern) {
  std::string dir = pattern;
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

// The path stands in single quotes on a shell command line, so it must not hold a single quote
// itself.
void remove_dir(const std::string &dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Runs vlx-status with `args` and the devices of `dev_dir`.
run_result run(const std::string &dev_dir, const std::string &args, const std::string &env = "") {
  // Both streams are caught in files inside the device directory, which must therefore be
  // writable. The names are the same for every run, so two runs over one directory must not
  // overlap.
  const std::string out = dev_dir + "/.out", err = dev_dir + "/.err";
  // The shell splits `args` into words, so one string can carry several options. `env` comes after
  // the fixed assignments and before the program: it may be one more assignment, which wins over
  // an earlier one, or a command such as "env -u NAME" that starts the tool. TZ=UTC keeps printed
  // local dates the same on every machine.
  const std::string cmd = "TZ=UTC VLX_DEV_DIR='" + dev_dir + "' " + env + " '" + VLX_STATUS_PATH + "' " + args +
                          " >'" + out + "' 2>'" + err + "'";
  run_result r;
  const int status = std::system(cmd.c_str());
  // system gives a wait status, not an exit code. If the shell did not exit normally the code is
  // -1, which no case expects.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = vlx_testing::read_file(out);
  r.err = vlx_testing::read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

std::string notice() {
  char *text = nullptr;
  size_t size = 0;
  // The stream sets `text` and `size` when it is flushed or closed, so they are read after fclose.
  // The buffer comes from malloc and is freed here once it has been copied.
  FILE *f = open_memstream(&text, &size);
  tool_print_notice(f);
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

std::string help() {
  // The build text and the notice come from the same functions the tool's library offers, while
  // the option lines are pinned letter by letter. A changed option needs the same change here.
  return std::string("Vortel vlx-status utility (") + tool_build_text() + ")\n" +
         "  General information utility for Vortel devices.\n" + notice() +
         "usage: vlx-status [<options>] [<dev>]\n"
         "  <dev> is a pathname to the control device (vxcx).\n"
         "  Options:\n"
         "   -a          --all                   Report all available information.\n"
         "   -e          --err-warn              Report only errors and warnings, with minimal device info.\n"
         "   -d          --data-volume           Report the volume of data read and written.\n"
         "   -f<spec>    --format <spec>         Format output:\n"
         "                                          s standard output format (default).\n"
         "                                          x XML output format.\n"
         "                                          j JSON output format.\n"
         "  Additional format options (only valid with XML/JSON output format: -f/--format x/j)\n"
         "   -u          --unavailable           Show unavailable fields.\n"
         "   -U          --unavailable-detail    Show unavailable fields and details why.\n"
         "  Exclusive Options (when used, other options are ignored):\n"
         "   -F<field>   --field <field>         Print the value for a single field.  Requires that a device be "
         "specified.\n"
         "                                       Multiple -F options may be specified.\n"
         "   -l          --list-fields           List the fields that can be individually accessed with --field and "
         "exit.\n"
         "   -c          --count                 vlx-board-count mode: Report the number of Vortel boards "
         "installed.\n"
         "   -v          --version               Print version information.\n"
         "   -h          --help                  Print the help menu.\n";
}

size_t lines_of(const std::string &text) {
  size_t n = 0;
  // Counts newlines, so an unfinished last line does not count: "a\nb" gives 1.
  for (char c : text) n += c == '\n';
  return n;
}

struct cli_case {
  std::string args;
  int code;
  std::string out;  // exact, unless `out_lines` is set
  std::string err;
  // 0 means that `out` is compared exactly. The field listing uses 258 here, so adding or removing
  // a listed field changes that number in three cases.
  size_t out_lines = 0;
};

void check(const std::string &dev_dir, const std::vector<cli_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    // Each case is a new process, and the EXPECT checks let the later cases run after a failure.
    const run_result r = run(dev_dir, c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.out_lines) {
      EXPECT_EQ(lines_of(r.out), c.out_lines);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
}

const char kNoDriver[] = "vlx-status requires the driver to be loaded on this platform.  Exiting.\n";

TEST(command_line, without_a_driver) {
  const std::string dir = make_dir("/tmp/status-cli-XXXXXX");
  const std::string build = tool_build_text();
  // The directory holds no device nodes. The rows also pin which check comes first: --field
  // without a device ends with 2, but with a device path it gets as far as the driver check and
  // ends with 3. The listing needs no driver and wins over -c, and -v ends the run before the
  // invalid -Z is reached.
  check(dir, {
                 {"-F nbm.serial_number", 2, "", "You must specify a device when using --field.\n"},
                 {"-l", 0, "", "", 258},
                 {"-c -l", 0, "", "", 258},
                 {"", 3, "", kNoDriver + std::string(vlx_util_test::kNodeDirHint)},
                 {"-c", 3, "", kNoDriver + std::string(vlx_util_test::kNodeDirHint)},
                 {"-F nbm.serial_number " + dir + "/vxc0", 3, "", kNoDriver + std::string(vlx_util_test::kNodeDirHint)},
                 {"-f q", 2, help(), ""},
                 {"-n", 2, "", "Invalid option n\n" + help()},
                 {"-P x", 2, "", "Invalid option P\n" + help()},
                 {"-x", 0, build + " 6\n", ""},
                 {"-v -Z", 0, build + "\n", ""},
                 {"-h", 0, help(), ""},
                 {"--help", 0, help(), ""},
             });
  // Without VLX_DEV_DIR the devices are looked for in /dev, and the hint
  // says where to point it.
  const run_result unset = run(dir, "", "env -u VLX_DEV_DIR");
  // This expects 3, so the machine running the test must have no such devices in its own /dev.
  EXPECT_EQ(unset.code, 3);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, kNoDriver + std::string(vlx_util_test::kNodeDirHint));
  remove_dir(dir);
}

// Two served cards whose modules carry the card's serial number.
class served : public ::testing::Test {
 protected:
  // Runs once for the whole suite. A failed ASSERT here just returns early, which is why SetUp
  // looks at the host again before each case.
  static void SetUpTestSuite() {
    dir_ = new std::string(make_dir("/tmp/status-cli-XXXXXX"));
    host_ = new vlx_testing::served_host;
    host_->set_cards(2);
    host_->set_board_class(7);
    ASSERT_TRUE(host_->start(VLX_HOST_PATH, *dir_, *dir_ + "/host.log")) << host_->log_text();
    const std::string second = *dir_ + "/vxc1";
    // The host may be running before its second card's node exists, and the cases count two cards.
    // The loop looks every 20 ms for up to 60 seconds, on a clock that changes of the wall time do
    // not move.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (stat(second.c_str(), &st) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << host_->log_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static void TearDownTestSuite() {
    // The host goes first because its log, and the directory it serves, are removed next.
    delete host_;
    host_ = nullptr;
    remove_dir(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A host that never started fails each case, never skips it.
    ASSERT_TRUE(host_ != nullptr && host_->running()) << "the host did not start";
  }

  static std::string *dir_;
  static vlx_testing::served_host *host_;
};
std::string *served::dir_ = nullptr;
vlx_testing::served_host *served::host_ = nullptr;

TEST_F(served, fields_counts_and_their_exit_codes) {
  const std::string vxc0 = *dir_ + "/vxc0";
  const std::string format = "Invalid field format.  Use --list-fields to see valid fields.\n";
  // A field without a group and a name ends with 2, a well-formed but unknown one with 1, and one
  // of each with 3. With several modes given, the listing wins over the count, and the count over
  // single fields.
  check(*dir_, {
                   {"-F nbm.serial_number " + vxc0, 0, "100001\n", ""},
                   {"--field nbm.device_name " + vxc0, 0, "vxc0\n", ""},
                   {"-F adapter.serial_number " + vxc0, 0, "100001\n", ""},
                   {"-F x " + vxc0, 2, "", format},
                   {"-F .x " + vxc0, 2, "", format},
                   {"-F foo.bar " + vxc0, 1, "", "Invalid field: foo.bar\n"},
                   {"-F nbm.part_number_ea " + vxc0, 1, "", "Invalid field: nbm.part_number_ea\n"},
                   {"-F adapter.part_number_ma " + vxc0, 1, "", "Invalid field: adapter.part_number_ma\n"},
                   {"-F nbm.no_such_field " + vxc0, 1, "", "Invalid field: nbm.no_such_field\n"},
                   {"-F foo.bar -F x " + vxc0, 3, "", "Invalid field: foo.bar\n" + format},
                   {"-F nbm.serial_number " + *dir_ + "/vxc9", 3, "",
                    "Failed to open device with driver loaded: " + *dir_ + "/vxc9\n"},
                   // A detached module has no storage units; that is not a failure.
                   {"-F vsu.vsu_state " + vxc0, 0, "Failed to open vsu handle.\n", ""},
                   {"-c", 0, "2\n", ""},
                   {"-c -F nbm.serial_number " + vxc0, 0, "2\n", ""},
                   {"-a -F nbm.serial_number " + vxc0, 0, "100001\n", ""},
                   {"-c -l", 0, "", "", 258},
               });
}

// The peak of the internal temperature the report shows is a reading the
// card made since power-on, never below the current one.
TEST_F(served, the_peak_temperature_is_at_least_the_current_one) {
  const std::string vxc0 = *dir_ + "/vxc0";
  const run_result r = run(*dir_, "-F nbm.temp_internal_deg_c -F nbm.temp_internal_peak_deg_c " + vxc0);
  ASSERT_EQ(r.code, 0) << r.err;
  double now = 0, peak = 0;
  // Two -F options print two lines in the order given, so the current value is read first and the
  // peak second. A result of 2 means both were numbers.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf\n%lf", &now, &peak), 2) << r.out;
  EXPECT_GT(now, 0.0) << r.out;
  EXPECT_GE(peak, now) << r.out;
  const run_result report = run(*dir_, vxc0);
  // -273.15 is absolute zero in Celsius, so a peak shown like that would not be a real reading.
  // The next check makes sure the temperature line is there at all, since an empty report would
  // pass this one.
  EXPECT_EQ(report.out.find("max -273.15 degC"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\tInternal temperature: "), std::string::npos) << report.out;
}

// A data device's path becomes its control device's before the library
// sees it.
TEST_F(served, a_data_device_names_its_module) {
  const std::string proc = *dir_ + "/proc";
  ASSERT_EQ(std::system(("mkdir -p '" + proc + "/vortel/vlx/vlxb'").c_str()), 0);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // tool starts. It is cut at the ":", which leaves vxc1.
  std::ofstream(proc + "/vortel/vlx/vlxb/data_device") << "vxc1:attached\n";
  std::ofstream(*dir_ + "/vlxb") << "";
  const run_result r = run(*dir_, "-F nbm.device_name " + *dir_ + "/vlxb", "VLX_PROC_ROOT='" + proc + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "vxc1\n");
}

class translation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_dir("/tmp/status-proc-XXXXXX");
    // The function under test reads its roots in this process, so they are set here and not on a
    // command line.
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    setenv("VLX_PROC_ROOT", (dir_ + "/proc").c_str(), 1);
  }
  void TearDown() override {
    // Left set, the variables would be inherited by the tools that later cases start.
    unsetenv("VLX_DEV_DIR");
    unsetenv("VLX_PROC_ROOT");
    remove_dir(dir_);
  }
  void node(const std::string &name, const std::string &text) {
    const std::string d = dir_ + "/proc/vortel/vlx/" + name;
    ASSERT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0);
    std::ofstream(d + "/data_device") << text;
  }
  std::string dir_;
};

TEST_F(translation, cases) {
  node("vlxa", "vxc0:attached\n");
  node("vlxn", "vxc3\nsecond line");
  node("vlxe", "");
  struct t_case {
    std::string path;
    int result;
    std::string want;
  };
  // Text ends at a ":" (vlxa) or a newline (vlxn), and an empty node gives just the directory and
  // a slash. A bare "vlx", a path with ".." and a directory other than the device root give -22.
  // The well-formed name vlxz has no node and gives -5.
  const std::vector<t_case> cases = {
      {dir_ + "/vlxa", 0, dir_ + "/vxc0"},
      {dir_ + "/vlxn", 0, dir_ + "/vxc3"},
      {dir_ + "/vlxe", 0, dir_ + "/"},
      {dir_ + "/vlx", -22, ""},
      {dir_ + "/vxc0", -22, ""},
      {dir_ + "/vlxa/..", -22, ""},
      {dir_ + "/vlxa/../../etc", -22, ""},
      {"/elsewhere/vlxa", -22, ""},
      {dir_ + "/vlxz", -5, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // The preset text shows that a failing call leaves the caller's buffer as it was.
    char out[4096] = "kept";
    EXPECT_EQ(vlx_status::translate_data_device(c.path.c_str(), out, sizeof out), c.result);
    EXPECT_EQ(std::string(out), c.result == 0 ? c.want : "kept");
  }
}

}  // namespace
