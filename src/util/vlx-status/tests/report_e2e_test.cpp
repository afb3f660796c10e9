// vlx-status over the real library, the driver served by vlx-host and the
// golden card: the report assembled from the card's configured identity,
// the documents, the short form, and a device lock held elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "card/hw_contract.h"
#include "card/mid_gen.h"
#include "testing/tool_process.h"
#include "vlx/uvxc.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

namespace {

struct run_result {
  int code = -1;
  std::string out, err;
};

class report_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/status-report-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The golden card on a single adapter, as the reports below spell it.
    host_.set_board_class(vlx_testing::kSingleCardBoardClass);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
  }
  void TearDown() override {
    lock_.release();
    host_.stop();
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  run_result run(const std::string &args) {
    const std::string out = dir_ + "/.out", err = dir_ + "/.err";
    const std::string cmd = "TZ=UTC VLX_DEV_DIR='" + dir_ + "' '" + VLX_STATUS_PATH + "' " + args + " >'" + out +
                            "' 2>'" + err + "'";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vlx_testing::read_file(out), vlx_testing::read_file(err)};
  }
  // The document flat, as the checker parsed it.
  std::string parsed(const char *kind, const std::string &text) {
    const std::string file = dir_ + "/doc", flat = dir_ + "/flat";
    std::ofstream(file) << text;
    const std::string cmd =
        std::string(STATUS_PYTHON) + " '" + STATUS_DOCUMENT_CHECKER + "' " + kind + " '" + file + "' >'" + flat + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << vlx_testing::read_file(flat);
    return vlx_testing::read_file(flat);
  }

  void hold_lock(const std::string &node) { lock_.hold(node, dir_.c_str()); }

  // What the golden card's first module shows, line by line. The card's
  // manufacturing information names a single adapter, whose external power
  // the driver does not read (not connected) and whose power monitor sets
  // the slot's limit; its firmware is the
  // card model's default; the driver leaves a fresh card detached, with a
  // media upgrade pending.
  static std::string header() {
    return "\n"
           "Found 1 Nubrim device in this system\n"
           "Driver version: 3.2.14 build 1675\n"
           "\n";
  }
  static std::string adapter_block(bool short_form) {
    const card::mid::CardDescription card;
    return "Adapter: Single Adapter\n"
           "\t" + card.product_name + ", Product Number:" + card.part_number_sku + ", SN:" + card.board_serial +
           ", VLX SN:" + card.product_name_2 + "\n" +
           (short_form ? "" : "\tExternal Power: NOT connected\n\tPCIe Power limit threshold: 24.75W\n") +
           "\tConnected Nubrim modules:\n"
           "\t  vxc0:\tProduct Number:" + card.part_number_sku + ", SN:, VLX SN:" + card.product_name_2 + "\n"
           "\n";
  }
  // The module's identity line: the card's part number, and no serial
  // number of the module's own.
  static std::string module_id() { return "Product Number:" + card::mid::CardDescription{}.part_number_sku + ", SN:"; }
  static std::string firmware_line() {
    const uint32_t v = card::hw::kDefaultFirmwareVersion;
    char line[128];
    std::snprintf(line, sizeof line, "\tFirmware v%u.%u.%u, rev %u Public\n", (v >> 20) & 0x3ff, (v >> 10) & 0x3ff,
                  v & 0x3ff, unsigned(card::hw::kDefaultFirmwareRevision));
    return line;
  }
  std::string dir_;
  vlx_testing::served_host host_;
  vlx_util_test::lock_holder lock_;
};

// The temperature is read off the card's sensor: only its form is fixed.
std::string without_temperature(const std::string &text) {
  static const std::regex temperature(
      "\tInternal temperature: -?[0-9]+\\.[0-9]{2} degC, max -?[0-9]+\\.[0-9]{2} degC\n");
  return std::regex_replace(text, temperature, "\tInternal temperature: T\n");
}

TEST_F(report_e2e, the_golden_card) {
  const card::mid::CardDescription card;
  const run_result r = run("");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_temperature(r.out),
            header() + adapter_block(false) +
                "vxc0\tDetached\n"
                "\t" + module_id() + "\n"
                "\tLocated in slot 0 Center SN:" + card.product_name_2 + "\n"
                "\tPCI:05:00.0\n" +
                firmware_line() +
                "\tGeometry and capacity information not available.\n"
                "\tInternal temperature: T\n"
                "\n");
}

TEST_F(report_e2e, the_short_form) {
  const run_result r = run("-e");
  EXPECT_EQ(r.code, 0);
  // A card from the factory, not yet formatted, has nothing to warn of.
  EXPECT_EQ(r.out,
            header() + adapter_block(true) + "vxc0\tDetached\n\t" + module_id() +
                "\n\n\tNo warnings or errors detected.\n\n");
}

