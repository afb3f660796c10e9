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
#include <functional>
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

// The set-ups that open their own device own it: csr_fini closes it, and a
// device that opened for a set-up that failed is not left open.
TEST_F(CsrRequests, SetUpsThatOpenTheirOwnDevice) {
  regs.values[0x8000 + CSR_FW_VERSION] = 0x70040D;
  fk.add_index(3);
  pci_device_t by_path{}, by_index{};
  std::snprintf(by_path.name, sizeof by_path.name, "%s", fk.node_path(3).c_str());
  by_index.index = 0x10003;  // the control device's number is the low 16 bits
  const struct {
    const char *what;
    std::function<int(csr_t *)> init;
    std::string node;
  } cases[] = {
      {"index", [](csr_t *c) { return csr_init_by_index(3, c); }, fk.node_path(3)},
      {"name", [this](csr_t *c) { return csr_init_by_name(fk.node_path(0).c_str(), c); }, fk.node_path(0)},
      {"record path", [&](csr_t *c) { return csr_init_by_pci_info(&by_path, c); }, fk.node_path(3)},
      {"record index", [&](csr_t *c) { return csr_init_by_pci_info(&by_index, c); }, fk.node_path(3)},
  };
  for (const auto &c : cases) {
    regs.log.clear();
    fk.clear_log();
    csr_t csr;
    ASSERT_EQ(c.init(&csr), 0) << c.what;
    EXPECT_EQ(csr.owns_device, 1) << c.what;
    EXPECT_EQ(csr.ops, &csr_request_ops) << c.what;
    EXPECT_EQ(fk.open_descriptors(), 2u) << c.what;
    ASSERT_FALSE(fk.log().empty());
    EXPECT_EQ(fk.log().back().node, c.node) << c.what;
    EXPECT_EQ(csr_read32(&csr, CSR_FW_VERSION), 0x70040Du) << c.what;
    EXPECT_EQ(csr_fini(&csr), 0) << c.what;
    EXPECT_EQ(fk.open_descriptors(), 1u) << c.what;
  }

  pci_device_t missing{};
  std::snprintf(missing.name, sizeof missing.name, "%s", fk.node_path(9).c_str());
  const struct {
    std::function<int(csr_t *)> init;
    std::string said;
  } failures[] = {
      {[](csr_t *c) { return csr_init_by_index(9, c); }, "error: unable to open device 9\n"},
      {[this](csr_t *c) { return csr_init_by_name(fk.node_path(9).c_str(), c); },
       "error: unable to open " + fk.node_path(9) + "\n"},
      {[&](csr_t *c) { return csr_init_by_pci_info(&missing, c); },
       "error: cannot stat " + fk.node_path(9) + ".  Is nubrim-mzl loaded?\n"},
  };
  for (const auto &f : failures) {
    csr_t csr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.init(&csr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), f.said);
    EXPECT_EQ(fk.open_descriptors(), 1u) << f.said;
  }
  // A node that is there but does not open.
  fk.set_open_error(fk.node_path(3), EACCES);
  pci_device_t refused{};
  std::snprintf(refused.name, sizeof refused.name, "%s", fk.node_path(3).c_str());
  csr_t csr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(csr_init_by_pci_info(&refused, &csr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unable to open device " + fk.node_path(3) + " \n");
  EXPECT_EQ(fk.open_descriptors(), 1u);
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

// A card on this machine's bus, from its PCI record: the BAR its resource
// file names is mapped from the memory device (a file standing in for it),
// and registers are loads and stores there.
TEST_F(PciSysfs, RecordOfALocalCardMapsItsBar) {
  const std::string zero = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
  resource("0000:05:00.0", "0x0000000000010000 0x000000000001ffff 0x0000000000040200\n" + zero + zero + zero + zero +
                               zero);
  const std::string mem = root + "/mem";
  std::vector<uint8_t> image(0x20000, 0);
  const uint32_t version = 0x70040D;
  std::memcpy(image.data() + 0x10000 + 0x8000 + CSR_FW_VERSION, &version, 4);
  FILE *f = std::fopen(mem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
  std::fclose(f);
  csr_set_mem_path(mem.c_str());
  const uvxc_transport *prev = uvxc_set_transport(&uvxc_transport_os);

  pci_device_t dev{};
  std::snprintf(dev.name, sizeof dev.name, "/dev/vxc3");
  dev.bus = 5;
  csr_t csr;
  EXPECT_EQ(csr_init_by_pci_info(&dev, &csr), 0);
  EXPECT_NE(csr.map, nullptr);
  EXPECT_EQ(csr.ops, &csr_mapped_ops);
  EXPECT_EQ(csr.map_length, 0x10000u);
  EXPECT_EQ(csr.fd, 0);
  EXPECT_EQ(csr_read32(&csr, CSR_FW_VERSION), version);
  EXPECT_EQ(csr_write32(&csr, CSR_NOR_ADDRESS, 0x1234), 0);
  csr_fini(&csr);
  f = std::fopen(mem.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(image.data(), 1, image.size(), f), image.size());
  std::fclose(f);
  uint32_t written = 0;
  std::memcpy(&written, image.data() + 0x10000 + 0x8000 + CSR_NOR_ADDRESS, 4);
  EXPECT_EQ(written, 0x1234u);

  // No resource file for the address: its errno, negated, nothing mapped.
  dev.bus = 6;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(csr_init_by_pci_info(&dev, &csr), -ENOENT);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("pcidev_read_bar"), std::string::npos);
  EXPECT_EQ(csr.map, nullptr);
  uvxc_set_transport(prev);
  csr_set_mem_path(nullptr);
}

// The table of cards behind the control devices, over the fake driver: one
// configuration space per node, the address each node reports.
class PciTable : public ::testing::Test {
 protected:
  struct card {
    uint8_t bus, device, function;
    uint8_t config[4096];
  };
  void SetUp() override {
    fk.on(VORTEL_IOCTL_GET_PCI_INFO, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_pci_info_arg *>(c.arg);
      const card &k = cards.at(c.node);
      rec->bus = k.bus;
      rec->device = k.device;
      rec->function = k.function;
      return 0;
    });
    fk.on(VORTEL_IOCTL_PCI_CONFIG_READ, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      const card &k = cards.at(c.node);
      if (rec->bus != k.bus || rec->device != k.device || rec->function != k.function || rec->width != 2 ||
          rec->offset + 4 > sizeof k.config)
        return -EINVAL;
      uint32_t w = 0;
      std::memcpy(&w, k.config + rec->offset, 4);
      rec->value = w;
      return 0;
    });
  }
  void add(unsigned index, uint8_t bus, uint16_t vendor, uint16_t device_id) {
    card k{};
    k.bus = bus;
    k.device = 0;
    k.function = 0;
    std::memcpy(k.config + 0, &vendor, 2);
    std::memcpy(k.config + 2, &device_id, 2);
    k.config[4] = 0x06;  // command: memory space and bus master
    const uint16_t sub_vendor = uint16_t(vendor + 1), sub_id = uint16_t(device_id + 1);
    std::memcpy(k.config + 0x2C, &sub_vendor, 2);
    std::memcpy(k.config + 0x2E, &sub_id, 2);
    k.config[4095] = bus;  // only a full copy reaches the last byte
    fk.add_index(index);
    cards[fk.node_path(index)] = k;
  }
  fake_driver fk;
  std::map<std::string, card> cards;
};

