// The driver's side of the NAND command interface for the card's tests:
// the words the driver's page streams and NAND emitters write, and a
// fixture with a NAND array behind a card model.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>
#include <random>

#include "card/card_model.h"
#include "card/nand_model.h"
#include "fake_host.h"
#include "vlx_testing/temp_dir.h"

namespace cardtest {

using namespace card;
using Block = CardModel::Block;
namespace nd = hw::nand;

// A bank's page as the driver's geometry lays it: the data-pad mask of each
// plane, the parity pad, the raw bytes of each plane.
struct PageShape {
  uint32_t data_pads = 0x7F;  // pads 0-6; pad 7 is parity (rotation 0 picks the highest)
  uint32_t parity_pad = 7;
  uint32_t chip_mask = 0xFF;
  uint32_t split[2] = {7 * 8640, 0};
  unsigned planes = 1;
  uint32_t raw() const { return split[0] + split[1]; }
};

// The driver's words to the card (page streams and NAND command emitters),
// with the neutral channel values: row granularity 1, module width 8, V 8,
// alignment unit 8.
struct Emitter {
  DriverSide &d;
  unsigned page_bits = 7;
  bool rber = false;  // read set-ups ask for the RBER report (bit 30, bit 31 on the last piece)
  uint32_t start_extra = 0;  // more start-word bits of every read set-up
  static constexpr uint32_t W = 8, V = 8, A = 8;

