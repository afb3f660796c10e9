// The board's I2C bus and devices, driven by a plain bit-banging master
// through the port register, and the word-read port.
#include <gtest/gtest.h>

#include "card/board.h"

namespace {

using card::Board;

// A minimal master: writes the port register through Board::write and
// reads it through Board::read, one bit change at a time.
class Master {
 public:
  explicit Master(Board &b, unsigned pipeline = 0) : b_(b), p_(pipeline) {}
  uint32_t rd() {
    uint32_t v = 0;
    EXPECT_TRUE(b_.read(p_, Board::kI2c, reg_, &v));
    return v;
  }
  void wr(uint32_t v) {
    // Only the three driven bits are kept. set() and clr() start from a read that also carries the
    // line levels (0x08 clock, 0x10 data), and those must not be written back.
    reg_ = v & 7;
    b_.write(p_, Board::kI2c, reg_);
  }
  void set(uint32_t bits) { wr(rd() | bits); }
  void clr(uint32_t bits) { wr(rd() & ~bits); }
  void open() {
    set(1);
    set(6);
  }
  void close() { clr(1); }
  void start() {
    set(6);
    // Data falls while the clock is still high, which is what makes a start; dropping the clock
    // first would make it an ordinary bit.
    clr(4);
    clr(2);
  }
  void stop() {
    // Data goes low while the clock is low, so that its later rise under a high clock reads as the
    // stop.
    clr(4);
    set(2);
    set(4);
  }
  bool write_byte(uint8_t v) {
    // Highest bit first. Data changes only while the clock is low, since a change under a high
    // clock would be a start or stop.
    for (int i = 7; i >= 0; i--) {
      if (v >> i & 1)
        set(4);
      else
        clr(4);
      set(2);
      clr(2);
    }
    set(4);
    set(2);
    // Data was released for the ninth clock, so a low line here is the device's acknowledge.
    bool ack = !(rd() & 0x10);
    clr(2);
    return ack;
  }
  uint8_t read_byte(bool last) {
    uint8_t v = 0;
    for (int i = 0; i < 8; i++) {
      set(4);
      set(2);
      v = uint8_t(v << 1 | ((rd() >> 4) & 1));
      clr(2);
    }
    // Releasing data refuses the acknowledge and ends the read; holding it low asks for another
    // byte.
    if (last)
      set(4);
    else
      clr(4);
    set(2);
    clr(2);
    return v;
  }
  // Register transactions as the driver does them.
  int read_reg(uint8_t dev, uint8_t reg, uint8_t *out) {
    int rc = -1;
    open();
    start();
    if (write_byte(dev) && write_byte(reg)) {
      stop();
      start();
      // The odd address selects reading. On a refused byte *out is left untouched and the result
      // stays -1.
      if (write_byte(uint8_t(dev + 1))) {
        *out = read_byte(true);
        rc = 0;
      }
    }
    stop();
    close();
    return rc;
  }
  int write_reg(uint8_t dev, uint8_t reg, uint8_t v) {
    open();
    start();
    // A refused byte ends the sequence early, but the stop is still sent. Success means
    // acknowledged, not stored: a write-protected EEPROM also gives 0.
    bool ok = write_byte(dev) && write_byte(reg) && write_byte(v);
    stop();
    close();
    return ok ? 0 : -1;
  }

