// Loading the board management processor through its bootloader, against
// the card's processor model on the I2C bus: entering the bootloader, the
// page protocol, its retries and limits, the restart and the version the
// application reports afterwards. The waits run on the manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "card/smp_device.h"
#include "card_in_process.h"
#include "vlx/smp.h"

namespace {

using card::SmpDevice;

std::vector<uint8_t> image(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
  return v;
}

class Smp : public vlx::testing::CardInProcess {
 protected:
  void SetUp() override {
    CardInProcess::SetUp();
    smp = std::make_shared<SmpDevice>(0x88, 0x8A);
    card.board().bus().attach(smp);
  }
  int program(const std::vector<uint8_t> &img, int *status) {
    return smp_program_image(&csr, img.data(), img.size(), nullptr, status, 0x88, 0x8A);
  }
  std::shared_ptr<SmpDevice> smp;
};

TEST_F(Smp, WaitsOfOneRun) {
  const struct {
    bool start_in_bootloader;
    std::vector<uint8_t> commands;
    uint64_t slept_us;  // 1.6 s to enter; 2 s before end and start; 5 ms per ready wait
  } cases[] = {
      {false, {0xF0, 0x15, 0x16, 0x19}, 1600000 + 2000000 + 3 * 5000},
      {true, {0x15, 0x16, 0x19}, 2000000 + 3 * 5000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start_in_bootloader);
    auto fresh = std::make_shared<SmpDevice>(0x8C, 0x8E);
    card.board().bus().attach(fresh);
    fresh->set_in_bootloader(c.start_in_bootloader);
    const uint64_t slept = clock.slept_us();
    int status = -1;
    EXPECT_EQ(smp_program_image(&csr, nullptr, 0, nullptr, &status, 0x8C, 0x8E), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fresh->commands(), c.commands);
    EXPECT_TRUE(fresh->pages().empty());
    EXPECT_EQ(clock.slept_us() - slept, c.slept_us);
    card.board().remove_device(0x8C);
  }
}

TEST_F(Smp, RestartSendsNoPage) {
  EXPECT_EQ(smp_restart(&csr, nullptr), 0);
  EXPECT_EQ(smp->commands(), (std::vector<uint8_t>{0xF0, 0x15, 0x16, 0x19}));
  EXPECT_TRUE(smp->pages().empty());
  EXPECT_FALSE(smp->in_bootloader());
}

TEST_F(Smp, PagesOfAnImageAndTheNewVersion) {
  const auto img = image(1000);
  smp->set_image_version(img, 0x020304);
  int status = -1;
  ASSERT_EQ(program(img, &status), 0);
  EXPECT_EQ(status, 0);
  const std::vector<std::pair<unsigned, unsigned>> pages = {{0, 256}, {1, 256}, {2, 256}, {3, 232}};
  EXPECT_EQ(smp->pages(), pages);
  EXPECT_EQ(smp->image(), img);
  EXPECT_FALSE(smp->in_bootloader());
  EXPECT_EQ(smp_read_version(&csr, 0x88, 0x8A), 0x020304u);
}

TEST_F(Smp, PageSizeOutsideItsRange) {
  for (uint16_t size : {uint16_t(0), uint16_t(513)}) {
    SCOPED_TRACE(size);
    smp->set_page_size(size);
    int status = -1;
    EXPECT_EQ(program(image(100), &status), -1);
    EXPECT_EQ(status, SMP_STATUS_FAILED);
    EXPECT_TRUE(smp->pages().empty());
    // Nothing begun: the bootloader saw no command.
    for (uint8_t c : smp->commands()) EXPECT_EQ(c, 0xF0);
    EXPECT_TRUE(smp->in_bootloader());
  }
  smp->set_page_size(512);
  int status = -1;
  EXPECT_EQ(program(image(600), &status), 0);
  EXPECT_EQ(smp->pages().size(), 2u);
}

TEST_F(Smp, ConsecutiveFailuresOfOnePage) {
  const struct {
    unsigned failures;
    int result, status;
    size_t pages;
  } cases[] = {{6, 0, 0, 2}, {7, -1, SMP_STATUS_FAILED, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failures);
    smp->set_in_bootloader(true);
    smp->fail_next_pages(c.failures);
    const size_t before = smp->pages().size();
    int status = -1;
    EXPECT_EQ(program(image(300), &status), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(smp->pages().size() - before, c.pages);
    // Started again either way: the run always ends with 0x19.
    EXPECT_EQ(smp->commands().back(), 0x19);
  }
}

TEST_F(Smp, UnreachableProcessor) {
  const struct {
    const char *name;
    void (*fault)(SmpDevice &);
    uint64_t min_slept_us;
  } cases[] = {
      {"silent application", [](SmpDevice &d) { d.set_silent_application(true); }, 0},
      {"no bootloader", [](SmpDevice &d) { d.set_no_bootloader(true); }, 1600000 + 499 * 10000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    card.board().remove_device(0x88);
    smp = std::make_shared<SmpDevice>(0x88, 0x8A);
    card.board().bus().attach(smp);
    c.fault(*smp);
    const uint64_t slept = clock.slept_us();
    int status = -1;
    EXPECT_EQ(program(image(10), &status), -1);
    EXPECT_EQ(status, SMP_STATUS_UNREACHABLE);
    EXPECT_GE(clock.slept_us() - slept, c.min_slept_us);
    EXPECT_TRUE(smp->pages().empty());
    EXPECT_EQ(smp_bootloader_present(&csr), 0);
  }
}

TEST_F(Smp, VersionAndMode) {
  smp->set_app_version(0x070102);
  smp->set_boot_version(0x030405);
  smp->set_modes(0xA5, 0x3C);
  EXPECT_EQ(smp_read_version(&csr, 0x88, 0x8A), 0x070102u);
  uint8_t mode = 0, high = 0;
  EXPECT_EQ(smp_read_mode(&csr, 0x88, 0x8A, &mode, &high), 1);
  EXPECT_EQ(mode, 0x5);
  EXPECT_EQ(high, 0xA);
  EXPECT_EQ(smp_bootloader_present(&csr), 0);
  smp->set_in_bootloader(true);
  EXPECT_EQ(smp_read_version(&csr, 0x88, 0x8A), 0x030405u);
  EXPECT_EQ(smp_read_mode(&csr, 0x88, 0x8A, &mode, &high), 1);
  EXPECT_EQ(mode, 0xC);
  EXPECT_EQ(high, 0x3);
  EXPECT_EQ(smp_bootloader_present(&csr), 1);
  // Neither answering: the caller's byte is split as it is.
  card.board().remove_device(0x8A);
  EXPECT_EQ(smp_read_version(&csr, 0x88, 0x8A), 0u);
  mode = 0x96;
  EXPECT_EQ(smp_read_mode(&csr, 0x88, 0x8A, &mode, &high), 1);
  EXPECT_EQ(mode, 0x6);
  EXPECT_EQ(high, 0x9);
}

}  // namespace
