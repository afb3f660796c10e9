// Register access: request mode against the fake driver (the register
// number and owner each request carries, refused reads), mapped mode over a
// memory buffer standing in for the register window (the indirect window),
// the firmware revision and gate; and the PCI resources from a sysfs tree
// in the test's own directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vlx/csr.h"
#include "vlx/pci.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

// Registers of a card as the fake driver's CSR requests see them.
struct fake_registers {
  std::map<uint32_t, uint32_t> values;  // by driver register number
  std::vector<std::pair<char, uint32_t>> log;
  std::vector<int32_t> owners;
};

class CsrRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    csr_set_mem_path("/nonexistent/mem");
    fk.add_index(0);
    fk.on(VORTEL_IOCTL_CSR_READ, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      regs.log.push_back({'r', rec->offset});
      regs.owners.push_back(rec->owner);
      if (rec->width != 2) return -EINVAL;
      rec->value = regs.values[rec->offset];
      return 0;
    });
    fk.on(VORTEL_IOCTL_CSR_WRITE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      regs.log.push_back({'w', rec->offset});
      regs.owners.push_back(rec->owner);
      regs.values[rec->offset] = uint32_t(rec->value);
      return 0;
    });
    dev = uvxc_open_by_index(0, nullptr);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    if (dev) uvxc_close_errno(dev);
    csr_set_mem_path(nullptr);
  }
  fake_driver fk;
  fake_registers regs;
  uvxc_device *dev = nullptr;
};

TEST_F(CsrRequests, RequestModeSendsTheRegisterAndTheOwner) {
  regs.values[0x8000 + CSR_FW_VERSION] = 0x70040D;
  regs.values[0x8000 + 0x1234] = 0xA5A5;
  csr_t csr;
  ASSERT_EQ(csr_init_by_device(dev, &csr), 0);
  EXPECT_EQ(csr.map, nullptr);
  EXPECT_EQ(csr.regs, 0x8000u);
  EXPECT_EQ(csr.map_length, 0x10000u);
  EXPECT_EQ(csr.fd, dev->fd);
  EXPECT_EQ(csr.indirect, 0);
  // Set-up: the window address reset, then the version probed.
  ASSERT_EQ(regs.log.size(), 2u);
  EXPECT_EQ(regs.log[0], (std::pair<char, uint32_t>{'w', 0x8000 + CSR_WINDOW_ADDRESS}));
  EXPECT_EQ(regs.log[1], (std::pair<char, uint32_t>{'r', 0x8000 + CSR_FW_VERSION}));
  regs.log.clear();
  EXPECT_EQ(csr_read32(&csr, 0x1234), 0xA5A5u);
  EXPECT_EQ(csr_write32(&csr, 0x1400, 7), 0);
  EXPECT_EQ(regs.values[0x8000 + 0x1400], 7u);
  for (int32_t owner : regs.owners) EXPECT_EQ(owner, mzl_getpid());
  EXPECT_EQ(csr_take_error(&csr), 0);

  // A refused read gives 0 and latches the error until it is taken.
  fk.fail_always(VORTEL_IOCTL_CSR_READ, EPERM);
  regs.values[0x8000 + 0x1234] = 0xFFFF;
  EXPECT_EQ(csr_read32(&csr, 0x1234), 0u);
  fk.fail_always(VORTEL_IOCTL_CSR_READ, 0);
  EXPECT_EQ(csr_read32(&csr, 0x1234), 0xFFFFu);
  EXPECT_EQ(csr_take_error(&csr), 1);
  EXPECT_EQ(csr_take_error(&csr), 0);
  EXPECT_EQ(csr_fini(&csr), 0);
  EXPECT_EQ(fk.open_descriptors(), 1u) << "the caller's device stays open";
}

TEST_F(CsrRequests, ServedDevicesNeverMapTheMemoryDevice) {
  // A readable and writable stand-in for the memory device: the fake's
  // devices are not on this machine's bus, so the requests are used.
  char path[] = "/tmp/vlx-mem-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  csr_set_mem_path(path);
  fk.script(VORTEL_IOCTL_GET_REGISTER_BAR, {0, 0, 0, 0xfb, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  csr_t csr;
  ASSERT_EQ(csr_init_by_device(dev, &csr), 0);
  EXPECT_EQ(csr.map, nullptr);
  EXPECT_EQ(csr.ops, &csr_request_ops);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_REGISTER_BAR), 0u);
  csr_fini(&csr);
  unlink(path);
}

