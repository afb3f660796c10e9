// The card's NAND command interface and NAND arrays, fed through the command
// ring with the words the driver's page streams and NAND emitters write:
// write and read set-ups, flush programs and bank syncs, erases, reads,
// with the events they post. Every test ends with no driver fault counted
// by the card unless it provokes one on purpose.
#include "card/nand_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <bit>
#include <memory>
#include <random>

#include "card/card_model.h"
#include "fake_host.h"
#include "nand_fixture.h"
#include "vlx_testing/temp_dir.h"

namespace {

using namespace card;
using cardtest::DriverSide;
using cardtest::FakeHost;
using Block = CardModel::Block;
namespace nd = hw::nand;
using cardtest::Emitter;
using cardtest::NandFixture;
using cardtest::PageShape;
using cardtest::stream_word;

// The golden card's shape is the default.
TEST(NandGeometryDefaults, GoldenCardShape) {
  NandGeometry g;
  EXPECT_EQ(g.banks, 4u);
  EXPECT_EQ(g.planes, 1u);
  EXPECT_EQ(g.pads, 8u);
  EXPECT_EQ(g.blocks, 64u);
  EXPECT_EQ(g.pages, 128u);
  EXPECT_EQ(g.pad_page_bytes, 8192u + 448u);
  EXPECT_EQ(hw::kBchCodes[g.code].n, 7675u);
  EXPECT_EQ(hw::kBchCodes[g.code].k, 7168u);
  EXPECT_EQ(g.page_bits(), 7u);
  // Media file: pipeline, bank, block, plane, pad, page; pad pages whole.
  EXPECT_EQ(g.offset(0, 0, 0, 0, 0, 1), 8640u);
  EXPECT_EQ(g.offset(0, 0, 0, 0, 1, 0), 128u * 8640u);
  EXPECT_EQ(g.offset(0, 1, 0, 0, 0, 0), 64u * 8u * 128u * 8640u);
  EXPECT_EQ(g.media_bytes(), 4ull * 64 * 8 * 128 * 8640);
}

// A read gathers a plane's stripe back from its pads' columns: byte
// c x D + d of the stripe is column c of data pad d, each byte XORed with
// the flip (the media file stores bytes inverted). Pad counts around the
// word-sized groups the gather works in, column counts around its blocks of
// eight; the scratch bytes past the stripe may change, nothing before it.
TEST(NandGatherStripe, EveryByteFromItsPadAndColumn) {
  std::mt19937 rng(7);
  for (uint32_t D : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 12u, 16u, 17u, 24u, 25u, 32u}) {
    for (uint32_t cols : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 63u, 1234u}) {
      for (uint8_t flip : {uint8_t(0), uint8_t(0xFF)}) {
        std::vector<std::vector<uint8_t>> img(D, std::vector<uint8_t>(cols));
        std::vector<const uint8_t *> pads;
        for (auto &v : img) {
          for (uint8_t &b : v) b = uint8_t(rng());
          pads.push_back(v.data());
        }
        std::vector<uint8_t> buf(size_t(cols) * D + 8 + 16, 0xA5);
        NandModel::gather_stripe(pads.data(), D, cols, flip, buf.data() + 16);
        for (size_t i = 0; i < 16; ++i) ASSERT_EQ(buf[i], 0xA5) << "D " << D << " cols " << cols << ": byte before";
        for (uint32_t c = 0; c < cols; ++c)
          for (uint32_t d = 0; d < D; ++d)
            ASSERT_EQ(buf[16 + size_t(c) * D + d], uint8_t(img[d][c] ^ flip))
                << "D " << D << " cols " << cols << " flip " << int(flip) << ": column " << c << " pad " << d;
      }
    }
  }
}

// A program stripes a plane's raw bytes over its data pads: byte j on pad
// j mod D at column j / D, the parity pad the XOR of each column's bytes,
// both erased (0xFF) past the stripe. Pad counts around the word-sized
// groups it works in, lengths around its blocks of eight columns; the
// source is exactly the stripe long, so a read past it shows (ASan).
TEST(NandStripePlane, EveryByteOnItsPadAndColumnWithTheColumnsXor) {
  std::mt19937 rng(11);
  const uint32_t kPadBytes = 1300;
  for (uint32_t D : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 12u, 16u, 17u, 24u, 25u, 32u}) {
    for (uint32_t S : {0u, 1u, 8 * D - 1, 8 * D, 8 * D + 1, 9 * D, 16 * D + 3, 17 * D, D * kPadBytes - 5, D * kPadBytes}) {
      std::vector<uint8_t> src(S);
      for (uint8_t &b : src) b = uint8_t(rng());
      std::vector<std::vector<uint8_t>> img(D, std::vector<uint8_t>(kPadBytes, 0xFF));
      std::vector<uint8_t> parity(kPadBytes, 0xFF);
      NandModel::stripe_plane(src.data(), S, D, img, parity);
      const uint32_t cols = (S + D - 1) / D;
      for (uint32_t c = 0; c < kPadBytes; ++c) {
        uint8_t x = 0;
        for (uint32_t d = 0; d < D; ++d) {
          const uint64_t j = uint64_t(c) * D + d;
          const uint8_t want = j < S ? src[j] : uint8_t(0xFF);
          ASSERT_EQ(img[d][c], want) << "D " << D << " S " << S << ": pad " << d << " column " << c;
          if (j < S) x ^= src[j];
        }
        ASSERT_EQ(parity[c], c < cols ? x : uint8_t(0xFF)) << "D " << D << " S " << S << ": parity column " << c;
      }
    }
  }
}

