// A program linked against libmzl.so finds a served driver, and reports
// 27 when there is none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "card/hardware_description.h"
#include "card/hw_contract.h"
#include "card/mid_gen.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/csr.h"
#include "vlx/uvxc.h"
#include "vlx_testing/served_host.h"

namespace {

struct run_result {
  int status;
  std::string out;
};

run_result run_program(const std::string &dev_dir, const std::string &program, const char *args) {
  std::string cmd = "VLX_DEV_DIR='" + dev_dir + "' '" + program + "' " + args;
  run_result r{-1, {}};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = pclose(p);
  return r;
}

run_result run_check(const std::string &dev_dir, const char *access) {
  return run_program(dev_dir, MZL_INIT_CHECK_PATH, access);
}

class e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mzl-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    stop_host();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Starts vlx-host serving one card into the test's directory and waits
  // (bounded) until its first control device is there.
  bool start_host() { return host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log"); }
  void stop_host() { host_.stop(); }

  std::string dir_;
  vlx_testing::served_host host_;
};

TEST_F(e2e, init_finds_the_served_driver) {
  ASSERT_TRUE(start_host());
  run_result r = run_check(dir_, "0x3b51a8d6");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "init=0 loaded=1\n");
}

TEST_F(e2e, without_a_host_init_reports_27) {
  run_result r = run_check(dir_, "0x3b51a8d6");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "init=27 loaded=0\nmessage=The driver is not loaded.\n");
}

// The host handle of a program linked against the library answers whether
// the driver is loaded; everything it would ask the operating system is not
// supported here, and no cluster handle can be made.
TEST_F(e2e, the_host_handle_sees_the_served_driver) {
  ASSERT_TRUE(start_host());
  run_result r = run_program(dir_, MZL_HOST_CHECK_PATH, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "host=0 loaded=1 has=1 trim=0/15 cluster=15\n");
}

TEST_F(e2e, without_a_host_the_driver_is_not_loaded) {
  run_result r = run_program(dir_, MZL_HOST_CHECK_PATH, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "host=0 loaded=0 has=1 trim=0/15 cluster=15\n");
}

// ---- Flash modules over two served cards --------------------------------

const char *const kUnlock = "0x3b51a8d6";

class e2e_modules : public e2e {
 protected:
  void SetUp() override {
    e2e::SetUp();
    host_.set_cards(2);
    ASSERT_TRUE(start_host()) << host_.log_text();
    // The second card's device follows the first (bounded wait).
    const std::string second = dir_ + "/vxc1";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (stat(second.c_str(), &st) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << host_.log_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  run_result nbm(const std::string &args) {
    return run_program(dir_, MZL_NBM_CHECK_PATH, (std::string(kUnlock) + " " + args).c_str());
  }
  // The lines of `out` that start with `prefix`, the prefix removed.
  static std::string lines(const std::string &out, const std::string &prefix) {
    std::istringstream in(out);
    std::string line, got;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) got += line.substr(prefix.size()) + "\n";
    return got;
  }
};

TEST_F(e2e_modules, iterate_yields_every_served_module) {
  run_result r = nbm("walk");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "init=0\nmodule=vxc0\nmodule=vxc1\nend cursor=null\n");
}