TEST_F(CsrRequests, AnOwnedDeviceIsClosedByFini) {
  uvxc_device *own = uvxc_open_by_index(0, nullptr);
  ASSERT_NE(own, nullptr);
  csr_t csr;
  ASSERT_EQ(csr_init_by_device_helper(own, &csr, 1), 0);
  EXPECT_EQ(fk.open_descriptors(), 2u);
  // Also when no driver answers any more.
  fk.remove_node(fk.node_path(0));
  EXPECT_EQ(csr_fini(&csr), 0);
  EXPECT_EQ(fk.open_descriptors(), 1u);
  EXPECT_EQ(csr.owns_device, 0);
}

// A register window in memory: 64 KiB, registers from 0x8000.
class CsrWindow : public ::testing::Test {
 protected:
  uint32_t &reg(uint32_t offset) { return *reinterpret_cast<uint32_t *>(window.data() + 0x8000 + offset); }
  std::vector<uint8_t> window = std::vector<uint8_t>(0x10000, 0);
};

TEST_F(CsrWindow, UnsetVersionRoutesReadsThroughTheWindow) {
  reg(CSR_FW_VERSION) = CSR_UNSET;
  reg(0x0500) = 0x1111;
  reg(CSR_WINDOW_DATA) = 0x2222;
  csr_t csr;
  ASSERT_EQ(csr_init_by_window(window.data(), uint32_t(window.size()), &csr), 0);
  EXPECT_EQ(csr.indirect, 1);
  EXPECT_EQ(csr_read32(&csr, 0x0500), 0x2222u) << "the window's data, not the register";
  EXPECT_EQ(reg(CSR_WINDOW_ADDRESS), 0x0500u);
  EXPECT_EQ(csr_read32_direct(&csr, 0x0500), 0x1111u);
  EXPECT_EQ(csr_write32(&csr, 0x0600, 9), 0);
  EXPECT_EQ(reg(CSR_WINDOW_ADDRESS), 0x0600u);
  EXPECT_EQ(reg(CSR_WINDOW_DATA), 9u);
  EXPECT_EQ(reg(0x0600), 0u);
  // An offset past the window is refused, not read.
  EXPECT_EQ(csr_read32_direct(&csr, 0x8000), 0u);
  EXPECT_EQ(csr_take_error(&csr), 1);
  EXPECT_EQ(csr_release(&csr), 0);

  reg(CSR_FW_VERSION) = 0x70040D;
  ASSERT_EQ(csr_init_by_window(window.data(), uint32_t(window.size()), &csr), 0);
  EXPECT_EQ(csr.indirect, 0);
  EXPECT_EQ(reg(CSR_WINDOW_ADDRESS), 0u) << "set-up resets the window address";
  EXPECT_EQ(csr_read32(&csr, 0x0500), 0x1111u);
  csr_fini(&csr);
}

TEST_F(CsrWindow, FirmwareRevisionAndGate) {
  const struct {
    uint32_t version, revision, extended;
    uint32_t want_revision;
    int gate;
    const char *message;
  } cases[] = {
      {0x70040D, 109322, 0, 109322, 0, ""},
      {0x700400, 109322, 0, 109322, -1, "Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.0."},
      {0x700800, 109322, 0, 109322, -1,
       "Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0."},
      {0x70040D, 105900, 9500, 109500, 0, ""},
      {0x70040D, 105900, 5000, 105000, -1, "Firmware version 109322 or greater is required. Current firmware version is 105000."},
      {0x70040D, 109321, 0, 109321, -1, "Firmware version 109322 or greater is required."},
  };
  for (const auto &c : cases) {
    reg(CSR_FW_VERSION) = c.version;
    reg(CSR_FW_REVISION) = c.revision;
    reg(CSR_FW_REVISION_EXT) = c.extended;
    csr_t csr;
    ASSERT_EQ(csr_init_by_window(window.data(), uint32_t(window.size()), &csr), 0);
    EXPECT_EQ(csr_read_firmware_revision(&csr), c.want_revision) << c.revision;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(csr_check_firmware_version("vlx-test", &csr), c.gate) << std::hex << c.version;
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.gate == 0) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(std::string("vlx-test: ") + c.message), std::string::npos) << said;
    }
    csr_fini(&csr);
  }
}

