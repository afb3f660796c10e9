// The card's hardware ECC on the read path, its checkbytes records, RBER
// reports and command failure records, and the media faults tests inject,
// driven through the command ring with the words the driver writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <iterator>

#include "nand_fixture.h"

namespace {

using namespace card;
using cardtest::Emitter;
using cardtest::NandFixture;
using Block = CardModel::Block;

constexpr uint32_t kRaw = 960, kData = 896, kT = 39;

struct HwEcc : NandFixture {
  uint32_t H = 0;
  void start(bool hw_correct = true) {
    make();
    H = drv->read(Block::Control, hw::ecc::kCorrection) >> 16;
    drv->write(Block::Control, hw::ctl::kCountReset, 0);
    drv->write(Block::Control, hw::ecc::kHwEnable, hw_correct ? 1 : 0);
  }
  std::vector<uint8_t> raw_chunk(unsigned bank, uint32_t eb, uint32_t row, uint32_t c) {
    auto raw = nand->raw_page(0, bank, eb, row, layout());
    return std::vector<uint8_t>(raw.begin() + c * kRaw, raw.begin() + (c + 1) * kRaw);
  }
  static void flip(std::vector<uint8_t> &b, uint64_t bit) { b[bit / 8] ^= uint8_t(1u << (bit % 8)); }
  // Distinct bits of a raw chunk inside the codeword (the last 8 bytes hold
  // the pad bits).
  static std::vector<uint64_t> chunk_bits(uint32_t chunk, uint32_t count) {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(uint64_t(chunk) * kRaw * 8 + (uint64_t(i) * 193 + 11) % 7616);
    return v;
  }
  std::vector<uint32_t> syndrome_words(const std::vector<uint8_t> &raw) {
    auto packed = nand->code().packed_syndromes(raw);
    std::vector<uint32_t> w(hw::ecc::checkbytes_words(kT, nand->code().m()) - 1, 0);
    for (size_t i = 0; i < packed.size(); ++i) w[i / 4] |= uint32_t(packed[i]) << (8 * (i % 4));
    return w;
  }
};

TEST_F(HwEcc, EngineRegistersDescribeTheChunkCode) {
  start();
  auto r = [&](uint32_t reg) { return drv->read(Block::Control, reg); };
  EXPECT_EQ(r(hw::ecc::kCodeLength), 7675u << 16 | 7168u);
  EXPECT_EQ(r(hw::ecc::kCorrection) & 0xFFFF, kT);
  EXPECT_GT(H, 0u);
  EXPECT_LT(H, kT);
  const uint32_t expected = r(hw::ecc::kEventMode) >> 16;
  EXPECT_GT(expected, 0u);
  EXPECT_LT(expected, H);
  EXPECT_EQ(r(hw::ecc::kEventMode) & 0xFFFF, 0u);
  EXPECT_EQ(r(hw::ecc::kField) & 0xFFFF, 8192u);
  // A card without an array describes the same default code.
  CardModel bare(CardConfig{}, host);
  EXPECT_EQ(bare.peek_register(0, Block::Control, hw::ecc::kCodeLength), 7675u << 16 | 7168u);
  EXPECT_EQ(bare.peek_register(0, Block::Control, hw::ecc::kCorrection), r(hw::ecc::kCorrection));
}

// Errors in the middle chunk of a three-chunk read: up to H are corrected by
// the card; beyond H (and with correction off, any) the chunk leaves as read
// with a record of its raw syndromes, before the read's completion.
TEST_F(HwEcc, ChunksAreCorrectedUpToHOrReportedWithTheirSyndromes) {
  start();
  struct Case {
    uint32_t errors;  // 0 stands for H, 100 for H + 1
    bool hw_on;
    bool corrected;
  };
  const Case cases[] = {{1, true, true}, {0, true, true}, {100, true, false}, {kT, true, false},
                        {kT + 1, true, false}, {1, false, false}};
  uint32_t row = 0, tag = 1;
  for (const Case &k : cases) {
    const uint32_t errors = k.errors == 0 ? H : k.errors == 100 ? H + 1 : k.errors;
    SCOPED_TRACE(testing::Message() << errors << " errors, correction " << k.hw_on);
    drv->write(Block::Control, hw::ecc::kHwEnable, k.hw_on);
    auto data = write_page(0, 4, row);
    events();
    auto raw = raw_chunk(0, 4, row, 1);
    const auto bits = chunk_bits(1, errors);
    nand->inject_raw_bit_errors(0, 0, 4, row, layout(), bits);
    for (uint64_t b : bits) flip(raw, b - kRaw * 8);
    em->read(shape, 0, 4, row, 0, 3 * kRaw);
    auto got = read_back(3 * kData);
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().word & 0xFF, hw::ev::kReadDmaComplete);
    std::vector<uint8_t> want(data.begin(), data.begin() + 3 * kData);
    if (k.corrected) {
      EXPECT_EQ(got, want);
      EXPECT_EQ(ev.size(), 1u);
    } else {
      // The chunk as read: exactly the flipped data bits differ.
      std::copy(raw.begin(), raw.begin() + kData, want.begin() + kData);
      EXPECT_EQ(got, want);
      ASSERT_EQ(ev.size(), 2u);
      EXPECT_EQ(ev[0].word, hw::ev::kEccCheckbytes);
      ASSERT_EQ(ev[0].record.size(), hw::ecc::checkbytes_words(kT, 13));
      EXPECT_EQ(ev[0].record[0], tag + 1);
      EXPECT_EQ(std::vector<uint32_t>(ev[0].record.begin() + 1, ev[0].record.end()), syndrome_words(raw));
      // Up to t errors the syndromes locate every injected bit.
      std::vector<uint32_t> found;
      EXPECT_EQ(nand->code().decode(raw, kT, found), errors <= kT);
      if (errors <= kT) {
        EXPECT_EQ(found.size(), errors);
      }
    }
    tag += 3;
    ++row;
  }
}

