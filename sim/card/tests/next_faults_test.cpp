// Faults armed for the next operations of a kind and the hold of the next
// commands' completions, driven through the command ring with the words
// the driver writes.
#include <gtest/gtest.h>

#include "nand_fixture.h"

namespace {

using namespace card;
using cardtest::NandFixture;
using cardtest::stream_word;
using Block = CardModel::Block;
using NF = NandModel::NextFault;

constexpr uint32_t kRaw = 960, kData = 896, kT = 39, kPadBytes = 8640;

struct NextFaults : NandFixture {
  void start() {
    make();
    drv->write(Block::Control, hw::ctl::kCountReset, 0);
    drv->write(Block::Control, hw::ecc::kHwEnable, 1);
  }
  bool pad_erased(unsigned bank, unsigned pad, uint32_t eb, uint32_t row) {
    return nand->pad_page(0, bank, 0, pad, eb, row) == std::vector<uint8_t>(kPadBytes, 0xFF);
  }
  bool page_erased(unsigned bank, uint32_t eb, uint32_t row) {
    for (unsigned pad = 0; pad < geo.pads; ++pad)
      if (!pad_erased(bank, pad, eb, row)) return false;
    return true;
  }
  void erase(unsigned bank, uint32_t eb) {
    em->erase(bank, eb, 0xFF);
    drv->doorbell();
  }
  // Packetizer fill commands (no host data) that report their completion.
  void fills(unsigned n) {
    for (unsigned i = 0; i < n; ++i) drv->push(Block::Control, hw::ctl::kPktCommand, stream_word(1, 1, 64, true));
    drv->doorbell();
  }
  static uint32_t pkt_done(uint32_t count) { return hw::ev::kPacketizerComplete | count << 8; }
  static std::vector<uint32_t> words(const std::vector<Event> &ev) {
    std::vector<uint32_t> w;
    for (const Event &e : ev) w.push_back(e.word);
    return w;
  }
};

// The next two programs fail on every pad they select (the failure record
// before the bank's completion, the pad pages as they were); the third is
// programmed. An erase and a read in between take nothing of the count.
TEST_F(NextFaults, TheNextProgramsFailAndTheOnesAfterSucceed) {
  start();
  nand->arm_next_program_failures(2);
  erase(0, 3);
  em->read(shape, 0, 3, 0, 0, kRaw);
  read_back(kData);
  for (const Event &e : events()) EXPECT_NE(e.word & 0xF8, hw::ev::kCommandFailure) << std::hex << e.word;
  EXPECT_EQ(nand->next_faults_left(NF::ProgramFailure), 2u);
  // Bank 0 ran the erase and the read: the programs are its commands 3 and 4.
  for (uint32_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    write_page(0, 3, row);
    const auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back().word, (hw::ev::kBankComplete + 0) | ((3 + row) << 8));
    if (row < 2) {
      const Event &fail = ev[ev.size() - 2];
      ASSERT_EQ(fail.word, hw::ev::kCommandFailure + 0);
      ASSERT_EQ(fail.record.size(), 5u);
      EXPECT_EQ(fail.record[0], 3 + row);
      EXPECT_EQ(fail.record[1], 0xE1E1E1E1u) << "every selected pad failed";
      EXPECT_EQ(fail.record[2], 0xE1E1E1E1u);
      EXPECT_EQ(fail.record[3], 0xE0E0E0E0u) << "no plane 1";
      EXPECT_TRUE(page_erased(0, 3, row));
    } else {
      EXPECT_NE(ev[ev.size() - 2].word & 0xF8, hw::ev::kCommandFailure);
      EXPECT_FALSE(page_erased(0, 3, row));
    }
  }
  EXPECT_EQ(nand->next_faults_left(NF::ProgramFailure), 0u);
  EXPECT_EQ(nand->program_count(0, 3), 3u) << "failed programs reached the array";
}

