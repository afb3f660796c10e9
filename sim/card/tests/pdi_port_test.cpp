// The PDI port on its own: its registers, the instruction decoder and the
// AVR's NVM controller behind it; and the controller AVR's programming
// requests over the management link.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "card/mgmt_proc.h"
#include "card/pdi_port.h"

namespace {

using card::AvrNvm;
using card::MgmtProcessor;
using card::PdiPort;

// Sends PDI instruction bytes through the port's data register and checks both the bytes that come
// back and the state of the AVR model behind it. Most tests call enter first, because until reset
// is held and the key accepted, loads return 0 and stores are dropped. The NVM helpers share one
// pattern: sts selects a command, pointer sets the address, and a repeated load or store moves the
// data. The last test drives an AVR of the same model through framed requests to the management
// processor instead.
class Pdi : public ::testing::Test {
 protected:
  void send(std::initializer_list<uint32_t> bytes) {
    for (uint32_t b : bytes) port.write(PdiPort::kData, b);
  }
  // Addresses travel low byte first: 0x01020304 goes out as 04 03 02 01.
  void send32(uint32_t v) { send({v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24}); }
  // A direct store: opcode, four address bytes, one data byte. It leaves the pointer used by the
  // repeated transfers alone.
  void sts(uint32_t address, uint8_t v) {
    send({0x4C});
    send32(address);
    send({v});
  }
  void pointer(uint32_t address) {
    send({0x6B});
    send32(address);
  }
  // Each data read consumes a byte, so the ready bit is tested before every one. Tests that skip
  // this call find the bytes in their next result.
  std::vector<uint8_t> received() {
    std::vector<uint8_t> out;
    while (port.read(PdiPort::kControl) & PdiPort::kRxReady) out.push_back(uint8_t(port.read(PdiPort::kData)));
    return out;
  }
  // Reset held, key given: the NVM answers.
  void enter() {
    port.write(PdiPort::kControl, PdiPort::kEnable);
    send({0xC1, PdiPort::kResetKey, 0xE0});
    for (int i = 0; i < 8; i++) send({uint32_t(PdiPort::kNvmKey >> (8 * i) & 0xFF)});
  }
  // The repeat instruction takes the count less one in two bytes, so 8 bytes are asked for with 7,
  // 0. n must be at least 1.
  std::vector<uint8_t> read_back(uint8_t command, uint32_t address, unsigned n) {
    sts(AvrNvm::kCommand, command);
    pointer(address);
    send({0xA1, (n - 1) & 0xFF, (n - 1) >> 8, 0x24});
    return received();
  }
  // Page buffer erased, n bytes loaded by one repeated store, the page
  // written by a repeated store of one byte.
  void write_page(uint8_t command, uint32_t address, const std::vector<uint8_t> &data) {
    sts(AvrNvm::kCommand, AvrNvm::kErasePageBuffer);
    // Erasing the buffer needs this store to start it, while the loads and the page write are
    // started by stores to the memory itself.
    sts(AvrNvm::kControlA, 1);
    sts(AvrNvm::kCommand, AvrNvm::kLoadPageBuffer);
    pointer(address);
    const uint32_t r = uint32_t(data.size() - 1);
    send({0xA1, r & 0xFF, r >> 8, 0x64});
    for (uint8_t b : data) send({b});
    sts(AvrNvm::kCommand, command);
    // The loads moved the pointer on, so it is set back to the page before the write is triggered.
    pointer(address);
    // The count of 1 announces two stores but only one is sent. That store's address picks the
    // page; its value 0x55 does not end up in the memory.
    send({0xA1, 1, 0, 0x64, 0x55});
  }