// Erased chunks are clean with correction on; tags count every whole chunk
// of every read from the count reset, and the reset starts them again.
TEST_F(HwEcc, ErasedChunksAreCleanAndTagsCountFromTheReset) {
  start();
  em->read(shape, 1, 2, 0, 0, 4 * kRaw);
  EXPECT_EQ(read_back(4 * kData), std::vector<uint8_t>(4 * kData, 0xFF));
  EXPECT_EQ(events().size(), 1u);  // only the read's completion
  drv->write(Block::Control, hw::ecc::kHwEnable, 0);
  write_page(1, 2, 1);
  events();
  nand->inject_raw_bit_errors(0, 1, 2, 1, layout(), chunk_bits(0, 1));
  nand->inject_raw_bit_errors(0, 1, 2, 1, layout(), chunk_bits(2, 1));
  auto tags = [&] {
    std::vector<uint32_t> t;
    for (auto &e : events())
      if (e.word == hw::ev::kEccCheckbytes) t.push_back(e.record[0]);
    return t;
  };
  em->read(shape, 1, 2, 1, 0, 3 * kRaw);  // chunks 0-2: tags 5-7 after the four erased chunks
  read_back(3 * kData);
  EXPECT_EQ(tags(), (std::vector<uint32_t>{5, 7}));
  em->read(shape, 1, 2, 1, 2 * kRaw, kRaw);  // chunk 2 alone: tag 8
  read_back(kData);
  EXPECT_EQ(tags(), (std::vector<uint32_t>{8}));
  drv->write(Block::Control, hw::ctl::kCountReset, 0);
  em->read(shape, 1, 2, 1, 0, 3 * kRaw);
  read_back(3 * kData);
  EXPECT_EQ(tags(), (std::vector<uint32_t>{1, 3}));
}