TEST_F(e2e_modules, by_name_and_by_index_read_the_same_identity) {
  // What the driver itself answers, read directly over the served device.
  const uvxc_transport *prev = uvxc_set_transport(&uvxc_transport_sim);
  int e = 0;
  uvxc_device *dev = uvxc_open((dir_ + "/vxc1").c_str(), &e);
  ASSERT_NE(dev, nullptr) << e;
  vortel_pci_info_arg pci{};
  vortel_firmware_version_arg fw{};
  vortel_nand_id_arg nand{};
  ASSERT_EQ(uvxc_get_pci_info(dev->fd, &pci), 0);
  ASSERT_EQ(uvxc_get_firmware_version(dev->fd, &fw), 0);
  ASSERT_EQ(uvxc_get_nand_id(dev->fd, &nand), 0);
  vortel_device_info_arg info{};
  ASSERT_EQ(uvxc_get_device_info(dev->fd, &info), 0);
  // A served device is reached by register requests, never by a mapping.
  csr_t csr;
  ASSERT_EQ(csr_init_by_device(dev, &csr), 0);
  EXPECT_EQ(csr.map, nullptr);
  EXPECT_EQ(csr.ops, &csr_request_ops);
  csr_fini(&csr);
  uvxc_close_errno(dev);
  uvxc_set_transport(prev);

  run_result r = nbm("identity " + dir_ + "/vxc1");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string by_name = lines(r.out, "name."), by_index = lines(r.out, "index.");
  EXPECT_EQ(by_name, by_index);
  char want[512];
  const uint32_t v = fw.current_version;
  std::snprintf(want, sizeof want,
                "device_name=vxc1\n"
                "device_path=%s/vxc1\n"
                "driver_version=3.2.14\n"
                "driver_build=1675\n"
                "ioctl_api=63.5 compatible=1\n"
                "pci=%u:%u.%u vendor=0x%04x device=0x%04x\n"
                "fw_current_version=%u.%u.%u revision=%u\n",
                dir_.c_str(), pci.bus, pci.device, pci.function, pci.vendor & 0xffff, pci.device_id & 0xffff,
                (v >> 20) & 0x3ff, (v >> 10) & 0x3ff, v & 0x3ff, fw.current_revision);
  EXPECT_EQ(by_name.substr(0, by_name.find("nand_device_id")), want);
  // The card's chips: the served cards carry the golden card's.
  EXPECT_EQ(nand.device_code, card::kGoldenId[1]);
  char nand_line[64];
  std::snprintf(nand_line, sizeof nand_line, "nand_device_id=0x%x", unsigned(card::kGoldenId[1]));
  EXPECT_NE(by_name.find(nand_line), std::string::npos) << by_name;
  // What the card's manufacturing information was generated from.
  // vlx-host's cards state 1 GB, so that a format of the default size fits
  // their simulated NAND.
  card::mid::CardDescription card;
  card.capacity_mb = 1000;
  char records[512];
  std::snprintf(records, sizeof records,
                "serial_number=%s\nproduct_name=%s\nvlx_serial_number=%s\nshipped_capacity_bytes=%llu\n"
                "board_kind=%u\n",
                info.serial_number, card.product_name.c_str(), card.product_name_2.c_str(),
                (unsigned long long)card.capacity_mb * 1000000ull, vlx_testing::kHostDefaultBoardClass - 1);
  EXPECT_NE(by_name.find(records), std::string::npos) << by_name;
  // The part numbers, each as the generator wrote it; the legacy number of
  // the Board section replaces the one derived from the Product section's
  // number, which is read first.
  const std::string parts = "part_number_sku=" + card.part_number_sku + "\npart_number_pa=" + card.part_number_pa +
                            "\npart_number_ma=" + card.part_number_ma + "\npart_number_ea=" + card.part_number_ea +
                            "\npart_number_legacy=" + card.part_number_legacy +
                            "\noem_part_number_replacement=" + card.oem_part_number_replacement + "\n";
  EXPECT_NE(by_name.find(parts), std::string::npos) << by_name;
  EXPECT_EQ(lines(r.out, "compare="), "0\n");
  // The card's NOR is erased: no option-ROM version.
  EXPECT_NE(by_name.find("optrom_enabled=0 has_version=0\n"), std::string::npos) << by_name;
}

