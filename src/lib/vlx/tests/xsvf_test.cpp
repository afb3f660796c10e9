// The XSVF player against the card's TAP model, through the driver's
// register requests: completion and program-done, refused and malformed
// programs, wait handling with and without a progress sink, programs cut
// at every byte, and the fixed sure-erase program against the default
// chain. Waits run on a recording clock and take no real time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "card_in_process.h"
#include "vlx/xsvf.h"

namespace {

using card::JtagPort;

// The sure-erase program the library plays unchanged.
const std::vector<uint8_t> kSureErase = {
    0x07, 0x00, 0x13, 0x00, 0x14, 0x00, 0x12, 0x00, 0x12, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x1a, 0x00,
    0x03, 0xa3, 0xff, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x09, 0x00, 0x06, 0x00, 0x00, 0x02, 0x1a,
    0x00, 0x03, 0xfb, 0xff, 0x08, 0x00, 0x00, 0x00, 0x21, 0x01, 0x00, 0x1f, 0xff, 0xff, 0xfe, 0x09, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0xea, 0x0b, 0x21, 0x26, 0x12, 0x02, 0x12, 0x09, 0x12, 0x00, 0x02, 0x1a, 0x00, 0x03,
    0xa3, 0xff, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x09, 0x01, 0xa0, 0x00, 0x00, 0x02, 0x1a, 0x02,
    0xa9, 0x57, 0xff, 0x08, 0x00, 0x00, 0x00, 0x19, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x7e,
    0x00, 0x00, 0x00, 0x00, 0x13, 0x01, 0x02, 0x1a, 0x00, 0x03, 0xb3, 0xff, 0x04, 0x08, 0x58, 0x3b, 0x00, 0x09,
    0x00, 0x00, 0x00, 0x7e, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x32, 0x02, 0x1a, 0x00,
    0x03, 0xc3, 0xff, 0x07, 0x00, 0x07, 0x20, 0x12, 0x00, 0x12, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x1a,
    0x03, 0xff, 0xff, 0xff, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00};

// A clock that moves only by the library's own sleeps and busy-waits and
// remembers each sleep.
class RecordingClock {
 public:
  RecordingClock() : ops_{tod, mono, sleep, busy, this}, previous_(vlx_clock_install(&ops_)) {}
  ~RecordingClock() { vlx_clock_install(previous_); }
  std::vector<uint64_t> sleeps;
  uint64_t now_us = 0;