// A record waits until every byte of its chunk has left the card: written
// by a read descriptor, or dropped by a discarding depacketizer command.
TEST_F(HwEcc, RecordsFollowTheirChunksOutOfTheCard) {
  start(false);
  write_page(2, 3, 0);
  events();
  nand->inject_raw_bit_errors(0, 2, 3, 0, layout(), chunk_bits(0, 2));
  nand->inject_raw_bit_errors(0, 2, 3, 0, layout(), chunk_bits(1, 2));
  const uint64_t bus = cardtest::kDataBus + 0x1000000;
  host.map(bus, 2 * kData);
  em->read(shape, 2, 3, 0, 0, 2 * kRaw);
  drv->push(Block::Control, hw::ctl::kDepktCommand, cardtest::stream_word(0, 2 * kData / 8, 8, false));
  drv->push_descriptor(true, bus, kData - 8, true);
  drv->doorbell();
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);  // chunk 0 has 8 bytes left in the card
  EXPECT_EQ(ev[0].word & 0xFF, hw::ev::kReadDmaComplete);
  EXPECT_EQ(model->reports_waiting(0), 2u);
  drv->push_descriptor(true, bus + kData - 8, kData, true);
  drv->doorbell();
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kEccCheckbytes);
  EXPECT_EQ(ev[0].record[0], 1u);
  EXPECT_EQ(ev[1].word & 0xFF, hw::ev::kReadDmaComplete);
  drv->push_descriptor(true, bus + 2 * kData - 8, 8, true);
  drv->doorbell();
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].record[0], 2u);
  // Discarded bytes leave at once: the record comes with the command.
  em->read(shape, 2, 3, 0, 0, kRaw);
  drv->push(Block::Control, hw::ctl::kDepktCommand, cardtest::stream_word(3, kData / 8, 8, false));
  drv->doorbell();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].word, hw::ev::kEccCheckbytes);
  EXPECT_EQ(ev[0].record[0], 3u);
  // A ring restart drops what waits.
  em->read(shape, 2, 3, 0, 0, kRaw);
  drv->doorbell();
  EXPECT_EQ(model->reports_waiting(0), 1u);
  drv->write(Block::Dma, hw::dma::kCmdSize, cardtest::kRingEntries * 8);
  EXPECT_EQ(model->reports_waiting(0), 0u);
}

// RBER reports: only for a read whose last piece asks (bits 30 and 31) and
// while 0x1528 enables them; entry j counts the card's corrections on the
// pad of the read's j-th raw byte, a (read 0, was 1) and b (read 1, was 0).
TEST_F(HwEcc, RberReportsCountTheCardsCorrectionsPerPad) {
  start();
  write_page(3, 1, 0);
  events();
  drv->write(Block::Control, hw::ecc::kRberControl, 3);
  // Errors on pad 2 (chunk 10) and pad 5 (chunk 11); the read starts at raw
  // byte 10 x 960, which lies on data pad 9600 mod 7 = 3.
  nand->inject_bit_errors(0, 3, 1, 0, layout(), 10, 2, 5);
  nand->inject_bit_errors(0, 3, 1, 0, layout(), 11, 5, 3);
  auto raw = nand->raw_page(0, 3, 1, 0, layout());
  em->rber = true;
  em->read(shape, 3, 1, 0, 10 * kRaw, 2 * kRaw);
  read_back(2 * kData);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kRberReport);
  ASSERT_EQ(ev[0].record.size(), 15u);  // sequence and 14 entries for 8 pads
  EXPECT_EQ(ev[0].record[0], 0u);
  EXPECT_EQ(ev[1].word & 0xFF, hw::ev::kReadDmaComplete);
  uint32_t a[8] = {}, b[8] = {};
  const unsigned pad_of_entry[7] = {3, 4, 5, 6, 0, 1, 2};
  // inject_bit_errors puts its errors on bit 0 of the pad's first bytes of
  // the chunk: a when that stored bit is 1.
  for (uint32_t c = 10; c < 12; ++c) {
    const unsigned pad = c == 10 ? 2 : 5;
    const uint32_t count = c == 10 ? 5 : 3;
    uint32_t seen = 0;
    for (uint32_t x = c * kRaw; x < (c + 1) * kRaw && seen < count; ++x)
      if (x % 7 == pad) {
        ++seen;
        (raw[x] & 1u ? a : b)[pad]++;
      }
  }
  for (unsigned j = 0; j < 14; ++j) {
    const uint32_t want = j < 7 ? (a[pad_of_entry[j]] | b[pad_of_entry[j]] << 16) : 0;
    EXPECT_EQ(ev[0].record[1 + j], want) << "entry " << j;
  }
  // Next report: sequence 1. A read asking without its last-piece bit, or
  // with reports off, gets none; a write of 0x1528 restarts the sequence.
  em->read(shape, 3, 1, 0, 0, kRaw);
  read_back(kData);
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].record[0], 1u);
  EXPECT_EQ(ev[0].record[1], 0u);  // chunk 0 is clean
  em->rber = false;
  em->start_extra = hw::ecc::kStartRberRequest;  // bit 30 only: not the last piece
  em->read(shape, 3, 1, 0, 0, kRaw);
  read_back(kData);
  EXPECT_EQ(events().size(), 1u);
  em->start_extra = 0;
  em->rber = true;
  drv->write(Block::Control, hw::ecc::kRberControl, 0);
  em->read(shape, 3, 1, 0, 0, kRaw);
  read_back(kData);
  EXPECT_EQ(events().size(), 1u);
  drv->write(Block::Control, hw::ecc::kRberControl, 3);
  em->read(shape, 3, 1, 0, 0, kRaw);
  read_back(kData);
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].record[0], 0u);
}

}  // namespace

