// vlx-update as a process: the command line without a driver and over a
// served card (vlx-host --serve with the board processor and the JTAG
// port), the archive listing over archives the test builds, clearing the
// driver's device lock, and the update of the served card.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/tool_process.h"
#include "vlx/nor.h"
#include "vlx/tests/served_card_fixture.h"
#include "vlx/tests/zip_builder.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace {

using vlx_util_test::run_result;

run_result run(const std::string &dev_dir, const std::string &args, const char *input = nullptr) {
  return vlx_util_test::run_tool(VLX_UPDATE_PATH, dev_dir, args, input);
}

std::string usage_text() {
  const std::string p = "vlx-update";
  return std::string("Vortel ") + p + " utility (" + tool_build_text() + ")\n";
}

const char kDriverMissing[] =
    "The driver must be loaded and the device must be detached in order to update its firmware\n";

TEST(update_command_line, without_a_driver) {
  const std::string dir = vlx_util_test::make_dir("/tmp/update-cli-XXXXXX");
  const run_result none = run(dir, "");
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind(usage_text(), 0), 0u) << none.err;
  // An update or a lock needs the driver; the help, the version and the
  // listing of an archive (which only reads the file) do not.
  struct d_case {
    std::string args;
    int code;
    std::string out_start, err;
  };
  const std::string sample = VLX_SAMPLE_ARCHIVE;
  const std::vector<d_case> cases = {
      {"a.nzr", 1, kDriverMissing, vlx_util_test::kNodeDirHint},
      {"-c -d /dev/vxc0", 1, kDriverMissing, vlx_util_test::kNodeDirHint},
      {"-h", 0, usage_text(), ""},
      {"-v", 0, std::string(tool_build_text()) + "\n", ""},
      {"-l '" + dir + "/none.nzr'", 1, "", "Error: '" + dir + "/none.nzr' does not exist.\n"},
      {"-l '" + sample + "'", 0,
       "Available firmware:\n"
       "  Part Number Or Firmware ID  Type        Version         File\n"
       "  lg1200                      CONTROLLER  7.1.21.110001   controller_7.1.21.110001.bin\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = run(dir, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    if (c.out_start.empty() || c.code != 0) {
      EXPECT_EQ(r.out, c.out_start);
    }
    EXPECT_EQ(r.err, c.err);
  }
  vlx_util_test::remove_dir(dir);
}

constexpr char kFeatures[] = "smp,jtag";

// The served cards name this part number in their manufacturing
// information; their ECC mode is another than an archive's default, so the
// updates bypass the ECC check.
constexpr char kPart[] = "PN-1";
constexpr uint32_t kTarget = 0x800000;

