// vlx-sure-erase as a process: the command line without a driver; over a
// served card the erase of a detached module (a page written raw before
// reads erased after, the module attaches with the format it had), the
// refusal of an attached one, the question, quiet runs and an interrupt
// while erasing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "card/mid_gen.h"
#include "testing/tool_process.h"
#include "vlx/testing/fake_media.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"
#include "vlx/uvxc_transport.h"
#include "vlx_testing/read_file.h"

namespace {

using vlx_util_test::ends_with;
using vlx_util_test::run_result;

const char kWarning[] = "WARNING: sanitizing will destroy any existing data on the device!\n";
const char kQuestion[] = "Do you wish to continue [y/n]? ";
const char kFullBar[] = "Erasing blocks: [====================] (100%)\n";

TEST(sure_erase_command_line, usage_errors_help_and_version) {
  const std::string dir = vlx_util_test::make_dir("/tmp/sure-erase-cli-XXXXXX");
  const std::string usage = std::string("Vortel vlx-sure-erase utility (") + tool_build_text() +
                            ")\n  Copyright (c) Vortel. All rights reserved.\n"
                            "usage: vlx-sure-erase [option] <device-node>\n"
                            "  Options:\n"
                            "   -p, --purge          Performs a write followed by an erase\n"
                            "   -t, --default        Do not preserve current format parameters (reset to default)\n"
                            "   -y, --yes            Do not prompt for confirmation\n"
                            "   -q, --quiet          Do not print status bar\n"
                            "   -v, --version        Print version information\n"
                            "   -h, --help           Print the help menu\n";
  enum where { to_out, to_err };
  struct c_case {
    const char *args;
    int code;
    where stream;
  };
  // None of them starts the library: there is no driver in this folder.
  const std::vector<c_case> cases = {
      {"", 1, to_err},
      {"/dev/vxc0 /dev/vxc1", 1, to_err},
      {"-y -q", 1, to_err},
      {"--report x /dev/vxc0", 2, to_err},
      {"-r x /dev/vxc0", 2, to_err},
      {"-d /dev/vxc0", 2, to_err},
      {"--destroy /dev/vxc0", 2, to_err},
      {"-e /dev/vxc0", 2, to_err},
      {"--erase /dev/vxc0", 2, to_err},
      {"-V /dev/vxc0", 2, to_err},
      {"-Z /dev/vxc0", 2, to_err},
      {"--bogus /dev/vxc0", 2, to_err},
      {"/dev/vxc0 -r", 2, to_err},
      {"-h", 0, to_out},
      {"--help /dev/vxc0", 0, to_out},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = vlx_util_test::run_tool(VLX_SURE_ERASE_PATH, dir, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.stream == to_out ? usage : "");
    EXPECT_EQ(r.err, c.stream == to_err ? usage : "");
  }
  const run_result v = vlx_util_test::run_tool(VLX_SURE_ERASE_PATH, dir, "-v");
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string(tool_build_text()) + "\n");
  EXPECT_EQ(v.err, "");
  vlx_util_test::remove_dir(dir);
}

// The report line the card's configured identity gives: the module has a
// product name, the card's part number, an empty serial number and the
// maker's serial number.
// The served card is a board whose serial number names its module.
std::string report_line(const char *label, const std::string &path) {
  const card::mid::CardDescription card;
  return std::string(label) + ": " + card.product_name + " PN:" + card.part_number_sku + " SN:" +
         card.board_serial + " VLX-SN:" + card.product_name_2 + " Device:" + path + "\n";
}

constexpr char kDirTemplate[] = "/tmp/sure-erase-served-XXXXXX";
constexpr uint32_t kDataBlock = 40;

