// The update tool's pieces in the test process: option reading and its
// checks, the part texts and the per-device result lines over test update
// handles read through the real attribute getters; the module selection over
// the fake driver, where a module can lack capability bit 0.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/mzl_sdk_internal.h"
#include "mzl/handles/testing/fake_handles.h"
#include "testing/stdio_capture.h"
#include "update_run.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx_update::update_settings;
using vlx_util_test::stdio_capture;

struct parsed {
  int code;
  std::string out, err;
};

// The settings point into the command line, so its words outlive the call.
parsed parse(std::vector<std::string> words, update_settings &s) {
  static std::vector<std::unique_ptr<std::vector<std::string>>> kept;
  kept.push_back(std::make_unique<std::vector<std::string>>(std::move(words)));
  std::vector<std::string> &args = *kept.back();
  args.insert(args.begin(), "vlx-update");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  stdio_capture cap;
  const int r = vlx_update::parse_update_options(int(args.size()), argv.data(), s);
  cap.finish();
  return {r, cap.out(), cap.err()};
}

TEST(update_options, checks_and_their_exit_codes) {
  const std::string note =
      "Note: The --attached option is no longer required and will be removed in a future release.\n";
  struct o_case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // err "usage" stands for the usage text
  };
  const std::vector<o_case> cases = {
      {{"-P", "x", "a.nzr"}, 2, "", "Error: you must specify a device (using -s or -d) when using -P\n"},
      {{"-f", "a.nzr"}, 2, "", "Error: you must specify a device (using -s or -d) when using -f.\n"},
      {{"--disable-uefi", "--attached", "-d", "/dev/vxc0"}, 2, "",
       "Error: you cannot perform an attached update when disabling UEFI.\n"},
      {{"--optrom-clear", "--attached", "-d", "/dev/vxc0", "a.nzr"}, 2, "",
       "Error: you cannot perform an attached update when disabling UEFI.\n"},
      // -P is looked at before -f.
      {{"-P", "x", "-f", "a.nzr"}, 2, "", "Error: you must specify a device (using -s or -d) when using -P\n"},
      {{"--attached", "-d", "/dev/vxc0", "a.nzr"}, -1, note, ""},
      {{"--attached", "-q", "-d", "/dev/vxc0", "a.nzr"}, -1, "", ""},
      {{"--disable-uefi", "-d", "/dev/vxc0"}, -1, "", ""},
      {{"-c", "-d", "/dev/vxc0"}, -1, "", ""},
      {{"-c", "-d", "/dev/vxc0", "ignored.nzr"}, -1, "", ""},
      {{"a.nzr", "b.nzr"}, 2, "", "usage"},
      {{"-q"}, 2, "", "usage"},
      {{"--bogus", "a.nzr"}, 2, "", "usage"},
      {{"-d"}, 2, "", "usage"},
      {{"--NORaddr", "12x", "a.nzr"}, 2, "", "usage"},
      {{"--NORaddr", "0x100000000", "a.nzr"}, 2, "", "usage"},
  };
  std::string usage;
  {
    stdio_capture cap;
    vlx_update::print_usage(stdout, "vlx-update");
    cap.finish();
    usage = cap.out();
  }
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    update_settings s;
    const parsed p = parse(c.args, s);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.out, c.out);
    if (c.err == "usage") {
      // After what the option parser itself says about the word it refused.
      EXPECT_TRUE(p.err.size() >= usage.size() && p.err.compare(p.err.size() - usage.size(), usage.size(), usage) == 0) << p.err;
    } else {
      EXPECT_EQ(p.err, c.err);
    }
  }
}