// A page through write set-up, flush program, write descriptors and bank
// sync: each raw byte x on the (x mod 7)-th data pad at column x / 7, the
// chunks encoded with the card's code, the parity pad the XOR of each
// column; the bank sync counts and reports the bank.
TEST_F(NandFixture, ProgramStripesEncodedChunksWithXorParity) {
  make();
  auto data = write_page(2, 5, 3);
  auto ev = drv->drain();
  EXPECT_NE(std::find(ev.begin(), ev.end(), hw::ev::kPacketizerComplete | (2u << 8)), ev.end());
  EXPECT_EQ(ev.back(), (hw::ev::kBankComplete + 2) | (1u << 8));
  EXPECT_EQ(model->peek_register(0, Block::Control, hw::ctl::kBankComplete + 8), 1u);
  std::vector<std::vector<uint8_t>> pads;
  for (unsigned p = 0; p < 8; ++p) pads.push_back(nand->pad_page(0, 2, 0, p, 5, 3));
  const auto &code = nand->code();
  std::vector<uint8_t> raw;
  for (uint32_t k = 0; k < 63; ++k) {
    std::vector<uint8_t> cw(data.begin() + k * 896, data.begin() + (k + 1) * 896);
    cw.resize(960);
    code.encode(cw);
    raw.insert(raw.end(), cw.begin(), cw.end());
  }
  for (uint32_t x = 0; x < raw.size(); ++x) ASSERT_EQ(pads[x % 7][x / 7], raw[x]) << "raw byte " << x;
  for (uint32_t col = 0; col < 8640; ++col) {
    uint8_t xr = 0;
    for (unsigned p = 0; p < 7; ++p) xr ^= pads[p][col];
    ASSERT_EQ(pads[7][col], xr) << "column " << col;
  }
  // The views agree; neighbouring pages and banks stay erased.
  EXPECT_EQ(nand->raw_page(0, 2, 5, 3, layout()), raw);
  EXPECT_EQ(nand->data_page(0, 2, 5, 3, layout()), data);
  EXPECT_EQ(nand->pad_page(0, 2, 0, 0, 5, 4), std::vector<uint8_t>(8640, 0xFF));
  EXPECT_EQ(nand->pad_page(0, 1, 0, 0, 5, 3), std::vector<uint8_t>(8640, 0xFF));
  auto log = nand->command_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].op, NandOp::Program);
  EXPECT_EQ(log[0].block, 5u);
  EXPECT_EQ(log[0].page, 3u);
  EXPECT_EQ(log[0].bytes, 63u * 896u);
  EXPECT_EQ(nand->packetizer_bytes_waiting(0), 0u);
}

// Whole page, mid page (offset not a multiple of the pad count), a cache
// continuation of the same page, and an erased page: the data bytes of the
// whole raw chunks, byte-exact; the read word with bit 4 reports the bank.
TEST_F(NandFixture, ReadsReturnTheDataOfTheRawChunks) {
  make();
  auto data = write_page(1, 9, 0);
  drv->drain();
  em->read(shape, 1, 9, 0, 0, 63 * 960);
  EXPECT_EQ(read_back(63 * 896), data);
  em->read(shape, 1, 9, 0, 10 * 960, 2 * 960, Emitter::ReadKind::OnePlane, true);
  EXPECT_EQ(read_back(2 * 896), std::vector<uint8_t>(data.begin() + 10 * 896, data.begin() + 12 * 896));
  em->read(shape, 1, 9, 0, 40 * 960, 960, Emitter::ReadKind::Continuation);
  EXPECT_EQ(read_back(896), std::vector<uint8_t>(data.begin() + 40 * 896, data.begin() + 41 * 896));
  em->read(shape, 1, 9, 1, 0, 2 * 960);
  EXPECT_EQ(read_back(2 * 896), std::vector<uint8_t>(2 * 896, 0xFF));
  auto ev = drv->drain();
  // Bank 1: the program, then the reported read (the third command).
  EXPECT_NE(std::find(ev.begin(), ev.end(), (hw::ev::kBankComplete + 1) | (3u << 8)), ev.end());
  size_t dma_done = 0;
  for (uint32_t w : ev) dma_done += (w & 0xFF) == hw::ev::kReadDmaComplete;
  EXPECT_EQ(dma_done, 4u);
  EXPECT_EQ(ev.back() & 0xFF, hw::ev::kReadDmaComplete);
  EXPECT_EQ(ev.back() >> 8, 4u);
  auto log = nand->command_log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[2].column, 10u * 960 / 7);
  EXPECT_EQ(log[3].address.size(), 2u);  // continuation: column only
  EXPECT_EQ(log[3].page, 0u);
}