namespace {

// More than t errors on one pad: a plain read reports the chunk, a read
// that substitutes that pad rebuilds it from parity and reads clean.
TEST_F(HwEcc, PadSubstitutionRebuildsAPadWithMoreThanTErrors) {
  start();
  auto data = write_page(0, 6, 2);
  events();
  nand->inject_bit_errors(0, 0, 6, 2, layout(), 1, 4, kT + 3);
  em->read(shape, 0, 6, 2, 0, 2 * kRaw);
  EXPECT_NE(read_back(2 * kData), std::vector<uint8_t>(data.begin(), data.begin() + 2 * kData));
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kEccCheckbytes);
  em->read(shape, 0, 6, 2, 0, 2 * kRaw, Emitter::ReadKind::OnePlane, false, 4);
  EXPECT_EQ(read_back(2 * kData), std::vector<uint8_t>(data.begin(), data.begin() + 2 * kData));
  EXPECT_EQ(events().size(), 1u);
}

// Injected bit errors stay until the block is erased on that pad or the
// test clears them, so a retry sees them again.
TEST_F(HwEcc, BitErrorsLastUntilEraseOrClear) {
  start(false);
  write_page(1, 8, 0);
  write_page(1, 9, 0, cardtest::kDataBus + 0x100000);
  events();
  nand->inject_uncorrectable(0, 1, 8, 0, layout(), 0);
  nand->inject_bit_errors(0, 1, 9, 0, layout(), 0, 6, 2);
  auto records = [&](uint32_t eb) {
    em->read(shape, 1, eb, 0, 0, kRaw);
    read_back(kData);
    size_t n = 0;
    for (auto &e : events()) n += e.word == hw::ev::kEccCheckbytes;
    return n;
  };
  EXPECT_EQ(records(8), 1u);
  EXPECT_EQ(records(8), 1u);  // the retry sees them
  // The uncorrectable chunk: the syndromes locate nothing.
  drv->write(Block::Control, hw::ecc::kHwEnable, 1);
  EXPECT_EQ(records(8), 1u);
  em->erase(1, 8, 0xFF);
  drv->doorbell();
  events();
  EXPECT_EQ(records(8), 0u);
  EXPECT_EQ(nand->bit_errors_kept(), 2u);  // eb 9 keeps its two
  drv->write(Block::Control, hw::ecc::kHwEnable, 0);
  EXPECT_EQ(records(9), 1u);
  nand->clear_bit_errors();
  EXPECT_EQ(records(9), 0u);
}

// Failing chips: the program or erase leaves their pad pages as they were
// and the card posts the failure record before the bank's completion.
TEST_F(HwEcc, FailedProgramsAndErasesPostTheirRecordFirst) {
  start();
  nand->set_chip_failure(NandOp::Program, 0, 2, 0, 0x24);  // pads 2 and 5
  write_page(2, 3, 0);
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  const auto &fail = ev[ev.size() - 2];
  EXPECT_EQ(fail.word, hw::ev::kCommandFailure + 2);  // event bit 30 clear
  ASSERT_EQ(fail.record.size(), 5u);
  EXPECT_EQ(fail.record[0], 1u);  // the bank's first command
  EXPECT_EQ(fail.record[1], 0xE0E1E0E0u);
  EXPECT_EQ(fail.record[2], 0xE0E0E1E0u);
  EXPECT_EQ(fail.record[3], 0xE0E0E0E0u);
  EXPECT_EQ(fail.record[4], 0xE0E0E0E0u);
  EXPECT_EQ(ev.back().word, (hw::ev::kBankComplete + 2) | (1u << 8));
  EXPECT_EQ(nand->pad_page(0, 2, 0, 2, 3, 0), std::vector<uint8_t>(8640, 0xFF));
  EXPECT_EQ(nand->pad_page(0, 2, 0, 5, 3, 0), std::vector<uint8_t>(8640, 0xFF));
  EXPECT_NE(nand->pad_page(0, 2, 0, 1, 3, 0), std::vector<uint8_t>(8640, 0xFF));
  nand->clear_chip_failures();
  nand->set_chip_failure(NandOp::Erase, 0, 2, 0, 0x02);  // pad 1
  em->erase(2, 3, 0xFF);
  drv->doorbell();
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].word, hw::ev::kCommandFailure + 2);
  EXPECT_EQ(ev[0].record[0], 2u);
  EXPECT_EQ(ev[0].record[1], 0xE0E0E1E0u);
  EXPECT_EQ(ev[1].word, (hw::ev::kBankComplete + 2) | (2u << 8));
  EXPECT_NE(nand->pad_page(0, 2, 0, 1, 3, 0), std::vector<uint8_t>(8640, 0xFF));
  EXPECT_EQ(nand->pad_page(0, 2, 0, 0, 3, 0), std::vector<uint8_t>(8640, 0xFF));
  // Other banks are unaffected.
  write_page(1, 3, 0);
  for (auto &e : events()) EXPECT_NE(e.word & 0xF8, hw::ev::kCommandFailure);
}

