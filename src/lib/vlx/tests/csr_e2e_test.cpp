// 64-bit register access over a served card: every access is one of the
// driver's register requests (width code 3), and a refusal is told apart
// from a register that reads 0.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "served_card_fixture.h"
#include "vlx/csr.h"

namespace {

// Without the board processor the card keeps the words written to its
// processor registers, 0x880 and 0x884: one 64-bit register here.
constexpr char kFeatures[] = "";
constexpr uint32_t kRegister = 0x880;
using ServedRegisters64 = served_card_registers<kFeatures>;

TEST_F(ServedRegisters64, RoundTripThroughTheDriver) {
  const uint32_t reg = CSR_REGS_OFFSET + kRegister;
  for (const uint64_t value : {0x1122334455667788ull, 0ull, 0xFFFFFFFF00000001ull}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(uvxc_csr_write64(value, reg, dev->fd), 0);
    errno = EIO;
    EXPECT_EQ(uvxc_csr_read64(reg, dev->fd), value);
    EXPECT_EQ(errno, 0) << "a read that answered, 0 included";
    // The low half is the word at the register, the high one the next.
    EXPECT_EQ(csr_read32(&csr, kRegister), uint32_t(value));
    EXPECT_EQ(csr_read32(&csr, kRegister + 4), uint32_t(value >> 32));
  }
  // Two 32-bit writes read back as one 64-bit value.
  ASSERT_EQ(csr_write32(&csr, kRegister, 0xA5A5A5A5u), 0);
  ASSERT_EQ(csr_write32(&csr, kRegister + 4, 0x01020304u), 0);
  EXPECT_EQ(uvxc_csr_read64(reg, dev->fd), 0x01020304A5A5A5A5ull);
}

// The driver refuses a register off its 8-byte alignment and one past the
// window: the read gives 0 with the driver's errno, the write -1.
TEST_F(ServedRegisters64, RefusedRequestsSetErrno) {
  const uint32_t reg = CSR_REGS_OFFSET + kRegister;
  ASSERT_EQ(uvxc_csr_write64(0x0BADC0DE0BADC0DEull, reg, dev->fd), 0);
  for (const uint32_t bad : {reg + 4, 0xFFFFFFF8u}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(uvxc_csr_read64(bad, dev->fd), 0u);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(uvxc_csr_write64(1, bad, dev->fd), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(uvxc_csr_read64(reg, dev->fd), 0x0BADC0DE0BADC0DEull) << "the refused writes changed nothing";
}

}  // namespace