// A pad named in bits 5-9 of the read word is rebuilt through the parity
// pad: with that pad damaged, a plain read returns damaged data and the
// substituted read the data as written.
TEST_F(NandFixture, SubstitutedPadIsRebuiltFromParity) {
  make();
  auto data = write_page(0, 1, 2);
  drv->drain();
  nand->damage_pad(0, 0, 0, 3, 1, 2, 0x5A);
  const std::vector<uint8_t> head(data.begin(), data.begin() + 4 * 896);
  em->read(shape, 0, 1, 2, 0, 4 * 960);
  EXPECT_NE(read_back(4 * 896), head);
  em->read(shape, 0, 1, 2, 0, 4 * 960, Emitter::ReadKind::OnePlane, false, 3);
  EXPECT_EQ(read_back(4 * 896), head);
  EXPECT_EQ(nand->command_log().back().substitute, 3u);
}

// Erase: the selected pads read 0xFF again; a LEB-map erase selecting all
// pads clears every pad, a plane mask only its pads.
TEST_F(NandFixture, EraseClearsTheSelectedPads) {
  make();
  write_page(3, 7, 0);
  write_page(3, 7, 1, cardtest::kDataBus + 0x100000);
  em->erase(3, 7, 0x0F);  // pads 0-3 only
  drv->doorbell();
  for (unsigned p = 0; p < 8; ++p) {
    const bool erased = nand->pad_page(0, 3, 0, p, 7, 1) == std::vector<uint8_t>(8640, 0xFF);
    EXPECT_EQ(erased, p < 4) << "pad " << p;
  }
  em->erase(3, 7, 0xFF);
  drv->doorbell();
  for (unsigned p = 0; p < 8; ++p)
    for (uint32_t pg : {0u, 1u}) EXPECT_EQ(nand->pad_page(0, 3, 0, p, 7, pg), std::vector<uint8_t>(8640, 0xFF));
  // The page programs again cleanly.
  write_page(3, 7, 0);
  EXPECT_EQ(nand->command_log().back().op, NandOp::Program);
  EXPECT_FALSE(nand->command_log().back().faulted);
}

// A power cut lets the next n programs and erases through whole and drops
// the rest; the counts show what reached the array.
TEST_F(NandFixture, PowerCutDropsLaterProgramsAndErases) {
  make();
  const std::vector<uint8_t> erased(8640, 0xFF);
  nand->power_cut_after(2);
  write_page(3, 7, 0);
  em->erase(2, 9, 0xFF);
  drv->doorbell();
  EXPECT_TRUE(nand->power_cut());
  write_page(3, 7, 1, cardtest::kDataBus + 0x100000);  // dropped
  em->erase(3, 7, 0xFF);                                // dropped
  drv->doorbell();
  EXPECT_NE(nand->pad_page(0, 3, 0, 0, 7, 0), erased);
  EXPECT_EQ(nand->pad_page(0, 3, 0, 0, 7, 1), erased);
  EXPECT_EQ(nand->program_count(0, 7), 1u);
  EXPECT_EQ(nand->erase_count(0, 7), 0u);
  EXPECT_EQ(nand->erase_count(0, 9), 1u);
  nand->power_restore();
  EXPECT_FALSE(nand->power_cut());
  write_page(3, 7, 1, cardtest::kDataBus + 0x200000);
  EXPECT_NE(nand->pad_page(0, 3, 0, 0, 7, 1), erased);
  EXPECT_EQ(nand->program_count(0, 7), 2u);
}