 private:
  static int64_t tod(void *c) { return int64_t(static_cast<RecordingClock *>(c)->now_us); }
  static uint64_t mono(void *c) { return static_cast<RecordingClock *>(c)->now_us * 1000; }
  static void sleep(void *c, uint64_t us) {
    auto *self = static_cast<RecordingClock *>(c);
    self->sleeps.push_back(us);
    self->now_us += us;
  }
  static void busy(void *c, uint64_t us) { static_cast<RecordingClock *>(c)->now_us += us; }
  vlx_clock_ops ops_;
  const vlx_clock_ops *previous_;
};

std::vector<uint16_t> *g_reports;
void record(uint32_t, uint32_t, uint16_t percent, uint32_t) { g_reports->push_back(percent); }

class Xsvf : public vlx::testing::CardInProcess {
 protected:
  void SetUp() override {
    CardInProcess::SetUp();
    tap();  // the card carries the port
  }
  JtagPort &tap() { return card.board().jtag(); }
  int play(const std::vector<uint8_t> &prog, const progress_sink_t *sink = nullptr) {
    // An exact-size copy: a read past the end is an error under ASan.
    std::vector<uint8_t> exact(prog);
    exact.shrink_to_fit();
    testing::internal::CaptureStdout();
    const int r = xsvf_play(&csr, exact.empty() ? nullptr : exact.data(), exact.size(), sink);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string out;
};

TEST_F(Xsvf, CompleteAlonePlays) {
  card.set_register(0, card::CardModel::Block::Control, CSR_PROGRAM_DONE, 7);
  EXPECT_EQ(play({0x00}), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(tap().state(), JtagPort::TestLogicReset);
  EXPECT_EQ(control(CSR_PROGRAM_DONE), 1u);
  EXPECT_EQ(control(CSR_JTAG_ENABLE), 0u);
}

TEST_F(Xsvf, RefusedPrograms) {
  const struct {
    const char *name;
    std::vector<uint8_t> prog;
    const char *error;
    long command;
  } cases[] = {
      {"opcode 5", {0x05}, "ERROR:  Unsupported XSVF command", 1},
      {"opcode 6 after a repeat", {0x07, 0x00, 0x06}, "ERROR:  Unsupported XSVF command", 2},
      {"opcode 24", {0x18}, "ERROR:  Unsupported XSVF command", 1},
      {"shift size above the buffers", {0x08, 0x00, 0x00, 0xDA, 0xC1}, "ERROR:  Data overflows allocated MAX_LEN buffer size", 1},
      {"state 16", {0x12, 0x10}, "ERROR:  Illegal TAP state", 1},
      {"end state 2", {0x13, 0x02}, "ERROR:  Illegal TAP state", 1},
      {"no completion", {0x07, 0x00}, "ERROR:  Unknown", 1},
      {"cut inside a command", {0x07, 0x00, 0x04, 0x00, 0x01}, "ERROR:  Unknown", 2},
      {"empty", {}, "ERROR:  Unknown", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.prog), -1);
    const std::string expect = std::string(c.error) + "\nERROR at or near XSVF command #" +
                               std::to_string(c.command) + ".  See line #" + std::to_string(c.command) +
                               " in the XSVF ASCII file.\n";
    EXPECT_EQ(out, expect);
    EXPECT_EQ(control(CSR_PROGRAM_DONE), 0u);
    EXPECT_EQ(control(CSR_JTAG_ENABLE), 0u);
  }
  // The largest size the buffers hold is taken.
  EXPECT_EQ(play({0x08, 0x00, 0x00, 0xDA, 0xC0, 0x00}), 0);
}

TEST_F(Xsvf, LongWaitReportsOnceInThirtySteps) {
  RecordingClock rc;
  std::vector<uint16_t> reports;
  g_reports = &reports;
  progress_sink_t sink{};
  sink.report = record;
  sink.interval = uint64_t(1) << 60;  // no regular reports
  // XRUNTEST 12 s, then two instruction scans that each wait it out.
  const std::vector<uint8_t> prog = {0x04, 0x00, 0xB7, 0x1B, 0x00, 0x02, 0x08, 0xFF, 0x02, 0x08, 0xFF, 0x00};
  ASSERT_EQ(play(prog, &sink), 0) << out;
  std::vector<uint16_t> one_to_thirty;
  for (uint16_t i = 1; i <= 30; i++) one_to_thirty.push_back(i);
  EXPECT_EQ(reports, one_to_thirty);
  std::vector<uint64_t> expected(30, 400000);  // (12 s + 999 us) / 30, whole milliseconds
  expected.push_back(12000000);                // the second wait in one piece
  EXPECT_EQ(rc.sleeps, expected);

  // Without a sink the first wait is one piece too.
  rc.sleeps.clear();
  ASSERT_EQ(play(prog), 0);
  EXPECT_EQ(rc.sleeps, (std::vector<uint64_t>{12000000, 12000000}));
}

TEST_F(Xsvf, ShortWaitsClockLongerOnesSleep) {
  RecordingClock rc;
  const auto run = [&](uint32_t us) {
    // In Run-Test/Idle first, so the wait adds only its own clocks.
    const std::vector<uint8_t> prog = {0x12, 0x01, 0x04, uint8_t(us >> 24), uint8_t(us >> 16), uint8_t(us >> 8),
                                       uint8_t(us), 0x08, 0, 0, 0, 0, 0x03, 0x00};
    rc.sleeps.clear();
    const unsigned before = tap().rising_edges();
    EXPECT_EQ(play(prog), 0) << out;
    return tap().rising_edges() - before;
  };
  const unsigned base = run(0);
  EXPECT_TRUE(rc.sleeps.empty());
  EXPECT_EQ(run(49), base + 49);
  EXPECT_TRUE(rc.sleeps.empty());
  EXPECT_EQ(run(50), base);
  EXPECT_EQ(rc.sleeps, std::vector<uint64_t>{1000});
  EXPECT_EQ(run(1001), base);
  EXPECT_EQ(rc.sleeps, std::vector<uint64_t>{2000});
}

TEST_F(Xsvf, SureEraseProgramPlaysAgainstTheDefaultChain) {
  ASSERT_EQ(kSureErase.size(), 177u);
  vlx::manual_clock *mc = &clock;
  const uint64_t slept = mc->slept_us();
  EXPECT_EQ(play(kSureErase), 0) << out;
  EXPECT_EQ(control(CSR_PROGRAM_DONE), 1u);
  EXPECT_GE(mc->slept_us() - slept, 140000000u);  // the 140 s wait, on the manual clock
  EXPECT_EQ(tap().instruction(), 0x3FFFFFFu);
}

TEST_F(Xsvf, CaptureMismatchFailsTheScan) {
  JtagPort::Chain chain = JtagPort::default_chain();
  chain.registers[0x0003FBFF].capture ^= 0x100;
  tap().set_chain(chain);
  EXPECT_EQ(play(kSureErase), -1);
  EXPECT_NE(out.find("ERROR:  TDO mismatch\n"), std::string::npos) << out;
  EXPECT_EQ(control(CSR_PROGRAM_DONE), 0u);
  // Bits outside the mask do not count.
  chain.registers[0x0003FBFF].capture = 0x1EA0B2127;
  tap().set_chain(chain);
  EXPECT_EQ(play(kSureErase), 0) << out;
}

TEST_F(Xsvf, RetriesWithRepeatCount) {
  JtagPort::Chain chain;
  chain.ir_length = 8;
  chain.registers[0x01] = {8, 0x5A};
  tap().set_chain(chain);
  // XREPEAT 3, XSIR 0x01, XSDRSIZE 8, XTDOMASK 0xFF, XSDRTDO expecting 0xA5.
  const std::vector<uint8_t> prog = {0x07, 0x03, 0x02, 0x08, 0x01, 0x08, 0, 0, 0, 8, 0x01, 0xFF,
                                     0x09, 0x00, 0xA5, 0x00};
  EXPECT_EQ(play(prog), -1);
  EXPECT_EQ(out.substr(0, out.find('\n')), "ERROR:  TDO mismatch and exceeded max retries");
  auto good = prog;
  good[14] = 0x5A;
  EXPECT_EQ(play(good), 0) << out;
}

TEST_F(Xsvf, CutAtEveryByteFailsWithoutOverRead) {
  for (size_t cut = 0; cut < kSureErase.size(); cut++) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> part(kSureErase.begin(), kSureErase.begin() + long(cut));
    EXPECT_EQ(play(part), -1);
    EXPECT_EQ(out.substr(0, out.find('\n')), "ERROR:  Unknown");
  }
}

TEST_F(Xsvf, RefusedTdoReadFailsTheScan) {
  refuse_reads = true;
  EXPECT_EQ(play(kSureErase), -1);
  refuse_reads = false;
  EXPECT_EQ(control(CSR_PROGRAM_DONE), 0u);
}

TEST_F(Xsvf, LoadFile) {
  char path[] = "/tmp/xsvf_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kSureErase.data(), kSureErase.size()), ssize_t(kSureErase.size()));
  close(fd);
  uint8_t *buf = nullptr;
  size_t size = 0;
  ASSERT_EQ(xsvf_load_file(path, &buf, &size), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), kSureErase);
  free(buf);
  unlink(path);
  testing::internal::CaptureStdout();
  EXPECT_EQ(xsvf_load_file(path, &buf, &size), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("error: unable to stat file ") + path + "\n");
  EXPECT_EQ(buf, nullptr);
}

}  // namespace