// ---- PCI resources ------------------------------------------------------

class PciSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlx-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    pci_set_sysfs_root(root.c_str());
  }
  void TearDown() override {
    pci_set_sysfs_root(nullptr);
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void resource(const std::string &address, const std::string &text) {
    const std::string dir = root + "/" + address;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    FILE *f = std::fopen((dir + "/resource").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string root;
};

TEST_F(PciSysfs, RegisterBarFromTheResourceFile) {
  const std::string zero = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
  resource("0000:05:00.0", "0x00000000fb000000 0x00000000fb00ffff 0x0000000000040200\n" + zero + zero + zero + zero +
                               zero);
  resource("0000:06:00.0", zero + zero + zero + zero + zero +
                               "0x00000000fc000000 0x00000000fc01ffff 0x0000000000040200\n");
  pci_device_t dev{};
  std::snprintf(dev.name, sizeof dev.name, "/dev/vxc3");
  dev.bus = 5;
  uint64_t start = 0, length = 0;
  // BAR 5 holds zeros: BAR 0 is the register window.
  ASSERT_EQ(pcidev_register_bar(&dev, &start, &length), 0);
  EXPECT_EQ(start, 0xfb000000u);
  EXPECT_EQ(length, 0x10000u);
  dev.bus = 6;
  ASSERT_EQ(pcidev_register_bar(&dev, &start, &length), 0);
  EXPECT_EQ(start, 0xfc000000u);
  EXPECT_EQ(length, 0x20000u);
  int memory = 0;
  std::snprintf(dev.name, sizeof dev.name, "0000:05:00.0");
  ASSERT_EQ(pcidev_read_bar(&dev, 0, &start, &length, &memory), 0);
  EXPECT_EQ(memory, 1);
  // A device without a sysfs directory, and names that are no address.
  std::snprintf(dev.name, sizeof dev.name, "0000:07:00.0");
  EXPECT_EQ(pcidev_read_bar(&dev, 0, &start, &length, &memory), ENOENT);
  for (const char *bad : {"../05:00.0", "0000:05:00.0/..", "05:00:0"}) {
    std::snprintf(dev.name, sizeof dev.name, "%s", bad);
    EXPECT_EQ(pcidev_read_bar(&dev, 0, &start, &length, &memory), EINVAL) << bad;
  }
}

TEST(PciAddress, Texts) {
  const struct {
    const char *text;
    const char *error;
    uint16_t domain;
    uint8_t bus, device, function;
  } cases[] = {
      {"05:00.0", nullptr, 0, 5, 0, 0},
      {"0000:05:00.0", nullptr, 0, 5, 0, 0},
      {"0001:af:1f.7", nullptr, 1, 0xaf, 0x1f, 7},
      {"05:00:0", "Invalid PCI ID\n", 0, 0, 0, 0},
      {"05:0A.0", "Invalid PCI ID\n", 0, 0, 0, 0},
      {"0000:05:00.0:1", "Invalid PCI ID\n", 0, 0, 0, 0},
      {"05.00:0", "Invalid PCI ID\n", 0, 0, 0, 0},
      {"05:00.", "Invalid PCI ID\n", 0, 0, 0, 0},
      {"05 :00.0", "Invalid PCI ID\n", 0, 0, 0, 0},
      {"0000000000000000000000000:05:00.0", "too long", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    uint16_t domain = 99;
    uint8_t bus = 99, device = 99, function = 99;
    const char *r = pci_parse_address(c.text, &domain, &bus, &device, &function);
    if (!c.error) {
      EXPECT_EQ(r, nullptr) << c.text;
      EXPECT_EQ(domain, c.domain) << c.text;
      EXPECT_EQ(bus, c.bus) << c.text;
      EXPECT_EQ(device, c.device) << c.text;
      EXPECT_EQ(function, c.function) << c.text;
    } else {
      ASSERT_NE(r, nullptr) << c.text;
      EXPECT_STREQ(r, c.error) << c.text;
    }
  }
}

}  // namespace
