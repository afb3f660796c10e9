// Bit-banged I2C against the card's bus and its devices, through the
// driver's register requests: clock stretching, segment selection, the
// transaction forms, absent devices and refused register reads.
#include <gtest/gtest.h>

#include "card_in_process.h"
#include "vlx/i2c.h"

namespace {

class I2c : public vlx::testing::CardInProcess {
 protected:
  card::Board &board() { return card.board(); }
};

TEST_F(I2c, StretchedClockIsWaitedOutNotFailed) {
  const struct {
    unsigned stretch;
    uint64_t min_wait_us;  // busy-waited per bit at least (2 us per low reading)
  } cases[] = {{0, 0}, {20, 40}, {150, 200}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stretch);
    board().bus().set_clock_stretch(c.stretch);
    const uint64_t before = clock.busy_waited_us();
    uint8_t v = 0;
    EXPECT_EQ(csr_i2c_read_register(&csr, 0x98, 0, &v), 0);
    EXPECT_EQ(v, 40);
    // Two address bytes, the pointer and the data byte, nine clocks each.
    EXPECT_GE(clock.busy_waited_us() - before, 36 * c.min_wait_us);
  }
  board().bus().set_clock_stretch(0);
}

TEST_F(I2c, SegmentRegisterRewrittenByItsTable) {
  const int expected[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
  auto mux = board().mux();
  for (unsigned nibble = 0; nibble < 16; nibble++) {
    SCOPED_TRACE(nibble);
    const uint8_t before = uint8_t(0x30 | nibble);
    mux->reg(1) = before;
    const unsigned writes = mux->writes();
    EXPECT_EQ(csr_i2c_probe(&csr, 0x98), 1);
    if (expected[nibble] < 0) {
      EXPECT_EQ(mux->reg(1), before);
      EXPECT_EQ(mux->writes(), writes);
    } else {
      EXPECT_EQ(mux->reg(1), expected[nibble]);
      EXPECT_EQ(mux->writes(), writes + 1);
    }
  }
}

TEST_F(I2c, SilentSegmentSelectorLeavesTheSegment) {
  board().remove_device(I2C_SEGMENT_SELECT);
  uint8_t v = 0;
  EXPECT_EQ(csr_i2c_read_byte(&csr, 0x98, 0, &v), 0);
  EXPECT_EQ(v, 40);
  EXPECT_EQ(csr_i2c_write3(&csr, 0xC4, 2, 0x55), 0);
  EXPECT_EQ(board().leds()->reg(2), 0x55);
}

TEST_F(I2c, TransactionForms) {
  auto dev = board().add_register_device(0x50, 16);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  ASSERT_EQ(csr_i2c_write_block(&csr, 0x50, 4, 3, data), 0);
  EXPECT_EQ(dev->reg(4), 0x11);
  EXPECT_EQ(dev->reg(6), 0x33);
  ASSERT_EQ(csr_i2c_write_register(&csr, 0x50, 9, 0x99), 0);
  EXPECT_EQ(dev->reg(9), 0x99);

  const struct {
    unsigned count;
    std::vector<uint8_t> bytes;
  } reads[] = {{1, {0x11}}, {3, {0x11, 0x22, 0x33}}};
  for (const auto &r : reads) {
    SCOPED_TRACE(r.count);
    const unsigned before = dev->reads(), nacks = board().bus().nacks();
    std::vector<uint8_t> out(r.count);
    ASSERT_EQ(csr_i2c_read_block(&csr, 0x50, 4, r.count, out.data()), 0);
    EXPECT_EQ(out, r.bytes);
    EXPECT_EQ(dev->reads() - before, r.count);  // one read per byte, the last one NACKed
    EXPECT_EQ(board().bus().nacks(), nacks);
  }
  // Ends with the enable bit clear.
  EXPECT_EQ(control(CSR_I2C) & CSR_I2C_ENABLE, 0u);
}

TEST_F(I2c, AbsentAddress) {
  EXPECT_EQ(csr_i2c_probe(&csr, 0x42), 0);
  EXPECT_EQ(control(CSR_I2C) & CSR_I2C_ENABLE, 0u);
  uint8_t v = 0;
  EXPECT_EQ(csr_i2c_read_byte(&csr, 0x42, 0, &v), -1);
  EXPECT_EQ(csr_i2c_write3(&csr, 0x42, 1, 2), -1);
  EXPECT_EQ(control(CSR_I2C) & CSR_I2C_ENABLE, 0u);
  EXPECT_EQ(board().bus().starts(), board().bus().stops());  // every failed start still stopped
}

TEST_F(I2c, RefusedRegisterReadFailsTheTransfer) {
  // A refused read yields 0: SDA low, which would pass for an acknowledge.
  refuse_reads = true;
  uint8_t v = 0;
  EXPECT_EQ(csr_i2c_probe(&csr, 0x42), 0);
  EXPECT_EQ(csr_i2c_probe(&csr, 0x98), 0);
  EXPECT_EQ(csr_i2c_write3(&csr, 0x98, 1, 2), -1);
  EXPECT_EQ(csr_i2c_read_byte(&csr, 0x98, 0, &v), -1);
  refuse_reads = false;
  EXPECT_EQ(csr_take_error(&csr), 1);  // still latched for the caller
  EXPECT_EQ(csr_i2c_probe(&csr, 0x98), 1);
}

TEST_F(I2c, PowerControllerWordLastByteFirst) {
  board().power()->registers[0x63C] = 0x11223344;
  uint8_t out[4] = {};
  EXPECT_EQ(csr_i2c_read_fpga_word(&csr, 0x63C, out), 0);
  EXPECT_EQ(out[0], 0x44);
  EXPECT_EQ(out[3], 0x11);
  board().remove_device(0xDE);
  EXPECT_EQ(csr_i2c_read_fpga_word(&csr, 0x63C, out), -2);
}

TEST_F(I2c, BusyWaitTakesTheLibraryClock) {
  const uint64_t before = clock.busy_waited_us();
  EXPECT_EQ(busy_wait_usec(250), 250);
  EXPECT_EQ(clock.busy_waited_us() - before, 250u);
}

}  // namespace