  void ctl(uint32_t reg, uint32_t v) { d.push(Block::Control, reg, v); }
  void address_byte(unsigned bank, uint8_t b) { ctl(nd::kAddrCycle + nd::kAddrCycleStride * bank, b * 0x01010101u); }
  uint32_t row(uint32_t eb, uint32_t page_row, unsigned plane, unsigned planes) const {
    return page_row | ((eb * planes + plane) << page_bits);
  }
  void row_bytes(unsigned bank, uint32_t r) {
    for (unsigned i = 0; i < 3; ++i) address_byte(bank, uint8_t(r >> (8 * i)));
  }
  void column(unsigned bank, uint32_t c) {
    address_byte(bank, uint8_t(c));
    address_byte(bank, uint8_t(c >> 8));
  }
  // Write set-up of each plane; its bus bytes.
  std::vector<uint32_t> write_setup(const PageShape &s) {
    std::vector<uint32_t> bus;
    const uint32_t D = uint32_t(std::popcount(s.data_pads));
    for (unsigned i = 0; i < s.planes; ++i) {
      const uint32_t b = (s.split[i] + D - 1) / D * W;
      ctl(nd::kWriteSetup, ((b / V) << 16) | (s.split[i] / A));
      ctl(nd::kWriteDataPads, s.data_pads);
      ctl(nd::kWriteParityPad, s.parity_pad);
      bus.push_back(b);
    }
    return bus;
  }
  // Flush program of (eb, page slot) on a bank; `units_cut` shortens plane 0's length.
  void flush_program(const PageShape &s, unsigned bank, uint32_t eb, uint32_t page_row, uint32_t units_cut = 0) {
    auto bus = write_setup(s);
    if (s.planes == 2) {
      ctl(nd::kFlushLen0, bus[0] / W - units_cut);
      ctl(nd::kFlushLen1, bus[1] / W);
      const uint32_t r0 = row(eb, page_row, 0, 2), r1 = row(eb, page_row, 1, 2);
      for (unsigned i = 0; i < 3; ++i) ctl(nd::kFlushRow0 + 4 * i, (r0 >> (8 * i)) & 0xFF);
      for (unsigned i = 0; i < 3; ++i) ctl(nd::kFlushRow0 + 12 + 4 * i, (r1 >> (8 * i)) & 0xFF);
      ctl(nd::kFlushSelect0, s.chip_mask);
      ctl(nd::kFlushSelect1, s.chip_mask);
      ctl(nd::kFlushProgram, (bank << 28) | nd::kOpProgram2);
    } else {
      ctl(nd::kFlushLen0, bus[0] / W - units_cut);
      const uint32_t r = row(eb, page_row, 0, 1);
      for (unsigned i = 0; i < 3; ++i) ctl(nd::kFlushRow0 + 4 * i, (r >> (8 * i)) & 0xFF);
      ctl(nd::kFlushSelect1, s.chip_mask);
      ctl(nd::kFlushProgram, (bank << 28) | nd::kOpProgram1);
    }
  }
  void bank_sync() { ctl(nd::kBankSync, nd::kBankSyncValue); }
  // Power-cut detection armed as configuration arms it: the 0xF3 filler,
  // the brown-out word all ones, power-cut bit 0.
  void arm_powercut_flush() {
    ctl(hw::ctl::kFillerPattern0, 0xF3F3F3F3u);
    ctl(hw::ctl::kBrownout, 0xFFFFFFFFu);
    ctl(hw::ctl::kPowercut, 1);
  }
  void erase(unsigned bank, uint32_t eb, uint32_t pads, unsigned planes = 1) {
    for (unsigned p = 0; p < planes; ++p) row_bytes(bank, row(eb, 0, p, planes));
    if (planes == 2) ctl(nd::kPadSelect1, pads);
    ctl(nd::kPadSelect0, pads);
    ctl(nd::kCommand, (bank << 28) | (planes == 2 ? nd::kOpErase2 : nd::kOpErase1));
  }
  // Read of `n` raw bytes from raw page offset t (the read stream set-up,
  // then the read command): one-plane, two-plane (nibble 5) or cache
  // continuation (nibble 8, column only).
  enum class ReadKind { OnePlane, TwoPlane, Continuation };
  void read(const PageShape &s, unsigned bank, uint32_t eb, uint32_t page_row, uint32_t t, uint32_t n,
            ReadKind kind = ReadKind::OnePlane, bool report = false, unsigned substitute = 31) {
    const uint32_t D = uint32_t(std::popcount(s.data_pads));
    uint32_t bus[2] = {}, col[2] = {};
    uint32_t a = n;
    for (unsigned i = 0; i < s.planes; ++i) {
      if (a > 0 && t < s.split[i]) {
        const uint32_t w = std::min(s.split[i] - t, a);
        const uint32_t E = t % D, F = (w + E + D - 1) / D, u = t / D;
        bus[i] = F * W;
        ctl(nd::kReadSetup, ((bus[i] / V) << 16) | (w / A));
        ctl(nd::kReadDataPads, s.data_pads);
        uint32_t start = (E % 128) | start_extra;
        if (rber) start |= hw::ecc::kStartRberRequest | (a == w ? hw::ecc::kStartLastPiece : 0);
        ctl(nd::kReadStart, start);
        col[i] = u;
        a -= w;
      }
      t = t > s.split[i] ? t - s.split[i] : 0;
    }
    const uint32_t word_bits = (bank << 28) | (substitute << 5) | 0xF8000u | (report ? 0x10u : 0u);
    if (kind == ReadKind::TwoPlane) {
      ctl(nd::kXferLen0, bus[0] / W);
      ctl(nd::kXferLen1, bus[1] / W);
      for (unsigned p = 0; p < 2; ++p) {
        column(bank, col[p]);
        row_bytes(bank, row(eb, page_row, p, 2));
      }
      ctl(nd::kPadSelect1, s.chip_mask);
      ctl(nd::kPadSelect0, s.chip_mask);
      ctl(nd::kCommand, word_bits | nd::kReadFamily | 0x5);
      return;
    }
    ctl(nd::kXferLen0, bus[0] / W);
    column(bank, col[0]);
    if (kind == ReadKind::OnePlane) row_bytes(bank, row(eb, page_row, 0, s.planes));
    ctl(nd::kPadSelect0, s.chip_mask);
    ctl(nd::kCommand, word_bits | nd::kReadFamily | (kind == ReadKind::Continuation ? 0x8 : 0x0));
  }
};

uint32_t stream_word(unsigned mode, uint32_t packets, uint32_t packet_bytes, bool report) {
  return (report ? 0x80000000u : 0) | 0x10000000u | ((packet_bytes / hw::kTransferUnit) << 18) | (packets << 3) | mode;
}

struct NandFixture : ::testing::Test {
  vlx_testing::temp_dir tmp{"vlx_nand_"};
  FakeHost host;
  NandGeometry geo;
  std::unique_ptr<NandModel> nand;
  std::unique_ptr<CardModel> model;
  std::unique_ptr<DriverSide> drv;
  std::unique_ptr<Emitter> em;
  PageShape shape;
  std::mt19937 rng{5};
  bool expect_faults = false;