  PdiPort port;
};

TEST_F(Pdi, ResetKeyAndStatus) {
  port.write(PdiPort::kControl, PdiPort::kEnable);
  EXPECT_EQ(port.read(PdiPort::kControl), PdiPort::kEnable);
  // 0x80 loads the status register and 0x81 the reset register, one byte each.
  send({0x80, 0x81});
  EXPECT_EQ(received(), (std::vector<uint8_t>{0, 0})) << "no NVM access, not in reset";
  send({0xC1, PdiPort::kResetKey, 0x81});
  EXPECT_EQ(received(), std::vector<uint8_t>{1});
  EXPECT_FALSE(port.chip().running);
  // A wrong key leaves the NVM closed: loads read 0, stores are dropped.
  send({0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 0x80});
  EXPECT_EQ(received(), std::vector<uint8_t>{0});
  enter();
  send({0x80});
  EXPECT_EQ(received(), std::vector<uint8_t>{2});
  send({0x0C});
  send32(AvrNvm::kStatus);
  EXPECT_EQ(received(), std::vector<uint8_t>{0}) << "never busy";
  // Any reset value other than the key releases the chip; here 0 lets it run again.
  send({0xC1, 0, 0x81});
  EXPECT_EQ(received(), std::vector<uint8_t>{0});
  EXPECT_TRUE(port.chip().running);
  port.write(PdiPort::kControl, 0);
  EXPECT_FALSE(port.chip().enabled()) << "a disabled port locks the NVM again";
}

TEST_F(Pdi, PagesOfEveryMemoryReadBack) {
  enter();
  struct Case {
    uint8_t write, read;
    uint32_t address;
  };
  const Case cases[] = {{AvrNvm::kWriteAppPage, AvrNvm::kReadNvm, AvrNvm::kAppBase + 1024},
                        {AvrNvm::kWriteBootPage, AvrNvm::kReadNvm, AvrNvm::kBootBase},
                        {AvrNvm::kWriteUserSig, AvrNvm::kReadUserSig, AvrNvm::kUserSigBase}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<uint8_t> data(300);
    // Mixing in the write command gives each memory its own pattern, so data landing in the wrong
    // one would show.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + c.write);
    write_page(c.write, c.address, data);
    ASSERT_FALSE(port.chip().page_writes.empty());
    EXPECT_EQ(port.chip().page_writes.back().address, c.address);
    EXPECT_EQ(port.chip().page_writes.back().loaded, 300u);
    // The single store ended the repetition: the next instruction is taken.
    send({0x80});
    EXPECT_EQ(received(), std::vector<uint8_t>{2});
    std::vector<uint8_t> want = data;
    // Only 300 bytes were loaded; the rest of the page reads 0xFF because the page buffer was
    // erased beforehand.
    want.resize(AvrNvm::kPage, 0xFF);
    EXPECT_EQ(read_back(c.read, c.address, AvrNvm::kPage), want);
  }
  // A write command that does not name the memory writes nothing.
  const size_t writes = port.chip().page_writes.size();
  write_page(AvrNvm::kWriteBootPage, AvrNvm::kAppBase, {1, 2, 3});
  EXPECT_EQ(port.chip().page_writes.size(), writes);
}

TEST_F(Pdi, FusesEraseAndFaults) {
  enter();
  // Fuses take effect on the store itself, with no start through kControlA, and the command stays
  // selected for the second one.
  sts(AvrNvm::kCommand, AvrNvm::kWriteFuse);
  sts(AvrNvm::kFuseBase + 2, 0x5A);
  sts(AvrNvm::kFuseBase + 7, 0xFC);
  EXPECT_EQ(read_back(AvrNvm::kReadFuses, AvrNvm::kFuseBase, 8),
            (std::vector<uint8_t>{0xFF, 0xFF, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}));
  // A programmed 0 makes the chip erase below visible as 0xFF.
  write_page(AvrNvm::kWriteAppPage, AvrNvm::kAppBase, {0});
  EXPECT_EQ(port.chip().app[0], 0);
  sts(AvrNvm::kCommand, AvrNvm::kChipErase);
  sts(AvrNvm::kControlA, 1);
  EXPECT_EQ(port.chip().chip_erases, 1u);
  EXPECT_EQ(port.chip().app[0], 0xFF);
  EXPECT_EQ(port.chip().fuses[7], 0xFF) << "the lock bits go with the chip";
  EXPECT_EQ(port.chip().fuses[2], 0x5A);
  // The user signature row has an erase of its own, started by a store.
  write_page(AvrNvm::kWriteUserSig, AvrNvm::kUserSigBase, {0x11});
  sts(AvrNvm::kCommand, AvrNvm::kEraseUserSig);
  pointer(AvrNvm::kUserSigBase);
  // The trailing 0x80 shows that the erase ended the repetition: it is taken as an instruction and
  // its status byte, 2, is collected below.
  send({0xA1, 1, 0, 0x64, 0x55, 0x80});
  EXPECT_EQ(port.chip().user_sig_erases, 1u);
  EXPECT_EQ(port.chip().user_sig[0], 0xFF);
  EXPECT_EQ(received(), std::vector<uint8_t>{2});
  // A failing page write stores what differs from the buffer.
  port.chip().failing_page_writes = 1;
  write_page(AvrNvm::kWriteAppPage, AvrNvm::kAppBase, {0x40});
  EXPECT_EQ(port.chip().app[0], 0x41);
  write_page(AvrNvm::kWriteAppPage, AvrNvm::kAppBase, {0x40});
  EXPECT_EQ(port.chip().app[0], 0x40);
}

TEST_F(Pdi, PortThatDoesNotAnswer) {
  for (auto [answer, value] : {std::pair{PdiPort::Answer::Dead, 0xFFFFFFFFu},
                               std::pair{PdiPort::Answer::Unavailable, 0xCAFECAFEu}}) {
    PdiPort p;
    p.answer = answer;
    p.write(PdiPort::kControl, PdiPort::kEnable);
    p.write(PdiPort::kData, 0xC1);
    p.write(PdiPort::kData, PdiPort::kResetKey);
    EXPECT_EQ(p.read(PdiPort::kControl), value);
    EXPECT_EQ(p.read(PdiPort::kData), value);
    // The reset key was written but never reached the chip.
    EXPECT_TRUE(p.chip().running);
    // Three writes and two reads; accesses count even when the port gives no useful answer.
    EXPECT_EQ(p.accesses(), 5u);
  }
}

// The controller AVR behind the link takes the same steps on request.
TEST(LinkAvr, PairsAndDataWritesProgramTheController) {
  MgmtProcessor m;
  m.use_default_topology();
  ASSERT_NE(m.node({1}), nullptr);
  AvrNvm &avr = *m.node({1})->avr;
  // Frames one request, feeds it in a byte at a time and collects the reply until status bit 0
  // reports nothing left. The length field is a single byte, so data is limited to 255 bytes.
  auto write = [&](uint8_t opcode, uint32_t at, std::vector<uint8_t> data) {
    std::vector<uint8_t> p = {opcode, 1, uint8_t(data.size()), 5, uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16),
                              uint8_t(at >> 24)};
    p.insert(p.end(), data.begin(), data.end());
    for (uint8_t b : MgmtProcessor::frame({1}, {1, 1, 1}, {0, 7, 3}, p)) {
      m.push(b);
      m.drain();
    }
    std::vector<uint8_t> out;
    while (!(m.status() & 1)) out.push_back(m.pop());
    return out;
  };
  // The reply swaps the two routes and echoes the request's header with the address, here 0x8F0021
  // low byte first.
  EXPECT_EQ(write(19, AvrNvm::kFuseBase + 1, {0, 0x9A}),
            MgmtProcessor::frame({1, 1, 1}, {1}, {1, 3, 7}, {19, 1, 0, 5, 0x21, 0, 0x8F, 0}));
  EXPECT_EQ(avr.fuses[1], 0x9A);
  // Opcode 19 takes pairs: at a fuse address 0 stores the second byte, while 2 stops the chip, 1
  // erases it, 3 lets it run and 4 issues the command named.
  write(19, 0, {2, 0});
  EXPECT_FALSE(avr.running);
  write(19, 0, {1, 0});
  EXPECT_EQ(avr.chip_erases, 1u);
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i + 1);
  // Bytes 500 to 563 touch two pages, hence two page writes, and byte 499 must stay erased.
  write(18, AvrNvm::kAppBase + 500, data);  // across a page boundary
  EXPECT_TRUE(std::equal(data.begin(), data.end(), avr.app.begin() + 500));
  EXPECT_EQ(avr.app[499], 0xFF);
  EXPECT_EQ(avr.page_writes.size(), 2u);
  write(19, AvrNvm::kUserSigBase, {4, AvrNvm::kEraseUserSig});
  EXPECT_EQ(avr.user_sig_erases, 1u);
  write(19, 0, {3, 0});
  EXPECT_TRUE(avr.running);
  // A write past the memories is refused.
  const auto refused = write(18, 0x900000, {1});
  ASSERT_GT(refused.size(), 10u);
  // A refusal differs from a success in the first header value, 3 instead of 1, and still echoes
  // the address.
  EXPECT_EQ(MgmtProcessor::frame({1, 1, 1}, {1}, {3, 3, 7}, {18, 1, 0, 5, 0, 0, 0x90, 0}), refused);
}

}  // namespace