TEST_F(report_e2e, documents_carry_the_identity) {
  const card::mid::CardDescription card;
  for (const char *kind : {"xml", "json"}) {
    SCOPED_TRACE(kind);
    const bool xml = std::string(kind) == "xml";
    const run_result r = run(xml ? "-f x" : "-f j");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const std::string flat = parsed(kind, r.out);
    const std::string adapter = xml ? "vlx-status/adapter/" : "adapter[0].";
    const std::string module = xml ? "vlx-status/adapter/nubrim/" : "adapter[0].nubrim[0].";
    for (const std::string &line :
         {adapter + "serial_number=" + card.board_serial, adapter + "product_name=" + card.product_name,
          adapter + "vlx_serial_number=" + card.product_name_2, adapter + "board_kind=Single Adapter",
          module + "device_name=vxc0", module + "product_name=" + card.product_name,
          module + "nbm_state=Detached", std::string(xml ? "vlx-status/host/" : "host[0].") + "driver_loaded=1"})
      EXPECT_NE(flat.find(line + "\n"), std::string::npos) << line << "\n" << flat;
    EXPECT_EQ(flat.find("locked"), std::string::npos);
  }
}

// The library does not refuse a module whose lock another process holds:
// the module is reported, nothing counts as locked.
TEST_F(report_e2e, a_device_lock_held_elsewhere) {
  hold_lock(dir_ + "/vxc0");
  const run_result r = run("");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nvxc0\tDetached\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("locked"), std::string::npos) << r.out;
}

// Formatted to half its capacity and attached by the maintenance tools:
// the module block shows the size, the reserve and the contained unit, and
// the unit's own block follows, in the text, in the short form and in the
// documents. The unit's name is the one the attach tool printed; its
// identifier is the driver's, the same in every place it is shown.
TEST_F(report_e2e, an_attached_module_and_its_storage_unit) {
  const std::string vxc0 = dir_ + "/vxc0";
  auto tool = [this](const char *program, const std::string &args) {
    const std::string cmd = "VLX_DEV_DIR='" + dir_ + "' '" + program + "' " + args + " >'" + dir_ + "/.tool' 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " " << args << "\n"
                                                              << vlx_testing::read_file(dir_ + "/.tool");
    return vlx_testing::read_file(dir_ + "/.tool");
  };
  tool(VLX_FORMAT_PATH, "-q -y -s 50% " + vxc0);
  const std::string named = tool(VLX_ATTACH_PATH, "-q " + vxc0);
  ASSERT_GT(named.size(), 1u);
  const std::string disk = named.substr(0, named.size() - 1);

  const card::mid::CardDescription card;
  const run_result r = run("");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  static const std::regex unit_line("\t  ([^:\t]+):\tID:([0-9]+), UUID:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                    "[0-9a-f]{12})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, unit_line)) << r.out;
  EXPECT_EQ(m[1].str(), disk);
  const std::string id_line = "\tID:" + m[2].str() + ", UUID:" + m[3].str() + "\n";
  // Half the card's gigabyte, in whole sectors of 512 bytes.
  const std::string size_line = "\t0.50 GBytes device size\n";
  const std::string unit_block = disk + "\tState: Online, Type: block device\n" + id_line + size_line + "\n";
  EXPECT_EQ(without_temperature(r.out),
            header() + adapter_block(false) +
                "vxc0\tAttached\n"
                "\t" + module_id() + "\n"
                "\tLocated in slot 0 Center SN:" + card.product_name_2 + "\n"
                "\tPCI:05:00.0\n" +
                firmware_line() + size_line +
                "\tInternal temperature: T\n"
                "\tReserve space status: Healthy; Reserves: 100.00%, warn at 10.00%\n"
                "\tContained VSUs:\n"
                "\t  " + disk + ":" + id_line +
                "\n" + unit_block);

  const run_result e = run("-e");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, header() + adapter_block(true) + "vxc0\tAttached\n\t" + module_id() +
                       "\n\n\tNo warnings or errors detected.\n\n" +
                       unit_block);

  for (const char *kind : {"xml", "json"}) {
    SCOPED_TRACE(kind);
    const bool xml = std::string(kind) == "xml";
    const run_result doc = run(xml ? "-f x" : "-f j");
    EXPECT_EQ(doc.code, 0);
    const std::string flat = parsed(kind, doc.out);
    const std::string unit = xml ? "vlx-status/adapter/nubrim/vsu/" : "adapter[0].nubrim[0].vsu[0].";
    for (const std::string &line :
         {unit + "device_name=" + disk, unit + "numeric_id=" + m[2].str(), unit + "persistent_uid=" + m[3].str(),
          unit + "vsu_state=Online", unit + "sector_size_bytes=512",
          std::string(xml ? "vlx-status/adapter/nubrim/" : "adapter[0].nubrim[0].") + "nbm_state=Attached"})
      EXPECT_NE(flat.find(line + "\n"), std::string::npos) << line << "\n" << flat;
  }
}

}  // namespace