  std::optional<HardwareDescription> desc;  // a described card instead of a bare array of `geo`
  CardConfig card_cfg;
  void make(bool ecc = true) {
    if (desc) geo = desc->geometry;
    nand = desc ? std::make_unique<NandModel>(*desc, (tmp / "media").string())
                : std::make_unique<NandModel>(geo, (tmp / "media").string());
    model = std::make_unique<CardModel>(card_cfg, host, nand.get());
    drv = std::make_unique<DriverSide>(*model, host);
    drv->program_queues();
    em = std::make_unique<Emitter>(Emitter{*drv, geo.page_bits()});
    if (ecc) drv->write(Block::Control, hw::ctl::kEccMode, hw::ctl::kEccModeOn);
  }
  void TearDown() override {
    if (!model || expect_faults) return;
    for (unsigned i = 0; CardModel::kFlagNames[i]; ++i)
      EXPECT_EQ(model->flag_count(i), 0u) << CardModel::kFlagNames[i];
    for (const auto &l : nand->fault_log()) ADD_FAILURE() << l;
  }
  uint32_t page_data_bytes(const PageShape &s) const {
    return s.raw() / nand->code().codeword_bytes() * nand->code().data_bytes();
  }
  std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
  }
  // Host data through the packetizer (mode 0, the 4096 rule, last command
  // with report) and write descriptors of at most 8 KiB.
  void send(uint64_t bus, const std::vector<uint8_t> &data) {
    host.map(bus, data.size());
    std::copy(data.begin(), data.end(), host.at(bus, data.size()));
    const uint32_t n = uint32_t(data.size());
    if (n / 4096) drv->push(Block::Control, hw::ctl::kPktCommand, stream_word(0, n / 4096, 4096, n % 4096 == 0));
    if (n % 4096) drv->push(Block::Control, hw::ctl::kPktCommand, stream_word(0, 1, n % 4096, true));
    for (uint32_t off = 0; off < n; off += 8192)
      drv->push_descriptor(false, bus + off, std::min<uint32_t>(8192, n - off), false);
  }
  // A whole page written: flush program, data, bank sync.
  std::vector<uint8_t> write_page(unsigned bank, uint32_t eb, uint32_t page_row, uint64_t bus = cardtest::kDataBus) {
    auto data = random_bytes(page_data_bytes(shape));
    em->flush_program(shape, bank, eb, page_row);
    send(bus, data);
    em->bank_sync();
    drv->doorbell();
    return data;
  }
  // Read back `bytes` of data through the depacketizer (mode 0) and one
  // read descriptor with interrupt.
  std::vector<uint8_t> read_back(uint32_t bytes, uint64_t bus = cardtest::kDataBus + 0x1000000) {
    host.map(bus, bytes, 0xEE);
    drv->push(Block::Control, hw::ctl::kDepktCommand, stream_word(0, bytes / 8, 8, false));
    drv->push_descriptor(true, bus, bytes, true);
    drv->doorbell();
    const uint8_t *p = host.at(bus, bytes);
    return std::vector<uint8_t>(p, p + bytes);
  }
  // Events with their records, read as the driver's event table sizes them.
  struct Event {
    uint32_t word;
    std::vector<uint32_t> record;
  };
  std::vector<Event> events() {
    std::vector<Event> out;
    uint32_t w;
    while (drv->next_event(w)) {
      Event e{w, {}};
      const uint32_t code = w & 0xFF;
      size_t words = 0;
      if (w == hw::ev::kEccCheckbytes)
        words = hw::ecc::checkbytes_words(nand->code().def().t, nand->code().m());
      else if (code >= hw::ev::kCommandFailure && code < hw::ev::kCommandFailure + 8)
        words = hw::ecc::failure_record_words(geo.pads);
      else if (code == hw::ev::kDepacketizerFailure)
        words = 4;
      else if (code == hw::ev::kRberReport)
        words = 1 + hw::ecc::rber_entries(geo.pads);
      if (words) {
        EXPECT_TRUE(drv->read_record(words, e.record)) << "record of event " << std::hex << w;
      }
      out.push_back(std::move(e));
    }
    drv->ack();
    return out;
  }
  std::vector<PlaneLayout> layout() const {
    std::vector<PlaneLayout> l;
    for (unsigned i = 0; i < shape.planes; ++i) l.push_back(PlaneLayout{shape.split[i], shape.data_pads, shape.parity_pad});
    return l;
  }
};

}  // namespace cardtest