std::string image(uint8_t seed) {
  std::string s(64, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(uint8_t(seed ^ (i * 5)));
  return s;
}

// The NOR words an image reads back as.
std::vector<uint16_t> words_of(const std::string &img) {
  std::vector<uint16_t> w(img.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = uint16_t(uint8_t(img[2 * i]) | uint8_t(img[2 * i + 1]) << 8);
  return w;
}

class served_update : public served_card_registers<kFeatures> {
 protected:
  static void SetUpTestSuite() {
    host_.set_part_number(kPart);
    served_card_registers<kFeatures>::SetUpTestSuite();
  }
  void SetUp() override {
    served_card_registers<kFeatures>::SetUp();
    work_ = dir_ + "/t" + std::to_string(getpid());
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    node_ = dir_ + "/vxc0";
  }
  void TearDown() override {
    vlx_util_test::remove_dir(work_);
    served_card_registers<kFeatures>::TearDown();
  }

  std::string archive(const std::string &name, const std::string &info, const std::vector<zip_builder::entry> &files) {
    const std::string path = work_ + "/" + name;
    std::vector<zip_builder::entry> all = {{"INFO", info}};
    all.insert(all.end(), files.begin(), files.end());
    zip_builder::write(path, all);
    return path;
  }
  std::string card_archive(const std::string &img) {
    return archive("card.nzr",
                   std::string("[general]\nversion = 1\n[") + kPart +
                       "]\nfile = ctl.bin\nformat = bin\nversion = 99.1.2.7\n",
                   {{"ctl.bin", img}});
  }
  std::vector<uint16_t> nor() {
    std::vector<uint16_t> words(32);
    nor_port_enable(&csr);
    nor_flash_read(&csr, kTarget, 64, words.data());
    nor_port_disable(&csr);
    return words;
  }
  run_result tool(const std::string &args, const char *input = nullptr) { return run(dir_, args, input); }
  // Without -d: the module is found by walking and named "vxc0".
  static std::string update_args() { return "--bypass-ecc --NORaddr 0x800000 "; }
  std::string named_args() const { return "-d '" + node_ + "' " + update_args(); }

  // Runs the tool with `args` (each its own word) and standard input from
  // a pipe; once its standard output holds `wait_for`, sends `sig` and then
  // writes `input`. The run's result, with code -1 when a signal ended it.
  run_result signalled(const std::vector<std::string> &args, const std::string &wait_for, int sig,
                       const std::string &input) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    const std::string out = work_ + "/.out", err = work_ + "/.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string env_dir = "VLX_DEV_DIR=" + dir_;
    std::vector<char *> env = {const_cast<char *>(env_dir.c_str()), nullptr};
    std::vector<char *> argv = {const_cast<char *>(VLX_UPDATE_PATH)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    run_result r;
    const int spawned = posix_spawn(&pid, VLX_UPDATE_PATH, &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vlx_testing::read_file(out).find(wait_for) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(vlx_testing::read_file(out).find(wait_for), std::string::npos) << vlx_testing::read_file(out);
    EXPECT_EQ(kill(pid, sig), 0);
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    }
    close(in[1]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = vlx_testing::read_file(out);
    r.err = vlx_testing::read_file(err);
    return r;
  }
  static std::vector<std::string> update_words(const std::string &archive) {
    return {"--bypass-ecc", "--NORaddr", "0x800000", archive};
  }

  std::string work_, node_;
};

TEST_F(served_update, command_line_checks) {
  const run_result help = tool("-h");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out,
            usage_text() + help.out.substr(usage_text().size(), help.out.find('\n', usage_text().size()) + 1 -
                                                                     usage_text().size()) +
                "Summary: vlx-update is a tool for updating Kelvane firmware\n"
                "   Note: vlx-update MUST NOT be used while the Kelvane is attached\n"
                "\n"
                "Usage: vlx-update [OPTION] nzrfile\n"
                "   The default action is to upgrade all Vortel devices with firmware\n"
                "   contained in the nzrfile.\n"
                "   -h, --help                      help message (this screen)\n"
                "   -f, --force                     force upgrade (bypass all validation) \n"
                "                                     (may result in data loss)\n"
                "   --bypass-ecc                    bypasses ECC compatibility validation \n"
                "   --bypass-barrier                bypasses barrier version validation \n"
                "   --bypass-uptodate               bypasses already up to date validation \n"
                "   -y, --all-yes                   confirm all warning messages \n"
                "   -d, --device                    specify a device to update (ex: /dev/vxc0)\n"
                "   -p, --pretend                   show what updates would be done\n"
                "                                     (firmware will not be modified)\n"
                "   -l, --list                      list the firmware available in the archive\n"
                "   -c, --clear-lock                clears locks placed on a device\n"
                "   -q, --quiet                     quiet mode - do not show update progress\n"
                "   -v, --version                   display version information\n");
  const run_result version = tool("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string(tool_build_text()) + "\n");

  struct c_case {
    std::string args;
    int code;
    std::string out, err;  // err "usage": the usage text
  };
  const std::vector<c_case> cases = {
      {"-P x a.nzr", 2, "", "Error: you must specify a device (using -s or -d) when using -P\n"},
      {"-f a.nzr", 2, "", "Error: you must specify a device (using -s or -d) when using -f.\n"},
      {"--disable-uefi --attached -d " + node_, 2, "",
       "Error: you cannot perform an attached update when disabling UEFI.\n"},
      {"-c", 2, "", "Error: you must specify a device (using -d) when using -c to clear locks.\n"},
      {"--no-such-option a.nzr", 2, "", "usage"},
      {"a.nzr b.nzr", 2, "", "usage"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = tool(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (c.err == "usage") {
      EXPECT_TRUE(vlx_util_test::ends_with(r.err, help.out)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The note goes on to the update (here of an archive that is not there).
  const run_result attached = tool("-y --attached -d '" + node_ + "' '" + work_ + "/none.nzr'");
  // Nothing is programmed: the power warning is not given before the
  // refusal.
  EXPECT_EQ(attached.out,
            "Note: The --attached option is no longer required and will be removed in a future release.\n");
  EXPECT_EQ(attached.err, "Error: Unable to open firmware file " + work_ + "/none.nzr for '" + node_ + "'.\n");
  EXPECT_EQ(attached.code, 1);

  // Clearing the option-ROM area needs no archive: the update runs (and the
  // library answers for the served card, which has no such area).
  const run_result clear = tool("-y --disable-uefi -d '" + node_ + "'");
  EXPECT_NE(clear.code, 2) << clear.err;
  // The card refuses it at start: nothing is programmed, so the power
  // warning is not given before the refusal.
  EXPECT_EQ(clear.out.find("DO NOT TURN OFF POWER"), std::string::npos) << clear.out;
  EXPECT_EQ(clear.err, "Error: Firmware does not support UEFI.\n");
  EXPECT_EQ(clear.err.find("Usage:"), std::string::npos) << clear.err;
}

TEST_F(served_update, lists_an_archive) {
  const std::string good =
      archive("two.nzr",
              "[general]\nversion = 1\n[pn-7\x1b]\nfile = ctl_7.1.17.116660.bin\nformat = bin\n"
              "version = 7.1.17\navrfile = smp.bin\navrversion = 66051\n",
              {{"ctl_7.1.17.116660.bin", "c"}, {"smp.bin", "s"}});
  const run_result r = tool("-l '" + good + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Available firmware:\n"
            "  Part Number Or Firmware ID  Type        Version         File\n"
            "  pn-7?                       CONTROLLER  7.1.17          ctl_7.1.17.116660.bin\n"
            "  pn-7?                       SMP         66051           smp.bin\n");

  const std::string junk = work_ + "/junk.nzr";
  FILE *f = std::fopen(junk.c_str(), "w");
  std::fputs("not a zip", f);
  std::fclose(f);
  const run_result bad = tool("-l '" + junk + "'");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  // After the reader's own line naming what it found wrong.
  EXPECT_TRUE(vlx_util_test::ends_with(bad.err, "\nError: '" + junk + "' is not a valid firmware archive.\n"))
      << bad.err;
  const run_result missing = tool("-l '" + work_ + "/none.nzr'");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error: '" + work_ + "/none.nzr' does not exist.\n");
}

TEST_F(served_update, updates_the_card_and_pretends) {
  const std::string img = image(0xA0);
  const std::string path = card_archive(img);
  const std::vector<uint16_t> before = nor();
  ASSERT_NE(before, words_of(img)) << "the image must differ from what the card holds";

  const run_result pretend = tool("-y -p " + update_args() + "'" + path + "'");
  EXPECT_EQ(pretend.code, 0) << pretend.err;
  EXPECT_EQ(pretend.err, "");
  EXPECT_NE(pretend.out.find("PRETENDING: no changes are being made.\n"), std::string::npos) << pretend.out;
  // Pretending checks the archive and programs nothing: no claim of an
  // update, no reboot advice, no warning about the programming.
  EXPECT_NE(pretend.out.find(" vxc0 - pretend: archive checked, nothing programmed\n"), std::string::npos)
      << pretend.out;
  EXPECT_EQ(pretend.out.find("successfully"), std::string::npos) << pretend.out;
  EXPECT_EQ(pretend.out.find("reboot"), std::string::npos) << pretend.out;
  EXPECT_EQ(pretend.out.find("DO NOT TURN OFF POWER"), std::string::npos) << pretend.out;
  EXPECT_EQ(nor(), before) << "pretend writes nothing";

  const run_result r = tool("-y " + update_args() + "'" + path + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The power warning comes once the programming starts, after the
  // questions of the preparation and before the progress.
  const size_t warned = r.out.find(
      "WARNING: DO NOT TURN OFF POWER OR RUN ANY KELVANE UTILITIES WHILE THE FIRMWARE UPDATE IS "
      "IN PROGRESS\n  Please wait...this could take a while\n\nUpdating");
  EXPECT_NE(warned, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DO NOT TURN OFF POWER"), r.out.rfind("DO NOT TURN OFF POWER")) << "said once";
  // Found by walking: the card reports capability bit 0, and its part
  // number chose the archive's firmware.
  EXPECT_NE(r.out.find(" vxc0 - successfully updated the following:\n"), std::string::npos) << r.out;
  // The card's versions before (whatever an earlier case left) and after.
  const size_t from = r.out.find(" - successfully updated the following:\n Updated the firmware from ");
  EXPECT_NE(from, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" to 99.1.2 rev 7\n  Updated CONTROLLER from ", from), std::string::npos) << r.out;
  EXPECT_TRUE(vlx_util_test::ends_with(
      r.out, " to 99.1.2.7\n\nPlease reboot this machine to activate new firmware.\n"))
      << r.out;
  EXPECT_EQ(nor(), words_of(img));

  // Quiet: no line of success, no advice, the same exit code.
  const run_result quiet = tool("-y -q " + update_args() + "'" + card_archive(image(0x5C)) + "'");
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "\n");
  EXPECT_EQ(nor(), words_of(image(0x5C)));
}

TEST_F(served_update, device_and_archive_failures) {
  const std::string img = image(0x33);
  const std::vector<uint16_t> before = nor();
  const std::string other = archive(
      "other.nzr", "[general]\nversion = 1\n[PN-9]\nfile = ctl.bin\nformat = bin\nversion = 99.1.2.7\n",
      {{"ctl.bin", img}});
  // The card's own part number is looked up, and the archive has none for it.
  const run_result no_part = tool("-y " + named_args() + "'" + other + "'");
  EXPECT_EQ(no_part.code, 1);
  EXPECT_EQ(no_part.err, "Error: Firmware file does not contain firmware for device '" + node_ + "', part '" +
                             kPart + "'.\n");
  EXPECT_EQ(nor(), before);
  // -P names the part the archive is searched for instead, so the same
  // archive updates the card.
  const run_result other_part = tool("-y -P PN-9 " + named_args() + "'" + other + "'");
  EXPECT_EQ(other_part.code, 0) << other_part.err;
  EXPECT_NE(other_part.out.find(" " + node_ + " - successfully updated the following:\n"), std::string::npos)
      << other_part.out;
  EXPECT_EQ(nor(), words_of(img));

  // A path naming no module is reported, the other device is updated, and
  // the missing one decides the exit code.
  const std::string img2 = image(0x34);
  const std::string path = card_archive(img2);
  const run_result missing = tool("-y -d '" + dir_ + "/vxc9' " + named_args() + "'" + path + "'");
  EXPECT_EQ(missing.code, 3) << missing.out << missing.err;
  EXPECT_EQ(missing.err, "Error: Could not find device '" + dir_ + "/vxc9'.\n");
  EXPECT_NE(missing.out.find(" " + node_ + " - successfully updated the following:\n"), std::string::npos)
      << missing.out;
  EXPECT_EQ(nor(), words_of(img2));
}

// The handler is in place before the questions: an interrupt at one is
// only noted, the question still takes its answer, and "n" cancels.
TEST_F(served_update, an_interrupt_at_the_question_is_noted_and_no_cancels) {
  const std::vector<uint16_t> before = nor();
  std::vector<std::string> args = update_words(card_archive(image(0x71)));
  args.insert(args.begin(), {"--attached", "-d", node_});
  const run_result r = signalled(args, "Do you wish to continue [y/n]? ", SIGINT, "n\n");
  EXPECT_EQ(r.code, 1) << "a signal ended the tool: " << r.out;
  EXPECT_NE(r.out.find("\nWARNING: YOU ARE ATTEMPTING TO UPDATE WHILE DEVICE IS ATTACHED - PLEASE BE AWARE:\n"
                       "\t* All active I/O should be quiesced BEFORE updating firmware while device is attached\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "Operation cancelled by user for device '" + node_ + "'.\n");
  EXPECT_EQ(r.out.find("Please reboot this machine"), std::string::npos) << r.out;
  EXPECT_EQ(nor(), before);
}

// An interrupt while the update runs is answered with the waiting text
// once, and the update completes.
TEST_F(served_update, an_interrupt_during_the_update_does_not_stop_it) {
  // Large enough that the programming lasts well past the signal.
  std::string img(1024, '\0');
  for (size_t i = 0; i < img.size(); ++i) img[i] = char(uint8_t(0x3C ^ (i * 7) ^ (i >> 9)));
  std::vector<std::string> args = update_words(card_archive(img));
  args.insert(args.begin(), "-y");
  const run_result r = signalled(args, "Updating", SIGINT, "");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string waiting =
      "\nPlease wait for reprogram to finish, otherwise your device may get into a bad state.\n";
  const size_t at = r.out.find(waiting);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(waiting, at + 1), std::string::npos) << "once per interrupt: " << r.out;
  EXPECT_TRUE(vlx_util_test::ends_with(r.out, "\nPlease reboot this machine to activate new firmware.\n")) << r.out;
  EXPECT_EQ(nor(), words_of(img.substr(0, 64)));
}

TEST_F(served_update, clears_device_locks) {
  // The lock of a live process (this one) is cleared: its own release then
  // meets the driver's refusal.
  ASSERT_EQ(uvxc_lock_acquire(dev->fd), 0);
  const run_result live = tool("-c -d '" + node_ + "'");
  EXPECT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.out, "");
  EXPECT_EQ(live.err, "");
  int32_t owner = 0;
  EXPECT_EQ(uvxc_lock_query(dev->fd, &owner), 0) << "no longer held";
  EXPECT_NE(uvxc_lock_release(dev->fd), 0);

  // A lock left by a process that has ended.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uvxc_device *d = uvxc_open_by_index(0, nullptr);
    _exit(d && uvxc_lock_acquire(d->fd) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(uvxc_lock_query(dev->fd, &owner), 0) << "the ended process's lock stays";
  EXPECT_EQ(owner, int32_t(child));
  const run_result left = tool("-c -d '" + node_ + "'");
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(uvxc_lock_query(dev->fd, &owner), 0);

  const run_result none = tool("-c -d '" + dir_ + "/vxc9'");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Error: Could not find device '" + dir_ + "/vxc9'.\n");
}

// Served cards of a suite's own: two cards, or one card with two
// pipelines (two modules, of which only the first is its adapter's master
// and so reports capability bit 0); with SecondOnly the host passes on only
// the second module's control device.
template <int Cards, bool Dual, bool SecondOnly = false>
class served_modules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(vlx_util_test::make_dir("/tmp/update-mods-XXXXXX"));
    host_ = new vlx_testing::served_host;
    host_->set_cards(Cards);
    host_->set_dual(Dual);
    host_->set_part_number(kPart);
    host_->set_card_features(kFeatures);
    if (SecondOnly) host_->withhold("vxc0");
    if (!host_->start(VLX_HOST_PATH, *dir_, *dir_ + "/host.log")) ADD_FAILURE() << host_->log_text();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    vlx_util_test::remove_dir(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(host_ && host_->running()) << "the host did not start";
    prev_ = uvxc_set_transport(&uvxc_transport_sim);
    setenv("VLX_DEV_DIR", dir_->c_str(), 1);
    archive_ = *dir_ + "/card-" + std::to_string(getpid()) + ".nzr";
  }
  void TearDown() override {
    std::remove(archive_.c_str());
    unsetenv("VLX_DEV_DIR");
    uvxc_set_transport(prev_);
  }
  void write_archive(const std::string &img, const std::string &version = "99.1.2.7") {
    zip_builder::write(archive_, {{"INFO", std::string("[general]\nversion = 1\n[") + kPart +
                                               "]\nfile = ctl.bin\nformat = bin\nversion = " + version + "\n"},
                                  {"ctl.bin", img}});
  }
  // The first 64 bytes at the image's NOR address of card `index`.
  std::vector<uint16_t> nor(int index) {
    std::vector<uint16_t> words(32);
    uvxc_device *d = uvxc_open_by_index(index, nullptr);
    EXPECT_NE(d, nullptr);
    if (!d) return words;
    csr_t csr{};
    EXPECT_EQ(csr_init_by_device(d, &csr), 0);
    nor_port_enable(&csr);
    nor_flash_read(&csr, kTarget, 64, words.data());
    nor_port_disable(&csr);
    csr_fini(&csr);
    uvxc_close_errno(d);
    return words;
  }
  std::string node(int index) const { return *dir_ + "/vxc" + std::to_string(index); }

  static inline std::string *dir_ = nullptr;
  static inline vlx_testing::served_host *host_ = nullptr;
  const uvxc_transport *prev_ = nullptr;
  std::string archive_;
};

using two_cards = served_modules<2, false>;

// A declined question cancels only its module: the other is updated (or,
// asked for an attached update the served card cannot do, refused without
// a line of success), and the cancellation decides the exit code.
TEST_F(two_cards, a_declined_module_is_cancelled_while_the_other_is_updated) {
  struct d_case {
    const char *what;
    std::string options, version, warning;
    bool second_updated;
  };
  const std::vector<d_case> cases = {
      {"an upgrade", "", "99.1.2.7",
       "WARNING: IF YOU ARE UPGRADING FROM MZL 2.x.x, AFTER THIS FIRMWARE UPDATE YOU WILL BE REQUIRED TO PERFORM A "
       "LOW-LEVEL VLX-FORMAT",
       true},
      // An older version is programmed only with the up-to-date check
      // bypassed, and then the downgrade is warned of.
      {"a downgrade", "--bypass-uptodate ", "1.0.0.5",
       "WARNING: YOU ARE ATTEMPTING TO FORCE A FIRMWARE VERSION DOWNGRADE - THIS MAY RESULT IN DATA LOSS\n", true},
      {"an attached update", "--attached ", "99.1.2.7",
       "\nWARNING: YOU ARE ATTEMPTING TO UPDATE WHILE DEVICE IS ATTACHED - PLEASE BE AWARE:\n", false},
  };
  uint8_t seed = 0x4D;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = image(seed++);
    write_archive(img, c.version);
    const std::vector<uint16_t> first = nor(0), second = nor(1);
    const run_result r = run(*dir_,
                             c.options + "-d '" + node(0) + "' -d '" + node(1) +
                                 "' --bypass-ecc --NORaddr 0x800000 '" + archive_ + "'",
                             "n\ny\n");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Each module is asked after its own warning.
    const size_t warned = r.out.find(c.warning);
    EXPECT_NE(warned, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.warning, warned + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("Operation cancelled by user for device '" + node(0) + "'.\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find(" " + node(0) + " - successfully"), std::string::npos) << r.out;
    EXPECT_EQ(nor(0), first) << r.out;
    if (c.second_updated) {
      EXPECT_EQ(r.err, "Operation cancelled by user for device '" + node(0) + "'.\n");
      EXPECT_NE(r.out.find(" " + node(1) + " - successfully updated the following:\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" to " + c.version + "\n"), std::string::npos) << r.out;
      EXPECT_TRUE(vlx_util_test::ends_with(r.out, "\nPlease reboot this machine to activate new firmware.\n")) << r.out;
      EXPECT_EQ(nor(1), words_of(img));
    } else {
      EXPECT_EQ(r.err, "Operation cancelled by user for device '" + node(0) + "'.\nError: Device '" + node(1) +
                           "' had an error while updating. The attached update feature is not supported by the "
                           "hardware, no changes were made to the hardware.\n");
      EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Please reboot this machine"), std::string::npos) << r.out;
      EXPECT_EQ(nor(1), second) << r.out;
    }
  }
}

// The device names of the lines of standard error, in order.
std::vector<std::string> named(const std::string &err) {
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = err.find("device '", at)) != std::string::npos) {
    at += 8;
    names.push_back(err.substr(at, err.find('\'', at) - at));
  }
  return names;
}

// Without -d every module reporting capability bit 0 is found by walking
// and updated under the library's name for it, from the firmware for the
// part number its card names.
TEST_F(two_cards, without_devices_every_updatable_module_is_updated) {
  const std::string img = image(0x12);
  write_archive(img);
  const run_result r = run(*dir_, "-y --bypass-ecc --NORaddr 0x800000 '" + archive_ + "'");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char *name : {"vxc0", "vxc1"}) {
    EXPECT_NE(r.out.find(std::string(" ") + name + " - successfully updated the following:\n"), std::string::npos)
        << r.out;
  }
  EXPECT_EQ(nor(0), words_of(img));
  EXPECT_EQ(nor(1), words_of(img));

  // An archive without firmware for the cards' part: each module is still
  // taken, and each ends with the no-firmware line.
  zip_builder::write(archive_, {{"INFO", "[general]\nversion = 1\n[PN-9]\nfile = ctl.bin\nformat = bin\n"
                                         "version = 99.1.2.7\n"},
                                {"ctl.bin", image(0x13)}});
  const run_result other = run(*dir_, "-y --bypass-ecc --NORaddr 0x800000 '" + archive_ + "'");
  EXPECT_EQ(other.code, 1) << other.out << other.err;
  EXPECT_EQ(named(other.err), (std::vector<std::string>{"vxc0", "vxc1"})) << other.err;
  EXPECT_EQ(nor(0), words_of(img));
}

using dual_card = served_modules<1, true>;

TEST_F(dual_card, only_the_module_with_capability_bit_0_is_taken) {
  write_archive(image(0x12));
  const run_result r = run(*dir_, "-y --bypass-ecc --NORaddr 0x800000 '" + archive_ + "'");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" vxc0 - successfully updated the following:\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("vxc1"), std::string::npos) << r.out;
}

// Only the card's second module is there: it is served and answers, but it
// is not its adapter's master and so reports no capability bit 0. Without
// -d the walk then takes no module: the run says that no device was found
// (3), a quiet run says nothing and succeeds, and the card is left alone.
using second_module_only = served_modules<1, true, true>;

TEST_F(second_module_only, a_module_without_capability_bit_0_is_not_taken) {
  uvxc_device *d = uvxc_open_by_index(1, nullptr);
  ASSERT_NE(d, nullptr) << "the second module is served";
  vortel_device_info_arg info{};
  EXPECT_EQ(uvxc_get_device_info(d->fd, &info), 0);
  EXPECT_EQ(info.master, 0);
  uvxc_close_errno(d);
  EXPECT_EQ(uvxc_open_by_index(0, nullptr), nullptr) << "the first module is withheld";

  const std::vector<uint16_t> before = nor(1);
  write_archive(image(0x21));
  const run_result r = run(*dir_, "-y --bypass-ecc --NORaddr 0x800000 '" + archive_ + "'");
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: No vortel devices found.\n");
  EXPECT_EQ(r.out.find("vxc1"), std::string::npos) << r.out;
  const run_result quiet = run(*dir_, "-q -y --bypass-ecc --NORaddr 0x800000 '" + archive_ + "'");
  EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(nor(1), before);
}

}  // namespace