// One served card for the suite; each case begins with its module
// formatted (once, at half its size, so that a kept format differs from
// the default one) and detached.
class served : public vlx_util_test::served_suite<kDirTemplate> {
 protected:
  // Each run of the suite serves a new, unformatted card.
  static void SetUpTestSuite() {
    served_suite::SetUpTestSuite();
    formatted_ = false;
  }
  void SetUp() override {
    served_suite::SetUp();
    vxc0_ = *dir_ + "/vxc0";
    ASSERT_EQ(tool(VLX_DETACH_PATH, "-q " + vxc0_).code, 0);
    if (!formatted_) {
      const run_result f = tool(VLX_FORMAT_PATH, "-q -y -s 50% " + vxc0_);
      ASSERT_EQ(f.code, 0) << f.err;
      formatted_ = true;
    }
  }
  void TearDown() override {
    if (dev_) uvxc_close_errno(dev_);
    if (prev_) uvxc_set_transport(prev_);
  }
  static run_result tool(const char *program, const std::string &args, const char *input = nullptr) {
    return vlx_util_test::run_tool(program, *dir_, args, input);
  }
  run_result erase(const std::string &args, const char *input = nullptr) {
    return tool(VLX_SURE_ERASE_PATH, args, input);
  }
  // The module's size and sector size as vlx-status reads them.
  std::string status_sizes() {
    const run_result r = tool(VLX_STATUS_PATH, "-F nbm.size_bytes -F nbm.sector_size_bytes " + vxc0_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string state() { return tool(VLX_STATUS_PATH, "-F nbm.nbm_state " + vxc0_).out; }
  std::string report(const char *label) { return report_line(label, vxc0_); }

  uvxc_device *device() {
    if (!dev_) {
      prev_ = uvxc_set_transport(&uvxc_transport_sim);
      int e = 0;
      dev_ = uvxc_open(vxc0_.c_str(), &e);
      EXPECT_NE(dev_, nullptr) << e;
    }
    return dev_;
  }
  // Page 0 of kDataBlock as the media holds it, read raw.
  std::vector<uint8_t> read_page() { return vlx::testing::read_raw_page(device(), kDataBlock); }
  // Erases kDataBlock and writes its page 0 full of 0x3C through the
  // library's raw calls; the page as written.
  std::vector<uint8_t> write_page() {
    uvxc_channel *ch = uvxc_channel_open(device(), 0);
    EXPECT_NE(ch, nullptr);
    if (!ch) return {};
    EXPECT_EQ(uvxc_ll_erase_block(ch, kDataBlock), 0);
    std::vector<uint8_t> data(read_page().size(), 0x3C);
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(uvxc_ll_write_page(ch, kDataBlock, 0, data.data(), uint32_t(data.size())), 0);
    uvxc_channel_close(ch);
    EXPECT_EQ(read_page(), data);
    return data;
  }
  std::vector<uint8_t> erased(size_t n) { return std::vector<uint8_t>(n, 0xFF); }

  std::string vxc0_;
  const uvxc_transport *prev_ = nullptr;
  uvxc_device *dev_ = nullptr;
  static inline bool formatted_ = false;
};

// The data is gone, the bar and the report shown, and the module attaches
// with the size and sector size it had; with -t it gets the default ones.
TEST_F(served, erases_a_detached_module_and_keeps_its_format) {
  const std::string before = status_sizes();
  const std::vector<uint8_t> data = write_page();
  const run_result r = erase("-y " + vxc0_);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(std::string(kWarning) + "Erasing blocks: [", 0), 0u) << r.out;
  EXPECT_TRUE(ends_with(r.out, kFullBar + report("Success"))) << r.out;
  EXPECT_EQ(r.out.find(kQuestion), std::string::npos);
  EXPECT_EQ(read_page(), erased(data.size())) << "the page written before is erased";

  ASSERT_EQ(tool(VLX_ATTACH_PATH, "-q " + vxc0_).code, 0);
  EXPECT_EQ(state(), "Attached\n");
  EXPECT_EQ(status_sizes(), before);

  // With the defaults: the full size. The half-size format is laid down
  // again for the other cases.
  ASSERT_EQ(tool(VLX_DETACH_PATH, "-q " + vxc0_).code, 0);
  const run_result t = erase("-q -y -t " + vxc0_);
  ASSERT_EQ(t.code, 0) << t.err;
  const std::string defaults = status_sizes();
  EXPECT_NE(defaults, before);
  const std::string half = std::to_string(std::stoull(defaults) / 2 / 512 * 512);
  EXPECT_EQ(before.substr(0, before.find('\n')), half) << "the kept format was half the default size";
  ASSERT_EQ(tool(VLX_FORMAT_PATH, "-q -y -s 50% " + vxc0_).code, 0);
  EXPECT_EQ(status_sizes(), before);
}

// An attached module is refused with the detach advice and the "Failure"
// line, also when quiet; it stays attached.
TEST_F(served, an_attached_module_is_refused) {
  ASSERT_EQ(tool(VLX_ATTACH_PATH, "-q " + vxc0_).code, 0);
  const std::string refusal = "Error: Device '" + vxc0_ +
                              "' is not in a valid state.\n   Sure erase requires the device to be detached.\n" +
                              report("Failure");
  const run_result r = erase("-y " + vxc0_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
  const run_result q = erase("-q --yes " + vxc0_);
  EXPECT_EQ(q.code, 1);
  EXPECT_EQ(q.err, refusal);
  // Refused before the erase ran: no warning about erasing.
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(r.out.find(kWarning), std::string::npos) << r.out;
  EXPECT_EQ(state(), "Attached\n");
}

// The question: no keeps the data and ends with 9; yes erases. Quiet, a
// success prints nothing after the warning.
TEST_F(served, the_question_and_quiet_runs) {
  const std::vector<uint8_t> data = write_page();
  const run_result no = erase(vxc0_, "n\n");
  EXPECT_EQ(no.code, 9);
  EXPECT_EQ(no.out, std::string(kWarning) + kQuestion);
  EXPECT_EQ(no.err, "Aborted.\n");
  EXPECT_EQ(read_page(), data) << "nothing erased";

  const run_result yes = erase("-q " + vxc0_, "y\n");
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(yes.out, std::string(kWarning) + kQuestion);
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(read_page(), erased(data.size()));

  const run_result quiet = erase("--quiet -y " + vxc0_);
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, kWarning);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(served, a_path_naming_no_module) {
  const std::string vxc9 = *dir_ + "/vxc9";
  const run_result r = erase("-y " + vxc9);
  EXPECT_EQ(r.code, 3);
  // Refused before anything could be erased: no warning about erasing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: Failed to create nbm for device " + vxc9 + ": ", 0), 0u) << r.err;
}

// An interrupt once the bar is shown: the tool tells the user to wait and
// the erase completes. The text comes at the next poll, also when that
// poll finds the erase done.
TEST_F(served, an_interrupt_while_erasing_is_waited_out) {
  const std::vector<uint8_t> data = write_page();
  const std::string before = status_sizes();
  const std::string out = *dir_ + "/.erase-out", err = *dir_ + "/.erase-err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string env_dir = "VLX_DEV_DIR=" + *dir_;
  std::vector<char *> env = {const_cast<char *>(env_dir.c_str()), nullptr};
  char *argv[] = {const_cast<char *>(VLX_SURE_ERASE_PATH), const_cast<char *>("-y"),
                  const_cast<char *>(vxc0_.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VLX_SURE_ERASE_PATH, &fa, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vlx_testing::read_file(out).find("Erasing blocks: [") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << vlx_testing::read_file(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << vlx_testing::read_file(err);
  const std::string text = vlx_testing::read_file(out);
  EXPECT_EQ(text.rfind(std::string(kWarning) + "Erasing blocks: [", 0), 0u) << text;
  EXPECT_NE(text.find("\nCannot interrupt vlx-sure-erase. Please wait for device erasure to finish.\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(ends_with(text, kFullBar + report("Success"))) << text;
  EXPECT_EQ(vlx_testing::read_file(err), "");
  EXPECT_EQ(read_page(), erased(data.size()));
  EXPECT_EQ(status_sizes(), before);
}

constexpr char kNewCardDirTemplate[] = "/tmp/sure-erase-new-card-XXXXXX";

class new_card : public vlx_util_test::served_suite<kNewCardDirTemplate> {};

// A module never formatted has no geometry to keep: the erase formats it
// with the default one, reports success, and the module attaches with the
// default size a plain format gives.
TEST_F(new_card, a_never_formatted_module_is_erased_and_formatted) {
  const std::string vxc0 = *dir_ + "/vxc0";
  auto tool = [](const char *program, const std::string &args) {
    return vlx_util_test::run_tool(program, *dir_, args);
  };
  ASSERT_EQ(tool(VLX_STATUS_PATH, "-F nbm.nbm_state " + vxc0).out, "Detached\n");
  ASSERT_NE(tool(VLX_STATUS_PATH, "-a " + vxc0).out.find("\tFormat: not low-level formatted\n"), std::string::npos);
  const run_result r = tool(VLX_SURE_ERASE_PATH, "-y " + vxc0);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ends_with(r.out, kFullBar + report_line("Success", vxc0))) << r.out;
  const run_result attached = tool(VLX_ATTACH_PATH, "-q " + vxc0);
  EXPECT_EQ(attached.code, 0) << attached.err;
  const std::string sizes = tool(VLX_STATUS_PATH, "-F nbm.size_bytes -F nbm.sector_size_bytes " + vxc0).out;
  ASSERT_EQ(tool(VLX_DETACH_PATH, "-q " + vxc0).code, 0);
  ASSERT_EQ(tool(VLX_FORMAT_PATH, "-q -y " + vxc0).code, 0);
  EXPECT_EQ(tool(VLX_STATUS_PATH, "-F nbm.size_bytes -F nbm.sector_size_bytes " + vxc0).out, sizes)
      << "the default geometry";
}

}  // namespace
