// The management processor model on its own: its framing, the address
// answer, kv reads and writes, the transmit queue and the reset line.
#include <gtest/gtest.h>

#include "card/mgmt_proc.h"

namespace {

using card::MgmtProcessor;

// Feeds a frame as the driver would write it, one byte per status poll.
void send(MgmtProcessor &m, const std::vector<uint8_t> &wire) {
  for (uint8_t b : wire) {
    m.push(b);
    m.drain();
  }
}

std::vector<uint8_t> received(MgmtProcessor &m) {
  std::vector<uint8_t> out;
  while (!(m.status() & 1)) out.push_back(m.pop());
  return out;
}

TEST(MgmtProc, ChecksumAndStuffing) {
  // One's complement of the one's-complement sum of little-endian words.
  EXPECT_EQ(MgmtProcessor::checksum({0x01, 0x02}), uint16_t(~0x0201));
  EXPECT_EQ(MgmtProcessor::checksum({0xFF, 0xFF, 0x02, 0x00}), uint16_t(~0x0002));  // end-around carry
  EXPECT_EQ(MgmtProcessor::checksum({0x05}), uint16_t(~0x0005));
  std::vector<uint8_t> f = MgmtProcessor::frame({0}, {1}, {0, 4, 1}, {'C', 1});
  // 'C' ! 1 1 0 1 1 0 4 1 2 'C' 'C' 1 ck ck: the first 'C' alone, the payload's doubled.
  ASSERT_GE(f.size(), 16u);
  EXPECT_EQ(f[0], 'C');
  EXPECT_EQ(f[1], '!');
  EXPECT_EQ(f[11], 'C');
  EXPECT_EQ(f[12], 'C');
}

TEST(MgmtProc, AnswersTheAddressAndNodeRequests) {
  MgmtProcessor m;
  m.card_address = {3, 4};
  m.nodes.resize(1);
  m.nodes[0].path = {3};
  m.nodes[0].type = 2;
  m.nodes[0].caps = 0x2000;
  m.nodes[0].nand_present = 5;
  send(m, MgmtProcessor::frame({0}, {0}, {0, 3, 3}, {0, 0, 64, 9, 0, 0, 0, 0}));
  EXPECT_EQ(m.address_requests(), 1u);
  EXPECT_EQ(received(m), MgmtProcessor::frame({0}, {0}, {1, 3, 3}, {0, 1, 3, 9, 0, 0, 0, 0, 2, 3, 4}));
  // The node record, 31 bytes in one answer of at most 64.
  send(m, MgmtProcessor::frame({3}, {3, 4}, {0, 4, 3}, {1, 0, 64, 7, 0, 0, 0, 0}));
  std::vector<uint8_t> want = {1, 1, 31, 7, 0, 0, 0, 0};
  auto rec = m.nodes[0].record();
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[4], 0x20);
  EXPECT_EQ(rec[14], 5);
  want.insert(want.end(), rec.begin(), rec.end());
  EXPECT_EQ(received(m), MgmtProcessor::frame({3, 4}, {3}, {1, 3, 4}, want));
  // A write is recorded and acknowledged; a broken checksum is ignored.
  send(m, MgmtProcessor::frame({3}, {3, 4}, {0, 4, 3}, {10, 1, 1, 8, 2, 0, 0, 0, 3}));
  ASSERT_EQ(m.writes.size(), 1u);
  EXPECT_EQ(m.writes[0].object, 2u);
  EXPECT_EQ(m.writes[0].data, std::vector<uint8_t>{3});
  EXPECT_EQ(received(m), MgmtProcessor::frame({3, 4}, {3}, {1, 3, 4}, {10, 1, 0, 8, 2, 0, 0, 0}));
  auto bad = MgmtProcessor::frame({3}, {3, 4}, {0, 4, 3}, {10, 1, 1, 9, 2, 0, 0, 0, 3});
  bad[bad.size() - 1] ^= 1;
  send(m, bad);
  EXPECT_EQ(m.writes.size(), 1u);
  EXPECT_TRUE(received(m).empty());
  // No node at that path: no answer.
  send(m, MgmtProcessor::frame({7}, {3, 4}, {0, 4, 3}, {1, 0, 64, 7, 0, 0, 0, 0}));
  EXPECT_TRUE(received(m).empty());
}

TEST(MgmtProc, QueueAndResetLine) {
  MgmtProcessor m;
  m.stalled = true;
  for (unsigned i = 0; i < MgmtProcessor::kTxDepth; i++) m.push(uint8_t(i));
  EXPECT_EQ(m.status() & 8, 8u) << "full";
  m.push(0xAA);  // lost
  m.stalled = false;
  m.drain();
  EXPECT_EQ(m.status() & 8, 0u);
  EXPECT_EQ(m.wire.size(), MgmtProcessor::kTxDepth + 1);
  m.address_after_resets = 1;
  send(m, MgmtProcessor::frame({0}, {0}, {0, 3, 3}, {0, 0, 64, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(received(m).empty()) << "not before a reset";
  m.reset_line(true);
  m.reset_line(true);  // one edge, one reset
  m.reset_line(false);
  EXPECT_EQ(m.resets(), 1u);
  send(m, MgmtProcessor::frame({0}, {0}, {0, 3, 3}, {0, 0, 64, 2, 0, 0, 0, 0}));
  EXPECT_FALSE(received(m).empty());
}

}  // namespace