// Packet headers: corrupted for one read the mismatch shows once; corrupted
// on the media (a valid codeword) it shows on every read, with no ECC record.
TEST_F(HwEcc, CorruptedHeadersOnceOrOnTheMedia) {
  start();
  // One page of packets: header then 1016 payload bytes, packet address 0x40.
  const uint32_t payload = 1016, packets = 4;
  std::vector<uint8_t> host_data = random_bytes(size_t(payload) * packets);
  const uint64_t bus = cardtest::kDataBus;
  host.map(bus, host_data.size());
  std::copy(host_data.begin(), host_data.end(), host.at(bus, host_data.size()));
  em->flush_program(shape, 0, 2, 0);
  drv->push(Block::Control, hw::ctl::kPktHeaderLo, 0x40);
  drv->push(Block::Control, hw::ctl::kPktHeaderHi, 0x11);
  drv->push(Block::Control, hw::ctl::kPktCommand, cardtest::stream_word(2, packets, payload, true));
  drv->push(Block::Control, hw::ctl::kPktCommand,
            cardtest::stream_word(1, (page_data_bytes(shape) - packets * (payload + 8)) / 8, 8, false));
  drv->push_descriptor(false, bus, uint32_t(host_data.size()), false);
  em->bank_sync();
  drv->doorbell();
  events();
  auto read_packets = [&] {
    const uint32_t raw = (packets * (payload + 8) + kData - 1) / kData * kRaw;
    em->read(shape, 0, 2, 0, 0, raw);
    drv->push(Block::Control, hw::ctl::kDepktExpectLo, 0x40);
    drv->push(Block::Control, hw::ctl::kDepktExpectHi, 0x11);
    const uint64_t rbus = cardtest::kDataBus + 0x1000000;
    host.map(rbus, payload * packets);
    drv->push(Block::Control, hw::ctl::kDepktCommand, cardtest::stream_word(2, packets, payload, false));
    drv->push(Block::Control, hw::ctl::kDepktCommand,
              cardtest::stream_word(3, (raw / kRaw * kData - packets * (payload + 8)) / 8, 8, false));
    drv->push_descriptor(true, rbus, payload * packets, true);
    drv->doorbell();
    size_t mismatches = 0, records = 0;
    for (auto &e : events()) {
      mismatches += (e.word & 0xFF) == hw::ev::kDepacketizerFailure;
      records += e.word == hw::ev::kEccCheckbytes;
    }
    EXPECT_EQ(records, 0u);
    return mismatches;
  };
  EXPECT_EQ(read_packets(), 0u);
  model->corrupt_next_headers(0, 1);
  EXPECT_EQ(read_packets(), 1u);
  EXPECT_EQ(read_packets(), 0u);
  // Packet 2's header on the media: low word 0x42 becomes 0x142.
  const uint8_t bad[4] = {0x42, 0x01, 0x00, 0x00};
  nand->rewrite_data(0, 0, 2, 0, layout(), 2 * (payload + 8) + 4, bad);
  EXPECT_EQ(read_packets(), 1u);
  EXPECT_EQ(read_packets(), 1u);
}