// A power loss (not a plain cut): the operation where it happens and every
// later one do not reach the array, the card is lost to the bus and posts
// nothing more; with detection armed the buffered page goes out filled up
// with the filler byte, otherwise it is lost; the tear option leaves the
// operation half done, so no chunk of its pages decodes.
TEST_F(NandFixture, PowerLossFlushesOrLosesTheBufferAndTearsTheOperation) {
  struct Case {
    const char *name;
    bool armed, tear, program_is_the_loss;
  };
  const Case cases[] = {
      {"armed: the buffer goes out", true, false, false},
      {"not armed: the buffer is lost", false, false, false},
      {"torn erase", false, true, false},
      {"torn program", false, true, true},
      {"armed: the lost program is buffered and goes out", true, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(tmp / "media");  // each case on fresh media
    make();
    const std::vector<uint8_t> erased(8640, 0xFF);
    if (k.armed) em->arm_powercut_flush();
    // Block 9 holds a page before the loss; block 7's page 0 is buffered.
    const auto old = write_page(1, 9, 0);
    events();
    std::vector<uint8_t> data = random_bytes(page_data_bytes(shape));
    nand->power_loss_at(1, k.tear);  // the next operation is where the power goes
    em->flush_program(shape, 3, 7, 0);
    if (k.program_is_the_loss) {
      send(cardtest::kDataBus, data);
      em->bank_sync();
    } else {
      data.resize(data.size() / 2);
      send(cardtest::kDataBus, data);
      em->erase(1, 9, 0xFF);
    }
    drv->doorbell();
    EXPECT_TRUE(nand->power_lost());
    EXPECT_EQ(drv->read(Block::Control, hw::ctl::kBankComplete), 0xFFFFFFFFu) << "a lost enumeration";
    const unsigned lost_bank = k.program_is_the_loss ? 3 : 1;
    for (const Event &e : events())
      EXPECT_NE(e.word & 0xFF, hw::ev::kBankComplete + lost_bank) << "the lost operation posts no completion";
    write_page(2, 5, 0, cardtest::kDataBus + 0x200000);  // after the loss: never reaches the array
    EXPECT_EQ(nand->pad_page(0, 2, 0, 0, 5, 0), erased);
    EXPECT_EQ(nand->program_count(0, 5), 0u);

    const auto page = nand->data_page(0, 3, 7, 0, layout());
    const auto raw = nand->raw_page(0, 3, 7, 0, layout());
    const uint32_t rc = nand->code().codeword_bytes();
    auto decodes = [&](const std::vector<uint8_t> &r) {
      size_t good = 0;
      for (size_t c = 0; c + rc <= r.size(); c += rc) {
        std::vector<uint32_t> bits;
        good += nand->code().decode(std::span<const uint8_t>(&r[c], rc), nand->code().def().t, bits);
      }
      return good;
    };
    if (k.armed) {
      EXPECT_EQ(nand->held_up_pages(), 1u);
      ASSERT_GE(page.size(), data.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), page.begin()));
      EXPECT_TRUE(std::all_of(page.begin() + std::ptrdiff_t(data.size()), page.end(), [](uint8_t b) { return b == 0xF3; }))
          << "the rest is filler";
    } else if (k.program_is_the_loss) {
      EXPECT_EQ(decodes(raw), 0u) << "a torn program reads uncorrectable";
    } else {
      EXPECT_EQ(nand->pad_page(0, 3, 0, 0, 7, 0), erased) << "the buffered bytes are lost";
      EXPECT_EQ(nand->held_up_pages(), 0u);
    }
    const auto old_raw = nand->raw_page(0, 1, 9, 0, layout());
    if (k.tear && !k.program_is_the_loss) {
      EXPECT_EQ(decodes(old_raw), 0u) << "a torn erase leaves its pages uncorrectable";
      EXPECT_NE(nand->pad_page(0, 1, 0, 1, 9, 0), erased);
    } else {
      EXPECT_EQ(nand->data_page(0, 1, 9, 0, layout()), old) << "the erase did not happen";
    }
    model.reset();
    nand.reset();
  }
  model.reset();
}