// The served card's registers are reached only by the driver's register
// requests: its version word and revision read as the driver reports them,
// and a write reaches the card, where the driver's firmware-status request
// and the library's not yet active firmware version see it.
TEST_F(e2e_modules, registers_and_firmware_status_in_request_mode) {
  const std::string node = dir_ + "/vxc0";
  run_result before = nbm("firmware " + node);
  EXPECT_EQ(before.status, 0) << before.out;
  // The card's status words say no firmware is waiting.
  EXPECT_EQ(before.out, "init=0\nfw_unactivated_version= code=18\nhas=0 revision=0 fpga=\n");

  const uvxc_transport *prev = uvxc_set_transport(&uvxc_transport_sim);
  csr_t csr;
  ASSERT_EQ(csr_init_by_name(node.c_str(), &csr), 0);
  EXPECT_EQ(csr.ops, &csr_request_ops);
  EXPECT_EQ(csr.indirect, 0);
  vortel_firmware_version_arg fw{};
  ASSERT_EQ(uvxc_get_firmware_version(csr.fd, &fw), 0);
  EXPECT_EQ(csr_read32(&csr, CSR_FW_VERSION), card::hw::kDefaultFirmwareVersion);
  EXPECT_EQ(csr_read32(&csr, CSR_FW_VERSION), fw.current_version);
  EXPECT_EQ(csr_read_firmware_revision(&csr), card::hw::kDefaultFirmwareRevision);
  EXPECT_EQ(csr_read_firmware_revision(&csr), fw.current_revision);
  EXPECT_EQ(csr_check_firmware_version("e2e", &csr), 0);
  EXPECT_EQ(csr_read32(&csr, CSR_FLASH_INFO_B), CSR_UNSET);
  vortel_firmware_status_arg st{};
  ASSERT_EQ(uvxc_get_firmware_status(csr.fd, &st), 0);
  EXPECT_EQ(st.status, CSR_UNSET);
  EXPECT_EQ(st.detail, CSR_UNSET);

  // What a firmware update leaves behind: the programmed image's version
  // and build.
  ASSERT_EQ(csr_write32(&csr, CSR_FLASH_INFO_B, card::hw::fw_version(7, 1, 25)), 0);
  ASSERT_EQ(csr_write32(&csr, CSR_FLASH_INFO_A, 111222), 0);
  EXPECT_EQ(csr_read32(&csr, CSR_FLASH_INFO_A), 111222u);
  ASSERT_EQ(uvxc_get_firmware_status(csr.fd, &st), 0);
  EXPECT_EQ(st.status, card::hw::fw_version(7, 1, 25));
  EXPECT_EQ(st.detail, 111222u);
  EXPECT_EQ(csr_take_error(&csr), 0);
  // A register the driver refuses (not on a word boundary): 0, and the
  // error latched.
  EXPECT_EQ(csr_read32(&csr, CSR_FW_VERSION + 2), 0u);
  EXPECT_EQ(csr_take_error(&csr), 1);
  EXPECT_EQ(csr_fini(&csr), 0);
  uvxc_set_transport(prev);

  run_result after = nbm("firmware " + node);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(after.out, "init=0\nfw_unactivated_version=7.1.25 code=0\nhas=1 revision=111222 fpga=7.1.25\n");
}