// A block's image puts back what the block held: a page programmed after
// it reads erased again, a page rewritten since reads as it did, and the
// image of an erased block (empty) erases what was programmed there.
TEST_F(HwEcc, ABlockImagePutsTheBlockBack) {
  start();
  write_page(0, 2, 0);
  const std::vector<uint8_t> held = nand->pad_page(0, 0, 0, 1, 2, 0);
  const std::vector<uint8_t> erased(held.size(), 0xFF);
  ASSERT_NE(held, erased);
  const NandModel::BlockImage image = nand->block_image(0, 2);
  ASSERT_FALSE(image.pages.empty());
  EXPECT_TRUE(nand->block_image(0, 3).pages.empty());
  const uint64_t ops = nand->operation_count();
  write_page(0, 2, 1);
  write_page(0, 3, 0);
  EXPECT_GT(nand->operation_count(), ops);
  const uint8_t bad[4] = {0x42, 0x01, 0x00, 0x00};
  nand->rewrite_data(0, 0, 2, 0, layout(), 0, bad);
  ASSERT_NE(nand->pad_page(0, 0, 0, 1, 2, 0), held);
  nand->restore_block(0, 2, image);
  nand->restore_block(0, 3, {});
  EXPECT_EQ(nand->pad_page(0, 0, 0, 1, 2, 0), held);
  EXPECT_EQ(nand->pad_page(0, 0, 0, 1, 2, 1), erased);
  EXPECT_EQ(nand->pad_page(0, 0, 0, 1, 3, 0), erased);
  EXPECT_EQ(nand->block_image(0, 2), image);
  // The block takes a program again where the image left it erased.
  write_page(0, 2, 1);
  EXPECT_NE(nand->pad_page(0, 0, 0, 1, 2, 1), erased);
}

// The card counts the CPU time of its entry points when asked, and only
// then.
TEST_F(HwEcc, EntryPointsCountTheirCpuTime) {
  card_cfg.count_cpu_time = true;
  start();
  model->reset_cpu_ns();
  EXPECT_EQ(model->cpu_ns(), 0u);
  write_page(0, 1, 0);
  em->read(shape, 0, 1, 0, 0, 63 * kRaw);
  read_back(63 * kData);
  EXPECT_GT(model->cpu_ns(), 0u);
}

TEST_F(HwEcc, EntryPointsCountNoCpuTimeUnlessAsked) {
  start();
  write_page(0, 1, 0);
  em->read(shape, 0, 1, 0, 0, 63 * kRaw);
  read_back(63 * kData);
  EXPECT_EQ(model->cpu_ns(), 0u);
}

// Each entry point the driver calls is one timed stretch.
TEST_F(HwEcc, EntryPointsCountEachOuterCallOnce) {
  card_cfg.count_cpu_time = true;
  start();
  model->reset_cpu_ns();
  EXPECT_EQ(model->cpu_scopes(), 0u);
  constexpr uint64_t kWrites = 7;
  for (uint64_t i = 0; i < kWrites; ++i) drv->write(Block::Control, hw::ecc::kRberControl, 0);
  EXPECT_EQ(model->cpu_scopes(), kWrites);
  write_page(0, 1, 0);
  const uint64_t after_page = model->cpu_scopes();
  EXPECT_GT(after_page, kWrites);
  drv->read(Block::Control, hw::ecc::kCorrection);
  EXPECT_EQ(model->cpu_scopes(), after_page + 1);
  model->reset_cpu_ns();
  EXPECT_EQ(model->cpu_scopes(), 0u);
}

// A record whose terminator goes missing keeps the empty marker there.
TEST_F(HwEcc, ACheckbytesRecordCanLoseItsTerminator) {
  start(false);
  write_page(0, 5, 0);
  events();
  nand->inject_raw_bit_errors(0, 0, 5, 0, layout(), chunk_bits(0, 1));
  model->set_terminator_fault(TerminatorFault::Missing, 1);
  em->read(shape, 0, 5, 0, 0, kRaw);
  read_back(kData);
  uint32_t w = 0;
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, hw::ev::kEccCheckbytes);
  std::vector<uint32_t> rec;
  EXPECT_FALSE(drv->read_record(hw::ecc::checkbytes_words(kT, 13), rec));
  EXPECT_EQ(drv->entry(drv->consumer() + hw::ecc::checkbytes_words(kT, 13)), hw::kEmptyEntry);
  expect_faults = true;  // the event ring is left mid-record
}

}  // namespace

