// The card's JTAG port: the TAP's state walk under TMS, instruction and
// data scans against the chain a test describes (the default chain's
// controller device among them), bypass, and a disabled port.
#include <gtest/gtest.h>

#include <vector>

#include "card/board.h"

namespace {

using card::Board;
using card::JtagPort;

class Jtag : public ::testing::Test {
 protected:
  void SetUp() override {
    b.jtag();  // the card carries the port
    b.write(0, JtagPort::kEnable, 1);
  }
  void clock(int tms, int tdi = 0) {
    b.write(0, JtagPort::kTms, uint32_t(tms));
    b.write(0, JtagPort::kTdi, uint32_t(tdi));
    b.write(0, JtagPort::kTck, 0);
    b.write(0, JtagPort::kTck, 1);
  }
  int tdo() {
    uint32_t v = 0;
    EXPECT_TRUE(b.read(0, JtagPort::kTdo, 0, &v));
    return int(v & 1);
  }
  // Shifts `bits` of `value` (least significant first) from a Shift state,
  // leaving it on the last bit; returns what TDO showed.
  uint64_t scan(unsigned bits, uint64_t value) {
    uint64_t out = 0;
    for (unsigned i = 0; i < bits; i++) {
      out |= uint64_t(tdo()) << i;
      clock(i + 1 == bits, int(value >> i & 1));
    }
    return out;
  }
  void reset() {
    for (int i = 0; i < 5; i++) clock(1);
  }
  JtagPort &tap() { return b.jtag(); }
  Board b;
};

TEST_F(Jtag, StateWalk) {
  reset();
  tap().clear_walk();
  // TLR -> RTI -> SelectDR -> CaptureDR -> ShiftDR -> Exit1DR -> PauseDR ->
  // Exit2DR -> UpdateDR -> SelectDR -> SelectIR -> CaptureIR -> Exit1IR ->
  // UpdateIR -> RTI; then TMS 1 five times back to TLR.
  for (int tms : {0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0}) clock(tms);
  using S = JtagPort::State;
  const std::vector<S> walk = {S::RunTestIdle, S::SelectDr, S::CaptureDr, S::ShiftDr,  S::Exit1Dr,
                               S::PauseDr,     S::Exit2Dr,  S::UpdateDr,  S::SelectDr, S::SelectIr,
                               S::CaptureIr,   S::Exit1Ir,  S::UpdateIr,  S::RunTestIdle};
  EXPECT_EQ(tap().walk(), walk);
  reset();
  EXPECT_EQ(tap().state(), S::TestLogicReset);
}

TEST_F(Jtag, DefaultChainReturnsTheControllerWord) {
  reset();
  clock(0);  // RTI
  clock(1);
  clock(1);  // SelectIR
  clock(0);
  clock(0);  // ShiftIR
  EXPECT_EQ(scan(26, 0x0003FBFF) & 3, 1u);  // the IR capture
  clock(1);                                 // UpdateIR
  EXPECT_EQ(tap().instruction(), 0x0003FBFFu);
  clock(1);  // SelectDR
  clock(0);
  clock(0);  // ShiftDR
  EXPECT_EQ(scan(33, 0), 0x1EA0B2126ull);
  clock(1);  // UpdateDR
  ASSERT_EQ(tap().updates().size(), 1u);
  EXPECT_EQ(tap().updates()[0].size(), 33u);
}

TEST_F(Jtag, OtherInstructionsSelectBypass) {
  JtagPort::Chain c;
  c.ir_length = 4;
  c.registers[0x3] = {8, 0xC3};
  tap().set_chain(c);
  const struct {
    uint64_t ir;
    uint64_t first_bits;  // the first 9 bits shifted out with TDI 0x1FF
  } cases[] = {{0x3, 0x1C3}, {0x5, 0x1FE}};
  for (const auto &k : cases) {
    reset();
    for (int tms : {0, 1, 1, 0, 0}) clock(tms);
    scan(4, k.ir);
    for (int tms : {1, 1, 0, 0}) clock(tms);
    EXPECT_EQ(scan(9, 0x1FF), k.first_bits) << k.ir;
  }
}

TEST_F(Jtag, DisabledPortIgnoresTheClock) {
  reset();
  b.write(0, JtagPort::kEnable, 0);
  const unsigned edges = tap().rising_edges();
  clock(0);
  EXPECT_EQ(tap().rising_edges(), edges);
  EXPECT_EQ(tap().state(), JtagPort::TestLogicReset);
}

}  // namespace

namespace {

TEST(JtagAbsent, RegistersArePlainWordsWithoutThePort) {
  Board b;
  uint32_t v = 0;
  EXPECT_FALSE(b.read(0, JtagPort::kTdo, 0, &v));
  b.write(0, JtagPort::kTck, 1);
  EXPECT_FALSE(b.has_jtag());
}

}  // namespace
