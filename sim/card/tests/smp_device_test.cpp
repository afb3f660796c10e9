// The board management processor's application and bootloader on the I2C
// bus, driven through the bus's port register by a plain bit-banging
// master: who answers, the registers, the commands and the page protocol,
// the image it keeps and the version it then reports, and its faults.
#include <gtest/gtest.h>

#include <memory>

#include "card/smp_device.h"

namespace {

using card::Board;
using card::SmpDevice;

class Master {
 public:
  explicit Master(Board &b) : b_(b) {}
  void wr(uint32_t v) {
    reg_ = v & 7;
    b_.write(0, Board::kI2c, reg_);
  }
  uint32_t rd() {
    uint32_t v = 0;
    b_.read(0, Board::kI2c, reg_, &v);
    return v;
  }
  void set(uint32_t bits) { wr(reg_ | bits); }
  void clr(uint32_t bits) { wr(reg_ & ~bits); }
  void start() {
    wr(7);
    clr(4);
    clr(2);
  }
  void stop() {
    clr(4);
    set(2);
    set(4);
  }
  bool byte(uint8_t v) {
    for (int i = 7; i >= 0; i--) {
      (v >> i & 1) ? set(4) : clr(4);
      set(2);
      clr(2);
    }
    set(4);
    set(2);
    const bool ack = !(rd() & 0x10);
    clr(2);
    return ack;
  }
  uint8_t get(bool ack) {
    uint8_t v = 0;
    set(4);
    for (int i = 7; i >= 0; i--) {
      set(2);
      if (rd() & 0x10) v = uint8_t(v | 1 << i);
      clr(2);
    }
    ack ? clr(4) : set(4);
    set(2);
    clr(2);
    return v;
  }
  bool send(std::vector<uint8_t> bytes) {
    start();
    bool ok = true;
    for (uint8_t x : bytes)
      if (!(ok = byte(x))) break;
    stop();
    return ok;
  }
  std::vector<uint8_t> read(uint8_t addr, uint8_t reg, size_t n) {
    start();
    byte(addr);
    byte(reg);
    start();
    byte(uint8_t(addr | 1));
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; i++) out.push_back(get(i + 1 < n));
    stop();
    return out;
  }
  bool probe(uint8_t addr) { return send({addr}); }

 private:
  Board &b_;
  uint32_t reg_ = 7;
};

class SmpModel : public ::testing::Test {
 protected:
  void SetUp() override { b.bus().attach(smp); }
  Board b;
  std::shared_ptr<SmpDevice> smp = std::make_shared<SmpDevice>(0x88, 0x8A);
  Master m{b};
};

TEST_F(SmpModel, OneOfTheTwoAnswers) {
  EXPECT_TRUE(m.probe(0x88));
  EXPECT_FALSE(m.probe(0x8A));
  EXPECT_EQ(m.read(0x88, 1, 1)[0], 0x01);
  EXPECT_EQ(m.read(0x88, 3, 1)[0], 0x03);
  EXPECT_TRUE(m.send({0x88, 0xF0, 0}));
  EXPECT_FALSE(m.probe(0x88));
  EXPECT_TRUE(m.probe(0x8A));
  EXPECT_TRUE(m.send({0x8A, 0x19, 0}));
  EXPECT_TRUE(m.probe(0x88));
}

TEST_F(SmpModel, BootloaderRegisters) {
  smp->set_in_bootloader(true);
  smp->set_page_size(0x0123);
  smp->set_boot_version(0x0A0B0C);
  smp->set_modes(0, 0x5A);
  EXPECT_EQ(m.read(0x8A, 0x02, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(m.read(0x8A, 0x10, 4), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0}));
  EXPECT_EQ(m.read(0x8A, 0x11, 4), (std::vector<uint8_t>{0x23, 0x01, 0, 0}));
  EXPECT_EQ(m.read(0x8A, 0x1A, 1), std::vector<uint8_t>{0x5A});
}

TEST_F(SmpModel, PagesMakeTheImageAndItsVersion) {
  smp->set_in_bootloader(true);
  smp->set_page_size(4);
  const std::vector<uint8_t> img = {1, 2, 3, 4, 5, 6};
  smp->set_image_version(img, 0x090807);
  EXPECT_TRUE(m.send({0x8A, 0x15, 0}));
  // Page 1 first: the index is most significant byte first.
  EXPECT_TRUE(m.send({0x8A, 0x12, 0x00, 0x01}));
  EXPECT_TRUE(m.send({0x8A, 0x13, 5, 6}));
  EXPECT_TRUE(m.send({0x8A, 0x14, 1}));
  EXPECT_TRUE(m.send({0x8A, 0x12, 0x00, 0x00}));
  EXPECT_TRUE(m.send({0x8A, 0x13, 1, 2, 3, 4}));
  EXPECT_TRUE(m.send({0x8A, 0x14, 1}));
  EXPECT_TRUE(m.send({0x8A, 0x16, 0}));
  EXPECT_EQ(smp->image(), img);
  EXPECT_EQ(smp->pages(), (std::vector<std::pair<unsigned, unsigned>>{{1, 2}, {0, 4}}));
  EXPECT_TRUE(m.send({0x8A, 0x19, 0}));
  EXPECT_EQ(smp->app_version(), 0x090807u);
  EXPECT_EQ(m.read(0x88, 2, 1)[0], 0x08);
}

TEST_F(SmpModel, UnknownImageKeepsTheVersionAndRestartKeepsIt) {
  smp->set_app_version(0x010101);
  smp->set_in_bootloader(true);
  EXPECT_TRUE(m.send({0x8A, 0x15, 0}));
  EXPECT_TRUE(m.send({0x8A, 0x16, 0}));
  EXPECT_TRUE(m.send({0x8A, 0x19, 0}));
  EXPECT_EQ(smp->app_version(), 0x010101u);
}

TEST_F(SmpModel, Faults) {
  smp->set_in_bootloader(true);
  smp->fail_next_pages(2);
  EXPECT_TRUE(m.send({0x8A, 0x15, 0}));
  EXPECT_TRUE(m.send({0x8A, 0x13, 9}));
  EXPECT_FALSE(m.send({0x8A, 0x14, 1}));
  EXPECT_FALSE(m.send({0x8A, 0x14, 1}));
  EXPECT_TRUE(m.send({0x8A, 0x14, 1}));
  EXPECT_EQ(smp->pages().size(), 1u);

  auto silent = std::make_shared<SmpDevice>(0x8C, 0x8E);
  silent->set_silent_application(true);
  b.bus().attach(silent);
  EXPECT_FALSE(m.probe(0x8C));
  EXPECT_FALSE(m.probe(0x8E));

  auto no_boot = std::make_shared<SmpDevice>(0x90, 0x92);
  no_boot->set_no_bootloader(true);
  b.bus().attach(no_boot);
  EXPECT_TRUE(m.send({0x90, 0xF0, 0}));
  EXPECT_FALSE(m.probe(0x90));
  EXPECT_FALSE(m.probe(0x92));
}

}  // namespace