namespace {

// Record lengths follow the pad count the driver wrote to 0x1538: the RBER
// report by the table (25 runs 24 pads), the failure lines by the count.
TEST_F(HwEcc, RecordLengthsFollowThePadCount) {
  start();
  write_page(0, 3, 0);
  drv->drain();
  drv->ack();
  drv->write(Block::Control, hw::ecc::kRberControl, 3);
  em->rber = true;
  auto report_words = [&](uint32_t pads) {
    drv->write(Block::Control, hw::ecc::kPadCount, pads);
    em->read(shape, 0, 3, 0, 0, kRaw);
    read_back(kData);
    uint32_t w = 0;
    EXPECT_TRUE(drv->next_event(w));
    EXPECT_EQ(w, hw::ev::kRberReport);
    size_t n = 0;
    while (drv->entry(drv->consumer() + n) != hw::kTerminator && n < 64) ++n;
    std::vector<uint32_t> rec;
    EXPECT_TRUE(drv->read_record(n, rec));
    drv->drain();
    drv->ack();
    return n;
  };
  EXPECT_EQ(report_words(6), 13u);
  EXPECT_EQ(report_words(25), 25u);
  EXPECT_EQ(report_words(16), 17u);
  EXPECT_EQ(report_words(0), 15u);  // the array's 8 pads
  drv->write(Block::Control, hw::ecc::kPadCount, 6);
  nand->set_chip_failure(NandOp::Erase, 0, 1, 0, 1u << 5);
  em->erase(1, 3, 0xFF);
  drv->doorbell();
  uint32_t w = 0;
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, hw::ev::kCommandFailure + 1);
  std::vector<uint32_t> rec;
  ASSERT_TRUE(drv->read_record(5, rec));
  EXPECT_EQ(rec[1], 0xE0E0E0E0u);
  EXPECT_EQ(rec[2], 0xE0E0E1E0u);  // pads 4 and 5 (failing), then the line's two padding bytes
  drv->drain();
  drv->ack();
}

}  // namespace