TEST_F(e2e_modules, beacon_round_trip) {
  run_result r = nbm("beacon " + dir_ + "/vxc0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "init=0\nset=1 result=0 read=1\nset=0 result=0 read=0\n");
}

TEST_F(e2e_modules, the_device_lock_across_two_processes) {
  run_result r = nbm("lock " + dir_ + "/vxc0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "init=0\n"
            "child_acquired=y\n"
            "acquire=0 acquired=0\n"
            "query=0 held=1 owner_is_child=1\n"
            "release=3 Permission denied.\n"
            "clear=0\n"
            "acquire=0 acquired=1\n"
            "release=0\n");
}

// ---- A card whose manufacturing information names a module serial --------

class e2e_module_serial : public e2e {
 protected:
  void SetUp() override {
    e2e::SetUp();
    // A board record that is also the adapter's: the driver reports its
    // serial number as the module's.
    host_.set_board_class(7);
    ASSERT_TRUE(start_host()) << host_.log_text();
  }
  // What a case changed in this process, also when it stopped early.
  void TearDown() override {
    unsetenv("VLX_DEV_DIR");
    uvxc_set_options_path(nullptr);
    e2e::TearDown();
  }
  // The serial number the host's generator wrote for its first card.
  static std::string card_serial() { return card::mid::CardDescription{}.board_serial; }
};

TEST_F(e2e_module_serial, the_module_serial_number_is_the_cards) {
  run_result r = run_program(dir_, MZL_NBM_CHECK_PATH, (std::string(kUnlock) + " identity " + dir_ + "/vxc0").c_str());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("name.serial_number=" + card_serial() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("index.serial_number=" + card_serial() + "\n"), std::string::npos) << r.out;
}

// The preallocation list through the flash-module handle over the served
// driver: the entry the driver keeps and the options file (pointed into the
// test's directory, which a program linked against the shared library
// cannot do, so this runs in this process).
TEST_F(e2e_module_serial, preallocation_toggle_edits_the_entry_and_the_options_file) {
  // The served devices' directory, as the programs of the other cases get
  // it: the configuration requests first make sure a driver answers there.
  ASSERT_EQ(setenv("VLX_DEV_DIR", dir_.c_str(), 1), 0);
  const uvxc_transport *prev = uvxc_set_transport(&uvxc_transport_sim);
  const std::string options = dir_ + "/nubrim-mzl.conf";
  uvxc_set_options_path(options.c_str());
  ASSERT_EQ(mzl_nbm_init(), 0u);
  const std::string node = dir_ + "/vxc0";
  int e = 0;
  struct closer {
    void operator()(uvxc_device *d) const { uvxc_close_errno(d); }
  };
  std::unique_ptr<uvxc_device, closer> dev(uvxc_open(node.c_str(), &e));
  ASSERT_NE(dev, nullptr) << e;
  vortel_device_info_arg info{};
  ASSERT_EQ(uvxc_get_device_info(dev->fd, &info), 0);
  const std::string serial = info.serial_number;
  ASSERT_EQ(serial, card_serial());
  auto entry = [&] {
    uvxc_config_entry item{};
    std::snprintf(item.key, sizeof item.key, "VLX_PREALLOCATE_MEMORY");
    item.type = VORTEL_CONFIG_TEXT;
    if (uvxc_config_get(dev->fd, &item) != 0) return std::string("<refused>");
    return std::string(item.current.text, strnlen(item.current.text, sizeof item.current.text));
  };
  auto file = [&] {
    std::ifstream in(options);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_EQ(entry(), "");

  vlx_error_t err{};
  mzl::nbm_handle *raw = nullptr;
  ASSERT_EQ(mzl::nbm_handle::create_by_name(node.c_str(), &raw, &err), 0u) << err.message;
  std::unique_ptr<mzl::nbm_handle> h(raw);
  const uint32_t kPreallocEnabled = 296;
  // Each change is written to the options file as it happens; an empty
  // list is the driver's default and leaves the option out.
  const struct {
    uint8_t value;
    std::string entry;
    bool in_file;
  } steps[] = {
      {1, "," + serial, true},  // an empty list gains a leading comma
      {1, "," + serial, true},  // already listed: nothing changes
      {0, "", false},
      {0, "", false},
      {1, "," + serial, true},
  };
  for (const auto &s : steps) {
    EXPECT_EQ(h->set_uint8_value(kPreallocEnabled, s.value, &err), 0u) << err.message;
    EXPECT_EQ(entry(), s.entry) << int(s.value);
    const std::string text = file();
    EXPECT_EQ(text.rfind("options nubrim-mzl ", 0), 0u) << text;
    EXPECT_EQ(text.find("preallocate_memory=," + serial + " ") != std::string::npos, s.in_file) << text;
  }
  EXPECT_EQ(h->open_count(), 0u);
  h.reset();
  dev.reset();
  uvxc_set_options_path(nullptr);
  uvxc_set_transport(prev);
  unsetenv("VLX_DEV_DIR");
}

}  // namespace