TEST_F(PciTable, ScanFillsOneSlotPerCardInControlDeviceOrder) {
  add(0, 5, PCI_MAKER_VENDOR_ID, 0x1005);
  add(2, 0, 0x8086, 0x0001);  // reports 0000:00:00.0: goes over the placeholder
  add(5, 7, PCI_MAKER_VENDOR_ID, 0x3001);
  for (int full : {0, 1}) {
    fk.clear_log();
    ASSERT_EQ(pci_scan_devices(full), 0);
    ASSERT_EQ(pci_device_count(), 3);
    const pci_device_t *t = pci_get_device_table();
    EXPECT_STREQ(t[0].name, fk.node_path(2).c_str());
    EXPECT_EQ(t[0].index, 0u);
    EXPECT_EQ(t[0].vendor_id, 0u) << "the placeholder's ids are not filled";
    EXPECT_STREQ(t[1].name, fk.node_path(0).c_str());
    EXPECT_EQ(t[1].index, 1u);
    EXPECT_EQ(t[1].bus, 5u);
    EXPECT_EQ(t[1].vendor_id, PCI_MAKER_VENDOR_ID);
    EXPECT_EQ(t[1].device_id, 0x1005u);
    EXPECT_EQ(t[1].subsystem_vendor_id, PCI_MAKER_VENDOR_ID + 1);
    EXPECT_EQ(t[1].subsystem_id, 0x1006u);
    EXPECT_STREQ(t[2].name, fk.node_path(5).c_str());
    EXPECT_EQ(t[2].index, 2u);
    EXPECT_EQ(t[2].bus, 7u);
    // 16 words of each space, or all 1024.
    EXPECT_EQ(fk.count(VORTEL_IOCTL_PCI_CONFIG_READ), full ? 3u * 1024 : 3u * 16) << full;
    EXPECT_EQ(t[1].config[4095], full ? 5u : 0u) << full;

    EXPECT_EQ(pci_find_device(0, 7, 0, 0), &t[2]);
    EXPECT_EQ(pci_find_device(0, 9, 0, 0), nullptr);
    EXPECT_EQ(pci_find_device(1, 5, 0, 0), nullptr);
    EXPECT_EQ(pci_next_device(&t[0]), &t[1]);
    EXPECT_EQ(pci_next_device(&t[2]), nullptr);
    EXPECT_EQ(fk.open_descriptors(), 0u);
  }

  const pci_device_t *t = pci_get_device_table();
  EXPECT_EQ(pci_is_maker_card(&t[1]), 1);
  EXPECT_EQ(pci_is_maker_card(&t[2]), 0) << "device id above 0x2FFF";
  EXPECT_EQ(pci_is_maker_card(&t[0]), 0);
  pci_device_t bridge = t[1];
  bridge.config[14] = 1;
  EXPECT_EQ(pci_is_maker_card(&bridge), 0) << "header type 1";
  EXPECT_EQ(pci_memory_enabled(&t[1]), 1);
  bridge.config[4] = 0x04;
  EXPECT_EQ(pci_memory_enabled(&bridge), 0);
}

