// The firmware update of a served card (vlx-host --serve --cards 1
// --card-feature smp,jtag,firmware-type=3: the firmware type whose
// option-ROM base register software reads), run by a program linked
// against libmzl.so over
// the real driver: every register access is one of the driver's CSR
// requests and the device lock is the driver's. The test process reads the
// card's NOR flash and registers the same way to see what changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check_program.h"
#include "vlx/nor.h"
#include "vlx/smp.h"
#include "vlx/tests/served_card_fixture.h"
#include "vlx/tests/zip_builder.h"

namespace {

constexpr char kFeatures[] = "smp,jtag,firmware-type=3";
constexpr uint32_t kTarget = 0x800000;
// The served module's own part number names no section of the archives
// here, so the program gives one, and another ECC mode than a generated
// archive's default, so the ECC check is bypassed (bit 1).
constexpr char kPartNumber[] = "PN-1";

// A UEFI option ROM of `blocks` 512-byte blocks: signature 0xAA55, its
// size, the UEFI signature 0xEF1, then bytes that `seed` varies.
std::string option_rom(unsigned blocks, uint8_t seed) {
  std::string s(blocks * 512u, '\0');
  for (size_t i = 8; i < s.size(); ++i) s[i] = char(uint8_t(seed + i * 3));
  const uint8_t head[8] = {0x55, 0xAA, uint8_t(blocks), uint8_t(blocks >> 8), 0xF1, 0x0E, 0, 0};
  for (size_t i = 0; i < sizeof head; ++i) s[i] = char(head[i]);
  return s;
}

std::string image() {
  std::string s(64, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(uint8_t(0xA0 ^ (i * 5)));
  return s;
}

class ServedUpdate : public served_card_registers<kFeatures> {
 protected:
  void SetUp() override {
    served_card_registers<kFeatures>::SetUp();
    path_ = dir_ + "/fw-" + std::to_string(getpid()) + ".nzr";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    served_card_registers<kFeatures>::TearDown();
  }
  // With a board-processor image and its version when `smp` is not empty,
  // and an option ROM and its version when `rom` is not empty.
  void write_archive(const std::string &ctl, bool damaged = false, const std::string &smp = "",
                     uint32_t smp_version = 0, const std::string &rom = "", const std::string &rom_version = "") {
    std::remove(path_.c_str());
    std::string info = "[general]\nversion = 1\n[PN-1]\nfile = ctl.bin\nformat = bin\nversion = 99.1.2.7\n";
    if (!smp.empty()) info += "avrfile = smp.bin\navrversion = " + std::to_string(smp_version) + "\n";
    if (!rom.empty()) info += "optromfile = rom.bin\noptromversion = " + rom_version + "\n";
    zip_builder::entry e{"ctl.bin", ctl};
    if (damaged) e = {"ctl.bin", ctl, true, zip_builder::crc_of(ctl) ^ 1u, ctl.size()};
    std::vector<zip_builder::entry> entries{{"INFO", info}, e};
    if (!smp.empty()) entries.push_back({"smp.bin", smp});
    if (!rom.empty()) entries.push_back({"rom.bin", rom});
    zip_builder::write(path_, entries);
  }
  // With `optrom` the archive's option ROM is asked for too.
  std::map<std::string, std::string> update(bool pretend, bool optrom = false) {
    int status = -1;
    const std::string cmd = std::string("'" MZL_UPDATE_CHECK_PATH "' ") + mzl_test::kUnlock + " '" + dir_ +
                            "/vxc0' '" + path_ + "' " + (pretend ? "1" : "0") + " 0x800000 " + kPartNumber + " 2" +
                            (optrom ? " 1" : "");
    const std::string out = mzl_test::run_program(dir_, cmd, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return mzl_test::keyed(out);
  }
  // What the update could change: the image's NOR range, the version
  // registers and the flash control bit.
  struct card_state {
    std::vector<uint16_t> nor;
    uint32_t info_a, info_b, control;
    bool operator==(const card_state &) const = default;
  };
  card_state state() {
    card_state s;
    s.nor.resize(image().size() / 2);
    nor_port_enable(&csr);
    nor_flash_read(&csr, kTarget, image().size(), s.nor.data());
    nor_port_disable(&csr);
    s.info_a = nor_flash_info_read_a(&csr);
    s.info_b = nor_flash_info_read_b(&csr);
    s.control = csr_read32(&csr, CSR_FLASH_CONTROL) & 1u;
    return s;
  }
  // The first `bytes` of the card's option-ROM area, at the offset its
  // base register names.
  std::string option_rom_area(size_t bytes) {
    const uint32_t base = csr_read_optrom_base(&csr);
    EXPECT_EQ(base, 0xA00000u) << "the card's default option-ROM offset";
    std::vector<uint16_t> words((bytes + 1) / 2);
    nor_port_enable(&csr);
    nor_flash_read(&csr, base, words.size() * 2, words.data());
    nor_port_disable(&csr);
    std::string s;
    for (uint16_t w : words) s += {char(w & 0xFF), char(w >> 8)};
    s.resize(bytes);
    return s;
  }
  std::string path_;
};

TEST_F(ServedUpdate, ProgramsTheControllerImage) {
  write_archive(image());
  const auto r = update(false);
  EXPECT_EQ(r.at("create"), "0 ");
  EXPECT_EQ(r.at("result"), "0 ");
  EXPECT_EQ(r.at("fpga_result"), "1");
  const card_state after = state();
  const std::string img = image();
  for (size_t i = 0; i < after.nor.size(); ++i)
    ASSERT_EQ(after.nor[i], uint16_t(uint8_t(img[2 * i]) | uint8_t(img[2 * i + 1]) << 8)) << i;
  EXPECT_EQ(after.info_b, (99u << 20) | (1u << 10) | 2u);
  EXPECT_EQ(after.info_a, 7u);
  EXPECT_EQ(after.control, 0u);
}

// The board processor's image goes through its bootloader while the
// update holds the device lock, the driver then staying off the bus; the
// processor afterwards reports the archive's version. The image spans
// several pages; its head is the version the served processor reports,
// new for every run so that a repeated run is not up to date.
TEST_F(ServedUpdate, ProgramsTheBoardProcessorImage) {
  static uint32_t run = 0;
  run++;
  const uint32_t version = 0x050000u | (run & 0xFF) << 8 | 0x07u;
  std::string smp(700, '\0');
  for (size_t i = 0; i < smp.size(); ++i) smp[i] = char(uint8_t(i * 7));
  smp[0] = char(version >> 16), smp[1] = char(version >> 8), smp[2] = char(version);
  write_archive(image(), false, smp, version);
  const auto r = update(false);
  EXPECT_EQ(r.at("result"), "0 ");
  EXPECT_EQ(r.at("smp_result"), "1");
  EXPECT_EQ(smp_read_version(&csr, SMP_APP_ADDRESS, SMP_BOOT_ADDRESS), version);
  int32_t owner = 0;
  EXPECT_EQ(uvxc_lock_query(dev->fd, &owner), 0) << "the update let the lock go";
}

// The archive's option ROM goes into the card's option-ROM area with the
// trailer that names its version, and a fresh module handle then reads it
// back as an enabled option ROM of that version. Pretend mode and an
// archive without an option ROM leave the area as it was. Each run's
// version is new, so that a repeated run is not up to date.
TEST_F(ServedUpdate, ProgramsTheOptionRom) {
  static uint32_t run = 0;
  run++;
  const std::string rom = option_rom(3, uint8_t(run));
  const std::string version = "4.0." + std::to_string(run) + ".1";
  const size_t span = rom.size() + 24;  // the image and its trailer
  write_archive(image(), false, "", 0, rom, version);

  const std::string before = option_rom_area(span);
  auto r = update(true, true);
  EXPECT_EQ(r.at("program_optrom"), "0");
  EXPECT_EQ(r.at("result"), "0 ");
  EXPECT_EQ(r.at("optrom_result"), "1");
  EXPECT_EQ(option_rom_area(span), before) << "pretend mode wrote the option ROM";

  r = update(false, true);
  EXPECT_EQ(r.at("result"), "0 ");
  EXPECT_EQ(r.at("optrom_result"), "1");
  const std::string area = option_rom_area(span);
  EXPECT_EQ(area.substr(0, rom.size()), rom);
  const uint8_t magic[4] = {0x01, 0xB0, 0x10, 0xEF};
  EXPECT_EQ(area.substr(rom.size(), 4), std::string(reinterpret_cast<const char *>(magic), 4));
  EXPECT_EQ(r.at("optrom_version"), version);
  EXPECT_EQ(r.at("optrom_enabled"), "1");

  write_archive(image());
  r = update(false);
  EXPECT_EQ(r.at("result"), "0 ");
  EXPECT_EQ(r.at("optrom_result"), "0");
  EXPECT_EQ(option_rom_area(span), area) << "an update without an option ROM changed the area";
  EXPECT_EQ(r.at("optrom_version"), version);
}

TEST_F(ServedUpdate, PretendLeavesTheCardAsItWas) {
  std::string other = image();
  other[0] = char(other[0] ^ 0x0F);
  write_archive(other);
  const card_state before = state();
  const auto r = update(true);
  EXPECT_EQ(r.at("result"), "0 ");
  EXPECT_EQ(r.at("fpga_result"), "1");
  EXPECT_EQ(state(), before);
}

TEST_F(ServedUpdate, DamagedArchiveFailsAtCreation) {
  std::string other = image();
  other[1] = char(other[1] ^ 0x33);
  write_archive(other, true);
  const card_state before = state();
  const auto r = update(false);
  EXPECT_EQ(r.at("create"), "51 Invalid nzr file.");
  EXPECT_EQ(r.count("result"), 0u);
  EXPECT_EQ(state(), before);
}

TEST_F(ServedUpdate, LockOfAnotherProcessRefusesTheStart) {
  write_archive(image());
  ASSERT_EQ(uvxc_lock_acquire(dev->fd), 0);
  const card_state before = state();
  const auto r = update(false);
  EXPECT_EQ(r.at("result"), "30 Failed to acquire ioctl lock.");
  EXPECT_EQ(r.at("fpga_result"), "0");
  int32_t owner = 0;
  EXPECT_NE(uvxc_lock_query(dev->fd, &owner), 0) << "still held";
  EXPECT_EQ(owner, int32_t(getpid()));
  EXPECT_EQ(uvxc_lock_release(dev->fd), 0);
  EXPECT_EQ(state(), before);
}

}  // namespace