// An append that crosses into the next page completes (its report is
// posted) before the bank sync of the page it filled, and the driver posts
// the next page's flush program only after that sync. A power loss at the
// sync: with detection armed the hold-up power takes the flush set-ups
// already in the ring, so the completed bytes of the next pages go out with
// filler after them; it runs nothing else of the ring (not the erase, the
// later data or the bank syncs, which would find no flush program waiting),
// and writes no page beyond the buffered bytes. Without detection every
// buffered page is lost.
TEST_F(NandFixture, PowerLossTakesTheFlushSetUpsPostedForTheBufferedBytes) {
  struct Case {
    const char *name;
    bool armed;
    unsigned full_pages;  // whole pages the append fills after page N
  };
  const Case cases[] = {
      {"armed: into the next page", true, 0},
      {"armed: over a whole page into the one after", true, 1},
      {"not armed", false, 1},
  };
  // Page k after N on the two banks in turn: bank 3 row k / 2, bank 2.
  auto bank_of = [](unsigned k) { return k % 2 ? 2u : 3u; };
  auto row_of = [](unsigned k) { return k / 2; };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(tmp / "media");
    make();
    const std::vector<uint8_t> erased(8640, 0xFF);
    if (k.armed) em->arm_powercut_flush();
    const auto old = write_page(1, 9, 0);  // the erase behind the loss must leave it
    events();
    const uint32_t page_bytes = page_data_bytes(shape);
    constexpr uint32_t kIntoLast = 3000;
    const unsigned pages = 2 + k.full_pages;  // N, the full ones, the last one the append starts
    const auto data = random_bytes(size_t(page_bytes) * (pages - 1) + kIntoLast);
    const auto later = random_bytes(2000);
    nand->power_loss_at(1, false);  // the bank sync of page N is where the power goes

    em->flush_program(shape, bank_of(0), 7, row_of(0));
    send(cardtest::kDataBus, data);  // the rest of N and the next pages, with its report
    em->bank_sync();                 // page N: the loss
    em->erase(1, 9, 0xFF);
    for (unsigned p = 1; p < pages; ++p) {
      em->flush_program(shape, bank_of(p), 7, row_of(p));
      em->bank_sync();
    }
    send(cardtest::kDataBus + 0x1000000, later);
    em->flush_program(shape, bank_of(pages), 7, row_of(pages));  // no buffered byte needs it
    em->bank_sync();
    drv->doorbell();
    ASSERT_TRUE(nand->power_lost());

    bool append_completed = false;
    for (const Event &e : events()) {
      append_completed |= (e.word & 0xFF) == hw::ev::kPacketizerComplete;
      EXPECT_NE(e.word & 0xF8, hw::ev::kBankComplete) << "no program completes after the loss: " << std::hex << e.word;
    }
    EXPECT_TRUE(append_completed) << "the append was reported complete before the loss";

    for (unsigned p = 0; p < pages; ++p) {
      SCOPED_TRACE("page N+" + std::to_string(p));
      const auto got = nand->data_page(0, bank_of(p), 7, row_of(p), layout());
      if (!k.armed) {
        for (unsigned pad = 0; pad < 8; ++pad)
          EXPECT_EQ(nand->pad_page(0, bank_of(p), 0, pad, 7, row_of(p)), erased) << "lost, pad " << pad;
        continue;
      }
      ASSERT_EQ(got.size(), page_bytes);
      const size_t from = size_t(p) * page_bytes, n = std::min<size_t>(page_bytes, data.size() - from);
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(n), data.begin() + std::ptrdiff_t(from)))
          << "the completed append's bytes";
      EXPECT_TRUE(std::all_of(got.begin() + std::ptrdiff_t(n), got.end(), [](uint8_t b) { return b == 0xF3; }))
          << "then filler: the later data was not moved";
    }
    for (unsigned pad = 0; pad < 8; ++pad)
      EXPECT_EQ(nand->pad_page(0, bank_of(pages), 0, pad, 7, row_of(pages)), erased)
          << "the page no buffered byte needs is not written, pad " << pad;
    EXPECT_EQ(nand->held_up_pages(), k.armed ? pages : 0u);
    EXPECT_EQ(nand->program_count(0, 7), k.armed ? pages : 0u);
    EXPECT_EQ(nand->erase_count(0, 9), 0u);
    EXPECT_EQ(nand->data_page(0, 1, 9, 0, layout()), old) << "the erase was not run";
    EXPECT_EQ(nand->fault_count(), 0u);
    for (const auto &l : nand->fault_log()) ADD_FAILURE() << l;
    model.reset();
    nand.reset();
  }
}

// Seed words are kept in order with the page whose program or read they
// precede; the data is stored as received.
TEST_F(NandFixture, SeedWordsAreRecordedWithTheirPage) {
  make();
  em->ctl(hw::ctl::kSeedWrite, 0x80001234u);
  em->ctl(hw::ctl::kSeedWrite, 0x80011234u);
  auto data = write_page(2, 5, 3);
  em->ctl(hw::ctl::kSeedRead, 0x00008001u);  // waits for a read
  drv->doorbell();
  const auto seeds = nand->seed_words();
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].value, 0x80001234u);
  EXPECT_EQ(seeds[1].value, 0x80011234u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(seeds[i].placed);
    EXPECT_EQ(seeds[i].reg, hw::ctl::kSeedWrite);
    EXPECT_EQ(seeds[i].bank, 2u);
    EXPECT_EQ(seeds[i].block, 5u);
    EXPECT_EQ(seeds[i].page, 3u);
  }
  EXPECT_FALSE(seeds[2].placed);
  EXPECT_EQ(seeds[2].reg, hw::ctl::kSeedRead);
  EXPECT_EQ(nand->data_page(0, 2, 5, 3, layout()), data);
}