TEST(update_options, settings_reach_the_run) {
  update_settings s;
  ASSERT_EQ(parse({"--fpga", "--smp", "-f", "-p", "-d", "/dev/vxc1", "-d", "/dev/vxc0", "--NORaddr", "0x800000",
                   "--NOROptRomAddr", "010", "-P", "PN-2", "a.nzr"},
                  s)
                .code,
            -1);
  EXPECT_FALSE(s.all_parts);
  EXPECT_TRUE(s.program_fpga && s.program_smp);
  EXPECT_FALSE(s.program_smpbase || s.program_optrom || s.wipe_optrom);
  EXPECT_EQ(s.last_part, vlx_update::part_smp) << "the last part option names the success line";
  EXPECT_EQ(s.bypass, 7u);
  EXPECT_TRUE(s.pretend);
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_STREQ(s.devices[0], "/dev/vxc1");
  EXPECT_EQ(s.nor_address, 0x800000u);
  EXPECT_EQ(s.optrom_nor_address, 8u) << "a leading 0 reads octal";
  EXPECT_STREQ(s.part_number, "PN-2");
  EXPECT_STREQ(s.archive, "a.nzr");

  struct b_case {
    std::vector<std::string> args;
    uint64_t bypass;
    bool all_parts, program_optrom, wipe_optrom, clear_lock;
    int last_part;
  };
  const std::vector<b_case> cases = {
      {{"--bypass-uptodate", "a"}, 1, true, false, false, false, 0},
      {{"--bypass-ecc", "--bypass-barrier", "a"}, 6, true, false, false, false, 0},
      {{"--enable-uefi", "a"}, 0, true, true, false, false, 0},
      {{"--optrom", "a"}, 0, false, true, false, false, 5},
      {{"--optrom", "--optrom-clear", "a"}, 0, false, false, true, false, 5},
      {{"--disable-uefi", "--enable-uefi", "a"}, 0, false, true, false, false, 0},
      {{"-c", "--disable-uefi", "-d", "x"}, 0, false, false, true, false, 0},
      {{"--ctrl-pdi", "--adapter-pdi", "--smpbase", "a"}, 0, false, false, false, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    update_settings b;
    ASSERT_EQ(parse(c.args, b).code, -1);
    EXPECT_EQ(b.bypass, c.bypass);
    EXPECT_EQ(b.all_parts, c.all_parts);
    EXPECT_EQ(b.program_optrom, c.program_optrom);
    EXPECT_EQ(b.wipe_optrom, c.wipe_optrom);
    EXPECT_EQ(b.clear_lock, c.clear_lock);
    EXPECT_EQ(b.last_part, c.last_part);
  }
}

TEST(update_texts, control_characters_are_shown_as_question_marks) {
  EXPECT_EQ(vlx_update::shown("a\x1b[2Jb\tc\x7f\n"), "a?[2Jb?c??");
  EXPECT_EQ(vlx_update::shown(nullptr), "");
  EXPECT_EQ(vlx_update::shown("7.1.17 \xc3\xa9"), "7.1.17 \xc3\xa9");
}

// The library unlocked as the tool starts it, so that the archive entry's
// type name (a private attribute) can be read.
class update_handles : public mzl_test::library_fixture {
 protected:
  void SetUp() override {
    library_fixture::SetUp();
    mzl::set_access_value(uintptr_t(MZL_UNLOCK_CODE));
  }

  // A test update handle with `results` (kind -> result) and versions.
  mzl_test::fake_handle *update(const std::vector<std::pair<const char *, mzl_test::value>> &fields) {
    mzl_test::fake_handle *u = make(MZL_HANDLE_NBM_UPDATE);
    for (const auto &[name, v] : fields) u->script[mzl_test::field_id(name, MZL_HANDLE_NBM_UPDATE)] = v;
    return u;
  }
};

TEST_F(update_handles, part_names_come_from_the_library) {
  const char *names[] = {"CONTROLLER", "SMP", "SMPBASE", "SMPCTRL", "SMPADAPT", "UEFI"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(vlx_update::update_part_name(k), names[k]);
  mzl::set_access_value(0);
  EXPECT_EQ(vlx_update::update_part_name(0), "") << "a locked library gives no name";
}

TEST_F(update_handles, part_lines_and_lists) {
  using u64 = uint64_t;
  struct l_case {
    const char *what;
    std::vector<std::pair<const char *, mzl_test::value>> fields;
    std::string start;
    int kind;
    uint64_t wanted;
    std::string want;
  };
  const std::vector<l_case> cases = {
      {"both versions",
       {{"controller_before_ver", std::string("1.0.0")}, {"controller_after_ver", std::string("2.0.0")}},
       "",
       0,
       1,
       "  Updated CONTROLLER from 1.0.0 to 2.0.0"},
      {"after only", {{"smp_after_ver", std::string("3.1")}}, "", 1, 1, "  Installed SMP 3.1"},
      {"before only", {{"smpbase_before_ver", std::string("0.9")}}, "", 2, 1, "  Updated SMPBASE from 0.9"},
      {"neither", {}, "", 5, 1, "  Installed UEFI"},
      {"success after text", {}, "x", 3, 1, "x\n  Installed SMPCTRL"},
      {"failure on empty", {}, "", 4, 2, "SMPADAPT"},
      {"failure after text", {}, "CONTROLLER", 5, 2, "CONTROLLER, UEFI"},
      {"control characters in a version", {{"uefi_after_ver", std::string("1\x1b]0")}}, "", 5, 1,
       "  Installed UEFI 1?]0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.start;
    vlx_update::update_part_line(text, c.kind, update(c.fields), c.wanted);
    EXPECT_EQ(text, c.want);
  }

  // Every part with a result, listed in programming order whatever the
  // kind numbers; other results (0, 3) and absent ones are left out.
  mzl_test::fake_handle *u = update({{"fpga_result", u64(1)},
                                     {"smp_result", u64(2)},
                                     {"smpbase_result", u64(1)},
                                     {"ctrlpdi_result", u64(2)},
                                     {"adaptpdi_result", u64(3)},
                                     {"optrom_result", u64(1)},
                                     {"smpbase_before_ver", std::string("5")},
                                     {"controller_after_ver", std::string("9")}});
  EXPECT_EQ(vlx_update::update_part_list(u, 1),
            "  Installed CONTROLLER 9\n  Updated SMPBASE from 5\n  Installed UEFI");
  EXPECT_EQ(vlx_update::update_part_list(u, 2), "SMP, SMPCTRL");
  EXPECT_EQ(vlx_update::update_part_list(update({{"adaptpdi_result", u64(0)}}), 1), "");
  EXPECT_EQ(vlx_update::update_part_list(nullptr, 2), "");
}

TEST_F(update_handles, results_lines_and_exit_codes) {
  using u64 = uint64_t;
  const std::string inoperable =
      "WARNING: THIS DEVICE MAY BECOME INOPERABLE UNLESS THE\nFIRMWARE IS SUCCESSFULLY UPDATED BEFORE THE NEXT "
      "REBOOT.\n";
  struct r_case {
    const char *what;
    int32_t code, domain;
    std::vector<std::string> args;  // options the run was given
    std::vector<std::pair<const char *, mzl_test::value>> fields;
    std::string out, err;
    int exit;
    bool reboot, retry;
  };
  const std::vector<std::pair<const char *, mzl_test::value>> updated = {
      {"fw_after_major_ver", u64(4)},  {"fw_after_minor_ver", u64(2)},     {"fw_after_micro_ver", u64(1)},
      {"fw_after_revision", u64(900)}, {"fpga_result", u64(1)},           {"controller_before_ver", std::string("4.0.0")},
      {"controller_after_ver", std::string("4.2.1")}, {"optrom_result", u64(1)}};
  const std::vector<std::pair<const char *, mzl_test::value>> failed = {
      {"fpga_result", u64(2)}, {"optrom_result", u64(2)}, {"smp_result", u64(1)}, {"version_result", u64(2)}};
  const std::vector<r_case> cases = {
      {"all parts", 0, 0, {"a"}, updated,
       " M - successfully updated the following:\n Updated the firmware from 4.0.0 rev 800 to 4.2.1 rev 900\n"
       "  Updated CONTROLLER from 4.0.0 to 4.2.1\n  Installed UEFI\n",
       "", 0, true, false},
      {"all parts, no after revision", 0, 0, {"a"}, {{"fw_after_major_ver", u64(4)}, {"fpga_result", u64(1)}},
       " M - successfully updated the following:\n  Installed CONTROLLER\n", "", 0, true, false},
      {"clear request", 0, 0, {"--disable-uefi"}, {}, " M - successfully erased UEFI area\n", "", 0, true, false},
      {"fpga and smp name only smp", 0, 0, {"--fpga", "--smp", "a"},
       {{"fpga_result", u64(1)}, {"smp_result", u64(1)}, {"smp_before_ver", std::string("1")},
        {"smp_after_ver", std::string("2")}},
       " M -   Updated SMP from 1 to 2\n", "", 0, true, false},
      {"quiet success", 0, 0, {"-q", "a"}, updated, "", "", 0, false, false},
      // Pretending programs nothing, so it claims no update and asks for no
      // reboot.
      {"pretend", 0, 0, {"-p", "a"}, updated, " M - pretend: archive checked, nothing programmed\n", "", 0, false,
       false},
      {"up to date, all parts", 53, 0, {"a"}, {}, " M - already up to date 4.0.0 rev 800\n", "", 0, false, false},
      {"up to date, one part", 53, 0, {"--smp", "a"}, {{"smp_before_ver", std::string("7.7")}},
       " M - already up to date 7.7\n", "", 0, false, false},
      {"up to date, one part without version", 53, 0, {"--smp", "a"}, {}, " M - already up to date\n", "", 0, false,
       false},
      {"virtual-controller warning", 92, 0, {"a"}, {}, "Warning: M - m92\n", "", 0, false, false},
      {"1", 1, 0, {"a"}, {}, "", "Error: Unable to open CSR for device 'M'.\n", 1, false, false},
      {"2", 2, 0, {"a"}, {}, "", "Error: Could not find device 'M'.\n", 3, false, false},
      {"3", 3, 0, {"a"}, {}, "", "Error: Unable to open 'M'. Permission denied.\n", 4, false, false},
      {"8", 8, 0, {"a"}, {}, "", "Error: Device 'M' is in an invalid state to update firmware.\n", 1, false, false},
      {"12", 12, 0, {"a"}, {}, "", "Error: Unable to read midprom from device 'M'.\n", 1, false, false},
      {"23", 23, 0, {"a"}, {}, "", "Operation cancelled by user for device 'M'.\n", 1, false, false},
      {"24", 24, 0, {"a"}, {}, "", "Error: Device 'M' must be detached to update firmware.\n", 7, false, false},
      {"24 attached", 24, 0, {"--attached", "-q", "-d", "M", "a"}, {}, "",
       "Attached update not supported on this hardware: M\nError: Device 'M' must be detached to update firmware.\n",
       7, false, false},
      {"49", 49, 0, {"a"}, {}, "", "Error: Unable to determine current firmware version for device 'M'.\n", 1, false,
       false},
      {"50", 50, 0, {"a.nzr"}, {}, "", "Error: Unable to open firmware file a.nzr for 'M'.\n", 1, false, false},
      {"50 without archive", 50, 0, {"--disable-uefi"}, {}, "", "Error: Operation requires a firmware file\n", 1,
       false, false},
      {"51", 51, 0, {"a.nzr"}, {}, "", "Error: Invalid firmware file a.nzr for 'M'.\n", 1, false, false},
      {"52", 52, 0, {"a"}, {{"part_number", std::string("PN\x1b")}}, "",
       "Error: Firmware file does not contain firmware for device 'M', part 'PN?'.\n", 1, false, false},
      {"52 with -P", 52, 0, {"-P", "OVR", "-d", "M", "a"}, {{"part_number", std::string("PN-1")}}, "",
       "Error: Firmware file does not contain firmware for device 'M', part 'OVR'.\n", 1, false, false},
      {"54", 54, 0, {"a"},
       {{"fw_before_major_ver", u64(3)}, {"fw_before_minor_ver", u64(1)}, {"fw_before_micro_ver", u64(2)},
        {"fw_before_revision", u64(55)}},
       "",
       "Error: Update from current firmware 3.1.2.55 to target firmware for device 'M' is not allowed.\n"
       "\tPlease install the firmware from driver v2.3.4 (firmware v5.6.7.8)\n"
       "\t   and also load that driver before trying this update again.\n",
       1, false, false},
      {"55", 55, 0, {"a"}, {}, "",
       "Error: Firmware and hardware ECC level mismatch for device 'M'.\n"
       "\tForcing an upgrade to this firmware will result in data loss.\n",
       1, false, false},
      {"57", 57, 0, {"a"}, failed, "",
       "Error: Firmware programming failure on device 'M' [CONTROLLER, UEFI, VERSION].\n" + inoperable, 1, false, true},
      {"59 version only", 59, 0, {"a"}, {{"version_result", u64(2)}}, "",
       "Error: Firmware programming failure on device 'M' [VERSION].\n" + inoperable, 1, false, true},
      {"90 no list", 90, 0, {"a"}, {{"version_result", u64(1)}}, "",
       "Error: Firmware programming failure on device 'M' [].\n" + inoperable, 1, false, true},
      {"100", 100, 0, {"a"}, {{"smp_result", u64(2)}}, "",
       "Error: Firmware programming failure on device 'M' [SMP].\n" + inoperable, 1, false, true},
      {"87", 87, 0, {"a"}, {}, "", "Error: m87\n", 1, false, false},
      {"89", 89, 0, {"a"}, {}, "", "Error: m89\n", 1, false, false},
      {"96", 96, 0, {"a"}, {}, "", "Error: Device 'M': m96 It is probably in minimal mode or not detached.\n", 1,
       false, false},
      {"above 100", 101, 0, {"a"}, {}, "", "Error: Device 'M' had an error while updating. m101\n", 1, false, false},
      {"other domain", 2, 4, {"a"}, {}, "", "Error: Device 'M' had an error while updating. m2\n", 1, false, false},
      {"other domain, code 0", 0, 4, {"a"}, {}, "", "Error: Device 'M' had an error while updating. m0\n", 1, false,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    update_settings s;
    ASSERT_EQ(parse(c.args, s).code, -1);
    mzl_test::fake_handle *nbm = make(MZL_HANDLE_NBM);
    using mzl_test::field_id;
    nbm->script[field_id("fw_current_version", MZL_HANDLE_NBM)] = std::string("4.0.0");
    nbm->script[field_id("fw_current_revision", MZL_HANDLE_NBM)] = u64(800);
    nbm->script[field_id("driver_barrier_major_ver", MZL_HANDLE_NBM)] = u64(2);
    nbm->script[field_id("driver_barrier_minor_ver", MZL_HANDLE_NBM)] = u64(3);
    nbm->script[field_id("driver_barrier_micro_ver", MZL_HANDLE_NBM)] = u64(4);
    nbm->script[field_id("fw_barrier_major_ver", MZL_HANDLE_NBM)] = u64(5);
    nbm->script[field_id("fw_barrier_minor_ver", MZL_HANDLE_NBM)] = u64(6);
    nbm->script[field_id("fw_barrier_micro_ver", MZL_HANDLE_NBM)] = u64(7);
    nbm->script[field_id("fw_barrier_revision", MZL_HANDLE_NBM)] = u64(8);
    auto t = std::make_unique<vlx_util::tool_device_table>();
    t->path[0] = "M";
    t->nbm[0] = nbm;
    t->op[0] = update(c.fields);
    t->err[0].code = c.code;
    t->err[0].domain = c.domain;
    std::snprintf(t->err[0].message, sizeof t->err[0].message, "m%d", c.code);
    vlx_update::result_flags flags;
    int code = 0;
    stdio_capture cap;
    vlx_update::report_update_result(*t, 0, "M", s, flags, code);
    cap.finish();
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(code, c.exit);
    EXPECT_EQ(flags.reboot_needed, c.reboot);
    EXPECT_EQ(flags.retry_failed, c.retry);
  }
}

TEST_F(update_handles, a_success_leaves_an_earlier_failure_code_and_the_last_failure_decides) {
  update_settings s;
  ASSERT_EQ(parse({"a"}, s).code, -1);
  auto t = std::make_unique<vlx_util::tool_device_table>();
  const int32_t records[] = {24, 0, 2, 53, 92};
  const char *names[] = {"A", "B", "C", "D", "E"};
  for (size_t i = 0; i < 5; ++i) {
    t->path[i] = names[i];
    t->op[i] = update({});
    t->err[i].code = records[i];
  }
  vlx_update::result_flags flags;
  int code = 0;
  stdio_capture cap;
  for (size_t i = 0; i < 5; ++i) vlx_update::report_update_result(*t, i, names[i], s, flags, code);
  cap.finish();
  EXPECT_EQ(code, 3) << "the 2 of the last failing device, untouched by 53 and 92";
  EXPECT_TRUE(flags.reboot_needed);
}

TEST(update_advice, retry_wins_over_reboot) {
  struct a_case {
    bool reboot, retry;
    std::string out;
  };
  const std::vector<a_case> cases = {
      {true, true, "\nPlease retry failed updates before rebooting.\n"},
      {false, true, "\nPlease retry failed updates before rebooting.\n"},
      {true, false, "\nPlease reboot this machine to activate new firmware.\n"},
      {false, false, ""},
  };
  for (const auto &c : cases) {
    stdio_capture cap;
    vlx_update::print_closing_advice({c.reboot, c.retry});
    cap.finish();
    EXPECT_EQ(cap.out(), c.out);
  }
}

// Without -d only modules reporting capability bit 0 are updated. With none
// the run reports that no device was found (3), and a quiet run says nothing
// and succeeds, as scripts expect. A module reporting the bit is taken (the
// fake driver then answers no firmware version), so the bit alone decides.
TEST(update_selection, no_module_with_capability_bit_0) {
  struct s_case {
    const char *setup;
    uint8_t master;
    bool quiet;
    int code;
    std::string out, err;  // out "taken": the module was prepared (its lines not compared)
  };
  const std::vector<s_case> cases = {
      // Nothing is programmed: the power warning is not given.
      {"a module without the bit", 0, false, 3, "\n", "Error: No vortel devices found.\n"},
      {"a module without the bit, quiet", 0, true, 0, "", ""},
      {"a module with the bit", 1, false, 1, "taken",
       "Error: Unable to determine current firmware version for device 'vxc0'.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setup);
    vlx::testing::fake_driver fk;
    // A node must be there for the driver to count as loaded.
    fk.add_index(0);
    vortel_device_info_arg info{};
    std::strncpy(info.serial_number, "SN-0042", sizeof info.serial_number - 1);
    std::strncpy(info.device_name, "vxc0", sizeof info.device_name - 1);
    info.master = c.master;
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, info);
    std::vector<std::string> args = {"-y", "fw.nzr"};
    if (c.quiet) args.insert(args.begin(), "-q");
    const auto r = vlx_util_test::run_captured("vlx-update", args, vlx_update::update_run);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.out != "taken") {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_GT(fk.count(VORTEL_IOCTL_GET_DEVICE_INFO), 0u) << "the module was looked at";
    EXPECT_EQ(fk.open_descriptors(), 0u);
  }
}

}  // namespace
