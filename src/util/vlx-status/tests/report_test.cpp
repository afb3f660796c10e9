// The text report over trees of test handles: the handles hold the values
// the report asks the library for, the slots the texts the field tables
// made of them (or what a case sets). Expected texts are written line by
// line, tabs and trailing blanks included.
#include <functional>

#include "status_fakes.h"
#include "status_run.h"
#include "text_report.h"

namespace status_test {
namespace {

using namespace vlx_status;

// Prints the fixture's current tree as text. The tests build tree_ through adapter(), module() and
// vsu() and then compare what print() returns.
class report : public tree_fixture {
 protected:
  // Can be called repeatedly on one tree, as each call captures into a new object. The defaults
  // give the long form with no device named.
  std::string print(uint64_t flags, bool short_form = false, const char *device = nullptr) {
    captured out;
    print_text_report(out.file(), tree_, flags, device, true, short_form);
    return out.text();
  }
};

// The base adapter of these tests. Board kind 0 is reported as Single Adapter, and the limit of
// 25.0 as 25.00W. It says nothing about external power, so no such line is expected unless a test
// adds the value.
const values kAdapter = {{"board_kind", uint64_t(0)},
                         {"product_name", std::string("Kelvane 1.2TB")},
                         {"board_name", std::string("Kelvane Carrier")},
                         {"part_number_sku", std::string("PA-100")},
                         {"serial_number", std::string("100001")},
                         {"vlx_serial_number", std::string("KV1200")},
                         {"power_monitor_enabled", uint64_t(1)},
                         {"power_limit_watts", 25.0}};

// Gives each caller a map of its own to change. State 2 prints as Attached and 0 as Detached. The
// info, warning and error masks are all 0, so a test has to set bits to get any active message.
values healthy_module(uint64_t state = 2) {
  return {{"device_name", std::string("vxc0")},
          {"nbm_state", state},
          {"board_name", std::string("Kelvane Module")},
          {"part_number_sku", std::string("PM-200")},
          {"serial_number", std::string("M-7")},
          {"vlx_serial_number", std::string("KV-M7")},
          {"oem_serial_number", std::string("OEM-7")},
          {"driver_version", std::string("3.2.14")},
          {"driver_build_ver", uint64_t(1675)},
          {"location_in_adapter", std::string("0 Upper")},
          {"pci_addr", std::string("05:00.0")},
          {"pci_slot_num", uint64_t(3)},
          {"fw_current_version", std::string("7.1.20")},
          {"fw_current_revision", uint64_t(110000)},
          {"fw_current_release_status", uint64_t(0)},
          {"size_bytes", uint64_t(1600321314816)},
          {"temp_internal_deg_c", 39.5},
          {"temp_internal_peak_deg_c", 41.0},
          {"reserve_status", uint64_t(0)},
          {"reserve_space_pct", 100.0},
          {"reserve_warning_threshold_percent", 10.0},
          {"current_info", uint64_t(0)},
          {"current_warnings", uint64_t(0)},
          {"current_errors", uint64_t(0)}};
}

// State 1 prints as Online and type 0 as block device. The size equals the module's, so both
// blocks show the same capacity line.
const values kUnit = {{"device_name", std::string("vlxa")},
                      {"vsu_state", uint64_t(1)},
                      {"vsu_type", uint64_t(0)},
                      {"numeric_id", uint64_t(0)},
                      {"persistent_uid", std::string("U-1")},
                      {"size_bytes", uint64_t(1600321314816)}};

const std::string kHeader1 =
    "\n"
    "Found 1 Nubrim device in this system\n"
    "Driver version: 3.2.14 build 1675\n"
    "\n";

// Belongs to kAdapter with one healthy_module() on it. The module's line here starts with a tab
// and two blanks and has a colon after the name, which sets it apart from the state line that
// opens the module's own block.
const std::string kAdapterBlock =
    "Adapter: Single Adapter\n"
    "\tKelvane 1.2TB, Product Number:PA-100, SN:100001, VLX SN:KV1200\n"
    "\tPCIe Power limit threshold: 25.00W\n"
    "\tConnected Nubrim modules:\n"
    "\t  vxc0:\tProduct Number:PM-200, SN:M-7, VLX SN:KV-M7\n"
    "\n";

// Kept apart from the details because the notice about active errors or warnings is printed
// between the two.
const std::string kModuleIdentity = "\tKelvane Module, Product Number:PM-200, SN:M-7\n";

// The lines a healthy module shows with no report flag set. The capacity is in units of 10^9
// bytes: 1600321314816 bytes give 1600.32 GBytes.
const std::string kHealthyDetails =
    "\tLocated in slot 0 Upper of Kelvane Carrier SN:KV1200\n"
    "\tPCI:05:00.0, Slot Number:3\n"
    "\tFirmware v7.1.20, rev 110000 Public\n"
    "\t1600.32 GBytes device size\n"
    "\tInternal temperature: 39.50 degC, max 41.00 degC\n"
    "\tReserve space status: Healthy; Reserves: 100.00%, warn at 10.00%\n";

// Ends with its own blank line, so nothing has to be added after it when it closes a report.
const std::string kUnitBlock =
    "vlxa\tState: Online, Type: block device\n"
    "\tID:0, UUID:U-1\n"
    "\t1600.32 GBytes device size\n"
    "\n";

// The whole long report in its order: header, adapter block, module block with its list of units,
// then a block for the unit itself.
TEST_F(report, one_healthy_attached_module) {
  adapter_entry *a = adapter(kAdapter);
  vsu(module(a, healthy_module()), kUnit);
  EXPECT_EQ(print(0), kHeader1 + kAdapterBlock + "vxc0\tAttached\n" + kModuleIdentity + kHealthyDetails +
                          "\tContained VSUs:\n"
                          "\t  vlxa:\tID:0, UUID:U-1\n"
                          "\n" +
                          kUnitBlock);
  // -p switches no line on.
  EXPECT_EQ(print(kReportPersistent), print(0));
}

// The short form leaves out the adapter's power limit, the module's details and the list of
// contained units. The module's identity and the unit's full block stay.
TEST_F(report, errors_and_warnings_only) {
  adapter_entry *a = adapter(kAdapter);
  vsu(module(a, healthy_module()), kUnit);
  EXPECT_EQ(print(0, true),
            kHeader1 +
                "Adapter: Single Adapter\n"
                "\tKelvane 1.2TB, Product Number:PA-100, SN:100001, VLX SN:KV1200\n"
                "\tConnected Nubrim modules:\n"
                "\t  vxc0:\tProduct Number:PM-200, SN:M-7, VLX SN:KV-M7\n"
                "\n"
                "vxc0\tAttached\n" +
                kModuleIdentity +
                "\n"
                "\tNo warnings or errors detected.\n"
                "\n" +
                kUnitBlock);
}

TEST_F(report, two_modules_on_one_dual_adapter) {
  values kind = kAdapter;
  // Board kind 1 is reported as Dual Adapter.
  kind["board_kind"] = uint64_t(1);
  adapter_entry *a = adapter(kind);
  // A copy with its own name and serial numbers, so the two modules can be told apart in the
  // adapter's list and in their blocks.
  values second = healthy_module(0);
  second["device_name"] = std::string("vxc1");
  second["serial_number"] = std::string("M-8");
  second["vlx_serial_number"] = std::string("KV-M8");
  module(a, healthy_module(0));
  module(a, second);
  // The test sets this count itself; the header is expected to show it as 1 Kelvane Duo.
  tree_->duo_adapter_count = 1;
  const std::string text = print(0, false, "/dev/vxc0");
  // Compares everything up to the first module's state line. If that line were missing, find would
  // give npos and substr the whole text, so the comparison would fail and show all of it.
  EXPECT_EQ(text.substr(0, text.find("vxc0\tDetached")),
            "\n"
            "Found 2 Nubrim devices in this system with 1 Kelvane Duo as device '/dev/vxc0'\n"
            "Driver version: 3.2.14 build 1675\n"
            "\n"
            "Adapter: Dual Adapter\n"
            "\tKelvane 1.2TB, Product Number:PA-100, SN:100001, VLX SN:KV1200\n"
            "\tPCIe Power limit threshold: 25.00W\n"
            "\tConnected Nubrim modules:\n"
            "\t  vxc0:\tProduct Number:PM-200, SN:M-7, VLX SN:KV-M7\n"
            "\t  vxc1:\tProduct Number:PM-200, SN:M-8, VLX SN:KV-M8\n"
            "\n");
  size_t blocks = 0;
  // The blank in the search text matters: in the line Adapter: Dual Adapter the second word is
  // followed by a newline and is not counted. Two modules on one adapter have to share a single
  // block.
  for (size_t p = text.find("Adapter: "); p != std::string::npos; p = text.find("Adapter: ", p + 1)) ++blocks;
  EXPECT_EQ(blocks, 1u);
  // The leading newline ties the match to the start of a line, so the indented entry for vxc1 in
  // the adapter's list cannot satisfy it.
  EXPECT_NE(text.find("\nvxc1\tDetached\n\tKelvane Module, Product Number:PM-200, SN:M-8\n"), std::string::npos)
      << text;
}

// The module's block from its state line on, for the given values and
// slots, on an adapter of its own.
class module_lines : public report {
 protected:
  // Lays the changes over a healthy module's values, so a case names only what differs. A change
  // can add or replace a value but not remove one; a test that needs a value absent has to build
  // its module itself.
  std::string lines(const values &changes, uint64_t flags, const slot_overrides &o = {},
                    const std::vector<values> &units = {}) {
    // Tests call this several times. The tree has to start afresh each time, since the search
    // below takes the first block named vxc0.
    reset();
    values v = healthy_module();
    for (const auto &[k, x] : changes) v[k] = x;
    module_entry *m = module(adapter(kAdapter), v, o);
    for (const auto &u : units) vsu(m, u);
    const std::string text = print(flags);
    // The newline before the name and the tab after it skip the adapter's list, where the name is
    // indented and followed by a colon. Without a match the full report is returned, so a failing
    // comparison shows what was printed.
    const size_t at = text.find("\nvxc0\t");
    return at == std::string::npos ? text : text.substr(at + 1);
  }
};

// Each expected text runs to the end of the report, so extra lines after the module's block would
// fail as well.
TEST_F(module_lines, module_states) {
  // One module state with the warning bits set beside it, and the exact block expected for the
  // pair.
  struct state_case {
    uint64_t state;
    uint64_t warnings;
    std::string lines;  // from the state line to the end
  };
  // Expected only in the cases with a warning set, between the identity and the details. The
  // offline states 6 and 7 have no bits set and go without it.
  const std::string problems =
      "!! --->\tThere are active errors or warnings on this device!  Read below for details.\n";
  // Warning bit 8 goes with the minimal state and bit 13 with the interrupted format. That last
  // bit changes the state line too: state 0 would otherwise read Detached. States 6 and 7 put a
  // blank line before the identity, which the others do not have.
  const std::vector<state_case> cases = {
      {5, 1u << 8,
       "vxc0\tStatus unknown: Driver is in MINIMAL MODE:\n"
       "\t\tDevice is in SMP bootloader mode\n" +
           kModuleIdentity + problems + kHealthyDetails +
           "\n"
           "\tACTIVE WARNINGS:\n"
           "\t    The Nubrim is currently running in a minimal state. \n"
           "\n"},
      {6, 0,
       "vxc0\tFailed: DEVICE IS OFFLINE. ALL READS AND WRITES WILL FAIL!\n"
       "\n" +
           kModuleIdentity + kHealthyDetails + "\n"},
      {7, 0,
       "vxc0\tShutdown: DEVICE IS OFFLINE. ALL READS AND WRITES WILL FAIL!\n"
       "\n" +
           kModuleIdentity + kHealthyDetails + "\n"},
      {1, 0, "vxc0\tAttaching (42%)\n" + kModuleIdentity + kHealthyDetails + "\n"},
      // Detached, its last format unfinished: the state line says so.
      {0, 1u << 13,
       "vxc0\tNot formatted (interrupted format)\n" + kModuleIdentity + problems + kHealthyDetails +
           "\n"
           "\tACTIVE WARNINGS:\n"
           "\t    The last format did not finish; run vlx-format. \n"
           "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    // The reason and the progress are given in every case, though only state 5 shows the reason
    // and only state 1 the 42 percent. The exact texts thus also prove that the other states
    // ignore them.
    EXPECT_EQ(lines({{"nbm_state", c.state},
                     {"current_warnings", c.warnings},
                     {"minimal_mode_reason", uint64_t(1) << 8},
                     {"client_progress_pct", uint64_t(42)}},
                    0),
              c.lines);
  }
}

// Checks which bits of the three masks print a message, in what order the sections come, and where
// the alarm readings go.
TEST_F(module_lines, active_messages) {
  const std::string problems =
      "!! --->\tThere are active errors or warnings on this device!  Read below for details.\n";
  // Wrapped lines are indented by four more blanks, and each line keeps a blank before its
  // newline, the last one included. Editors that strip trailing blanks do no harm here, since the
  // blanks stand inside the literals.
  const std::string governing =
      "\t    Power write governing activated, performance may be limited. If \n"
      "\t        this condition persists, switch to a higher powered PCIe slot \n"
      "\t        or attach external power cable. \n";
  // Temperature alarm of type 8: only the past-critical line has a number.
  EXPECT_EQ(lines({{"current_errors", uint64_t(0x30)},
                   {"current_sysmon_alert_type", uint64_t(8)},
                   {"current_sysmon_alert_value", 101.25},
                   {"overtemp_setpoint_low_deg_c", 0.0},
                   {"overtemp_setpoint_high_deg_c", 100.0}},
                  0),
            "vxc0\tAttached\n" + kModuleIdentity + problems + kHealthyDetails +
                "\n"
                "\tACTIVE ERRORS:\n"
                "\t    The temperature of this device is at a critical threshold. All \n"
                "\t        reads and writes will fail. \n"
                "\t        Alarm value is Unavailable, Allowed range is Unavailable to Unavailable.\n"
                "\t    The temperature of this device has surpassed a critical threshold. \n"
                "\t        All reads and writes will fail. \n"
                "\t        Alarm value is 101.25 degC, Allowed range is 0.00 degC to 100.00 degC.\n"
                "\n");
  // Power governing as a warning and as information: the same three lines;
  // warning bit 14 and an error bit above 31 give their headings only.
  const std::string text = lines({{"current_info", uint64_t(1)},
                                  {"current_warnings", uint64_t(1) << 5 | uint64_t(1) << 14},
                                  {"current_errors", uint64_t(1) << 40}},
                                 0);
  // The sections come in the order info, warnings, errors. Info bit 0 and warning bit 5 give the
  // same text; warning bit 14 adds nothing below it, and error bit 40 leaves its heading with only
  // the closing blank line. The shifts are done on uint64_t because an int has no bit 40.
  EXPECT_NE(text.find("\n\tACTIVE INFO:\n" + governing + "\n\tACTIVE WARNINGS:\n" + governing +
                      "\n\tACTIVE ERRORS:\n\n"),
            std::string::npos)
      << text;
  // 0x4000 is bit 14 alone: the heading is followed straight by the blank line. The next check
  // uses 0x2000, which is bit 13.
  EXPECT_NE(lines({{"current_warnings", uint64_t(0x4000)}}, 0).find("\n\tACTIVE WARNINGS:\n\n"), std::string::npos);
  // A format that did not finish points to the format tool.
  EXPECT_NE(lines({{"current_warnings", uint64_t(0x2000)}}, 0)
                .find("\n\tACTIVE WARNINGS:\n\t    The last format did not finish; run vlx-format. \n\n"),
            std::string::npos);
}

// Before any capacity the stream keeps six decimals; a VCCint error with
// no readings says "Unavailable" in all six places.
TEST_F(module_lines, value_lines_and_their_precision) {
  // Bit 6 is the VCCint error. Its message has three readings, one alarm value and two range
  // limits, none of which the healthy module supplies.
  const std::string unavailable = lines({{"current_errors", uint64_t(1) << 6}}, 0);
  EXPECT_NE(unavailable.find("\t    VCCint voltage is out of range. All reads and writes will fail. \n"
                             "\t        Min/Avg/Max Unavailable/Unavailable/Unavailable, Alarm value is Unavailable, "
                             "Allowed range is Unavailable to Unavailable.\n"),
            std::string::npos)
      << unavailable;
  values v = healthy_module();
  // Taking the size away removes the capacity line, which is what puts the stream into two
  // decimals. The values are therefore prepared here and not through lines(), which cannot drop a
  // key.
  v.erase("size_bytes");
  // Clears the tree that the call of lines() above left behind, so that the report holds this one
  // module.
  reset();
  // Bit 7 is the VCCaux error, and alert type 4 supplies its alarm value. The average is the only
  // one of the three readings given, so it stands between two Unavailable texts.
  v["current_errors"] = uint64_t(1) << 7;
  v["current_sysmon_alert_type"] = uint64_t(4);
  v["current_sysmon_alert_value"] = 2.75;
  v["vccaux_avg_volts"] = 2.5;
  module(adapter(kAdapter), v);
  const std::string six = print(0);
  EXPECT_NE(six.find("\tGeometry and capacity information not available.\n"), std::string::npos) << six;
  // The same kind of reading printed as 101.25 after a capacity line in the test above; here 2.5
  // becomes 2.500000V and 2.75 becomes 2.750000V. The middle label is Current here, where the
  // VCCint message has Avg.
  EXPECT_NE(six.find("\t        Min/Current/Max Unavailable/2.500000V/Unavailable, Alarm value is 2.750000V, "
                     "Allowed range is Unavailable to Unavailable.\n"),
            std::string::npos)
      << six;
}

// Looks for single lines in the module's block under different report flags. The order of the
// lines is not checked here, except where one expected string spans several of them.
TEST_F(module_lines, optional_lines) {
  // The strings in present have to occur in the block, those in absent must not. An empty list
  // makes no demand.
  struct flag_case {
    const char *what;
    values changes;
    uint64_t flags;
    // Left empty in all the cases below; the lines come from the values on the handles.
    slot_overrides slots;
    std::vector<std::string> present, absent;
  };
  // A few values change form on the way. The link speed 1 prints as 5.0 Gt/sec, 17000 terabytes as
  // 17.00 PB, and format version 0x11a in hexadecimal as v11a. Byte counts are grouped in threes,
  // so 1000 becomes 1,000 while 0 and 999 get no comma, but the sector count is not grouped. The
  // option ROM and active media lines come with the data volumes flag and are gone when no flag is
  // set. A correctable bus error is reported only beside another one, even under kReportAll.
  const std::vector<flag_case> cases = {
      {"data volumes and what any flag shows",
       {{"total_physical_bytes_written", uint64_t(1234567)},
        {"total_physical_bytes_read", uint64_t(999)},
        {"optrom_current_version", std::string("4.2.1")},
        {"optrom_current_revision", uint64_t(7)},
        {"optrom_enabled", uint64_t(1)},
        {"active_media_pct", 97.5}},
       kReportDataVolumes,
       {},
       {"\tLifetime data volumes:\n\t   Physical bytes written: 1,234,567\n\t   Physical bytes read   : 999\n",
        "\tUEFI Option ROM v4.2.1, rev 7 Enabled\n", "\tActive media: 97.50%\n"},
       {"\tRAM usage:", "\tFormat: ", "\tRated PBW: "}},
      {"grouping of 0 and 1,000",
       {{"total_physical_bytes_written", uint64_t(0)}, {"total_physical_bytes_read", uint64_t(1000)}},
       kReportDataVolumes,
       {},
       {"\t   Physical bytes written: 0\n\t   Physical bytes read   : 1,000\n"},
       {}},
      {"no flag: no option ROM or active media",
       {{"optrom_current_version", std::string("4.2.1")}, {"active_media_pct", 97.5}},
       0,
       {},
       {},
       {"UEFI", "Active media"}},
      {"a correctable PCIe error alone",
       {{"has_pcie_correctable_errors", uint64_t(1)}},
       kReportAll,
       {},
       {},
       {"PCIe bus errors"}},
      {"PCIe errors named in order",
       {{"has_pcie_correctable_errors", uint64_t(1)}, {"has_pcie_unrecognized_reqs", uint64_t(1)}},
       kReportBusErrors,
       {},
       {"\tPCIe bus errors: correctable, unsupported request\n"},
       {}},
      {"every optional line",
       {{"smp_app_version", std::string("1.2")},
        {"smp_boot_version", std::string("0.9")},
        {"part_number_legacy", std::string("L-1")},
        {"oem_part_number_replacement", std::string("R-1")},
        {"powerloss_protect_avail", uint64_t(1)},
        {"powerloss_protect_enabled", uint64_t(1)},
        {"pci_vendor_id", uint64_t(0x7e51)},
        {"pci_device_id", uint64_t(0x1005)},
        {"format_version", uint64_t(0x11a)},
        {"sector_count", uint64_t(3125627568)},
        {"sector_size_bytes", uint64_t(512)},
        {"pcie_slot_power_watts", 25.0},
        {"pcie_link_lanes", uint64_t(8)},
        {"pcie_link_speed_gtps", uint64_t(1)},
        {"pcie_bandwidth_mbps", 4000.0},
        {"vccint_avg_volts", 1.0},
        {"vccint_peak_volts", 1.25},
        {"vccaux_avg_volts", 2.5},
        {"rated_endurance_tbytes", uint64_t(17000)},
        {"rated_writes_remaining_percent", 99.5},
        {"ram_usage_current_bytes", uint64_t(123456789)},
        {"ram_usage_peak_bytes", uint64_t(1000000)},
        {"write_pwr_throttling_sec_since_last", uint64_t(30)}},
       kReportAll,
       {},
       {"\tKelvane Module, PN:L-1, Alt PN:R-1\n", "\tSMP(AVR) Versions: App Version: 1.2, Boot Version: 0.9\n",
        "\tPowerloss protection: protected\n", "\tLast Power Monitor Incident: 30 sec\n",
        "\tVendor:7e51, Device:1005, Sub vendor:, Sub device:\n",
        "\tFormat: v11a, 3125627568 sectors of 512 bytes\n", "\tPCIe slot available power: 25.00W\n",
        "\tPCIe negotiated link: 8 lanes at 5.0 Gt/sec each, 4000.00 MBytes/sec total\n",
        "\tInternal voltage: avg 1.00V, max 1.25V\n", "\tAux voltage: avg 2.50V\n",
        "\tRated PBW: 17.00 PB, 99.50% remaining\n",
        "\tRAM usage:\n\t   Current: 123,456,789 bytes\n\t   Peak   : 1,000,000 bytes\n"},
       {}},
      {"not formatted, slot power unknown",
       {},
       kReportFormat | kReportSlotPower,
       {},
       {"\tFormat: not low-level formatted\n", "\tPCIe slot available power: unavailable\n"},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The text starts at the module's state line, so a line of the adapter's block with the same
    // wording cannot satisfy or spoil a check.
    const std::string text = lines(c.changes, c.flags, c.slots);
    for (const auto &p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto &p : c.absent) EXPECT_EQ(text.find(p), std::string::npos) << p << "\n" << text;
  }
}

// Sets the slot texts directly, to show how the limit line depends on the monitor and the limit.
TEST_F(report, adapter_power_lines) {
  struct power_case {
    // Slot texts, where a null pointer stands for a field without any text.
    const char *monitor, *limit;
    std::string line;
  };
  // A monitor without text counts as disabled, just like 0, and the limit is then not shown. With
  // the monitor on, a limit without text drops the whole line.
  const std::vector<power_case> cases = {
      {"0", "25", "\tPCIe Power limit threshold: Disabled\n"},
      {nullptr, "25", "\tPCIe Power limit threshold: Disabled\n"},
      {"1", "25", "\tPCIe Power limit threshold: 25W\n"},
      {"1", nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    // The handles still hold 1 and 25.0 from kAdapter, yet the monitor text 0 gives Disabled and
    // the limit prints as 25W, not 25.00W. So these lines are made from the slots and not from the
    // library's values.
    module(adapter(kAdapter, {{"power_monitor_enabled", c.monitor}, {"power_limit_watts", c.limit}}),
           healthy_module());
    const std::string text = print(0);
    // Cuts out the adapter's lines from its heading to the list of modules. Comparing the whole
    // piece also proves the last case, where no limit line may appear.
    EXPECT_EQ(text.substr(text.find("Adapter: "), text.find("\tConnected") - text.find("Adapter: ")),
              "Adapter: Single Adapter\n"
              "\tKelvane 1.2TB, Product Number:PA-100, SN:100001, VLX SN:KV1200\n" +
                  c.line);
  }
}

TEST_F(report, adapter_optional_lines) {
  values v = kAdapter;
  // The map is a temporary bound directly by the range-based for, so it lives until the loop ends.
  // The entries are laid over the copy of kAdapter, whose monitor and limit stay in force.
  for (const auto &[k, x] : values{{"part_number_legacy", std::string("L-9")},
                                   {"oem_part_number_replacement", std::string("R-9")},
                                   {"smp_app_version", std::string("1.2")},
                                   {"smp_boot_version", std::string("0.9")},
                                   {"external_power_override", uint64_t(1)},
                                   {"external_power_connected", uint64_t(1)},
                                   {"bus_volts", 12.0},
                                   {"bus_peak_volts", 12.25},
                                   {"bus_amps", 1.5},
                                   {"bus_watts", 18.0},
                                   {"bus_peak_watts", 20.5},
                                   {"pcie_slot_power_watts", 25.0},
                                   {"has_pcie_fatal_errors", uint64_t(1)},
                                   {"pcie_link_lanes", uint64_t(8)},
                                   {"pcie_link_speed_gtps", uint64_t(2)},
                                   {"pcie_bandwidth_mbps", 7880.0}})
    v[k] = x;
  module(adapter(v), healthy_module());
  const std::string text = print(kReportAll);
  // An exact comparison, so the order of the lines matters as well. Voltage and power have a peak
  // value and print a max; the current has none and ends after its average. Link speed 2 prints as
  // 8.0 Gt/sec.
  EXPECT_EQ(text.substr(text.find("Adapter: "), text.find("\tConnected") - text.find("Adapter: ")),
            "Adapter: Single Adapter\n"
            "\tKelvane 1.2TB, Product Number:PA-100, SN:100001, VLX SN:KV1200\n"
            "\tKelvane Carrier, PN:L-9, Alt PN:R-9\n"
            "\tSMP(AVR) Versions: App Version: 1.2, Boot Version: 0.9\n"
            "\tExternal Power Override: ON\n"
            "\tExternal Power: connected\n"
            "\tPCIe Bus voltage: avg 12.00V max 12.25V\n"
            "\tPCIe Bus current: avg 1.50A\n"
            "\tPCIe Bus power: avg 18.00W max 20.50W\n"
            "\tPCIe Power limit threshold: 25.00W\n"
            "\tPCIe slot available power: 25.00W\n"
            "\tPCIe bus errors: fatal\n"
            "\tPCIe negotiated link: 8 lanes at 8.0 Gt/sec each, 7880.00 MBytes/sec total\n");
  // Without its flag a connected supply is not mentioned; a missing one
  // always is.
  reset();
  v["external_power_connected"] = uint64_t(1);
  module(adapter(v), healthy_module());
  // No flag is set here, which is what separates this from the first report, where the connected
  // supply had its line under kReportAll.
  EXPECT_EQ(print(0).find("External Power: "), std::string::npos);
  reset();
  // A value of 0 is not the same as no value: kAdapter alone, which lacks the field, prints no
  // external power line at all.
  v["external_power_connected"] = uint64_t(0);
  module(adapter(v), healthy_module());
  EXPECT_NE(print(0).find("\tExternal Power: NOT connected\n"), std::string::npos);
}

// An OEM product shows the OEM's labels.
TEST_F(report, oem_identity) {
  values v = kAdapter;
  // With this value set, the OEM's SKU and serial number take the place of PA-100 and 100001, and
  // the VLX SN part is left out of both identity lines.
  v["oem"] = uint64_t(1);
  v["oem_sku"] = std::string("SKU-5");
  v["oem_serial_number"] = std::string("OSN-5");
  module(adapter(v), healthy_module());
  const std::string text = print(0);
  EXPECT_NE(text.find("Adapter: Single Adapter\n\tKelvane 1.2TB, Product Number:SKU-5, SN:OSN-5\n"),
            std::string::npos)
      << text;
  // The module's entry takes its product number from the adapter's OEM SKU but keeps its own
  // serial number M-7, although the module holds an OEM serial number as well.
  EXPECT_NE(text.find("\t  vxc0:\tProduct Number:SKU-5, SN:M-7\n"), std::string::npos) << text;
}

TEST_F(report, no_adapter) {
  // The text report itself does not mention locked devices, as the exact comparison shows; the
  // line about them comes from print_report, tested below.
  tree_->locked_count = 1;
  EXPECT_EQ(print(0),
            "\n"
            "Found 0 Nubrim device in this system\n"
            "Driver version: Unavailable\n"
            "\n");
}

// What the run prints of a built tree: the locked line last and only in
// the text form.
TEST_F(report, report_of_the_run) {
  // Goes through print_report, which picks the form of the output, and not through the text
  // printer that print() calls. The flags, the device and the short form stay off, so only the
  // format and the tree vary.
  auto run_report = [this](int format) {
    captured out;
    print_report(out.file(), tree_, format, 0, nullptr, true, false);
    return out.text();
  };
  // With no adapter and nothing locked, a single message replaces the header and the rest of the
  // report.
  EXPECT_EQ(run_report(kStandard),
            "No devices were found in this system. Please check if the nubrim-mzl driver is loaded.\n");
  // Locked devices alone are enough to bring the header back, with 0 devices found and the driver
  // version unavailable, before the line that counts them.
  tree_->locked_count = 2;
  EXPECT_EQ(run_report(kStandard),
            "\n"
            "Found 0 Nubrim device in this system\n"
            "Driver version: Unavailable\n"
            "\n"
            "Found 2 Vortel drives currently unavailable (locked) by other processes.\n");
  // The count is still 2 here, so the documents leave it out even when there is something to
  // report. The last check shows that the JSON document has no adapter member at all for a tree
  // without adapters.
  EXPECT_EQ(run_report(kJson).find("locked"), std::string::npos);
  EXPECT_EQ(run_report(kXml).find("locked"), std::string::npos);
  EXPECT_EQ(run_report(kJson).find("adapter"), std::string::npos);
}

}  // namespace
}  // namespace status_test