// Read levels (Q1, Q2): rows given through 0x1824/0x1820 wait until the
// bank's set-read-levels command; a read before it reads with the bank's
// earlier levels. Block 9 reads only with every level of the bank in
// [-10, -5]; each row of the table runs on a bank of its own.
TEST_F(NandFixture, LevelRowsTakeEffectAtTheSetReadLevelsCommand) {
  struct Step {
    int8_t level;       // every pad's level of row 0 (0: no row given)
    bool command;       // the set-read-levels command follows the row
    bool refused;       // the read that follows is refused for its levels
    int8_t bank_level;  // the bank's row-0 level after the read
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"levels that fit, taken by the command", {{-6, true, false, -6}}},
      {"levels that fit, never taken", {{-6, false, true, 0}}},
      {"new rows without the command keep the old levels", {{-6, true, false, -6}, {3, false, false, -6}}},
      {"the next command takes the newest rows", {{-6, true, false, -6}, {3, false, false, -6}, {0, true, true, 3}}},
  };
  make();
  ASSERT_LE(cases.size(), geo.banks);
  std::vector<std::vector<uint8_t>> data;
  for (unsigned bank = 0; bank < cases.size(); ++bank) data.push_back(write_page(bank, 9, 0));
  drv->drain();
  nand->set_needs_levels(9, -10, -5);
  for (unsigned bank = 0; bank < cases.size(); ++bank) {
    const Case &c = cases[bank];
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &st = c.steps[i];
      if (st.level != 0) {
        for (unsigned k = 0; 4 * k < geo.pads; ++k)
          em->ctl(nd::kEqLevels + 4 * k, uint8_t(st.level) * 0x01010101u);
        em->ctl(nd::kEqBank, bank | (0u << 8));
      }
      if (st.command) {
        em->row_bytes(bank, em->row(9, 0, 0, shape.planes));
        em->ctl(nd::kCommand, (bank << 28) | nd::kReadFamily | nd::kReadSetLevels);
      }
      const uint64_t refused = nand->level_refusals();
      em->read(shape, bank, 9, 0, 0, 2 * 960);
      auto got = read_back(2 * 896);
      events();
      EXPECT_EQ(nand->level_refusals() - refused, st.refused ? 1u : 0u) << c.name << " step " << i;
      if (!st.refused) {
        EXPECT_EQ(got, std::vector<uint8_t>(data[bank].begin(), data[bank].begin() + 2 * 896))
            << c.name << " step " << i;
      }
      EXPECT_EQ(nand->read_levels(0, bank, 0), std::vector<int8_t>(geo.pads, st.bank_level))
          << c.name << " step " << i;
    }
  }
  nand->clear_needs_levels();
}

// Two-plane card: the page split over both planes (a chunk straddles the
// split), programmed in one two-plane flush program; reads from plane 1
// alone (nibble 5 with plane 0's length 0) and across the split.
TEST_F(NandFixture, TwoPlanePagesSplitAndReadFromPlaneOne) {
  geo.planes = 2;
  shape.planes = 2;
  shape.split[0] = 30240;  // 31.5 chunks
  shape.split[1] = 30240;
  make();
  auto data = write_page(0, 3, 4);
  drv->drain();
  // Plane 1 holds raw bytes from 30240: pad byte j of plane 1 is raw byte 30240 + 7j + pad.
  const auto p1 = nand->pad_page(0, 0, 1, 2, 3, 4);
  EXPECT_EQ(p1[0], nand->raw_page(0, 0, 3, 4, layout())[30240 + 2]);
  EXPECT_EQ(nand->data_page(0, 0, 3, 4, layout()), data);
  em->read(shape, 0, 3, 4, 33 * 960, 960, Emitter::ReadKind::TwoPlane);
  EXPECT_EQ(read_back(896), std::vector<uint8_t>(data.begin() + 33 * 896, data.begin() + 34 * 896));
  em->read(shape, 0, 3, 4, 30 * 960, 3 * 960, Emitter::ReadKind::TwoPlane);
  EXPECT_EQ(read_back(3 * 896), std::vector<uint8_t>(data.begin() + 30 * 896, data.begin() + 33 * 896));
  auto log = nand->command_log();
  EXPECT_EQ(log.back().planes, 2u);
  EXPECT_EQ(log.back().block, 3u);
  EXPECT_EQ(log.back().page, 4u);
}

