// The firmware paths over the simulated host serving one card with the
// board management processor, the PDI port and the management network
// (vlx-host --serve --cards 1 --card-feature smp): every register access
// is one of the real driver's CSR requests. The library's waits run on
// the manual clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vlx/avr.h"
#include "vlx/clock.h"
#include "vlx/csr.h"
#include "vlx/link.h"
#include "vlx/nzr.h"
#include "vlx/uvxc.h"
#include "served_card_fixture.h"
#include "zip_builder.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

using vlx_testing::read_file;

// Counts the register writes the library sends through the driver.
unsigned long g_writes = 0;
int counting_write(csr_t *csr, uint32_t offset, uint32_t value) {
  g_writes++;
  return csr_request_ops.write32(csr, offset, value);
}
const csr_ops kCounting = {csr_request_ops.map, csr_request_ops.read32, counting_write, csr_request_ops.unmap};

constexpr char kFeatures[] = "smp";

class ServedFirmwarePaths : public served_card_registers<kFeatures> {
 protected:
  void SetUp() override {
    served_card_registers::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(pdi_lock_create(), 0);
  }
  void TearDown() override {
    pdi_lock_destroy();
    served_card_registers::TearDown();
    for (const std::string &p : files_) std::remove(p.c_str());
  }
  std::string archive(const std::string &name, const std::vector<zip_builder::entry> &entries) {
    const std::string path = dir_ + "/" + name;
    std::remove(path.c_str());
    zip_builder::write(path, entries);
    files_.push_back(path);
    return path;
  }

  std::vector<std::string> files_;
};

// An AVR image: a fuse byte and a short application section.
std::string avr_image() {
  std::string v(AVR_HEADER_BYTES, '\0');
  auto put = [&](size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = char(x >> (8 * i));
  };
  put(0, 1);
  put(8, 2);
  put(12, AVR_KIND_FUSES), put(16, AVR_HEADER_BYTES), put(20, 1);
  put(24, AVR_KIND_APPLICATION), put(28, AVR_HEADER_BYTES + 1), put(32, 48);
  v.push_back(char(0xE4));
  for (int i = 0; i < 48; i++) v.push_back(char(i * 5 + 1));
  return v;
}

const std::string kInfo =
    "[general]\nname = served\n"
    "[abc]\nfile = ctl_7.1.17.116660.bin\nversion = 7.1.17\n"
    "cntrpdifile = ctrl.avr\ncntrpdiversion = 2.0.1\n";

// What the update does with an archive: open it whole, take the
// controller AVR's image, program it through the PDI port.
int update_controller_avr(csr_t *csr, const std::string &path, std::string *image) {
  nzr_archive nzr{};
  if (nzr_init(&nzr, path.c_str()) != 0) return -1;
  nzr_part fw{};
  int rc = nzr_open(&nzr, &fw, "ABC-1", NZR_SMPCTRL);
  if (rc == 0) {
    image->assign(reinterpret_cast<const char *>(fw.image), fw.size);
    int status = -1;
    rc = smp_program_pdi(csr, fw.image, fw.size, nullptr, &status);
    nzr_close(&fw);
  }
  nzr_fini(&nzr);
  return rc;
}

TEST_F(ServedFirmwarePaths, LinkFindsTheAdapterAndReadsItsInformation) {
  link_connection_t *c = link_open(&csr, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->node.address.len, 3);
  link_address_t adapter{};
  ASSERT_EQ(link_find_node(c, LINK_ROLE_ADAPTER, &adapter), 0);
  EXPECT_EQ(adapter.len, 2);
  EXPECT_EQ(adapter.path[0], 1);
  EXPECT_EQ(adapter.path[1], 1);
  uint8_t info[LINK_INFO_BYTES] = {};
  ASSERT_EQ(link_request_info(c, &adapter, info, 2), 0);
  EXPECT_EQ(info[0], 2) << "path length";
  EXPECT_EQ(info[1], LINK_ROLE_ADAPTER);
  EXPECT_EQ(info[15], 3) << "application version, little-endian";
  EXPECT_EQ(info[16], 2);
  EXPECT_EQ(info[17], 1);
  link_close(c);
}

TEST_F(ServedFirmwarePaths, ArchiveImageReachesTheControllerAvr) {
  const std::string avr = avr_image();
  const std::string path = archive("good.nzr", {{"INFO", kInfo}, {"ctl_7.1.17.116660.bin", "controller"},
                                                {"ctrl.avr", avr}});
  nzr_archive nzr{};
  ASSERT_EQ(nzr_init(&nzr, path.c_str()), 0) << nzr.failure;
  ASSERT_EQ(nzr_section_count(&nzr), 2);
  nzr_entry e{};
  ASSERT_EQ(nzr_describe_entry(&nzr, NZR_SMPCTRL, 1, &e), 0);
  EXPECT_STREQ(e.part_number, "abc");
  EXPECT_STREQ(e.file_name, "ctrl.avr");
  EXPECT_STREQ(e.version, "2.0.1");
  ASSERT_EQ(nzr_describe_entry(&nzr, NZR_CONTROLLER, 1, &e), 0);
  EXPECT_STREQ(e.version, "7.1.17");
  nzr_fini(&nzr);

  std::string handed;
  ASSERT_EQ(update_controller_avr(&csr, path, &handed), 0);
  EXPECT_EQ(handed, avr);
  EXPECT_GE(clock.slept_us(), 5000000u) << "the board processor's restart";
}

TEST_F(ServedFirmwarePaths, CorruptedArchiveLeavesTheCardAlone) {
  const std::string avr = avr_image();
  // The controller image stored as it is, so one of its bytes can be
  // found in the file and changed.
  const std::string ctl = "controller";
  const std::string good = archive(
      "good.nzr", {{"INFO", kInfo}, {"ctl_7.1.17.116660.bin", ctl, true, zip_builder::crc_of(ctl), ctl.size()},
                   {"ctrl.avr", avr}});
  std::string handed;
  ASSERT_EQ(update_controller_avr(&csr, good, &handed), 0) << "the archive as written opens";
  // The same archive with one byte of an image changed on the way.
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t at = bytes.find("controller");
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x20;
  const std::string bad = dir_ + "/bad.nzr";
  files_.push_back(bad);
  std::ofstream(bad, std::ios::binary) << bytes;

  csr.ops = &kCounting;
  g_writes = 0;
  handed.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(update_controller_avr(&csr, bad, &handed), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(g_writes, 0u) << "no register write after the failed open";
  nzr_archive nzr{};
  EXPECT_EQ(nzr_init(&nzr, bad.c_str()), -1);
  EXPECT_NE(std::string(nzr.failure).find("ctl_7.1.17.116660.bin"), std::string::npos) << nzr.failure;
  csr.ops = &csr_request_ops;
}

}  // namespace