TEST_F(NextFaults, TheNextEraseFailsAndLeavesTheBlockAsItWas) {
  start();
  nand->arm_next_program_failures(1);
  nand->clear_next_faults();
  write_page(1, 6, 0);
  events();
  ASSERT_FALSE(page_erased(1, 6, 0)) << "a cleared count fails nothing";
  nand->arm_next_erase_failures(1);
  erase(1, 6);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kCommandFailure + 1);
  EXPECT_EQ(ev[0].record[0], 2u);
  EXPECT_EQ(ev[0].record[1], 0xE1E1E1E1u);
  EXPECT_EQ(ev[1].word, (hw::ev::kBankComplete + 1) | 2u << 8);
  EXPECT_FALSE(page_erased(1, 6, 0));
  EXPECT_EQ(nand->next_faults_left(NF::EraseFailure), 0u);
  erase(1, 6);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{(hw::ev::kBankComplete + 1) | 3u << 8}));
  EXPECT_TRUE(page_erased(1, 6, 0));
}

// Correctable errors in chunk 1 of the next two reads that hold it: the
// card corrects them (they count as corrected bits), the media keeps
// nothing, and a read of chunk 0 alone passes uncounted.
TEST_F(NextFaults, CorrectableErrorsReachOnlyTheNextReadsThatHoldTheChunk) {
  start();
  const auto data = write_page(1, 5, 0);
  events();
  nand->arm_next_correctable_reads(2, 5, 1);
  em->read(shape, 1, 5, 0, 0, kRaw);
  EXPECT_EQ(read_back(kData), std::vector<uint8_t>(data.begin(), data.begin() + kData));
  events();
  EXPECT_EQ(nand->ecc_counts().bits_corrected, 0u);
  EXPECT_EQ(nand->next_faults_left(NF::CorrectableRead), 2u);
  const std::vector<uint8_t> want(data.begin(), data.begin() + 3 * kData);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint64_t before = nand->ecc_counts().bits_corrected;
    em->read(shape, 1, 5, 0, 0, 3 * kRaw);
    EXPECT_EQ(read_back(3 * kData), want);
    EXPECT_EQ(words(events()), (std::vector<uint32_t>{hw::ev::kReadDmaComplete | uint32_t(i + 2) << 8}));
    EXPECT_EQ(nand->ecc_counts().bits_corrected - before, i < 2 ? 5u : 0u);
  }
  EXPECT_EQ(nand->bit_errors_kept(), 0u);
  // With the card's correction off the errors leave with the chunk: its
  // checkbytes record, tag 1 of the read.
  drv->write(Block::Control, hw::ecc::kHwEnable, 0);
  nand->arm_next_correctable_reads(1, 3);
  em->read(shape, 1, 5, 0, 0, 2 * kRaw);
  read_back(2 * kData);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kEccCheckbytes);
  EXPECT_EQ(ev[0].record[0], 1u + 1 + 3 * 3) << "the first chunk of the read";
}

// The uncorrectable chunk of the next read (the first by default, or the
// one chosen) defeats decoding even with the card correcting up to t: the
// chunk leaves with its checkbytes record, the read after is clean.
TEST_F(NextFaults, AnUncorrectableChunkFailsDecodingUpToT) {
  start();
  drv->write(Block::Control, hw::ecc::kCorrection, kT | kT << 16);
  const auto data = write_page(2, 7, 1);
  events();
  uint32_t tag = 1;
  for (int chosen : {-1, 2}) {
    SCOPED_TRACE(chosen);
    const uint32_t chunk = chosen < 0 ? 0 : uint32_t(chosen);
    if (chosen < 0)
      nand->arm_next_uncorrectable_reads(1);
    else
      nand->arm_next_uncorrectable_reads(1, chunk);
    em->read(shape, 2, 7, 1, 0, 3 * kRaw);
    const auto got = read_back(3 * kData);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].word, hw::ev::kEccCheckbytes);
    EXPECT_EQ(ev[0].record[0], tag + chunk);
    EXPECT_EQ(ev[1].word & 0xFF, hw::ev::kReadDmaComplete);
    for (uint32_t c = 0; c < 3; ++c)
      EXPECT_EQ(std::equal(got.begin() + c * kData, got.begin() + (c + 1) * kData, data.begin() + c * kData), c != chunk)
          << "chunk " << c;
    tag += 3;
    em->read(shape, 2, 7, 1, 0, 3 * kRaw);
    EXPECT_EQ(read_back(3 * kData), std::vector<uint8_t>(data.begin(), data.begin() + 3 * kData));
    EXPECT_EQ(events().size(), 1u);
    tag += 3;
  }
  EXPECT_EQ(nand->ecc_counts().chunks_corrected, 0u) << "nothing was miscorrected";
}

