// The programmers over the simulated host serving one card with the board
// management processor and the JTAG port (vlx-host --serve --cards 1
// --card-feature smp,jtag): every register access is one of the real
// driver's CSR requests. The library's waits run on the manual clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vlx/clock.h"
#include "vlx/csr.h"
#include "vlx/i2c.h"
#include "vlx/nor.h"
#include "vlx/smp.h"
#include "vlx/uvxc.h"
#include "vlx/xsvf.h"
#include "served_card_fixture.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

using vlx_testing::read_file;

constexpr char kFeatures[] = "smp,jtag";
using ServedProgrammers = served_card_registers<kFeatures>;

std::vector<uint16_t> pattern(size_t n, uint16_t seed) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint16_t(seed ^ (i * 0x0B0Du));
  return v;
}

TEST_F(ServedProgrammers, NorImageReadsBackThroughTheDriver) {
  const auto img = pattern(40, 0x5A00);
  nor_port_enable(&csr);
  ASSERT_EQ(nor_flash_program(&csr, img.data(), 2 * img.size(), 0x800000, nullptr), 0);
  std::vector<uint16_t> back(img.size());
  EXPECT_EQ(nor_flash_read(&csr, 0x800000, 2 * back.size(), back.data()), 2 * back.size());
  nor_port_disable(&csr);
  EXPECT_EQ(back, img);
  EXPECT_EQ(csr_read32(&csr, CSR_PROGRAM_DONE), 1u);
}

// The programmer's callers hold the device lock for the run (the firmware
// update and the sure-erase do): the driver then keeps its own transactions
// off the bus the programmer bit-bangs, and only the lock owner's register
// requests are served. The image spans several pages (256 bytes a page on
// the served processor; the last one short).
TEST_F(ServedProgrammers, SmpImageThroughTheBootloader) {
  std::vector<uint8_t> img(1000);
  for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i * 13);
  // The version the served processor then reports, a new one for every
  // run so that a repeated run cannot pass on the image before.
  static uint8_t run = 0;
  run++;
  img[0] = 0x04, img[1] = uint8_t(0x10 + run), img[2] = 0x06;
  ASSERT_EQ(uvxc_lock_acquire(dev->fd), 0);
  int status = -1;
  EXPECT_EQ(smp_probe(&csr, SMP_APP_ADDRESS), 1);
  EXPECT_EQ(smp_probe(&csr, SMP_BOOT_ADDRESS), 0);
  const int r = smp_program_image(&csr, img.data(), img.size(), nullptr, &status, SMP_APP_ADDRESS, SMP_BOOT_ADDRESS);
  EXPECT_EQ(r, 0) << "status " << status;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(smp_read_version(&csr, SMP_APP_ADDRESS, SMP_BOOT_ADDRESS), 0x040006u | uint32_t(0x10 + run) << 8);
  EXPECT_FALSE(csr_take_error(&csr)) << "every register request of the lock owner was served";
  EXPECT_EQ(uvxc_lock_release(dev->fd), 0);
}

TEST_F(ServedProgrammers, XsvfPlaysAndSetsProgramDone) {
  // Reset, an instruction scan into the controller, its 33-bit word
  // compared under the mask, completion.
  const std::vector<uint8_t> prog = {0x12, 0x00, 0x12, 0x01, 0x02, 0x1a, 0x00, 0x03, 0xfb, 0xff, 0x08, 0x00,
                                     0x00, 0x00, 0x21, 0x01, 0x01, 0xff, 0xff, 0xff, 0xfe, 0x09, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x01, 0xea, 0x0b, 0x21, 0x26, 0x00};
  csr_write32(&csr, CSR_PROGRAM_DONE, 0);
  testing::internal::CaptureStdout();
  const int r = xsvf_play(&csr, prog.data(), prog.size(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0) << out;
  EXPECT_EQ(csr_read32(&csr, CSR_PROGRAM_DONE), 1u);
}

TEST_F(ServedProgrammers, DeviceLockOfAnotherProcessRefusesTheProgrammer) {
  const uint32_t at = 0x1000000;
  const auto before = pattern(8, 0x1111);
  nor_port_enable(&csr);
  ASSERT_EQ(nor_flash_program(&csr, before.data(), 16, at, nullptr), 0);

  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uvxc_device *d = uvxc_open_by_index(0, nullptr);
    char c = d && uvxc_lock_acquire(d->fd) == 0 ? 'L' : 'E';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    const int r = d ? uvxc_lock_release(d->fd) : -1;
    _exit(r == 0 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  const auto after = pattern(8, 0x2222);
  testing::internal::CaptureStderr();
  const int r = nor_flash_program(&csr, after.data(), 16, at, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_NE(err.find("Error: "), std::string::npos) << err;

  c = 'U';
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<uint16_t> back(8);
  nor_flash_read(&csr, at, 16, back.data());
  nor_port_disable(&csr);
  EXPECT_EQ(back, before);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

}  // namespace