TEST_F(PciTable, AFailedReadEndsTheScanAndKeepsTheCount) {
  add(0, 5, PCI_MAKER_VENDOR_ID, 0x1005);
  add(1, 6, PCI_MAKER_VENDOR_ID, 0x1006);
  ASSERT_EQ(pci_scan_devices(0), 0);
  ASSERT_EQ(pci_device_count(), 3);
  const struct {
    std::function<void()> fault;
    const char *said;
  } cases[] = {
      {[this] { fk.fail_always(VORTEL_IOCTL_PCI_CONFIG_READ, EIO); }, "Error (5) getting pci information\n"},
      {[this] { fk.fail_always(VORTEL_IOCTL_GET_PCI_INFO, EPERM); }, "Error (1) getting pci information\n"},
      // Last: the node stays unopenable.
      {[this] { fk.set_open_error(fk.node_path(1), EACCES); }, "Error (19) getting pci information\n"},
  };
  for (const auto &c : cases) {
    c.fault();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(pci_scan_devices(0), -1) << c.said;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.said);
    EXPECT_EQ(pci_device_count(), 3) << c.said;
    fk.fail_always(VORTEL_IOCTL_PCI_CONFIG_READ, 0);
    fk.fail_always(VORTEL_IOCTL_GET_PCI_INFO, 0);
    EXPECT_EQ(fk.open_descriptors(), 0u);
  }
  fk.remove_node(fk.node_path(0));
  fk.remove_node(fk.node_path(1));
  ASSERT_EQ(pci_scan_devices(0), 0);
  EXPECT_EQ(pci_device_count(), 1) << "only the placeholder";
  EXPECT_STREQ(pci_get_device_table()[0].name, "0000:00:00.0");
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

// One access through the record's control device: its address, the width
// code, the value both ways; 19 without the device, the request's errno
// when it is refused; the device is closed again each time.
TEST_F(PciTable, ConfigurationAccessThroughTheRecordsDevice) {
  add(0, 5, PCI_MAKER_VENDOR_ID, 0x1005);
  ASSERT_EQ(pci_scan_devices(1), 0);
  const pci_device_t *card = &pci_get_device_table()[1];
  std::vector<vortel_reg_access_arg> sent;
  fk.on(VORTEL_IOCTL_PCI_CONFIG_READ, [&](fake_call &c) -> long {
    auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
    sent.push_back(*rec);
    rec->value = 0xA1B2C3D4u;
    return 0;
  });
  fk.on(VORTEL_IOCTL_PCI_CONFIG_WRITE, [&](fake_call &c) -> long {
    sent.push_back(*static_cast<vortel_reg_access_arg *>(c.arg));
    return 0;
  });
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  EXPECT_EQ(pci_config_read16(card, 0x4a, &v16), 0);
  EXPECT_EQ(v16, 0xC3D4u);
  EXPECT_EQ(pci_config_read32(card, 0x104, &v32), 0);
  EXPECT_EQ(v32, 0xA1B2C3D4u);
  EXPECT_EQ(pci_config_write16(card, 0x48, 0x200f), 0);
  EXPECT_EQ(pci_config_write32(card, 0x110, 0x41), 0);
  ASSERT_EQ(sent.size(), 4u);
  const struct {
    uint32_t offset;
    int width;
    uint64_t value;  // of a write
  } expected[] = {{0x4a, 1, 0}, {0x104, 2, 0}, {0x48, 1, 0x200f}, {0x110, 2, 0x41}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].bus, 5u);
    EXPECT_EQ(sent[i].offset, expected[i].offset);
    EXPECT_EQ(int(sent[i].width), expected[i].width);
    if (i >= 2) {
      EXPECT_EQ(sent[i].value, expected[i].value);
    }
  }
  fk.fail_always(VORTEL_IOCTL_PCI_CONFIG_WRITE, EIO);
  EXPECT_EQ(pci_config_write16(card, 0x48, 1), EIO);
  fk.set_open_error(fk.node_path(0), EACCES);
  EXPECT_EQ(pci_config_read32(card, 0, &v32), 19);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}