// Mode 2 with ECC on: the packetizer puts each packet's header (high word,
// then low word + packet index) before its payload; the depacketizer
// checks them and delivers payloads; a wrong expected header posts 0x2C
// with the command's tag and its 16-byte record, and the payload still
// arrives.
TEST_F(NandFixture, PacketHeadersAreWrittenCheckedAndMismatchesReported) {
  make();
  const uint32_t payload = 504, stride = payload + 8, packets = page_data_bytes(shape) / stride;
  const uint32_t used = packets * stride;
  auto payloads = random_bytes(size_t(packets) * payload);
  host.map(cardtest::kDataBus, payloads.size());
  std::copy(payloads.begin(), payloads.end(), host.at(cardtest::kDataBus, payloads.size()));
  em->flush_program(shape, 1, 2, 0);
  drv->push(Block::Control, hw::ctl::kPktHeaderLo, 0x1000);
  drv->push(Block::Control, hw::ctl::kPktHeaderHi, 0x00340090);
  drv->push(Block::Control, hw::ctl::kPktCommand, stream_word(2, packets, payload, true));
  // The rest of the page: a fill.
  const uint32_t rest = page_data_bytes(shape) - used;
  drv->push(Block::Control, hw::ctl::kPktCommand, stream_word(1, 1, rest, false));
  for (uint32_t off = 0; off < payloads.size(); off += 8192)
    drv->push_descriptor(false, cardtest::kDataBus + off, std::min<uint32_t>(8192, uint32_t(payloads.size()) - off), false);
  em->bank_sync();
  drv->doorbell();
  drv->drain();
  auto media = nand->data_page(0, 1, 2, 0, layout());
  // Packet 5's header on media: 90 00 34 00, then 0x1005 little-endian.
  const uint8_t want[8] = {0x90, 0x00, 0x34, 0x00, 0x05, 0x10, 0x00, 0x00};
  EXPECT_TRUE(std::equal(want, want + 8, media.begin() + 5 * stride));
  EXPECT_TRUE(std::equal(payloads.begin() + 5 * payload, payloads.begin() + 6 * payload, media.begin() + 5 * stride + 8));
  EXPECT_EQ(std::vector<uint8_t>(media.begin() + used, media.end()), std::vector<uint8_t>(rest, 0));

  // Read 3 packets back from packet 0 (3 * 512 = 1536 bytes lie in chunk 0
  // and 1): the raw span of two chunks, then mode 2 over the data bytes.
  auto check_read = [&](uint32_t expect_lo, uint32_t expect_hi, uint64_t bus) {
    em->read(shape, 1, 2, 0, 0, 2 * 960);
    drv->push(Block::Control, hw::ctl::kDepktExpectLo, expect_lo);
    drv->push(Block::Control, hw::ctl::kDepktExpectHi, expect_hi);
    drv->push(Block::Control, hw::ctl::kDepktCommand, stream_word(2, 3, payload, false));
    drv->push(Block::Control, hw::ctl::kDepktCommand, stream_word(3, 1, 2 * 896 - 3 * stride, false));
    host.map(bus, 3 * payload, 0xEE);
    drv->push_descriptor(true, bus, 3 * payload, false);
    drv->doorbell();
    const uint8_t *p = host.at(bus, 3 * payload);
    return std::vector<uint8_t>(p, p + 3 * payload);
  };
  EXPECT_EQ(check_read(0x1000, 0x00340090, cardtest::kDataBus + 0x200000),
            std::vector<uint8_t>(payloads.begin(), payloads.begin() + 3 * payload));
  EXPECT_TRUE(drv->drain().empty()) << "matching headers post nothing";
  // Expected low word one too high: packet 0 mismatches first.
  EXPECT_EQ(check_read(0x1001, 0x00340090, cardtest::kDataBus + 0x300000),
            std::vector<uint8_t>(payloads.begin(), payloads.begin() + 3 * payload));
  uint32_t w = 0;
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w & 0xFF, hw::ev::kDepacketizerFailure);
  EXPECT_EQ(w >> 16, 3u) << "the tag: the third depacketizer command (two per read)";
  EXPECT_EQ((w >> 8) & 0xFF, 0u) << "packet 0";
  std::vector<uint32_t> rec;
  ASSERT_TRUE(drv->read_record(4, rec));
  EXPECT_EQ(rec, (std::vector<uint32_t>{0x1000, 0x00340090, 0x1001, 0x00340090}));
}

// In ECC bypass (0x41C is not 4) no header is added or checked and no
// parity is computed: the page's raw bytes are the host's bytes.
TEST_F(NandFixture, EccBypassStoresHostBytesRaw) {
  make(false);
  shape.split[0] = 7 * 1024;
  auto data = random_bytes(shape.raw());
  em->flush_program(shape, 0, 0, 0);
  drv->push(Block::Control, hw::ctl::kPktHeaderLo, 0x77);
  drv->push(Block::Control, hw::ctl::kPktHeaderHi, 0x90);
  host.map(cardtest::kDataBus, data.size());
  std::copy(data.begin(), data.end(), host.at(cardtest::kDataBus, data.size()));
  drv->push(Block::Control, hw::ctl::kPktCommand, stream_word(2, uint32_t(data.size() / 512), 512, false));
  drv->push_descriptor(false, cardtest::kDataBus, uint32_t(data.size()), false);
  em->bank_sync();
  drv->doorbell();
  EXPECT_EQ(nand->raw_page(0, 0, 0, 0, layout()), data);
  em->read(shape, 0, 0, 0, 7, 1024);
  drv->push(Block::Control, hw::ctl::kDepktExpectLo, 0xBAD);
  host.map(cardtest::kDataBus + 0x100000, 1024);
  drv->push(Block::Control, hw::ctl::kDepktCommand, stream_word(2, 2, 512, false));
  drv->push_descriptor(true, cardtest::kDataBus + 0x100000, 1024, false);
  drv->doorbell();
  const uint8_t *p = host.at(cardtest::kDataBus + 0x100000, 1024);
  EXPECT_TRUE(std::equal(data.begin() + 7, data.begin() + 7 + 1024, p));
  for (uint32_t w : drv->drain()) EXPECT_NE(w & 0xFF, hw::ev::kDepacketizerFailure);
}

