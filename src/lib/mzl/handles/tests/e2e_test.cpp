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
#include <sstream>
#include <string>
#include <thread>

#include "card/mid_gen.h"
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
  const bool have_nand = uvxc_get_nand_id(dev->fd, &nand) == 0;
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
  if (have_nand) {
    char nand_line[64];
    std::snprintf(nand_line, sizeof nand_line, "nand_device_id=0x%x", nand.device_code);
    EXPECT_NE(by_name.find(nand_line), std::string::npos) << by_name;
  }
  // What the card's manufacturing information was generated from.
  const card::mid::CardDescription card;
  char records[512];
  std::snprintf(records, sizeof records,
                "serial_number=%s\nproduct_name=%s\nvlx_serial_number=%s\nshipped_capacity_bytes=%llu\n"
                "board_kind=%u\n",
                info.serial_number, card.product_name.c_str(), card.product_name_2.c_str(),
                (unsigned long long)card.capacity_mb * 1000000ull, unsigned(card.board_class - 1));
  EXPECT_NE(by_name.find(records), std::string::npos) << by_name;
  EXPECT_EQ(lines(r.out, "compare="), "0\n");
  // The card's NOR is erased: no option-ROM version.
  EXPECT_NE(by_name.find("optrom_enabled=0 has_version=0\n"), std::string::npos) << by_name;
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

}  // namespace