// The events of the next two commands are held, the third's overtake
// them; released one newest first, then the rest.
TEST_F(NextFaults, TheNextCompletionsAreHeldAndReleasedInTheOrderAsked) {
  start();
  model->hold_next_completions(2);
  fills(3);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(3)}));
  EXPECT_EQ(model->held_completions(0), 2u);
  EXPECT_EQ(model->completions_to_hold(), 0u) << "the hold ended by itself";
  model->release_held_completions(1, true);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(2)}));
  model->release_held_completions();
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(1)}));
  EXPECT_EQ(model->held_completions(0), 0u);
  // Oldest first, a count at a time.
  model->hold_next_completions(3);
  fills(3);
  EXPECT_TRUE(events().empty());
  model->release_held_completions(2);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(4), pkt_done(5)}));
  model->release_held_completions(1);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(6)}));
}

// A failed program's record is held with its command's completion and
// comes out ahead of it, while the page data's packetizer completion,
// the older command, is released after.
TEST_F(NextFaults, ACommandsRecordsAreHeldWithItsCompletion) {
  start();
  model->hold_next_completions(2);
  nand->arm_next_program_failures(1);
  write_page(2, 4, 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(model->held_completions(0), 2u);
  model->release_held_completions(1, true);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kCommandFailure + 2);
  EXPECT_EQ(ev[0].record.size(), 5u);
  EXPECT_EQ(ev[1].word, (hw::ev::kBankComplete + 2) | 1u << 8);
  model->release_held_completions();
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(2)}));
}

// What the hold leaves alone or gives up: an adapter event is no command's;
// ending the hold early keeps what it held and sends a record still waiting
// for its completion on; a ring set-up drops the held commands; once the
// power is lost nothing held is posted.
TEST_F(NextFaults, WhatTheHoldPassesDropsOrNeverPosts) {
  start();
  model->hold_next_completions(5);
  model->inject_event(0, hw::ev::kIgnored);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{hw::ev::kIgnored}));
  nand->arm_next_erase_failures(1);
  erase(3, 2);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(model->held_completions(0), 1u) << "the failure record and the erase's completion: one command";
  EXPECT_EQ(model->completions_to_hold(), 4u);
  const std::vector<uint32_t> record(hw::ecc::failure_record_words(geo.pads), 0xE0E0E0E0u);
  model->inject_event(0, hw::ev::kCommandFailure + 1, record);
  EXPECT_TRUE(events().empty()) << "a record waits with the command it belongs to";
  model->hold_next_completions(0);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{hw::ev::kCommandFailure + 1}));
  fills(1);
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{pkt_done(1)}));
  model->release_held_completions();
  EXPECT_EQ(words(events()), (std::vector<uint32_t>{hw::ev::kCommandFailure + 3, (hw::ev::kBankComplete + 3) | 1u << 8}));

  model->hold_next_completions(1);
  fills(1);
  ASSERT_EQ(model->held_completions(0), 1u);
  cardtest::DriverSide again(*model, host);
  again.program_queues();
  EXPECT_EQ(model->held_completions(0), 0u);
  model->release_held_completions();
  EXPECT_TRUE(again.drain().empty());

  model->hold_next_completions(1);
  again.push(Block::Control, hw::ctl::kPktCommand, stream_word(1, 1, 64, true));
  again.doorbell();
  ASSERT_EQ(model->held_completions(0), 1u);
  nand->power_loss_at(1);
  again.push(Block::Control, hw::nand::kPadSelect0, 0xFF);
  for (unsigned i = 0; i < 3; ++i)
    again.push(Block::Control, hw::nand::kAddrCycle + hw::nand::kAddrCycleStride * 0, 0);
  again.push(Block::Control, hw::nand::kCommand, hw::nand::kOpErase1);
  again.doorbell();
  ASSERT_TRUE(nand->power_lost());
  model->release_held_completions();
  EXPECT_TRUE(again.drain().empty());
}

}  // namespace