// Re-programming the ring drops what the NAND side waits with: a flush
// program and packetizer bytes of the old ring program nothing later.
TEST_F(NandFixture, RingRestartDropsWaitingPrograms) {
  make();
  em->flush_program(shape, 0, 4, 0);
  send(cardtest::kDataBus, random_bytes(4096));
  drv->doorbell();
  EXPECT_EQ(nand->packetizer_bytes_waiting(0), 4096u);
  DriverSide again(*model, host);
  again.program_queues();
  EXPECT_EQ(nand->packetizer_bytes_waiting(0), 0u);
  Emitter em2{again, geo.page_bits()};
  auto data = random_bytes(page_data_bytes(shape));
  em2.flush_program(shape, 1, 4, 0);
  host.map(cardtest::kDataBus + 0x100000, data.size());
  std::copy(data.begin(), data.end(), host.at(cardtest::kDataBus + 0x100000, data.size()));
  again.push(Block::Control, hw::ctl::kPktCommand, stream_word(0, uint32_t(data.size() / 896), 896, false));
  for (uint32_t off = 0; off < data.size(); off += 8192)
    again.push_descriptor(false, cardtest::kDataBus + 0x100000 + off,
                          std::min<uint32_t>(8192, uint32_t(data.size()) - off), false);
  em2.bank_sync();
  again.doorbell();
  EXPECT_EQ(nand->data_page(0, 1, 4, 0, layout()), data) << "the new program, with the new data";
  EXPECT_EQ(nand->pad_page(0, 0, 0, 0, 4, 0), std::vector<uint8_t>(8640, 0xFF)) << "the dropped one never ran";
}

// Driver faults: each is logged and counted, the card goes on as the
// contract says.
TEST_F(NandFixture, DriverFaultsAreLoggedAndCounted) {
  expect_faults = true;
  make();
  struct Case {
    const char *name;
    std::function<void()> emit;
    NandFault fault;
  };
  const std::vector<Case> cases = {
      {"erase with two address bytes",
       [&] {
         em->address_byte(0, 1);
         em->address_byte(0, 0);
         em->ctl(nd::kPadSelect0, 0xFF);
         em->ctl(nd::kCommand, nd::kOpErase1);
       },
       NandFault::AddressCycles},
      {"read with four address bytes",
       [&] {
         em->ctl(nd::kReadSetup, (1u << 16) | 1);
         em->ctl(nd::kReadDataPads, 0x7F);
         for (int i = 0; i < 4; ++i) em->address_byte(0, 0);
         em->ctl(nd::kCommand, nd::kReadFamily | 0x3E0u | 0xF8000u);
       },
       NandFault::AddressCycles},
      {"flush program with a short transfer length", [&] { em->flush_program(shape, 0, 1, 0, 1); em->bank_sync(); },
       NandFault::ShortTransfer},
      {"erase block beyond the chip", [&] { em->erase(0, 64, 0xFF); }, NandFault::OutsideChip},
      {"bank sync with nothing waiting", [&] { em->bank_sync(); }, NandFault::NoFlushProgram},
      {"unknown bank command word", [&] { em->ctl(nd::kCommand, 0x01234567u); }, NandFault::UnknownCommand},
  };
  for (const Case &c : cases) {
    const uint64_t before = nand->faults(c.fault);
    c.emit();
    drv->doorbell();
    EXPECT_EQ(nand->faults(c.fault), before + 1) << c.name;
  }
  // The short program still programmed (its data was short too).
  EXPECT_GT(nand->faults(NandFault::ShortPageData), 0u);
  // A second program of a written page ANDs and is flagged.
  const uint64_t dbl = nand->faults(NandFault::DoubleProgram);
  auto first = write_page(2, 0, 0);
  auto first_pad = nand->pad_page(0, 2, 0, 0, 0, 0);
  write_page(2, 0, 0, cardtest::kDataBus + 0x100000);
  EXPECT_EQ(nand->faults(NandFault::DoubleProgram), dbl + 1);
  auto anded = nand->pad_page(0, 2, 0, 0, 0, 0);
  for (size_t i = 0; i < anded.size(); ++i) ASSERT_EQ(anded[i] & ~first_pad[i], 0) << i;
  EXPECT_GT(host.logs.size(), 0u);
  EXPECT_TRUE(host.logged("NAND program of a page that is not erased"));
  EXPECT_EQ(model->flag_count(7), nand->fault_count());
}

}  // namespace