namespace {

// A page keeps its data and owes its parity until something can see the
// codewords; a page encoded when programmed and known clean since is read
// without the check of each chunk. Either way every read, record, count
// and raw byte is the same as with every page encoded when programmed and
// every chunk read checked, also after a pad's damage, a rewrite or an
// erase the power cut dropped, and for chunks an earlier read found valid,
// and the media file holds whole pages once the model closes.
TEST_F(HwEcc, OwedParityReadsAndReportsAsEncodedPages) {
  enum class Fault { None, Correctable, Uncorrectable, NextCorrectable, Erase, Damage, Rewrite, CutErase };
  struct Read {
    unsigned bank;
    uint32_t eb, row, t, n;
    Fault fault;
    unsigned substitute;
  };
  const Read reads[] = {
      {0, 4, 0, 0, 3 * kRaw, Fault::None, 31},            // whole codewords as programmed
      {0, 4, 0, 10 * kRaw, 2 * kRaw, Fault::None, 31},    // further in the page
      {0, 4, 1, 0, 3 * kRaw, Fault::Correctable, 31},     // errors the card corrects
      {1, 5, 0, 0, 2 * kRaw, Fault::Uncorrectable, 31},   // past correction: a record
      {2, 6, 0, 0, 2 * kRaw, Fault::NextCorrectable, 31}, // armed for the next read
      {0, 4, 2, 100, 2 * kRaw, Fault::None, 31},          // not on a chunk boundary
      {0, 4, 3, 0, 2 * kRaw, Fault::None, 4},             // a pad rebuilt from parity
      {3, 7, 0, 0, 2 * kRaw, Fault::Damage, 31},          // a pad gone bad since
      {3, 7, 1, 0, 2 * kRaw, Fault::Rewrite, 31},         // data rewritten and re-encoded
      {3, 7, 1, 0, 3 * kRaw, Fault::None, 31},            // chunks the last read found valid, and one more
      {3, 7, 1, 0, 3 * kRaw, Fault::Damage, 31},          // and a pad gone bad since
      {2, 8, 0, 0, 2 * kRaw, Fault::CutErase, 31},        // an erase the power cut dropped
      {0, 4, 0, 0, 2 * kRaw, Fault::Erase, 31},           // erased since
  };
  struct Pages {
    unsigned bank;
    uint32_t eb, row;
  };
  const Pages written[] = {{0, 4, 0}, {0, 4, 1}, {0, 4, 2}, {0, 4, 3}, {1, 5, 0},
                           {2, 6, 0}, {3, 7, 0}, {3, 7, 1}, {3, 7, 2}, {2, 8, 0}};
  struct Transcript {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<uint32_t> words;
    std::vector<std::vector<uint32_t>> records;
    std::vector<uint64_t> counts;
    std::vector<std::vector<uint8_t>> raw_after_close;
  };
  enum class Mode { Checked, Clean, Owed };
  auto run = [&](Mode mode) {
    const bool owed = mode == Mode::Owed;
    Transcript out;
    std::filesystem::remove(tmp / "media");
    rng.seed(5);
    start();
    nand->set_parity_owed(owed);
    nand->set_clean_reads(mode != Mode::Checked);
    for (const Pages &p : written) write_page(p.bank, p.eb, p.row);
    events();
    EXPECT_EQ(nand->pages_owing_parity(), owed ? std::size(written) : 0u);
    EXPECT_EQ(nand->pages_known_clean(), mode == Mode::Clean ? std::size(written) : 0u);
    for (const Read &r : reads) {
      SCOPED_TRACE(testing::Message() << "bank " << r.bank << " block " << r.eb << " row " << r.row << " at " << r.t);
      if (r.fault == Fault::Correctable) nand->inject_bit_errors(0, r.bank, r.eb, r.row, layout(), 1, 3, 5);
      if (r.fault == Fault::Uncorrectable) nand->inject_uncorrectable(0, r.bank, r.eb, r.row, layout(), 0);
      if (r.fault == Fault::NextCorrectable) nand->arm_next_correctable_reads(1, 4, 1);
      if (r.fault == Fault::Erase || r.fault == Fault::CutErase) {
        if (r.fault == Fault::CutErase) nand->power_cut_after(0);
        em->erase(r.bank, r.eb, shape.chip_mask);
        drv->doorbell();
        events();
        nand->power_restore();
      }
      if (r.fault == Fault::Damage)
        nand->damage_pad(0, r.bank, 0, unsigned(std::countr_zero(layout()[0].data_pads)) + 1, r.eb, r.row, 0x01);
      if (r.fault == Fault::Rewrite) {
        const std::vector<uint8_t> bytes(kData + 7, 0x5A);
        nand->rewrite_data(0, r.bank, r.eb, r.row, layout(), 3, bytes);
      }
      em->read(shape, r.bank, r.eb, r.row, r.t, r.n, Emitter::ReadKind::OnePlane, false, r.substitute);
      out.bytes.push_back(read_back(r.n / kRaw * kData));
      for (Event &e : events()) {
        out.words.push_back(e.word);
        out.records.push_back(std::move(e.record));
      }
      if (owed && &r == &reads[0]) {
        EXPECT_EQ(nand->pages_owing_parity(), std::size(written));  // read without paying
      }
      const NandModel::EccCounts c = nand->ecc_counts();
      out.counts.insert(out.counts.end(), {c.chunks_checked, c.chunks_corrected, c.bits_corrected, c.records, c.reports});
    }
    // The page nothing has looked at still owes.
    if (owed) {
      EXPECT_GE(nand->pages_owing_parity(), 1u);
    }
    for (const auto &l : nand->fault_log()) ADD_FAILURE() << l;
    em.reset();
    drv.reset();
    model.reset();
    nand.reset();
    NandModel reopened(geo, (tmp / "media").string());
    for (const Pages &p : written) out.raw_after_close.push_back(reopened.raw_page(0, p.bank, p.eb, p.row, layout()));
    return out;
  };
  const Transcript eager = run(Mode::Checked);
  for (Mode mode : {Mode::Clean, Mode::Owed}) {
    SCOPED_TRACE(mode == Mode::Clean ? "clean pages read unchecked" : "parity owed");
    const Transcript lazy = run(mode);
    ASSERT_EQ(lazy.bytes.size(), eager.bytes.size());
    for (size_t i = 0; i < eager.bytes.size(); ++i) EXPECT_EQ(lazy.bytes[i], eager.bytes[i]) << "read " << i;
    EXPECT_EQ(lazy.words, eager.words);
    EXPECT_EQ(lazy.records, eager.records);
    EXPECT_EQ(lazy.counts, eager.counts);
    ASSERT_EQ(lazy.raw_after_close.size(), eager.raw_after_close.size());
    for (size_t i = 0; i < eager.raw_after_close.size(); ++i)
      EXPECT_EQ(lazy.raw_after_close[i], eager.raw_after_close[i]) << "page " << i;
  }
  // The reads saw what a card reports: corrections, a record, erased chunks.
  EXPECT_GT(eager.counts[eager.counts.size() - 4], 0u);
  EXPECT_NE(std::find(eager.words.begin(), eager.words.end(), hw::ev::kEccCheckbytes), eager.words.end());
}

}  // namespace