 private:
  Board &b_;
  unsigned p_;
  uint32_t reg_ = 0;
};

TEST(I2cBoard, EepromPagesAndWriteProtection) {
  Board b;
  auto e = b.add_eeprom(0xA8);
  Master m(b);
  // Closed protection: acknowledged, dropped.
  EXPECT_TRUE(b.write_protect_closed());
  EXPECT_EQ(m.write_reg(0xAA, 0x10, 0x5A), 0);
  // Page (0xAA - 0xA8) / 2 = 1 starts at 0x100, so register 0x10 is byte 0x110, still erased here.
  EXPECT_EQ(e->bytes()[0x110], 0xFF);
  b.write(0, Board::kWriteProtect, 0);
  uint32_t wp = 0;
  ASSERT_TRUE(b.read(0, Board::kWriteProtect, 0, &wp));
  EXPECT_EQ(wp >> 31, 0u);
  // Device 0xAA is the second 256-byte page.
  EXPECT_EQ(m.write_reg(0xAA, 0x10, 0x5A), 0);
  EXPECT_EQ(e->bytes()[0x110], 0x5A);
  EXPECT_EQ(m.write_reg(0xAE, 0xFF, 0xC3), 0);
  EXPECT_EQ(e->bytes()[0x3FF], 0xC3);
  uint8_t v = 0;
  EXPECT_EQ(m.read_reg(0xAA, 0x10, &v), 0);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(m.read_reg(0xAE, 0xFF, &v), 0);
  EXPECT_EQ(v, 0xC3);
  // 0xB0 is a different (absent) device: no acknowledge.
  unsigned nacks = b.bus().nacks();
  v = 0x77;
  EXPECT_EQ(m.read_reg(0xB0, 0, &v), -1);
  EXPECT_EQ(v, 0x77);
  EXPECT_GT(b.bus().nacks(), nacks);
  b.write(0, Board::kWriteProtect, 1);
  ASSERT_TRUE(b.read(0, Board::kWriteProtect, 1, &wp));
  EXPECT_EQ(wp >> 31, 1u);
}

TEST(I2cBoard, OddBitPatternsSurviveBothDirections) {
  Board b;
  auto e = b.add_eeprom(0xA0);
  b.write(0, Board::kWriteProtect, 0);
  Master m(b);
  const uint8_t patterns[] = {0x00, 0xFF, 0x80, 0x01, 0xA5, 0x5A, 0x7F, 0xFE};
  for (uint8_t i = 0; i < sizeof(patterns); i++) ASSERT_EQ(m.write_reg(0xA0, i, patterns[i]), 0);
  for (uint8_t i = 0; i < sizeof(patterns); i++) {
    uint8_t v = 0;
    ASSERT_EQ(m.read_reg(0xA0, i, &v), 0);
    EXPECT_EQ(v, patterns[i]) << int(i);
    EXPECT_EQ(e->bytes()[i], patterns[i]);
  }
  // A write makes one start and stop, a read two of each, so the counts must balance.
  EXPECT_EQ(b.bus().starts(), b.bus().stops());
}

TEST(I2cBoard, PowerControllerAnswersBigEndian) {
  Board b;
  b.power()->registers[0x63C] = 0x11223344;
  Master m(b);
  m.open();
  m.start();
  ASSERT_TRUE(m.write_byte(0xDE));
  // The register's byte address travels as a word index: 0x63C / 4 = 0x18F, sent as 0x3D (top two
  // bits 01) and then 0x8F.
  for (uint8_t c : {uint8_t(0x04), uint8_t(0x00), uint8_t(0x3C | ((0x63C >> 10) & 3)), uint8_t((0x63C >> 2) & 0xFF)})
    EXPECT_TRUE(m.write_byte(c));
  m.stop();
  m.start();
  ASSERT_TRUE(m.write_byte(0xDF));
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | m.read_byte(i == 3);
  m.stop();
  m.close();
  EXPECT_EQ(v, 0x11223344u);
}

TEST(I2cBoard, ClockStretchHoldsTheLineForReads) {
  Board b;
  b.bus().set_clock_stretch(3);
  Master m(b);
  m.open();
  m.start();
  m.clr(4);
  m.set(2);  // rising edge: the device holds SCL
  int low = 0;
  // set() reads before it raises the clock, so these are the first reads after the edge: three see
  // it low, two high.
  for (int i = 0; i < 5; i++) low += (m.rd() & 0x08) ? 0 : 1;
  EXPECT_EQ(low, 3);
}

TEST(I2cBoard, PortsOfBothPipelinesShareTheBus) {
  Board b;
  // Set behind the bus, so the first read proves that pipeline 1's port reaches the same device
  // pipeline 0 writes below.
  b.mux()->reg(1) = 0x09;
  Master m0(b, 0), m1(b, 1);
  uint8_t v = 0;
  EXPECT_EQ(m1.read_reg(0xE0, 1, &v), 0);
  EXPECT_EQ(v, 0x09);
  EXPECT_EQ(m0.write_reg(0xE0, 1, 0x05), 0);
  EXPECT_EQ(m1.read_reg(0xE0, 1, &v), 0);
  EXPECT_EQ(v, 0x05);
}

TEST(WordPort, ReadStrobeLatchesTheWord) {
  Board b;
  b.nor().set_bytes(0x100, {0x34, 0x12, 0x78});
  uint32_t v = 0;
  // The address register counts 16-bit words, and the lower byte address holds the low half: 0x34,
  // 0x12 reads as 0x1234.
  b.write(0, Board::kWordAddress, 0x100 / 2);
  b.write(0, Board::kWordControl, 5);
  ASSERT_TRUE(b.read(0, Board::kWordData, 0, &v));
  EXPECT_EQ(v & 0xFFFF, 0x1234u);
  b.write(0, Board::kWordAddress, 0x102 / 2);
  ASSERT_TRUE(b.read(0, Board::kWordData, 0, &v));
  EXPECT_EQ(v & 0xFFFF, 0x1234u) << "no strobe, no new data";
  b.write(0, Board::kWordControl, 5);
  ASSERT_TRUE(b.read(0, Board::kWordData, 0, &v));
  // Only 0x78 was set at 0x102; the untouched byte after it reads 0xFF and forms the high half.
  EXPECT_EQ(v & 0xFFFF, 0xFF78u);
}

}  // namespace
